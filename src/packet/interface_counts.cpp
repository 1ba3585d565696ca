// Frame counters of the interfaces as the listings read them: the sums of
// every reader's own counters and of the interface record's (frames of
// threads without counters), less where they stood when last cleared.
// The counting itself is done on the frame path (interface_io.cpp).

#include "packet/interface_io.h"


#include "config/config_state.h"
#include "packet/interface_io_state.h"

namespace {

// The readers' counters of a slot, summed.
IFCOUNTS reader_sums(int slot)
{
    IFCOUNTS c = {};
    int n = packet_state.io.readers_used.load(std::memory_order_relaxed);
    if (n > MAXREADERS)
        n = MAXREADERS;
    for (int k = 0; k < n; k++) {
        const SLOTCOUNTS &r = packet_state.io.reader_counts[k].slot[slot];
        c.recv_packets += r.recv_packets.load(std::memory_order_relaxed);
        c.recv_bytes += r.recv_bytes.load(std::memory_order_relaxed);
        c.sent_packets += r.sent_packets.load(std::memory_order_relaxed);
        c.sent_bytes += r.sent_bytes.load(std::memory_order_relaxed);
        c.dropped += r.dropped.load(std::memory_order_relaxed);
    }
    return c;
}

} // namespace

void interface_counts(int slot, IFCOUNTS *out)
{
    *out = {};
    if (slot < 0 || slot >= IFSLOTS)
        return;
    INTERFACE &i = cfg.interfaces[slot];
    // Summed under the lock, so a clear cannot come between the sum and
    // the base it is taken from.
    pthread_rwlock_rdlock(&i.lock);
    IFCOUNTS r = reader_sums(slot);
    const IFCOUNTS &b = packet_state.io.counts_base[slot];
    out->recv_packets = i.recv_packets + r.recv_packets - b.recv_packets;
    out->recv_bytes = i.recv_bytes + r.recv_bytes - b.recv_bytes;
    out->sent_packets = i.sent_packets + r.sent_packets - b.sent_packets;
    out->sent_bytes = i.sent_bytes + r.sent_bytes - b.sent_bytes;
    out->dropped = packet_state.io.shared_dropped[slot] + r.dropped - b.dropped;
    pthread_rwlock_unlock(&i.lock);
}

// The readers' counters are never written by another thread: clearing
// remembers where they stand and the sums start from there.
void interface_counts_clear(int slot)
{
    if (slot < 0 || slot >= IFSLOTS)
        return;
    INTERFACE &i = cfg.interfaces[slot];
    pthread_rwlock_wrlock(&i.lock);
    packet_state.io.counts_base[slot] = reader_sums(slot);
    i.recv_packets = i.recv_bytes = i.sent_packets = i.sent_bytes = 0;
    packet_state.io.shared_dropped[slot] = 0;
    pthread_rwlock_unlock(&i.lock);
}
