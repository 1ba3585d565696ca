// The SNMP bridge: an external SNMP agent publishes the balancer's state
// under the enterprise subtree .1.3.6.1.4.1.32473 by running `kvn -g`,
// `kvn -n` and `kvn -s` as its pass-through program, once per request, or
// `kvn -p` as its persistent pass-through program, one process answering
// request after request on its standard input and output. The client half
// parses the OID and asks the running daemon instance over a pipe pair;
// `snmp_thread` in the daemon answers from the live configuration.
//
// OIDs: .1.3.6.1.4.1.32473.1.x[.y[.z]] for instance 0, and
// .1.3.6.1.4.1.32473.2.i.x[.y[.z]] for instance i. x is a scalar (1 to 26)
// or a table (40 interfaces, 50 networks, 60 servers, 70 targets, 80
// parameters) with column y and row z.
//
// Request (client to daemon, no line end): 'g' or 'n' followed by
// "%04d:%04d:%04d:%04d" with x, y, z and inst (0 for the first form, i + 1
// for the second). Answer: the OID, the type word and the value, each on
// a line, or a single newline for "no such object".
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr char SNMP_PIPE_IN[] = "/var/run/kvn.snmp%s.in";
inline constexpr char SNMP_PIPE_OUT[] = "/var/run/kvn.snmp%s.out";
constexpr int SNMP_REQUEST_MAX = 512;    // longest request, and longest type and value together
constexpr int SNMP_READ_SIZE = 1024;     // one read of a pipe
constexpr int SNMP_LAST_TABLE = 80;      // the parameter table, the end of a tree
// The pipes' modes: the daemon's user and the group `snmpgroup` names,
// whose pass program writes requests (and locks the request pipe, which
// takes write access) and reads answers; nobody else.
constexpr unsigned SNMP_PIPE_IN_MODE = 0660;
constexpr unsigned SNMP_PIPE_OUT_MODE = 0640;
constexpr unsigned SNMP_WARN_INTERVAL = 60;   // seconds between two warnings of discarded requests

// One request as the daemon reads it.
struct SNMPREQ {
    char kind;     // 'g' get, 'n' get-next
    int x, y, z;   // group or table, column, row; 0 where the OID ends
    int inst;      // 0: the single-instance form; i + 1: instance i in the multi-instance form
};

// ---------------------------------------------------------------------------
// Daemon side

// Creates the two pipes of this instance and opens both, with the modes
// above whatever the umask, owned by the group of `snmpgroup` (and again
// whenever `set` changes it); failure to create or open ends the daemon
// with 71, failure to change the group is logged and leaves the daemon's
// own group.
void snmp_init();
// Serves the pipes for the life of the daemon.
void *snmp_thread(void *);

// Counts one oversized request discarded at uptime now. True when its
// warning is due, the first time and then at most once per
// SNMP_WARN_INTERVAL seconds, with the requests discarded since the last
// warning (this one included) in *count.
bool snmp_discard_due(unsigned now, unsigned *count);

// The answer to one request text of `len` bytes into out (cap bytes, at
// least SNMP_READ_SIZE): the three-line answer, or a single newline for an
// object that does not exist or a request that is not one. Returns the
// answer's length.
int snmp_answer(const char *request, int len, char *out, int cap);

// The object (x, y, z) of this daemon formatted as an answer for the
// instance form inst; false when there is no such object (a single newline
// is written then).
bool snmp_get(int x, int y, int z, int inst, char *out, int cap);
// The object after (x, y, z) in the walk order, as an answer; false (a
// single newline) after the last object.
bool snmp_get_next(int x, int y, int z, int inst, char *out, int cap);

// ---------------------------------------------------------------------------
// Client side

// An OID of the subtree, parsed.
struct SNMPOID {
    int count;           // numbers read, up to SNMP_OID_MAX (more are counted but not kept)
    unsigned long n[13]; // the numbers; those not read are 0
};
constexpr int SNMP_OID_MAX = 12;

// Parses an OID text ".1.3.6..." (the leading dot optional) into numbers;
// parsing stops at the first text that is not a dot and a number. A number
// too big for 32 bits is kept as 0xFFFFFFFF.
void snmp_parse_oid(const char *text, SNMPOID *oid);

// Where a get or get-next goes: the instance and the request. `running`
// tells whether an instance runs. Returns false when there is nothing to
// ask (an OID outside the subtree, too many numbers for a get, no running
// instance for a get-next).
bool snmp_client_request(const SNMPOID *oid, bool next, int (*running)(int instance), int *instance,
                         SNMPREQ *req);
// The request after a get-next that found nothing more in instance's tree:
// the first object of the next running instance's multi-instance tree.
bool snmp_client_next_instance(int after, int (*running)(int instance), int *instance, SNMPREQ *req);
// The request text of req into out (at least 32 bytes).
void snmp_request_text(const SNMPREQ *req, char *out, size_t cap);

// One get (next false) or get-next: asks the running daemon and puts its
// answer, terminated, into answer (at least SNMP_READ_SIZE + 1 bytes) with
// its length in *len, 0 when there is no such object. Returns the exit
// code: 0, or 69 when a pipe cannot be opened or locked (*len 0).
int snmp_client_ask(const char *oid, bool next, int (*instance_runs)(int instance), char *answer, int *len);

// `kvn -g <oid>` (next = 0) and `kvn -n <oid>` (next = 1): asks the running
// daemon and prints its answer for the SNMP agent; returns the exit code
// (0, or 69 when a pipe cannot be opened or locked). instance_runs says
// whether an instance runs (the program's own instance test).
int snmp_client_get(const char *oid, int next, int (*instance_runs)(int instance));

constexpr int SNMP_PERSIST_LINE = 1024;   // longest line of the persistent protocol kept

// `kvn -p`: the persistent pass-through protocol of net-snmp's snmpd
// (`pass_persist`) on in and out. Each command is a line: "PING" answers
// "PONG"; "get" and "getnext", each followed by an OID line, answer the
// three lines of `kvn -g`/`-n` or "NONE"; "set", followed by the OID line
// and the type and value line, answers "not-writable". Other lines are
// ignored. An empty line or the end of the input ends it with 0.
int snmp_client_persist(FILE *in, FILE *out, int (*instance_runs)(int instance));
