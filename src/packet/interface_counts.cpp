// Frame counters of the interfaces as the listings read them: the sums of
// every reader's own counters and of the interface record's (frames of
// threads without counters), less where they stood when last cleared.
// The counting itself is done on the frame path (interface_io.cpp). And
// the kernel's statistics of the slots' packet sockets, which the kernel
// resets on every read, summed into running totals.

#include "packet/interface_io.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include "config/config_state.h"
#include "packet/interface_io_state.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"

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
        for (int why = 0; why < DROP_REASONS; why++)
            c.dropped_by[why] += r.dropped[why].load(std::memory_order_relaxed);
    }
    return c;
}

const char *const reason_names[DROP_REASONS] = {
    "too_long", "group_source", "truncated", "ip_checksum", "echo_checksum", "no_first_fragment",
};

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
    for (int why = 0; why < DROP_REASONS; why++) {
        out->dropped_by[why] = packet_state.io.shared_dropped[slot][why] + r.dropped_by[why] - b.dropped_by[why];
        out->dropped += out->dropped_by[why];
    }
    pthread_rwlock_unlock(&i.lock);
}

const char *drop_reason_name(int reason)
{
    return reason >= 0 && reason < DROP_REASONS ? reason_names[reason] : "";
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
    for (uint64_t &d : packet_state.io.shared_dropped[slot])
        d = 0;
    pthread_rwlock_unlock(&i.lock);
    pthread_mutex_lock(&packet_state.io.rx_list_lock);
    packet_state.io.ring_totals[slot] = {};
    pthread_mutex_unlock(&packet_state.io.rx_list_lock);
}

void ring_stats_add(RINGSTATS *total, const struct tpacket_stats &read)
{
    total->packets += read.tp_packets;
    total->drops += read.tp_drops;
}

bool ring_stats_fold(int slot, int fd)
{
    struct tpacket_stats st;
    socklen_t len = sizeof st;
    if (fd <= 0 || getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
        return false;
    ring_stats_add(&packet_state.io.ring_totals[slot], st);
    return true;
}

// The slot's own socket and its further readers' sockets; the slot's own
// descriptor number keeps an inert socket while the slot is closed, which
// has no statistics.
bool interface_ring_stats(int slot, RINGSTATS *out)
{
    *out = {};
    if (slot < 0 || slot >= IFSLOTS || tw_backed(slot))
        return false;
    pthread_mutex_lock(&packet_state.io.rx_list_lock);
    bool has = ring_stats_fold(slot, interface_fd(slot));
    if (has)
        for (int fd : packet_state.io.ifio[slot].rx_fds)
            ring_stats_fold(slot, fd);
    *out = packet_state.io.ring_totals[slot];
    pthread_mutex_unlock(&packet_state.io.rx_list_lock);
    return has;
}

void interface_ring_stats_collect()
{
    RINGSTATS unused;
    for (int s = 0; s < IFSLOTS; s++)
        if (interface_fd(s) > 0)
            interface_ring_stats(s, &unused);
}
