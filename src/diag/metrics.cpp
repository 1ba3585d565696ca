// `show metrics`: the daemon's counters in the Prometheus text exposition
// format, for a monitoring system (node_exporter's textfile collector
// reads what the kvn-metrics service writes). Each family has its HELP and
// TYPE lines; interfaces are labelled by name and number, servers and
// targets by number and name, drops by their reason.
#include "diag/metrics.h"

#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "balance/session_table.h"
#include "balance/slb.h"
#include "command/process.h"
#include "config/config_state.h"
#include "ha/vrrp.h"
#include "health/health.h"
#include "packet/arphash.h"
#include "packet/gnat.h"
#include "packet/interface_io.h"
#include "packet/machash.h"
#include "packet/nattable.h"

namespace {

// A label value with backslash, double quote and line end escaped.
void label(FILE *out, const char *text)
{
    // Copies the text byte by byte until its terminating zero: a backslash or double quote gets a
    // backslash put before it, and a line end is written as the two characters \n, so a"b becomes
    // a\"b and the value cannot end its quotes early.
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\\' || *p == '"')
            fputc('\\', out);
        // A line end reaches here without the prefix above, so it is replaced rather than escaped
        // twice.
        if (*p == '\n')
            fputs("\\n", out);
        else
            fputc(*p, out);
    }
}

// Writes a family's HELP line then its TYPE line; every family below is opened with it before its
// samples.
void family(FILE *out, const char *name, const char *type, const char *help)
{
    fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One interface sample.
void iface(FILE *out, const char *name, int n, unsigned long long v)
{
    // Prints name{interface="eth1",number="1"} 42 for slot 1 named eth1 with value 42; only the
    // interface name goes through label, the number is printed as it is.
    fprintf(out, "%s{interface=\"", name);
    label(out, cfg.interfaces[n].name);
    fprintf(out, "\",number=\"%d\"} %llu\n", n, v);
}

// One server or target sample: {server="1",name="www"}.
void object(FILE *out, const char *name, const char *kind, int n, const char *oname, long long v)
{
    // The kind word becomes the label name, so kind "target", n 3 and name web give
    // {target="3",name="web"}; the value is printed signed.
    fprintf(out, "%s{%s=\"%d\",name=\"", name, kind, n);
    label(out, oname);
    fprintf(out, "\"} %lld\n", v);
}

using IFFIELD = unsigned long long (*)(const IFCOUNTS &c);

// One interface counter family: its name, help text and the function that picks its value out of
// an IFCOUNTS snapshot.
struct IFROW {
    const char *name;
    const char *help;
    IFFIELD get;
};

// Walked family by family at show time, so each family's samples for all interfaces follow its own
// HELP and TYPE lines together.
const IFROW interface_rows[] = {
    {"kvn_interface_receive_packets_total", "Frames read on the interface.",
     [](const IFCOUNTS &c) -> unsigned long long { return c.recv_packets; }},
    {"kvn_interface_receive_bytes_total", "Bytes read on the interface.",
     [](const IFCOUNTS &c) -> unsigned long long { return c.recv_bytes; }},
    {"kvn_interface_transmit_packets_total", "Frames written on the interface.",
     [](const IFCOUNTS &c) -> unsigned long long { return c.sent_packets; }},
    {"kvn_interface_transmit_bytes_total", "Bytes written on the interface.",
     [](const IFCOUNTS &c) -> unsigned long long { return c.sent_bytes; }},
    {"kvn_interface_dropped_packets_total", "Frames read and dropped, for any reason.",
     [](const IFCOUNTS &c) -> unsigned long long { return c.dropped; }},
};

using TGFIELD = unsigned long long (*)(const TARGETTRAFFIC &c);

// The same shape for target traffic, picking from a TARGETTRAFFIC reading.
struct TGROW {
    const char *name;
    const char *help;
    TGFIELD get;
};

const TGROW target_rows[] = {
    {"kvn_target_transmit_packets_total", "Frames forwarded towards the target.",
     [](const TARGETTRAFFIC &c) -> unsigned long long { return c.packets_to; }},
    {"kvn_target_transmit_bytes_total", "Bytes forwarded towards the target.",
     [](const TARGETTRAFFIC &c) -> unsigned long long { return c.bytes_to; }},
    {"kvn_target_receive_packets_total", "Frames from the target sent back to clients.",
     [](const TARGETTRAFFIC &c) -> unsigned long long { return c.packets_from; }},
    {"kvn_target_receive_bytes_total", "Bytes from the target sent back to clients.",
     [](const TARGETTRAFFIC &c) -> unsigned long long { return c.bytes_from; }},
};

// The words of the VRRP module's reasons for refusing a frame, by
// VRRPDROP, as the metrics label them.
const char *const vrrp_drop_words[] = {
    "not_listed", "outside_network", "wrong_interface", "not_peer", "wrong_mac", "unheard", "resync_busy",
};
// Ties the word table's length to VRRP_DROPS, so the loop that indexes it by reason in
// show_metrics stays inside the array.
static_assert(sizeof vrrp_drop_words / sizeof vrrp_drop_words[0] == VRRP_DROPS, "a word per VRRP drop reason");

// A target's state as kvn_target_state numbers it (0 not enabled, 1 down,
// 2 operational), and the words the target listings use for them.
int target_state_code(int n)
{
    // A target that is not enabled is 0 without asking its health state; an enabled one is 2 when
    // target_operational says so, otherwise 1.
    return !cfg.targets[n].enabled ? 0 : target_operational(n) ? 2 : 1;
}
// Indexed by target_state_code, so its order must stay disabled, down, operational to match codes
// 0, 1 and 2.
const char *const target_state_words[] = {"disabled", "down", "operational"};

// One interface sample with a reason: {interface="eth1",number="1",reason="too_long"}.
void iface_reason(FILE *out, const char *name, int n, const char *reason, unsigned long long v)
{
    fprintf(out, "%s{interface=\"", name);
    label(out, cfg.interfaces[n].name);
    fprintf(out, "\",number=\"%d\",reason=\"%s\"} %llu\n", n, reason, v);
}

// Reads one counter while holding the object's mutex and returns the copy after unlocking, so the
// printing that follows happens without the lock.
int locked_int(pthread_mutex_t *lock, const int32_t *v)
{
    pthread_mutex_lock(lock);
    int r = *v;
    pthread_mutex_unlock(lock);
    return r;
}

} // namespace

// Writes every family in a fixed order and always returns 1; the arguments are ignored.
int show_metrics(int, char **, FILE *out)
{
    family(out, "kvn_up", "gauge", "1 while the daemon answers.");
    fputs("kvn_up 1\n", out);
    family(out, "kvn_info", "gauge", "The release and the instance number.");
    // The minor release is padded to three digits: major 2 with minor 5 prints release="2.005".
    fprintf(out, "kvn_info{release=\"%d.%03d\",kvn_instance=\"%d\"} 1\n", dmn.release_major, dmn.release_minor,
            dmn.instance);
    family(out, "kvn_uptime_seconds", "gauge", "Seconds since the daemon started.");
    fprintf(out, "kvn_uptime_seconds %u\n", get_uptime());

    // Interfaces: every registered one.
    IFCOUNTS counts[IFSLOTS] = {};
    // One snapshot per registered interface, taken before any family is printed, serves all five
    // counter families and the drop reasons; slots left unregistered stay zero and are skipped
    // when printing.
    for (int n = 1; n <= MAXINTERFACE; n++)
        if (cfg.interfaces[n].registered)
            interface_counts(n, &counts[n]);
    for (const IFROW &r : interface_rows) {
        family(out, r.name, "counter", r.help);
        for (int n = 1; n <= MAXINTERFACE; n++)
            if (cfg.interfaces[n].registered)
                iface(out, r.name, n, r.get(counts[n]));
    }
    family(out, "kvn_interface_dropped_packets_by_reason_total", "counter",
           "Frames read and dropped, by reason: before the module chain, or by a module that cannot trust them.");
    // Every reason gets a sample for every registered interface, zero counts included.
    for (int n = 1; n <= MAXINTERFACE; n++)
        if (cfg.interfaces[n].registered)
            for (int why = 0; why < DROP_REASONS; why++)
                iface_reason(out, "kvn_interface_dropped_packets_by_reason_total", n, drop_reason_name(why),
                             counts[n].dropped_by[why]);
    // The kernel's drops: only interfaces on packet sockets have them.
    family(out, "kvn_interface_kernel_dropped_packets_total", "counter",
           "Frames the kernel dropped for the interface's sockets because a ring or receive buffer was full.");
    // Interfaces for which interface_ring_stats returns false get no sample at all in this family.
    for (int n = 1; n <= MAXINTERFACE; n++) {
        RINGSTATS rs;
        if (cfg.interfaces[n].registered && interface_ring_stats(n, &rs))
            iface(out, "kvn_interface_kernel_dropped_packets_total", n, rs.drops);
    }

    // The session table.
    STCOUNTS st = {};
    // Without a session table st stays zeroed, so every session family and the session refusals
    // print 0.
    if (session_table != nullptr)
        st_counts(session_table, &st);
    family(out, "kvn_sessions", "gauge", "Sessions in the session table.");
    fprintf(out, "kvn_sessions %d\n", st.total);
    family(out, "kvn_sessions_created_total", "counter", "Sessions created since start.");
    fprintf(out, "kvn_sessions_created_total %u\n", st.created);
    family(out, "kvn_sessions_new", "gauge", "Sessions not yet announced to the VRRP backup.");
    fprintf(out, "kvn_sessions_new %d\n", st.fresh);
    family(out, "kvn_sessions_waiting_ack", "gauge", "Sessions announced and waiting for the backup's acknowledgement.");
    fprintf(out, "kvn_sessions_waiting_ack %d\n", st.waitack);
    family(out, "kvn_sessions_acked", "gauge", "Sessions the backup acknowledged.");
    fprintf(out, "kvn_sessions_acked %d\n", st.acked);

    // The bounded tables clients fill.
    uint64_t mac_refused, mac_evicted, arp_refused, arp_evicted;
    int32_t macs, learnt_arp;
    // Each table's three values are read under one read lock so they belong together, and the lock
    // is released before anything is written to the output.
    pool_rdlock(mac_table);
    macs = mac_table->learnt.count;
    mac_refused = mac_table->refused;
    mac_evicted = mac_table->learnt.evicted;
    pool_unlock(mac_table);
    pool_rdlock(arp_table);
    learnt_arp = arp_table->learnt.count;
    arp_refused = arp_table->refused;
    arp_evicted = arp_table->learnt.evicted;
    pool_unlock(arp_table);
    family(out, "kvn_learnt_entries", "gauge", "Learnt entries held: MACs (maclimit), neighbours (arplimit).");
    fprintf(out, "kvn_learnt_entries{table=\"mac\"} %d\n", macs);
    fprintf(out, "kvn_learnt_entries{table=\"arp\"} %d\n", learnt_arp);
    family(out, "kvn_table_refused_total", "counter", "New entries a table refused: its limit reached, or no memory.");
    fprintf(out, "kvn_table_refused_total{table=\"session\"} %llu\n", (unsigned long long)st.refused);
    fprintf(out, "kvn_table_refused_total{table=\"mac\"} %llu\n", (unsigned long long)mac_refused);
    fprintf(out, "kvn_table_refused_total{table=\"arp\"} %llu\n", (unsigned long long)arp_refused);
    family(out, "kvn_table_evicted_total", "counter", "Learnt entries that gave way to newer ones at their limit.");
    fprintf(out, "kvn_table_evicted_total{table=\"mac\"} %llu\n", (unsigned long long)mac_evicted);
    fprintf(out, "kvn_table_evicted_total{table=\"arp\"} %llu\n", (unsigned long long)arp_evicted);

    // Servers and targets: every registered one.
    family(out, "kvn_server_sessions", "gauge", "Current sessions of the server.");
    // Current sessions are read under each server's own lock through locked_int, one server at a
    // time.
    for (int n = 1; n <= MAXSERVER; n++)
        if (cfg.servers[n].registered)
            object(out, "kvn_server_sessions", "server", n, cfg.servers[n].name,
                   locked_int(&cfg.servers[n].lock, &cfg.servers[n].cur_sessions));
    family(out, "kvn_server_sessions_created_total", "counter", "Sessions the server created since start.");
    for (int n = 1; n <= MAXSERVER; n++) {
        SERVER &s = cfg.servers[n];
        if (!s.registered)
            continue;
        // Same pattern as locked_int, for the unsigned created count.
        pthread_mutex_lock(&s.lock);
        uint32_t created = s.sessions_created;
        pthread_mutex_unlock(&s.lock);
        object(out, "kvn_server_sessions_created_total", "server", n, s.name, created);
    }
    family(out, "kvn_target_state", "gauge", "Target state: 0 not enabled, 1 down, 2 operational.");
    for (int n = 1; n <= MAXTARGET; n++)
        if (cfg.targets[n].registered)
            object(out, "kvn_target_state", "target", n, cfg.targets[n].name, target_state_code(n));
    // The same, one series per state: 1 for the state the target is in.
    family(out, "kvn_target_status", "gauge", "1 for the state the target is in: disabled, down or operational.");
    // Three series per target, exactly one of them 1: a target with code 1 prints disabled 0, down
    // 1, operational 0.
    for (int n = 1; n <= MAXTARGET; n++) {
        if (!cfg.targets[n].registered)
            continue;
        int code = target_state_code(n);
        for (int k = 0; k < 3; k++) {
            fprintf(out, "kvn_target_status{target=\"%d\",name=\"", n);
            label(out, cfg.targets[n].name);
            fprintf(out, "\",state=\"%s\"} %d\n", target_state_words[k], k == code ? 1 : 0);
        }
    }
    family(out, "kvn_target_check_transitions_total", "counter",
           "Changes of the target between down and operational by its health checks.");
    // Relaxed atomic loads: each value is read whole, with no ordering against the other fields of
    // the target.
    for (int n = 1; n <= MAXTARGET; n++)
        if (cfg.targets[n].registered)
            object(out, "kvn_target_check_transitions_total", "target", n, cfg.targets[n].name,
                   __atomic_load_n(&cfg.targets[n].transitions, __ATOMIC_RELAXED));
    family(out, "kvn_target_last_change_timestamp_seconds", "gauge",
           "When the health checks last changed the target's state, in seconds since the epoch; 0 before the first change.");
    for (int n = 1; n <= MAXTARGET; n++)
        if (cfg.targets[n].registered)
            object(out, "kvn_target_last_change_timestamp_seconds", "target", n, cfg.targets[n].name,
                   __atomic_load_n(&cfg.targets[n].changed_at, __ATOMIC_RELAXED));
    family(out, "kvn_target_sessions", "gauge", "Current sessions of the target.");
    for (int n = 1; n <= MAXTARGET; n++)
        if (cfg.targets[n].registered)
            object(out, "kvn_target_sessions", "target", n, cfg.targets[n].name,
                   locked_int(&cfg.targets[n].lock, &cfg.targets[n].cur_sessions));
    // target_traffic is called again for every row, so each family takes its own reading of a
    // target's traffic rather than sharing one.
    for (const TGROW &r : target_rows) {
        family(out, r.name, "counter", r.help);
        for (int n = 1; n <= MAXTARGET; n++) {
            if (!cfg.targets[n].registered)
                continue;
            TARGETTRAFFIC t;
            target_traffic(n, &t);
            object(out, r.name, "target", n, cfg.targets[n].name, (long long)r.get(t));
        }
    }

    // VRRP and address translation.
    family(out, "kvn_vrrp_state", "gauge", "VRRP state: 0 not configured, 1 initialize, 2 master, 3 backup.");
    // The stored VRRP state is shifted up by one so that 0 stays free for no VRRP configured,
    // matching the numbers in the help text.
    fprintf(out, "kvn_vrrp_state %d\n", vrrp_configured() ? cfg.vrrp.state + 1 : 0);
    family(out, "kvn_vrrp_effective_priority", "gauge", "The priority this node advertises; 0 without VRRP.");
    fprintf(out, "kvn_vrrp_effective_priority %d\n", vrrp_configured() ? vrrp_effective_priority() : 0);
    family(out, "kvn_vrrp_dropped_frames_total", "counter",
           "VRRP and synchronisation frames refused because they did not come from the peer, by reason.");
    // One sample per drop reason, labelled by vrrp_drop_words in VRRPDROP order, each loaded
    // atomically without ordering.
    for (int r = 0; r < VRRP_DROPS; r++)
        fprintf(out, "kvn_vrrp_dropped_frames_total{reason=\"%s\"} %u\n", vrrp_drop_words[r],
                __atomic_load_n(&cfg.vrrp.dropped[r], __ATOMIC_RELAXED));
    family(out, "kvn_nat_entries", "gauge", "Address translations in the NAT tables.");
    int nat = 0;
    // The entries of every NAT table are summed into one sample; a null table adds nothing.
    for (NATTABLE *t : nat_tables)
        nat += t != nullptr ? nat_count(t) : 0;
    fprintf(out, "kvn_nat_entries{table=\"nat\"} %d\n", nat);
    // Without a GNAT table the sample is 0.
    fprintf(out, "kvn_nat_entries{table=\"gnat\"} %d\n", gnat_table != nullptr ? gnat_count(gnat_table) : 0);
    return 1;
}
