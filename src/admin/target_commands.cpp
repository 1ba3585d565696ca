// The `target` command: one setting of a real server per line, or the
// `target <n> {` / `}` block. As for servers, settings change only while
// the target is unregistered: the registry, the probes and the packet
// path read them without a lock once it is registered.
//
// Subcommands are the rows of target_attributes[], tried in order with
// the abbreviation rule. Health-check values are checked completely before
// anything is stored, so a refused value leaves the check as it was (the
// one exception: a malformed ascript clears the ascript). Setting or
// switching off a check also restarts its run-time result words.
//
// Also here: the lines of the target block of the configuration writer
// (target_lines[], in writing order), `show targets` and `show target
// <n>`. The rows are read by the setters and writers in
// admin/attr_rows.cpp.
#include "admin/target_commands.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "balance/session_id.h"
#include "admin/command_table.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "command/process.h"
#include "command/tp.h"
#include "config/addr.h"
#include "admin/attr_rows.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "admin/server_commands.h"
#include "admin/show.h"
#include "health/health.h"

// `dsr` and `pseudo` try the switching-on words first, so "o" is "on".
static const KEYWORD_CODE on_off[] = {
    {"enable", 1}, {"on", 1}, {"disable", 0}, {"off", 0},
};
static const KEYWORD_CODE on_off_default[] = {
    {"on", 1}, {"enable", 1}, {"off", 0}, {"disable", 0}, {"default", 0},
};
static const KEYWORD_CODE default_one[] = {{"default", 1}};

static TARGET &
target_of(void *record)
{
    return *static_cast<TARGET *>(record);
}

// ---------------------------------------------------------------------------
// Network health checks: `[addr,]interval,timeout` for ping and ping6,
// `[addr,]port,interval,timeout` for agent, agent6, tcpopen, tcpopen6.

struct PROBEVALUE {
    bool has_addr;       // an address item was given
    uint8_t addr[16];    // the address (4 bytes used for IPv4)
    long port;           // port (checks with a port)
    long interval;       // seconds between probes
    long timeout;        // seconds until the check fails
};

// One comma-separated item of a value, in place.
struct VALUEITEM {
    const char *text;    // first character
    size_t len;          // characters up to the comma or the end
};

// Splits at commas, empty items skipped; false when there are more than
// `max` items.
static bool
split_items(const char *v, VALUEITEM *items, int max, int *count)
{
    *count = 0;
    const char *item = v;
    while (*item != '\0') {
        size_t len = strcspn(item, ",");
        if (len > 0) {
            if (*count >= max)
                return false;
            items[(*count)++] = VALUEITEM{item, len};
        }
        item += len;
        if (*item == ',')
            item++;
    }
    return true;
}

// Copies an item into `buf` as a string; false when it does not fit,
// which no address or 32-bit number needs.
static bool
item_text(const VALUEITEM &item, char *buf, size_t size)
{
    if (item.len >= size)
        return false;
    memcpy(buf, item.text, item.len);
    buf[item.len] = '\0';
    return true;
}

// Parses and checks a probe value of address width 4 or 16; reports and
// returns 0 on any fault. `kind` names the check in the "timeout too
// small" message.
static int
probe_parse(const char *v, int width, bool with_port, const char *kind, PROBEVALUE *pv)
{
    VALUEITEM items[5];
    char text[64];
    int count = 0;
    int need = with_port ? 3 : 2;
    if (!split_items(v, items, 5, &count) || count < need || count > need + 1)
        return cmd_error("syntax error in target subcommand\n");
    *pv = PROBEVALUE{};
    int k = 0;
    if (count == need + 1) {
        pv->has_addr = true;
        bool ok = item_text(items[0], text, sizeof text);
        if (!(ok && (width == 4 ? parse_ipv4(text, pv->addr) : parse_ipv6(text, pv->addr))))
            return cmd_error(width == 4 ? "invalid IPv4-address %.*s\n" : "invalid IPv6-address %.*s\n",
                             (int)items[0].len, items[0].text);
        k = 1;
    }
    long nums[3];
    for (int i = 0; i < need; i++)
        // A ping interval may be negative (off), so a sign is read.
        if (!parse_number_n(items[k + i].text, items[k + i].len, true, &nums[i]) || nums[i] < INT32_MIN ||
            nums[i] > INT32_MAX)
            return cmd_error("syntax error in target subcommand\n");
    if (with_port) {
        pv->port = nums[0];
        pv->interval = nums[1];
        pv->timeout = nums[2];
        if (pv->port < 1 || pv->port > 65535)
            return cmd_error("port out of range\n");
        if (pv->interval < 1 || pv->interval > 86400)
            return cmd_error("interval out of range\n");
        if (pv->timeout < 1 || pv->timeout > 86400)
            return cmd_error("timeout out of range\n");
    } else {
        pv->interval = nums[0];
        pv->timeout = nums[1];
    }
    if (pv->timeout <= 1)
        return cmd_error("%s timeout too small\n", kind);
    return 1;
}

static bool
is_off(const char *v)
{
    return keyword_match(v, "off");
}

// The fields of a PROBE4 (width 4) or PROBE6 (width 16) that a value sets.
struct PROBEPARTS {
    uint8_t *addr;       // probe address, width bytes
    int32_t *port;       // agent / tcpopen port
    int32_t *interval;   // 0 = off
    int32_t *timeout;    // seconds until the check fails
    int32_t *counter;    // seconds towards the next probe
    uint32_t *lastok;    // last good answer
};

static PROBEPARTS
probe_parts(void *probe, int width)
{
    if (width == 4) {
        PROBE4 &p = *static_cast<PROBE4 *>(probe);
        return PROBEPARTS{p.addr, &p.port, &p.interval, &p.timeout, &p.counter, &p.lastok};
    }
    PROBE6 &p = *static_cast<PROBE6 *>(probe);
    return PROBEPARTS{p.addr, &p.port, &p.interval, &p.timeout, &p.counter, &p.lastok};
}

constexpr int PROBE_WITH_PORT = ATTR_OWN;   // `[addr,]port,interval,timeout` (else no port)
constexpr int PROBE_LOAD = ATTR_OWN << 1;   // agent or agent6, which exclude each other and ascript

// ping, ping6, agent, agent6, tcpopen, tcpopen6: the row's field is the
// probe, its size the address width. agent, agent6 and ascript all feed
// the one agent value: only one of them may be on.
static int
tgt_probe(void *record, int n, const char *v, const ATTRROW &row)
{
    TARGET &t = target_of(record);
    int width = (int)row.size;
    if ((row.flags & PROBE_LOAD) && !is_off(v)) {
        if ((width == 4 ? t.agent6.interval : t.agent.interval) > 0)
            return cmd_error("already %s active for target %d\n", width == 4 ? "agent6" : "agent", n);
        if (t.ascript.cmd[0] != '\0')
            return cmd_error("ascript needs to be deactivated for %s\n", row.name);
    }
    bool with_port = (row.flags & PROBE_WITH_PORT) != 0;
    PROBEPARTS p = probe_parts(attr_field(record, row), width);
    if (is_off(v)) {
        *p.interval = 0;
    } else {
        PROBEVALUE pv;
        if (!probe_parse(v, width, with_port, row.name, &pv))
            return 0;
        if (pv.has_addr)
            memcpy(p.addr, pv.addr, (size_t)width);
        if (with_port)
            *p.port = (int32_t)pv.port;
        *p.interval = (int32_t)pv.interval;
        *p.timeout = (int32_t)pv.timeout;
    }
    *p.counter = 0;
    *p.lastok = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Script checks: `"command",interval,timeout` as one word (the tokenizer
// keeps a quoted text followed by a comma together with its quotes).

static void
script_clear(SCRIPTCHECK &sc)
{
    sc = SCRIPTCHECK{};
}

constexpr int SCRIPT_AGENT = ATTR_OWN;   // ascript: the agent value's script

// script, script6, ascript: the row's field is the check, its name the
// kind the messages name.
static int
tgt_script(void *record, int, const char *v, const ATTRROW &row)
{
    TARGET &t = target_of(record);
    SCRIPTCHECK &sc = *static_cast<SCRIPTCHECK *>(attr_field(record, row));
    const char *kind = row.name;
    bool ascript = (row.flags & SCRIPT_AGENT) != 0;
    if (strlen(v) > (size_t)SCRIPTSPECMAX)
        return cmd_error("%s specification exceeds maxlen\n", kind);
    if (keyword_match(v, "none") || keyword_match(v, "off")) {
        script_clear(sc);
        return 1;
    }
    if (ascript) {
        if (t.agent.interval > 0)
            return cmd_error("agent needs to be deactivated for ascript\n");
        // agent6 writes the same agent value as ascript; letting both run
        // would mix two load sources in one number.
        if (t.agent6.interval > 0)
            return cmd_error("agent6 needs to be deactivated for ascript\n");
    }
    char cmd[CMDLEN];
    long interval = 0;
    long timeout = 0;
    // The quoted command, then two numbers that make up the rest of the word.
    int rest = -1;
    if (sscanf(v, "\"%159[^\"]\",%n", cmd, &rest) < 1 || rest < 0 || strchr(v + rest, ',') == nullptr ||
        !parse_number_n(v + rest, strcspn(v + rest, ","), true, &interval) ||
        !parse_number(strchr(v + rest, ',') + 1, true, &timeout) || interval > INT32_MAX || timeout > INT32_MAX) {
        if (ascript)
            script_clear(sc);
        return cmd_error("syntax error in %s specification\n", kind);
    }
    if (interval < 1) {
        if (ascript)
            script_clear(sc);
        return cmd_error("invalid %s interval\n", kind);
    }
    if (timeout < 2)
        return cmd_error("%s timeout too small\n", kind);
    snprintf(sc.cmd, sizeof sc.cmd, "%s", cmd);
    sc.interval = (int32_t)interval;
    sc.timeout = (int32_t)timeout;
    sc.lastok = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Weights and limits

// The scale is used rounded to an integer by the selection methods, so a
// value that is not a finite number (nan, inf) is refused.
static int
tgt_scale(void *record, int, const char *v, const ATTRROW &)
{
    TARGET &t = target_of(record);
    char *end = nullptr;
    double d = strtod(v, &end);
    if (end == v || *end != '\0' || !std::isfinite(d) || d < 0.0 || d > 1e9)
        return cmd_error("invalid floating point\n");
    t.scale = d;
    return 1;
}

// ---------------------------------------------------------------------------
// Texts

static int
tgt_lgrp(void *record, int, const char *v, const ATTRROW &)
{
    TARGET &t = target_of(record);
    if (keyword_match(v, "none") || keyword_match(v, "off")) {
        t.lgrp = 0;
        return 1;
    }
    if (v[0] < 'A' || v[0] > 'Z' || v[1] != '\0')
        return cmd_error("invalid target lgrp specifier\n");
    t.lgrp = v[0];
    return 1;
}

// Free texts (alert, upalert, name): only the exact word `none` clears
// them, so that a text beginning like "no..." is kept as typed.
const ATTRROW target_attributes[] = {
    {.name = "ipaddr", .kind = ATTR_ADDR, .field = offsetof(TARGET, ipaddr), .size = 4, .keywords = none_keyword,
     .nkeywords = 1, .message = "invalid IPv4-address %s\n"},
    {.name = "ipaddr6", .kind = ATTR_ADDR, .field = offsetof(TARGET, ipaddr6), .size = 16, .keywords = none_keyword,
     .nkeywords = 1, .message = "invalid IPv6-address %s\n", .flags = ATTR_CLEAR},
    {.name = "sessionid", .kind = ATTR_SID, .field = offsetof(TARGET, sid),
     .message = "invalid sessionid handler %s for target %d\n", .side = SID_TARGET},
    {.name = "port", .kind = ATTR_PORT, .field = offsetof(TARGET, port), .message = "invalid port %s\n"},
    {.name = "via", .kind = ATTR_ADDR, .field = offsetof(TARGET, router), .size = 4,
     .message = "invalid router address %s\n"},
    {.name = "router", .kind = ATTR_ADDR, .field = offsetof(TARGET, router), .size = 4,
     .message = "invalid router address %s\n"},
    {.name = "protocol", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, protocol), .keywords = protocol_keywords,
     .nkeywords = 4, .message = "unknown protocol specifier %s\n"},
    {.name = "snat", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, snat), .keywords = off_on_keywords,
     .nkeywords = 4, .message = "unknown snat specifier %s\n"},
    {.name = "autodisable", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, autodisable),
     .keywords = on_off_default, .nkeywords = 5, .message = "unknown autodisable specifier %s\n"},
    {.name = "autodisablecount", .kind = ATTR_NUMBER, .field = offsetof(TARGET, autodisablecount), .min = 1,
     .max = 10000, .keywords = default_one, .nkeywords = 1, .message = "invalid autodisablecount specifier %s\n"},
    {.name = "screate", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, screate), .keywords = on_off_default,
     .nkeywords = 5, .message = "unknown screate specifier %s\n"},
    {.name = "ping", .field = offsetof(TARGET, ping), .size = 4, .set = tgt_probe},
    {.name = "ping6", .field = offsetof(TARGET, ping6), .size = 16, .set = tgt_probe},
    {.name = "agent", .field = offsetof(TARGET, agent), .size = 4, .flags = PROBE_WITH_PORT | PROBE_LOAD,
     .set = tgt_probe},
    {.name = "agent6", .field = offsetof(TARGET, agent6), .size = 16, .flags = PROBE_WITH_PORT | PROBE_LOAD,
     .set = tgt_probe},
    {.name = "tcpopen", .field = offsetof(TARGET, tcpopen), .size = 4, .flags = PROBE_WITH_PORT,
     .set = tgt_probe},
    {.name = "tcpopen6", .field = offsetof(TARGET, tcpopen6), .size = 16, .flags = PROBE_WITH_PORT,
     .set = tgt_probe},
    {.name = "script", .field = offsetof(TARGET, script), .set = tgt_script},
    {.name = "script6", .field = offsetof(TARGET, script6), .set = tgt_script},
    {.name = "ascript", .field = offsetof(TARGET, ascript), .flags = SCRIPT_AGENT, .set = tgt_script},
    {.name = "maxagent", .kind = ATTR_NUMBER, .field = offsetof(TARGET, maxagent), .max = 1000000,
     .keywords = default_keyword, .nkeywords = 1, .message = "invalid maxagent value\n"},
    {.name = "maxsessions", .kind = ATTR_NUMBER, .field = offsetof(TARGET, maxsessions), .max = 1000000,
     .keywords = default_keyword, .nkeywords = 1, .message = "invalid maxsessions value\n"},
    {.name = "maxgrpsessions", .kind = ATTR_NUMBER, .field = offsetof(TARGET, maxgrpsessions), .max = 1000000,
     .keywords = default_keyword, .nkeywords = 1, .message = "invalid maxgrpsessions value\n"},
    {.name = "sessiongroup", .kind = ATTR_NUMBER, .field = offsetof(TARGET, sessiongroup), .max = MAXSESSIONGROUP,
     .keywords = default_keyword, .nkeywords = 1, .message = "invalid sessiongroup value\n"},
    {.name = "trackval", .kind = ATTR_NUMBER, .field = offsetof(TARGET, trackval), .max = 254,
     .keywords = default_keyword, .nkeywords = 1, .message = "invalid trackval\n"},
    {.name = "weight", .kind = ATTR_NUMBER, .field = offsetof(TARGET, weight), .min = 1, .max = 100,
     .message = "invalid weight\n"},
    {.name = "aoffset", .kind = ATTR_NUMBER, .field = offsetof(TARGET, offset), .max = INT32_MAX,
     .message = "invalid offset\n"},
    {.name = "offset", .kind = ATTR_NUMBER, .field = offsetof(TARGET, offset), .max = INT32_MAX,
     .message = "invalid offset\n"},
    {.name = "ascale", .set = tgt_scale},
    {.name = "scale", .set = tgt_scale},
    {.name = "alert", .kind = ATTR_TEXT, .field = offsetof(TARGET, alert), .size = sizeof(TARGET::alert),
     .form = CW_QUOTED},
    {.name = "upalert", .kind = ATTR_TEXT, .field = offsetof(TARGET, upalert), .size = sizeof(TARGET::upalert),
     .form = CW_QUOTED},
    {.name = "lgrp", .set = tgt_lgrp},
    {.name = "name", .kind = ATTR_TEXT, .field = offsetof(TARGET, name), .size = sizeof(TARGET::name),
     .form = CW_BARE_OR_QUOTED},
    {.name = "dsr", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, dsr), .keywords = on_off, .nkeywords = 4,
     .message = "syntax error in target subcommand\n"},
    {.name = "pseudo", .kind = ATTR_KEYWORD, .field = offsetof(TARGET, pseudo), .keywords = on_off, .nkeywords = 4,
     .message = "syntax error in target subcommand\n"},
};

const int target_attribute_count = (int)(sizeof target_attributes / sizeof target_attributes[0]);

// `target <n> {`, `target <n> }`, `target <n> <subcommand> <value>`.
int
cmd_target(int argc, char **argv, FILE *)
{
    return attr_object_command(argc, argv, OBJ_TARGET);
}

// ---------------------------------------------------------------------------
// Target block of the configuration writer

// "<kind> [<addr>,]<port>,<interval>,<timeout>" without the port for
// ping checks; written only while the check is on. The row's field is
// the probe, its value the address width.
static void
write_check(FILE *out, const char *fmt, const void *record, const WRITEROW &row, bool with_port)
{
    PROBEPARTS p = probe_parts(const_cast<void *>(attr_value(record, row)), row.value);
    if (*p.interval <= 0)
        return;
    char text[64];
    bool zero = row.value == 4 ? ipv4_is_zero(p.addr) : ipv6_is_zero(p.addr);
    cw_inner(out, fmt);
    fprintf(out, "%s ", row.word);
    if (!zero)
        fprintf(out, "%s,", row.value == 4 ? format_ipv4(text, sizeof text, p.addr)
                                           : format_ipv6(text, sizeof text, p.addr));
    if (with_port)
        fprintf(out, "%d,", *p.port);
    fprintf(out, "%d,%d\n", *p.interval, *p.timeout);
}

static void
write_ping(FILE *out, const char *fmt, const void *record, const WRITEROW &row)
{
    write_check(out, fmt, record, row, false);
}

static void
write_probe(FILE *out, const char *fmt, const void *record, const WRITEROW &row)
{
    write_check(out, fmt, record, row, true);
}

static void
write_script(FILE *out, const char *fmt, const void *record, const WRITEROW &row)
{
    const SCRIPTCHECK &sc = *static_cast<const SCRIPTCHECK *>(attr_value(record, row));
    if (sc.cmd[0] == '\0' || sc.interval <= 0)
        return;
    cw_inner(out, fmt);
    fprintf(out, "%s \"%s\",%d,%d\n", row.word, sc.cmd, sc.interval, sc.timeout);
}

static void
write_lgrp(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    char lgrp = static_cast<const TARGET *>(record)->lgrp;
    if (lgrp == 0)
        return;
    if (lgrp < 'A' || lgrp > 'Z') {
        log_message(3, "invalid lgrp (%d) in target detected", lgrp);
        return;
    }
    cw_inner(out, fmt);
    fprintf(out, "lgrp %c\n", lgrp);
}

// The weight is 1 unless set; only a larger one is written.
static void
write_weight(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    int32_t weight = static_cast<const TARGET *>(record)->weight;
    if (weight > 1) {
        cw_inner(out, fmt);
        fprintf(out, "weight %d\n", weight);
    }
}

static void
write_scale(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    double scale = static_cast<const TARGET *>(record)->scale;
    if (scale != 1.0) {
        cw_inner(out, fmt);
        fprintf(out, "scale %lg\n", scale);
    }
}

// The target block's lines in the order they are written.
const WRITEROW target_lines[] = {
    {.word = "name", .kind = WRITE_TEXT, .field = offsetof(TARGET, name)},
    {.word = "ipaddr", .kind = WRITE_ADDR, .field = offsetof(TARGET, ipaddr), .value = 4},
    {.word = "ipaddr6", .kind = WRITE_ADDR, .field = offsetof(TARGET, ipaddr6), .value = 16},
    {.word = "router", .kind = WRITE_ADDR, .field = offsetof(TARGET, router), .value = 4},
    {.word = "port", .kind = WRITE_PORT, .field = offsetof(TARGET, port)},
    {.word = "protocol", .kind = WRITE_PROTOCOL, .field = offsetof(TARGET, protocol)},
    {.word = "lgrp", .write = write_lgrp},
    {.word = "ping", .field = offsetof(TARGET, ping), .value = 4, .write = write_ping},
    {.word = "ping6", .field = offsetof(TARGET, ping6), .value = 16, .write = write_ping},
    {.word = "agent", .field = offsetof(TARGET, agent), .value = 4, .write = write_probe},
    {.word = "agent6", .field = offsetof(TARGET, agent6), .value = 16, .write = write_probe},
    {.word = "weight", .write = write_weight},
    {.word = "offset", .kind = WRITE_NUMBER, .field = offsetof(TARGET, offset)},
    {.word = "scale", .write = write_scale},
    {.word = "tcpopen", .field = offsetof(TARGET, tcpopen), .value = 4, .write = write_probe},
    {.word = "tcpopen6", .field = offsetof(TARGET, tcpopen6), .value = 16, .write = write_probe},
    {.word = "script", .field = offsetof(TARGET, script), .write = write_script},
    {.word = "script6", .field = offsetof(TARGET, script6), .write = write_script},
    {.word = "ascript", .field = offsetof(TARGET, ascript), .write = write_script},
    {.word = "autodisable", .kind = WRITE_FLAG, .field = offsetof(TARGET, autodisable), .line = "autodisable on\n"},
    {.word = "autodisablecount", .kind = WRITE_NUMBER, .field = offsetof(TARGET, autodisablecount), .value = 1},
    {.word = "snat", .kind = WRITE_FLAG, .field = offsetof(TARGET, snat), .line = "snat enable\n"},
    {.word = "screate", .kind = WRITE_FLAG, .field = offsetof(TARGET, screate), .line = "screate enable\n"},
    {.word = "alert", .kind = WRITE_QUOTED, .field = offsetof(TARGET, alert)},
    {.word = "upalert", .kind = WRITE_QUOTED, .field = offsetof(TARGET, upalert)},
    {.word = "trackval", .kind = WRITE_NUMBER, .field = offsetof(TARGET, trackval)},
    {.word = "maxagent", .kind = WRITE_NUMBER, .field = offsetof(TARGET, maxagent)},
    {.word = "sessiongroup", .kind = WRITE_NUMBER, .field = offsetof(TARGET, sessiongroup)},
    {.word = "maxsessions", .kind = WRITE_NUMBER, .field = offsetof(TARGET, maxsessions)},
    {.word = "maxgrpsessions", .kind = WRITE_NUMBER, .field = offsetof(TARGET, maxgrpsessions)},
    {.word = "sessionid", .kind = WRITE_SID, .field = offsetof(TARGET, sid), .sid = sid_dst},
    {.word = "dsr", .kind = WRITE_FLAG, .field = offsetof(TARGET, dsr), .line = "dsr enable\n"},
    {.word = "pseudo", .kind = WRITE_FLAG, .field = offsetof(TARGET, pseudo), .line = "pseudo enable\n"},
};

const int target_line_count = (int)(sizeof target_lines / sizeof target_lines[0]);

void
write_target_block(FILE *out, const char *fmt, int n)
{
    attr_write_block(out, fmt, OBJ_TARGET, n);
}

// ---------------------------------------------------------------------------
// show targets, show target <n>

long
target_effective_agent(const TARGET &t)
{
    if (t.agent_value == 0)
        return 0;
    long v = (long)t.agent_value;
    long scale = lround(t.scale);
    if (t.scale != 1.0) {
        v *= scale;
        if (v == 0)
            v = 1;
    }
    return v + t.offset;
}

static const char *
target_status(const TARGET &t)
{
    if (!t.enabled)
        return "disabled";
    if (t.softdisabled)
        return t.operational ? "softdis(up)" : "softdis";
    if (t.pseudo)
        return "pseudo";
    return t.operational ? "operational" : "down";
}

static void
target_cells(TP *tp, int n)
{
    const TARGET &t = cfg.targets[n];
    attr_address_cells(tp, t.ipaddr, t.ipaddr6);
    if (t.sticky_interface == STICKY_NONE)
        tp_none(tp);
    else
        tp_int(tp, t.sticky_interface);
    attr_service_cells(tp, t.port, t.protocol, t.network, t.network6);
    if (t.server == SERVERREF_SEVERAL)
        tp_cell(tp, "*");
    else
        tp_int(tp, t.server);
    tp_int(tp, t.cur_sessions);
    tp_cell(tp, target_status(t));
    char status[STATUSLEN];
    target_status_text(n, status, sizeof status);
    if (status[0] != '\0')
        tp_cell(tp, status);
    else
        tp_none(tp);
    if (t.name[0] != '\0')
        tp_cell(tp, t.name);
    else
        tp_none(tp);
}

// The listing, with json the member names of its columns.
static int
targets_listing(FILE *out, bool json)
{
    static const char *const headings[] = {"#no",  "ipaddr", "ipaddr6",   "#si",    "#port", "prt", "#net",
                                           "#net6", "#srv",  "#sessions", "status", "info",  "name"};
    static const char *const keys[] = {"no",       "ipaddr", "ipaddr6",  "sticky_interface", "port",
                                       "protocol", "network", "network6", "server", "sessions",
                                       "status",   "info",    "name"};
    static_assert(sizeof keys == sizeof headings);
    return attr_listing(out, OBJ_TARGET, headings, (int)(sizeof headings / sizeof headings[0]), target_cells,
                        json ? keys : nullptr);
}

int
show_targets(int, char **, FILE *out)
{
    return targets_listing(out, false);
}

int
show_targets_json(int, char **, FILE *out)
{
    return targets_listing(out, true);
}

// One health-check line: "up", "down" or "not yet known" by the check's
// verdict now (the target's evaluation judges by the same rule), or the
// agent value for the load checks.
static void
check_line(FILE *out, JSONW *jw, const char *kind, uint32_t lastok, uint32_t started, int32_t timeout, bool value,
           uint32_t agent_value)
{
    CHECKVERDICT v = check_verdict(lastok, started, timeout, get_uptime());
    if (v == CHECK_UNKNOWN)
        kv_string(out, jw, kind, "not yet known");
    else if (v == CHECK_DOWN)
        kv_string(out, jw, kind, "down");
    else if (value)
        kv_int(out, jw, kind, agent_value);
    else
        kv_string(out, jw, kind, "up");
}

static void
target_show(FILE *out, JSONW *jw, int n)
{
    const TARGET &t = cfg.targets[n];
    char text[64];
    attr_show_addresses(out, jw, format_ipv4(text, sizeof text, t.ipaddr), t.ipaddr6);
    if (t.port == 0)
        kv_string(out, jw, "port", "any");
    else
        kv_int(out, jw, "port", ntohs(t.port));
    kv_int(out, jw, "network", t.network);
    kv_string(out, jw, "protocol", protocol_name(t.protocol));
    kv_string(out, jw, "status", !t.enabled ? "disabled" : t.operational ? "operational" : "down");
    if (!ipv4_is_zero(t.ipaddr))
        kv_string(out, jw, "arp", target_arp_up(n) ? "up" : "down");
    if (!ipv6_is_zero(t.ipaddr6))
        kv_string(out, jw, "nd6", target_nd6_up(n) ? "up" : "down");
    uint32_t value = __atomic_load_n(&t.agent_value, __ATOMIC_RELAXED);
    if (t.ping.interval > 0)
        check_line(out, jw, "ping", t.ping.lastok, t.ping.started, t.ping.timeout, false, 0);
    if (t.ping6.interval > 0)
        check_line(out, jw, "ping6", t.ping6.lastok, t.ping6.started, t.ping6.timeout, false, 0);
    if (t.agent.interval > 0)
        check_line(out, jw, "agent", t.agent.lastok, t.agent.started, t.agent.timeout, true, value);
    if (t.agent.interval > 0 || t.agent6.interval > 0 || t.ascript.cmd[0] != '\0')
        kv_int(out, jw, "eff_agent", target_effective_agent(t));
    if (t.ascript.cmd[0] != '\0')
        check_line(out, jw, "ascript", t.ascript.lastok, t.ascript.started, t.ascript.timeout, true, value);
    if (t.tcpopen.interval > 0)
        check_line(out, jw, "tcpopen", t.tcpopen.lastok, t.tcpopen.started, t.tcpopen.timeout, false, 0);
    if (t.agent6.interval > 0)
        check_line(out, jw, "agent6", t.agent6.lastok, t.agent6.started, t.agent6.timeout, true, value);
    if (t.tcpopen6.interval > 0)
        check_line(out, jw, "tcpopen6", t.tcpopen6.lastok, t.tcpopen6.started, t.tcpopen6.timeout, false, 0);
    if (t.script.cmd[0] != '\0')
        check_line(out, jw, "script", t.script.lastok, t.script.started, t.script.timeout, false, 0);
    if (t.script6.cmd[0] != '\0')
        check_line(out, jw, "script6", t.script6.lastok, t.script6.started, t.script6.timeout, false, 0);
}

static void
target_text(FILE *out, int n)
{
    target_show(out, nullptr, n);
}

int
show_target(int, char **argv, FILE *out)
{
    return attr_show(out, OBJ_TARGET, argv[2], target_text);
}

// The same lines as members of one object, after the target's number.
int
show_target_json(int, char **argv, FILE *out)
{
    int n = attr_object_number(argv[2], OBJ_TARGET);
    if (n == 0)
        return 0;
    JSONW jw;
    jw_init(&jw, out);
    jw_object(&jw);
    jw_member_int(&jw, "target", n);
    target_show(out, &jw, n);
    jw_end_object(&jw);
    return 1;
}
