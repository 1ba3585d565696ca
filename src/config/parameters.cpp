// The parameter table, `set` and `show parameters`.
#include "config/parameters.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/tp.h"

// Each row gives name, min, max, default, current and description. The current value starts equal
// to the default, so a parameter counts as changed only once `set` moves it off its default. The
// rows must follow PARAM_INDEX order, because param_value indexes this array by that enum.
PARAMETER params[P_COUNT] = {
    {"arplookup", 5, 60, 10, 10, "initial ARP interval for unknown addresses"},
    {"arprefresh", 60, 3600, 300, 300, "ARP refresh interval for kniwn addresses"},
    {"arptimeout", 0, 86400, 0, 0, "ARP timeout (0 = disabled)"},
    {"backupalerts", 0, 1, 1, 1, ""},
    {"bmduration", 10, 86400, 300, 300, ""},
    {"bmpsize", 20, 1514, 1514, 1514, ""},
    {"bmwsize", 1, 10000, 128, 128, ""},
    {"kvnfilter", 0, 1, 1, 1, ""},
    {"debugscope", 0, 9, 0, 0, ""},
    {"dumprotation", 1, 1048576, 1024, 1024, ""},
    {"gnatdlimit", 10, 500, 10, 10, ""},
    {"gratarpremind", 0, 120, 0, 0, ""},
    {"hashbytes4", 1, 4, 4, 4, ""},
    {"hashbytes6", 1, 16, 16, 16, ""},
    {"hcportoffset", 1024, 65535, 30000, 30000, ""},
    {"ipforwarding", 0, 1, 0, 0, ""},
    {"localdsr", 0, 1, 0, 0, ""},
    {"localvirt", 0, 1, 0, 0, ""},
    {"maxsyncps", 0, 10000, 0, 0, ""},
    {"multithreading", 0, 1, 0, 0, ""},
    {"natdlimit", 10, 500, 10, 10, ""},
    {"natscan", 1, 20, 10, 10, ""},
    {"natsync", 0, 1, 1, 1, ""},
    {"natsynciv", 10, 120, 10, 10, ""},
    {"nattimeout", 10, 172800, 600, 600, ""},
    {"outmtu", 0, 1514, 0, 0, ""},
    {"psvrelearn", 0, 1, 0, 0, ""},
    {"pthreadstacksize", 0, 1000000, 204800, 204800, "pthread stacksize, 0=off"},
    {"sendprobes", 0, 1, 0, 0, ""},
    {"sessionautoresync", 0, 1, 0, 0, "1=autoresync active, 0=autoresync off"},
    {"sessionarrtimeout", 0, 3600, 60, 60, "session autoresync request timeout"},
    {"sessiongclimit", 1000, 500000, 100000, 100000, "session gc limit for outdated sessions"},
    {"sessiondlimit", 10, 1000, 10, 10, ""},
    {"sessionscan", 1, 20, 10, 10, ""},
    {"sessionscanbup", 1, 1000, 100, 100, ""},
    {"sessionsync", 0, 1, 1, 1, ""},
    {"sessionsyncack", 0, 1, 0, 0, ""},
    {"sessionsyncetype", 0, 1, 0, 0, ""},
    {"sessionsynciv", 10, 120, 10, 10, ""},
    {"sessiontimeout", 10, 172800, 600, 600, ""},
    {"snattimeout", 10, 172800, 1800, 1800, ""},
    {"syncackbdelay", 1, 60, 10, 10, "initial delay after a backup accepts ST syncs"},
    {"syncackmaxps", 1, 10000, 2000, 2000, "maximum syncs per second"},
    {"syncackresend", 1, 60, 5, 5, "resend sync after N seconds"},
    {"syncackwsize", 1, 10000, 100, 100, "window size for session table sync/ack"},
    {"stickytarget", 0, 1, 1, 1, "stick target MAC address to interface seen first"},
    {"strictrouting", 0, 1, 1, 1, ""},
    {"vrrpmasterdown", 3, 10, 3, 3, ""},
    {"vrrppreempt", 0, 1, 0, 0, ""},
    {"vrrppreemptts", 0, 100, 0, 0, ""},
    {"vrrpstateplugin", 0, 1, 0, 0, "if set to 1 VRRP state changes are reported to all server plugins"},
    {"sessionlimit", 1000, 268435456, 8388608, 8388608, "most sessions held; a new flow past it gets none"},
    {"maclimit", 256, 1048576, 65536, 65536, "most learnt MAC addresses; the oldest gives way"},
    {"arplimit", 256, 1048576, 65536, 65536, "most passively learnt neighbours; the oldest gives way"},
};

namespace {

// The group of this name, looked up with the reentrant call: the command
// threads and start-up may ask at once. False when there is none.
bool group_by_name(const char *name, gid_t *gid)
{
    // When the call succeeds but no group has the name, found stays nullptr, so the return code
    // alone cannot tell "not found" from success.
    struct group g, *found = nullptr;
    // Scratch space for the group entry's strings, which g points into. A group whose entry needs
    // more room than this makes the call fail and is treated as unknown.
    char buf[4096];
    if (getgrnam_r(name, &g, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    *gid = g.gr_gid;
    return true;
}

// The name of group gid, or its number when it has none.
void group_name(gid_t gid, char *name, size_t cap)
{
    struct group g, *found = nullptr;
    // The same scratch buffer and nullptr check as in group_by_name.
    char buf[4096];
    // With no entry the number is printed instead: gid 1001 without a name gives "1001".
    if (getgrgid_r(gid, &g, buf, sizeof buf, &found) == 0 && found != nullptr)
        snprintf(name, cap, "%s", g.gr_name);
    else
        snprintf(name, cap, "%u", (unsigned)gid);
}

// A group name as `set snmpgroup` takes it: the characters of a portable
// group name, and a group this host knows.
bool valid_group(const char *value)
{
    size_t n = strlen(value);
    // The length bound keeps the value within current together with its terminator, and a leading
    // dash is refused even though a dash is allowed later in the name.
    bool ok = n >= 1 && n < TEXTPARAM_SIZE && value[0] != '-';
    // The loop stops at the first character outside the allowed set, because ok is part of its
    // condition.
    for (size_t i = 0; ok && i < n; i++) {
        char c = value[i];
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == '-' || c == '.';
    }
    // The syntax is checked before the group database is consulted, so each failure gets its own
    // message.
    if (!ok) {
        cmd_error("%s is not a group name\n", value);
        return false;
    }
    gid_t gid;
    // Only whether the group exists matters here; the gid that is found is not used.
    if (!group_by_name(value, &gid)) {
        cmd_error("group %s unknown\n", value);
        return false;
    }
    return true;
}

// The group used when snmpgroup is empty or when the default is asked for.
constexpr char SNMPGROUP_DEFAULT[] = "Debian-snmp";

// Adapts param_snmpgroup to the shown signature and drops its gid and its result. If the set group
// has vanished, `show parameters` prints the daemon's group without any warning.
void snmpgroup_shown(bool dflt, char *out, size_t cap)
{
    gid_t gid;
    param_snmpgroup(dflt, &gid, out, cap);
}

} // namespace

// Rows follow TEXTPARAM_INDEX order. current starts empty, which means the default, and changed
// stays nullptr until param_on_change registers a handler.
TEXTPARAM text_params[PT_COUNT] = {
    {"snmpgroup", valid_group, "", nullptr, snmpgroup_shown,
     "group that may use the SNMP pipes (default Debian-snmp if it exists, else the daemon's group)"},
};

void params_reset()
{
    // Numbers go back to their defaults and texts to empty; the registered change handlers are
    // neither touched nor called.
    for (auto &p : params)
        p.current = p.def;
    for (auto &t : text_params)
        t.current[0] = '\0';
}

void param_on_change(TEXTPARAM_INDEX p, void (*changed)())
{
    text_params[p].changed = changed;
}

bool param_snmpgroup(bool dflt, gid_t *gid, char *name, size_t cap)
{
    // An empty value means no group has been set.
    const char *set = text_params[PT_SNMPGROUP].current;
    bool known = true;
    // With "adm" set and known, the result is "adm" and true. With "adm" set but no longer known,
    // it falls through to the effective group and returns false. When nothing is set, or dflt is
    // true, it tries the default group first.
    if (!dflt && set[0] != '\0') {
        if (group_by_name(set, gid)) {
            snprintf(name, cap, "%s", set);
            return true;
        }
        known = false;
    } else if (group_by_name(SNMPGROUP_DEFAULT, gid)) {
        snprintf(name, cap, "%s", SNMPGROUP_DEFAULT);
        return true;
    }
    *gid = getegid();
    group_name(*gid, name, cap);
    return known;
}

int cmd_set(int argc, char **argv, FILE *)
{
    // A two-word command is valid only as `set {` or `set }`, which open or close a block.
    if (argc == 2) {
        if (strcmp(argv[1], "{") == 0) {
            block_open("set", "");
            return 1;
        }
        if (strcmp(argv[1], "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("argument error\n");
    }
    // Text parameters are matched by exact name before the numeric ones. `default` must be typed
    // in full here because a shorter word could be a group name.
    for (auto &t : text_params) {
        if (strcmp(t.name, argv[1]) != 0)
            continue;
        bool reset = strcmp(argv[2], "default") == 0;
        if (!reset && !t.valid(argv[2]))
            return 0;
        // In a dry run the value has already been validated, but nothing is stored and no handler
        // runs.
        if (reload_dry_run())
            return 1;
        // An empty string stores the default. valid has already bounded the length, so nothing is
        // truncated.
        snprintf(t.current, sizeof t.current, "%s", reset ? "" : argv[2]);
        // The handler runs after the store, so it sees the new value.
        if (t.changed != nullptr)
            t.changed();
        return 1;
    }
    PARAMETER *p = nullptr;
    // Names must match in full; no abbreviation is accepted.
    for (auto &candidate : params) {
        if (strcmp(candidate.name, argv[1]) == 0) {
            p = &candidate;
            break;
        }
    }
    if (p == nullptr)
        return cmd_error("parameter %s unknown\n", argv[1]);
    // The value starts at the default, so the `default` keyword needs no further parsing.
    int value = p->def;
    if (!keyword_match(argv[2], "default")) {
        // The number is compared as typed: every lower bound is 0 or more,
        // so negative values never pass, and a number beyond 32 bits
        // cannot wrap into the bounds.
        long typed;
        if (!parse_number(argv[2], true, &typed))
            return cmd_error("value %s is not a number\n", argv[2]);
        // For arplookup (bounds 5 to 60), the values 4 and 61 are refused and 30 passes.
        if (typed < p->min || typed > p->max)
            return cmd_error("value %ld out of bounds\n", typed);
        value = (int)typed;
    }
    // The dry run of a reload only checks the value: the packet path reads
    // the parameters.
    if (!reload_dry_run())
        p->current = value;
    return 1;
}

int show_parameters(int, char **, FILE *out)
{
    // A heading row comes first, then one row per numeric parameter, then one per text parameter,
    // all with the same six columns.
    TP *tp = tp_new(out);
    for (const char *h : {"name", "#min", "#max", "#default", "#current", "description"})
        tp_cell(tp, h);
    tp_newrow(tp);
    for (const auto &p : params) {
        tp_cell(tp, p.name);
        tp_int(tp, p.min);
        tp_int(tp, p.max);
        tp_int(tp, p.def);
        tp_int(tp, p.current);
        tp_cell(tp, p.description);
        tp_newrow(tp);
    }
    for (const auto &t : text_params) {
        char def[64], now[64];
        // Called twice to get the resolved default and the resolved value in force; a longer name
        // is cut to fit the 64-byte buffers.
        t.shown(true, def, sizeof def);
        t.shown(false, now, sizeof now);
        tp_cell(tp, t.name);
        // Text parameters have no bounds, so the empty cells keep the columns aligned.
        tp_cell(tp, "");
        tp_cell(tp, "");
        tp_cell(tp, def);
        tp_cell(tp, now);
        tp_cell(tp, t.description);
        tp_newrow(tp);
    }
    // The table is freed after printing and must not be used again.
    tp_print(tp);
    tp_free(tp);
    return 1;
}

void write_parameters(FILE *out, const char *wordfmt)
{
    // The changed values are counted first, to choose between a single line and a block.
    int changed = 0;
    for (const auto &p : params)
        changed += p.current != p.def;
    for (const auto &t : text_params)
        changed += t.current[0] != '\0';
    if (changed == 0)
        return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // With one change the output is a single line, such as "set       arplookup 30" with "%-10s".
    // The loops visit every row but print only the changed one.
    if (changed == 1) {
        for (const auto &p : params)
            if (p.current != p.def) {
                // wordfmt gets a single string argument, so it must hold exactly one string
                // conversion.
                fprintf(out, wordfmt, "set");
                fprintf(out, "%s %d\n", p.name, p.current);
            }
        for (const auto &t : text_params)
            if (t.current[0] != '\0') {
                fprintf(out, wordfmt, "set");
                fprintf(out, "%s %s\n", t.name, t.current);
            }
        return;
    }
    // With two or more changes, a `set {` block is written: one line per name with a blank first
    // word, closed by `}`.
    fprintf(out, wordfmt, "set");
    fprintf(out, "{\n");
    for (const auto &p : params)
        if (p.current != p.def) {
            fprintf(out, wordfmt, "");
            fprintf(out, "%s %d\n", p.name, p.current);
        }
    for (const auto &t : text_params)
        if (t.current[0] != '\0') {
            fprintf(out, wordfmt, "");
            fprintf(out, "%s %s\n", t.name, t.current);
        }
    fprintf(out, wordfmt, "}");
    fprintf(out, "\n");
#pragma GCC diagnostic pop
}
