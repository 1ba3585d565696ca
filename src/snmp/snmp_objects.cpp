// The SNMP bridge's object tree: the scalars and the five tables, each
// object a row of a table of getters, and the get and get-next answers
// built from them (see snmp.h).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <pthread.h>

#include "balance/session_table.h"
#include "balance/slb.h"
#include "command/interpreter.h"
#include "command/process.h"
#include "config/addr.h"
#include "admin/admin_state.h"
#include "admin/config_files.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "ha/vrrp.h"
#include "health/health.h"
#include "packet/interface_io.h"
#include "snmp/snmp.h"

namespace {

// The order must match type_words: answer looks up a type's word by its enum value, so adding a
// type means adding its word at the same position.
enum SNMPTYPE { T_STRING, T_INTEGER, T_TIMETICKS, T_GAUGE, T_IPADDRESS, T_COUNTER };
const char *const type_words[] = {"string", "integer", "timeticks", "gauge", "ipaddress", "counter"};

// Room for any value a getter writes; answer still refuses a type and value longer than
// SNMP_REQUEST_MAX together, so only values up to about 500 characters are ever sent.
constexpr int VALUESIZE = 1024;

// The text of one value.
struct VALUE {
    // Always a terminated text: every put_ helper writes through snprintf, and answer empties it
    // before calling a getter, so a getter that writes nothing gives an empty value.
    char text[VALUESIZE];
};

// Signed decimal, for integer objects; -1 prints as "-1".
void put_int(VALUE *v, long long n)
{
    snprintf(v->text, sizeof v->text, "%lld", n);
}

// Counters, gauges and timeticks: unsigned 32-bit words.
void put_u32(VALUE *v, uint64_t n)
{
    // Keeps only the low 32 bits, so a 64-bit count wraps as an SNMP counter does: 4294967297
    // (2^32 + 1) prints as "1".
    snprintf(v->text, sizeof v->text, "%u", (unsigned)(n & 0xFFFFFFFFu));
}

void put_str(VALUE *v, const char *s)
{
    // Copied through "%s", so a percent sign in a name or script prints as it is; text beyond the
    // buffer is cut off.
    snprintf(v->text, sizeof v->text, "%s", s);
}

void put_ip(VALUE *v, const uint8_t a[4])
{
    // The four address bytes as format_ipv4 writes them into the value.
    format_ipv4(v->text, sizeof v->text, a);
}

// Numbers joined by commas, empty for none.
void put_list(VALUE *v, const int32_t *list, int n)
{
    // pos is the end of the text so far; a number is added only while more than 12 bytes remain,
    // enough for a comma, the 11 characters of -2147483648 and the terminator, so the last number
    // is dropped whole rather than cut. {3, 7} gives "3,7".
    int pos = 0;
    v->text[0] = '\0';
    for (int i = 0; i < n && pos < (int)sizeof v->text - 12; i++)
        pos += snprintf(v->text + pos, sizeof v->text - (size_t)pos, i ? ",%d" : "%d", list[i]);
}

using GETFN = void (*)(int row, VALUE *v);

// One object: its type and its getter. A walk visits every object a get
// answers, in OID order.
struct OBJECT {
    // The type word that answer writes as the answer's second line.
    SNMPTYPE type;
    // Fills the value for one row; scalars are called with row 0 and ignore it.
    GETFN get;
};

// ---------------------------------------------------------------------------
// Scalars

bool gateway_set()
{
    // With no gateway configured, scalars 10 to 16 answer 0, and the address 0.0.0.0.
    return cfg.gateway.configured != 0;
}

STCOUNTS session_counts()
{
    // Zeros stand for every count when there is no session table, so scalars 9 and 26 answer 0
    // rather than fail.
    STCOUNTS c = {};
    if (session_table != nullptr)
        st_counts(session_table, &c);
    return c;
}

// Scalar x is entry x - 1, so the order here is the OID order. object_at tests scalars before
// tables and next_position steps through them before any table, so there must stay fewer scalars
// than the lowest table number, 40.
const OBJECT scalars[] = {
    // 1 release
    {T_STRING, [](int, VALUE *v) { snprintf(v->text, sizeof v->text, "%d.%03d", dmn.release_major, dmn.release_minor); }},
    // 2 product name
    {T_STRING, [](int, VALUE *v) { put_str(v, "Korvane"); }},
    // 3 instance number
    {T_INTEGER, [](int, VALUE *v) { put_int(v, dmn.instance); }},
    // 4 build date
    {T_STRING, [](int, VALUE *v) { put_str(v, dmn.created); }},
    // 5 host name
    {T_STRING, [](int, VALUE *v) { put_str(v, interp.nodename_set ? interp.nodename : ""); }},
    // 6 uptime in hundredths of a second
    {T_TIMETICKS, [](int, VALUE *v) { put_u32(v, (uint64_t)get_uptime() * 100); }},
    // 7
    {T_INTEGER, [](int, VALUE *v) { put_int(v, 0); }},
    // 8 remark
    {T_STRING, [](int, VALUE *v) { put_str(v, admin_state.files.remark_set ? admin_state.files.remark : ""); }},
    // 9 sessions
    {T_GAUGE, [](int, VALUE *v) { put_u32(v, (uint64_t)session_counts().total); }},
    // 10 gateway address
    {T_IPADDRESS, [](int, VALUE *v) {
         // Answered for the address when no gateway is configured.
         static const uint8_t none[4] = {0, 0, 0, 0};
         put_ip(v, gateway_set() ? cfg.gateway.ipaddr : none);
     }},
    // 11-16 gateway checks and state
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? cfg.gateway.arp.interval : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? cfg.gateway.arp.timeout : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? cfg.gateway.ping.interval : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? cfg.gateway.ping.timeout : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? cfg.gateway.trackval : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, gateway_set() ? (cfg.gateway.state ? 2 : 1) : 0); }},
    // 17-21 VRRP
    {T_INTEGER, [](int, VALUE *v) { put_int(v, vrrp_configured() ? cfg.vrrp.vrid : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, vrrp_configured() ? cfg.vrrp.priority : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, vrrp_configured() ? cfg.vrrp.network : 0); }},
    {T_INTEGER, [](int, VALUE *v) { put_int(v, vrrp_configured() ? (cfg.vrrp.tracking ? 2 : 1) : 0); }},
    {T_INTEGER, [](int, VALUE *v) {
         // 1 INITIALIZE, 2 MASTER, 3 BACKUP
         put_int(v, vrrp_configured() ? cfg.vrrp.state + 1 : 0);
     }},
    // 22-25 scripts and gateway alerts
    {T_STRING, [](int, VALUE *v) { put_str(v, cfg.vrrp.mscript); }},
    {T_STRING, [](int, VALUE *v) { put_str(v, cfg.vrrp.bscript); }},
    {T_STRING, [](int, VALUE *v) { put_str(v, cfg.gateway.alert); }},
    {T_STRING, [](int, VALUE *v) { put_str(v, cfg.gateway.upalert); }},
    // 26 sessions created since start
    {T_INTEGER, [](int, VALUE *v) { put_u32(v, session_counts().created); }},
};
// Also the last scalar a walk visits before the first table.
constexpr int NSCALARS = sizeof scalars / sizeof scalars[0];

// ---------------------------------------------------------------------------
// Table 40: interfaces

IFCOUNTS counts_of(int n)
{
    // Each counter column calls this afresh, so every get reads the interface's current counts.
    IFCOUNTS c;
    interface_counts(n, &c);
    return c;
}

// Column y is entry y - 1 and row n indexes cfg.interfaces directly; this table's exists test is
// true for every row 1..MAXINTERFACE, so all of them are walked.
const OBJECT interface_columns[] = {
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, n); }},
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.interfaces[n].name); }},
    {T_STRING, [](int n, VALUE *v) {
         INTERFACE &i = cfg.interfaces[n];
         // dumpdir is copied while the interface's read lock is held, the same lock the next
         // column reads dumped_bytes under.
         pthread_rwlock_rdlock(&i.lock);
         put_str(v, i.dumpdir);
         pthread_rwlock_unlock(&i.lock);
     }},
    {T_COUNTER, [](int n, VALUE *v) {
         INTERFACE &i = cfg.interfaces[n];
         pthread_rwlock_rdlock(&i.lock);
         put_u32(v, i.dumped_bytes);
         pthread_rwlock_unlock(&i.lock);
     }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, counts_of(n).sent_packets); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, counts_of(n).sent_bytes); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, counts_of(n).recv_packets); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, counts_of(n).recv_bytes); }},
};

// ---------------------------------------------------------------------------
// Table 50: networks

const OBJECT network_columns[] = {
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, n); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.networks[n].enabled ? 1 : 0); }},
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.networks[n].name); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.networks[n].addr); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.networks[n].mask); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.networks[n].real); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.networks[n].virt); }},
    {T_STRING, [](int n, VALUE *v) {
         // The member interfaces' names, joined by commas.
         int pos = 0;
         // Starts empty, so a network without members answers an empty string.
         v->text[0] = '\0';
         // Interfaces are numbered from 1 here; a name is added only while more than IFNAMELEN + 2
         // bytes remain, room for a comma, the name and the terminator.
         for (int i = 1; i <= MAXINTERFACE; i++)
             if (cfg.networks[n].member[i] && pos < (int)sizeof v->text - IFNAMELEN - 2)
                 pos += snprintf(v->text + pos, sizeof v->text - (size_t)pos, "%s%s", pos ? "," : "",
                                 cfg.interfaces[i].name);
     }},
};

// ---------------------------------------------------------------------------
// Table 60: servers

int protocol_code(int32_t p)
{
    // TCP is 1, UDP 2 and any other protocol 0, the same codes for servers and targets.
    return p == PROTO_TCP ? 1 : p == PROTO_UDP ? 2 : 0;
}

// Traffic of server n's distinct targets, over both lists.
TARGETTRAFFIC server_traffic(int n)
{
    // Sums the traffic of each target once, even when it is both a target and a backup: targets
    // {3, 5} and backups {5, 7} add up 3, 5 and 7.
    const SERVER &s = cfg.servers[n];
    TARGETTRAFFIC sum = {};
    // Each list contributes at most MAXSRVTARGETS numbers, so seen cannot overflow.
    int seen[2 * MAXSRVTARGETS];
    int nseen = 0;
    for (int list = 0; list < 2; list++) {
        const int32_t *numbers = list == 0 ? s.targets : s.backups;
        int count = list == 0 ? s.ntargets : s.nbackups;
        for (int i = 0; i < count && i < MAXSRVTARGETS; i++) {
            int t = numbers[i];
            bool dup = false;
            for (int k = 0; k < nseen && !dup; k++)
                dup = seen[k] == t;
            // Duplicates and numbers valid_target rejects add nothing.
            if (dup || !valid_target(t))
                continue;
            seen[nseen++] = t;
            TARGETTRAFFIC one;
            target_traffic(t, &one);
            sum.packets_to += one.packets_to;
            sum.bytes_to += one.bytes_to;
            sum.packets_from += one.packets_from;
            sum.bytes_from += one.bytes_from;
        }
    }
    return sum;
}

// created picks the count of sessions created; otherwise the current sessions. Either is read
// under the server's mutex.
int server_sessions(int n, bool created)
{
    SERVER &s = cfg.servers[n];
    pthread_mutex_lock(&s.lock);
    int v = created ? (int)s.sessions_created : s.cur_sessions;
    pthread_mutex_unlock(&s.lock);
    return v;
}

// Row n indexes cfg.servers directly; the ports are stored in network order and converted back
// with ntohs before they are printed.
const OBJECT server_columns[] = {
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, n); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.servers[n].enabled ? 1 : 0); }},
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.servers[n].name); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.servers[n].ipaddr); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, ntohs(cfg.servers[n].port)); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, ntohs(cfg.servers[n].port2)); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, protocol_code(cfg.servers[n].protocol)); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.servers[n].method); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.servers[n].portrel ? 1 : 0); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.servers[n].failover == FAILOVER_BACKUP ? 1 : 0); }},
    {T_STRING, [](int n, VALUE *v) { put_list(v, cfg.servers[n].targets, cfg.servers[n].ntargets); }},
    {T_STRING, [](int n, VALUE *v) { put_list(v, cfg.servers[n].backups, cfg.servers[n].nbackups); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint64_t)server_sessions(n, false)); }},
    {T_INTEGER, [](int n, VALUE *v) { put_u32(v, server_traffic(n).packets_from); }},
    {T_INTEGER, [](int n, VALUE *v) { put_u32(v, server_traffic(n).bytes_from); }},
    {T_INTEGER, [](int n, VALUE *v) { put_u32(v, server_traffic(n).packets_to); }},
    {T_INTEGER, [](int n, VALUE *v) { put_u32(v, server_traffic(n).bytes_to); }},
    {T_INTEGER, [](int n, VALUE *v) {
         // The timeout in force: the parameter for "default", 0 for null.
         int32_t t = cfg.servers[n].stimeout;
         // STIMEOUT_NULL answers 0 and 0 means the session-timeout parameter, so a server with 0
         // answers 300 when that parameter is 300; any other value is the server's own.
         put_int(v, t == STIMEOUT_NULL ? 0 : t == 0 ? param_value(P_SESSIONTIMEOUT) : t);
     }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint32_t)server_sessions(n, true)); }},
};

// ---------------------------------------------------------------------------
// Table 70: targets

int target_sessions(int n)
{
    // Read under the target's mutex, like server_sessions.
    TARGET &t = cfg.targets[n];
    pthread_mutex_lock(&t.lock);
    int v = t.cur_sessions;
    pthread_mutex_unlock(&t.lock);
    return v;
}

// A fresh read of the target's traffic for each of the four traffic columns.
TARGETTRAFFIC traffic_of(int n)
{
    TARGETTRAFFIC c;
    target_traffic(n, &c);
    return c;
}

// Row n indexes cfg.targets directly; only rows whose target is registered are answered or walked.
const OBJECT target_columns[] = {
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, n); }},
    {T_INTEGER, [](int n, VALUE *v) {
         // 0 not enabled, 1 enabled and down, 2 operational
         put_int(v, !cfg.targets[n].enabled ? 0 : target_operational(n) ? 2 : 1);
     }},
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.targets[n].name); }},
    {T_IPADDRESS, [](int n, VALUE *v) { put_ip(v, cfg.targets[n].ipaddr); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, ntohs(cfg.targets[n].port)); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, protocol_code(cfg.targets[n].protocol)); }},
    // 7 weight, 8 maxsessions, 9 session group
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].weight); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].maxsessions); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].sessiongroup); }},
    // 10-12 agent check
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].agent.port); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].agent.interval); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].agent.timeout); }},
    // 13 agent value, 14 status text
    {T_INTEGER, [](int n, VALUE *v) { put_u32(v, cfg.targets[n].agent_value); }},
    {T_STRING, [](int n, VALUE *v) { target_status_text(n, v->text, sizeof v->text); }},
    // 15-16 ping check
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].ping.interval); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].ping.timeout); }},
    // 17-19 tcpopen check
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].tcpopen.port); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].tcpopen.interval); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].tcpopen.timeout); }},
    // 20-22 script check
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.targets[n].script.cmd); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].script.interval); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, cfg.targets[n].script.timeout); }},
    // 23-24 alerts
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.targets[n].alert); }},
    {T_STRING, [](int n, VALUE *v) { put_str(v, cfg.targets[n].upalert); }},
    // 25 current sessions
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint64_t)target_sessions(n)); }},
    // 26-29 traffic
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, traffic_of(n).packets_to); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, traffic_of(n).bytes_to); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, traffic_of(n).packets_from); }},
    {T_COUNTER, [](int n, VALUE *v) { put_u32(v, traffic_of(n).bytes_from); }},
    // 30-33 uptime of the last good ping, agent and tcpopen answer and
    // script run (0 never), 34 down transitions counted towards
    // autodisable, 35 maxagent, 36 maxgrpsessions
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, cfg.targets[n].ping.lastok); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, cfg.targets[n].agent.lastok); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, cfg.targets[n].tcpopen.lastok); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, cfg.targets[n].script.lastok); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint32_t)cfg.targets[n].failures); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint32_t)cfg.targets[n].maxagent); }},
    {T_GAUGE, [](int n, VALUE *v) { put_u32(v, (uint32_t)cfg.targets[n].maxgrpsessions); }},
};

// ---------------------------------------------------------------------------
// Table 80: parameters

const OBJECT parameter_columns[] = {
    {T_STRING, [](int n, VALUE *v) { put_str(v, params[n - 1].name); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, params[n - 1].min); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, params[n - 1].max); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, params[n - 1].def); }},
    {T_INTEGER, [](int n, VALUE *v) { put_int(v, params[n - 1].current); }},
};

// ---------------------------------------------------------------------------
// The tables

struct TABLE {
    // Table numbers are compared with x from the request; they must rise through the tables array.
    int x;                        // the table's number in the OID
    // Rows are numbered 1..rows; exists decides which of them a walk visits and a get answers.
    int rows;                     // rows 1..rows
    bool (*exists)(int row);      // a row a walk visits and a get answers
    const OBJECT *columns;
    int ncolumns;
};

// Expands to a column array and its element count, the last two fields of TABLE.
#define COLUMNS(a) a, (int)(sizeof a / sizeof a[0])
// Must stay in rising order of x: next_position takes the first table whose number is at least x,
// so a table out of order would be skipped by a walk. Parameter row n reads params[n - 1].
const TABLE tables[] = {
    {40, MAXINTERFACE, [](int) { return true; }, COLUMNS(interface_columns)},
    {50, MAXNETWORK, [](int n) { return cfg.networks[n].registered != 0; }, COLUMNS(network_columns)},
    {60, MAXSERVER, [](int n) { return cfg.servers[n].registered != 0; }, COLUMNS(server_columns)},
    {70, MAXTARGET, [](int n) { return cfg.targets[n].registered != 0; }, COLUMNS(target_columns)},
    {SNMP_LAST_TABLE, P_COUNT, [](int) { return true; }, COLUMNS(parameter_columns)},
};
#undef COLUMNS

// Linear search; numbers between the scalars and the tables, or between two tables, find nothing.
const TABLE *table_of(int x)
{
    for (const TABLE &t : tables)
        if (t.x == x)
            return &t;
    return nullptr;
}

// The object at (x, y, z), or nullptr.
const OBJECT *object_at(int x, int y, int z)
{
    // A scalar is an object only with no column and row: x = 3 answers, x = 3 with y = 1 does not.
    if (x >= 1 && x <= NSCALARS)
        return y == 0 && z == 0 ? &scalars[x - 1] : nullptr;
    const TABLE *t = table_of(x);
    // Column and row must both lie in range and the row must exist; for x = 60, y = 3, z = 7 this
    // is server 7's column 3 if that server is registered.
    if (t == nullptr || y < 1 || y > t->ncolumns || z < 1 || z > t->rows || !t->exists(z))
        return nullptr;
    return &t->columns[y - 1];
}

// The first cell of table t after (y, z) in walk order: down each column,
// then on to the next; false when the table has none.
bool next_in_table(const TABLE &t, int y, int z, int *ny, int *nz)
{
    // No column yet, as for a bare table OID: the search starts before column 1, row 1.
    if (y < 1) {
        y = 1;
        z = 0;
    }
    // Each new column restarts at row 1. With rows 2 and 5 existing, (1, 2) gives (1, 5) and (1,
    // 5) gives (2, 2).
    for (; y <= t.ncolumns; y++, z = 0) {
        // A row below 0 starts at row 1; a row past the table's rows moves straight on to the next
        // column.
        for (int row = z < 0 ? 1 : z + 1; row <= t.rows; row++) {
            if (t.exists(row)) {
                *ny = y;
                *nz = row;
                return true;
            }
        }
    }
    return false;
}

// The object after (x, y, z) in OID order: the scalars, then each table's
// cells; false after the last.
bool next_position(int x, int y, int z, int *nx, int *ny, int *nz)
{
    // The next scalar: x = 0 (the bare subtree, or a table number of 0) gives scalar 1 and x = 5
    // gives 6, whatever y and z are. x = 26 falls through to the first cell of table 40.
    if (x < NSCALARS) {
        *nx = x < 0 ? 1 : x + 1;
        *ny = *nz = 0;
        return true;
    }
    // Tables below x are already passed.
    for (const TABLE &t : tables) {
        if (t.x < x)
            continue;
        // In the table x names, the cell after (y, z); in a later one, its first cell. A table
        // with no existing rows is passed over.
        if (t.x == x ? next_in_table(t, y, z, ny, nz) : next_in_table(t, 0, 0, ny, nz)) {
            *nx = t.x;
            return true;
        }
    }
    // Past table 80's last cell, or x beyond every table.
    return false;
}

// The answer's OID line for (x, y, z) in the instance form inst.
int put_oid(char *out, int cap, int x, int y, int z, int inst)
{
    // inst 0 is form 1; inst i + 1 is form 2 with instance i. x = 60, y = 3, z = 7 and inst 2 give
    // .1.3.6.1.4.1.32473.2.1.60.3.7.
    int n = inst == 0 ? snprintf(out, (size_t)cap, ".1.3.6.1.4.1.32473.1.%d", x)
                      : snprintf(out, (size_t)cap, ".1.3.6.1.4.1.32473.2.%d.%d", inst - 1, x);
    // A row is written only after a column, so y = 0 ends the OID at x.
    if (y != 0)
        n += snprintf(out + n, (size_t)(cap - n), ".%d", y);
    if (y != 0 && z != 0)
        n += snprintf(out + n, (size_t)(cap - n), ".%d", z);
    // The length written, where answer appends the type and value lines.
    return n;
}

bool no_object(char *out, int cap)
{
    // Written only when the buffer has room for the newline and its terminator.
    if (cap >= 2) {
        out[0] = '\n';
        out[1] = '\0';
    }
    // Always false, so callers can return it directly.
    return false;
}

// The three-line answer for an object, or a single newline when its type
// and value together are longer than the agent takes.
bool answer(const OBJECT &o, int row, int x, int y, int z, int inst, char *out, int cap)
{
    VALUE v;
    // Emptied first so a getter that writes nothing leaves an empty value, not leftover stack
    // bytes.
    v.text[0] = '\0';
    o.get(row, &v);
    const char *type = type_words[o.type];
    // A type and value longer than SNMP_REQUEST_MAX (a long script command, say) are answered as
    // no object.
    if (strlen(type) + strlen(v.text) > (size_t)SNMP_REQUEST_MAX)
        return no_object(out, cap);
    int n = put_oid(out, cap, x, y, z, inst);
    // The three lines: OID, type word, value, each ended by a newline.
    snprintf(out + n, (size_t)(cap - n), "\n%s\n%s\n", type, v.text);
    return true;
}

} // namespace

// A get answers only the exact object; the row passed to the getter is z, which scalars ignore.
bool snmp_get(int x, int y, int z, int inst, char *out, int cap)
{
    const OBJECT *o = object_at(x, y, z);
    if (o == nullptr)
        return no_object(out, cap);
    return answer(*o, z, x, y, z, inst, out, cap);
}

// Each pass moves strictly forward in walk order, so the loop ends after the last object at most.
bool snmp_get_next(int x, int y, int z, int inst, char *out, int cap)
{
    for (;;) {
        int nx, ny, nz;
        if (!next_position(x, y, z, &nx, &ny, &nz))
            return no_object(out, cap);
        // next_position yields only positions that name an object, scalars in range or existing
        // rows, so object_at finds one here.
        if (answer(*object_at(nx, ny, nz), nz, nx, ny, nz, inst, out, cap))
            return true;
        // Too long for the agent: a walk goes on past it rather than end.
        x = nx, y = ny, z = nz;
    }
}
