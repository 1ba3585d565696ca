// The "show ifstat" and "show threads" listings: the open interfaces with
// their link state, address and frame counters (and the kernel's packet
// statistics of their sockets), and the reader threads with their share
// of their interface's frames.

#include "packet/interface_io.h"

#include <cstdio>

#include "command/json.h"
#include "config/config_state.h"
#include "packet/interface_io_state.h"

// The listing, or with jw its JSON form: the same values as one object,
// the open order as the array "open" and the interfaces as the array
// "interfaces", the counters as numbers and the link as the same word.
static void ifstat_listing(FILE *out, JSONW *jw)
{
    pthread_mutex_lock(&packet_state.io.open_list_lock);
    OPENLIST list = packet_state.io.open;
    pthread_mutex_unlock(&packet_state.io.open_list_lock);
    if (jw != nullptr) {
        jw_object(jw);
        jw_key(jw, "open");
        jw_array(jw);
    } else if (list.count > 0) {
        fputc('\n', out);
    }
    for (int p = 0; p < list.count; p++) {
        const char *name = cfg.interfaces[list.slot[p]].name;
        if (jw == nullptr) {
            fprintf(out, "index %d (%s)\n", p, name);
            continue;
        }
        jw_object(jw);
        jw_member_int(jw, "index", p);
        jw_member_string(jw, "name", name);
        jw_end_object(jw);
    }
    if (jw != nullptr) {
        jw_end_array(jw);
        jw_key(jw, "interfaces");
        jw_array(jw);
    } else {
        fputc('\n', out);
    }
    for (int s = 0; s < IFSLOTS; s++) {
        INTERFACE &i = cfg.interfaces[s];
        if (interface_fd(s) <= 0)
            continue;
        IFCOUNTS c;
        interface_counts(s, &c);
        pthread_rwlock_rdlock(&i.lock);
        uint64_t db = i.dumped_bytes;
        pthread_rwlock_unlock(&i.lock);
        const char *link = load_acquire(i.link_state) == 1 ? "TRUE" : "FALSE";
        char mac[18];
        snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", i.hwaddr[0], i.hwaddr[1], i.hwaddr[2],
                 i.hwaddr[3], i.hwaddr[4], i.hwaddr[5]);
        // The kernel's counts of the slot's socket and of its further
        // readers' sockets since the counters were cleared: frames
        // delivered, and frames dropped because a ring or a receive
        // buffer was full.
        RINGSTATS st;
        bool kernel = interface_ring_stats(s, &st);
        if (jw != nullptr) {
            jw_object(jw);
            jw_member_int(jw, "interface", s);
            jw_member_string(jw, "name", i.name);
            jw_member_string(jw, "link_detection", link);
            jw_member_string(jw, "address", mac);
            jw_member_uint(jw, "received_packets", c.recv_packets);
            jw_member_uint(jw, "received_bytes", c.recv_bytes);
            jw_member_uint(jw, "sent_packets", c.sent_packets);
            jw_member_uint(jw, "sent_bytes", c.sent_bytes);
            jw_member_uint(jw, "dumped_bytes", db);
            jw_member_uint(jw, "dropped_packets", c.dropped);
            if (kernel) {
                jw_member_uint(jw, "tp_packets", st.packets);
                jw_member_uint(jw, "tp_drops", st.drops);
            }
            jw_end_object(jw);
            continue;
        }
        fprintf(out, "interface %d (%s)\n", s, i.name);
        fprintf(out, "  link detection: %s\n", link);
        fprintf(out, "  address:\n    %s\n", mac);
        fprintf(out, "  received:\n    packets %llu\n    bytes   %llu\n", (unsigned long long)c.recv_packets,
                (unsigned long long)c.recv_bytes);
        fprintf(out, "  sent:\n    packets %llu\n    bytes   %llu\n", (unsigned long long)c.sent_packets,
                (unsigned long long)c.sent_bytes);
        fprintf(out, "  dumped:\n    bytes   %llu\n", (unsigned long long)db);
        // Frames dropped on receipt (too long for the buffer, a group
        // source, cut IP packets); listed once there were any.
        if (c.dropped != 0)
            fprintf(out, "  dropped:\n    packets %llu\n", (unsigned long long)c.dropped);
        if (kernel)
            fprintf(out, "  packet_statistics:\n    tp_packets %llu\n    tp_drops %llu\n",
                    (unsigned long long)st.packets, (unsigned long long)st.drops);
        fputc('\n', out);
    }
    if (jw != nullptr) {
        jw_end_array(jw);
        jw_end_object(jw);
    }
}

int show_ifstat(int, char **, FILE *out)
{
    ifstat_listing(out, nullptr);
    return 1;
}

int show_ifstat_json(int, char **, FILE *out)
{
    JSONW jw;
    jw_init(&jw, out);
    ifstat_listing(out, &jw);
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
