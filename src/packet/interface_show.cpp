// The "show ifstat" and "show threads" listings: the open interfaces with
// their link state, address and frame counters (and the kernel's packet
// statistics of their sockets), and the reader threads with their share
// of their interface's frames.

#include "packet/interface_io.h"

#include <cstdio>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include "config/config_state.h"
#include "packet/interface_io_state.h"
#include "packet/test_wire.h"

// Reads (and so resets) the kernel's statistics of every socket of a
// slot and sums them; false when the slot's own socket has none (a TAP
// device).
static bool packet_statistics(int slot, struct tpacket_stats *sum)
{
    *sum = {};
    struct tpacket_stats st;
    socklen_t sl = sizeof st;
    if (getsockopt(interface_fd(slot), SOL_PACKET, PACKET_STATISTICS, &st, &sl) != 0)
        return false;
    *sum = st;
    pthread_mutex_lock(&packet_state.io.rx_list_lock);
    for (int fd : packet_state.io.ifio[slot].rx_fds) {
        sl = sizeof st;
        if (fd > 0 && getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0) {
            sum->tp_packets += st.tp_packets;
            sum->tp_drops += st.tp_drops;
        }
    }
    pthread_mutex_unlock(&packet_state.io.rx_list_lock);
    return true;
}

int show_ifstat(int, char **, FILE *out)
{
    pthread_mutex_lock(&packet_state.io.open_list_lock);
    OPENLIST list = packet_state.io.open;
    pthread_mutex_unlock(&packet_state.io.open_list_lock);
    if (list.count > 0) {
        fputc('\n', out);
        for (int p = 0; p < list.count; p++)
            fprintf(out, "index %d (%s)\n", p, cfg.interfaces[list.slot[p]].name);
    }
    fputc('\n', out);
    for (int s = 0; s < IFSLOTS; s++) {
        INTERFACE &i = cfg.interfaces[s];
        if (interface_fd(s) <= 0)
            continue;
        IFCOUNTS c;
        interface_counts(s, &c);
        pthread_rwlock_rdlock(&i.lock);
        uint64_t db = i.dumped_bytes;
        pthread_rwlock_unlock(&i.lock);
        fprintf(out, "interface %d (%s)\n", s, i.name);
        fprintf(out, "  link detection: %s\n", load_acquire(i.link_state) == 1 ? "TRUE" : "FALSE");
        fprintf(out, "  address:\n    %02x:%02x:%02x:%02x:%02x:%02x\n", i.hwaddr[0], i.hwaddr[1], i.hwaddr[2],
                i.hwaddr[3], i.hwaddr[4], i.hwaddr[5]);
        fprintf(out, "  received:\n    packets %llu\n    bytes   %llu\n", (unsigned long long)c.recv_packets,
                (unsigned long long)c.recv_bytes);
        fprintf(out, "  sent:\n    packets %llu\n    bytes   %llu\n", (unsigned long long)c.sent_packets,
                (unsigned long long)c.sent_bytes);
        fprintf(out, "  dumped:\n    bytes   %llu\n", (unsigned long long)db);
        // Frames dropped on receipt (too long for the buffer, a group
        // source, cut IP packets); listed once there were any.
        if (c.dropped != 0)
            fprintf(out, "  dropped:\n    packets %llu\n", (unsigned long long)c.dropped);
        // The kernel's counts of the slot's socket and of its further
        // readers' sockets: frames delivered, and frames dropped because
        // a ring or a receive buffer was full.
        struct tpacket_stats st;
        if (!tw_backed(s) && packet_statistics(s, &st))
            fprintf(out, "  packet_statistics:\n    tp_packets %u\n    tp_drops %u\n", st.tp_packets, st.tp_drops);
        fputc('\n', out);
    }
    return 1;
}

int show_threads(int, char **, FILE *out)
{
    int count = packet_state.io.thread_count.load(std::memory_order_acquire);
    for (int k = 0; k < count; k++) {
        KVNTHREAD &t = packet_state.io.threads[k];
        uint64_t packets = t.packets.load(std::memory_order_relaxed);
        INTERFACE &i = cfg.interfaces[t.slot];
        IFCOUNTS c;
        interface_counts(t.slot, &c);
        uint64_t received = c.recv_packets;
        // A thread whose interface received nothing yet shows 0.0 instead
        // of dividing by zero.
        double pct = received != 0 ? 100.0 * (double)packets / (double)received : 0.0;
        fprintf(out, " thread no %d\n", t.number);
        fprintf(out, "   interface %d (%s)\n", t.slot, i.name);
        fprintf(out, "   packets processed %llu (%.1f%s)\n", (unsigned long long)packets, pct, "%");
    }
    return 1;
}
