// The parameter table: 54 named integer tunables with bounds and defaults,
// read directly by every subsystem and changed by `set`. The stored order is
// also the order of `show parameters` and of the saved `set` lines, and the
// row numbers of the SNMP parameter table, so new parameters go last. Beside
// it, the few parameters whose value is a name (text parameters), set and
// saved the same way, listed after the numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct PARAMETER {
    const char *name;         // typed in full by `set`
    int32_t min;              // lower bound, compared unsigned
    int32_t max;              // upper bound, compared unsigned
    int32_t def;              // default and start value
    int32_t current;          // value in force; plain word read without lock
    const char *description;  // shown by `show parameters`, may be empty
};

enum PARAM_INDEX {
    P_ARPLOOKUP,           // arplookup
    P_ARPREFRESH,          // arprefresh
    P_ARPTIMEOUT,          // arptimeout
    P_BACKUPALERTS,        // backupalerts
    P_BMDURATION,          // bmduration
    P_BMPSIZE,             // bmpsize
    P_BMWSIZE,             // bmwsize
    P_KVNFILTER,           // kvnfilter
    P_DEBUGSCOPE,          // debugscope
    P_DUMPROTATION,        // dumprotation
    P_GNATDLIMIT,          // gnatdlimit
    P_GRATARPREMIND,       // gratarpremind
    P_HASHBYTES4,          // hashbytes4
    P_HASHBYTES6,          // hashbytes6
    P_HCPORTOFFSET,        // hcportoffset
    P_IPFORWARDING,        // ipforwarding
    P_LOCALDSR,            // localdsr
    P_LOCALVIRT,           // localvirt
    P_MAXSYNCPS,           // maxsyncps
    P_MULTITHREADING,      // multithreading
    P_NATDLIMIT,           // natdlimit
    P_NATSCAN,             // natscan
    P_NATSYNC,             // natsync
    P_NATSYNCIV,           // natsynciv
    P_NATTIMEOUT,          // nattimeout
    P_OUTMTU,              // outmtu
    P_PSVRELEARN,          // psvrelearn
    P_PTHREADSTACKSIZE,    // pthreadstacksize
    P_SENDPROBES,          // sendprobes
    P_SESSIONAUTORESYNC,   // sessionautoresync
    P_SESSIONARRTIMEOUT,   // sessionarrtimeout
    P_SESSIONGCLIMIT,      // sessiongclimit
    P_SESSIONDLIMIT,       // sessiondlimit
    P_SESSIONSCAN,         // sessionscan
    P_SESSIONSCANBUP,      // sessionscanbup
    P_SESSIONSYNC,         // sessionsync
    P_SESSIONSYNCACK,      // sessionsyncack
    P_SESSIONSYNCETYPE,    // sessionsyncetype
    P_SESSIONSYNCIV,       // sessionsynciv
    P_SESSIONTIMEOUT,      // sessiontimeout
    P_SNATTIMEOUT,         // snattimeout
    P_SYNCACKBDELAY,       // syncackbdelay
    P_SYNCACKMAXPS,        // syncackmaxps
    P_SYNCACKRESEND,       // syncackresend
    P_SYNCACKWSIZE,        // syncackwsize
    P_STICKYTARGET,        // stickytarget
    P_STRICTROUTING,       // strictrouting
    P_VRRPMASTERDOWN,      // vrrpmasterdown
    P_VRRPPREEMPT,         // vrrppreempt
    P_VRRPPREEMPTTS,       // vrrppreemptts
    P_VRRPSTATEPLUGIN,     // vrrpstateplugin
    P_SESSIONLIMIT,        // sessionlimit
    P_MACLIMIT,            // maclimit
    P_ARPLIMIT,            // arplimit
    P_COUNT
};

extern PARAMETER params[P_COUNT];

constexpr int TEXTPARAM_SIZE = 33;   // a value of at most 32 characters

// A parameter whose value is a name. It is kept apart from the numbered
// table, whose rows the SNMP bridge publishes as integers with bounds.
struct TEXTPARAM {
    const char *name;                 // typed in full by `set`
    bool (*valid)(const char *value); // false for a value `set` refuses (message in the error buffer)
    char current[TEXTPARAM_SIZE];     // value in force; empty: the default
    void (*changed)();                // called after `set` changed the value; registered by the
                                      // floor that uses it, nullptr until then
    void (*shown)(bool dflt, char *out, size_t cap);   // the default (dflt) or the value in force
                                                       // as `show parameters` gives it
    const char *description;          // shown by `show parameters` and the manual
};

enum TEXTPARAM_INDEX {
    PT_SNMPGROUP,          // snmpgroup
    PT_COUNT
};

extern TEXTPARAM text_params[PT_COUNT];

// Registers the handler a change of text parameter p calls (one per
// parameter; a later one replaces it).
void param_on_change(TEXTPARAM_INDEX p, void (*changed)());

// The group that may use the SNMP bridge's pipes besides the daemon's
// user: `snmpgroup` when set, else Debian-snmp (the user Debian's snmpd
// runs its pass programs as) when that group exists, else the daemon's own
// group. Its id into *gid and its name into name (cap bytes). `dflt` asks
// for the default whatever is set. Returns false when the group set is no
// longer known; the daemon's own group is given then.
bool param_snmpgroup(bool dflt, gid_t *gid, char *name, size_t cap);

inline int32_t param_value(PARAM_INDEX p) { return params[p].current; }

// Every current value back to its default (start-up and tests); the
// change handlers stay registered.
void params_reset();

// `set <name> <value|default>`, `set {`, `set }`. A text parameter takes
// `default` only in full: any shorter word may be a name.
int cmd_set(int argc, char **argv, FILE *out);
// `show parameters`: the numbers, then the text parameters with the
// default and the value in force resolved.
int show_parameters(int argc, char **argv, FILE *out);
// Writes the changed parameters, numbers and texts, as a `set` line or a `set {` block, with
// the first word in the given format ("%-10s" in files, "  %-10s" on screen).
void write_parameters(FILE *out, const char *wordfmt);
