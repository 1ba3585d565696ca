// The `server` command: one setting of a virtual service per line, or the
// `server <n> {` / `}` block that puts "server <n>" in front of the lines
// between. Settings change only while the server is unregistered, since
// the registry keys and the packet path read them without a lock once it
// is registered; during a reload the server and target tables are
// rebuilt from the files and the check is left out.
//
// Subcommands are one row each of server_attributes[], tried in order
// with the abbreviation rule; the rows marked exact must be typed in full
// (`gslbtt` must not pass for `gslbttl`, nor `gs` for `gslb`).
//
// Also here: the lines of the server block of the configuration writer
// (server_lines[], in writing order), `show servers` and `show server
// <n>`, and value parsers the target commands share. The rows are read by
// the setters and writers in admin/attr_rows.cpp.
#include "admin/server_commands.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "balance/session_id.h"
#include "admin/command_table.h"
#include "command/interpreter.h"
#include "command/tp.h"
#include "config/addr.h"
#include "admin/attr_rows.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "admin/show.h"

// ---------------------------------------------------------------------------
// Shared value parsers

const KEYWORD_CODE protocol_keywords[4] = {
    {"any", PROTO_ANY},
    {"tcp", PROTO_TCP},
    {"udp", PROTO_UDP},
    {"sctp", PROTO_SCTP},
};

const char *
protocol_name(int32_t code)
{
    for (const KEYWORD_CODE &k : protocol_keywords)
        if (k.code == code)
            return k.name;
    return "any";
}

int32_t
keyword_code(const char *word, const KEYWORD_CODE *table, int count)
{
    for (int i = 0; i < count; i++)
        if (keyword_match(word, table[i].name))
            return table[i].code;
    return -1;
}

int
parse_index(const char *word)
{
    return index_number(word, strlen(word));
}

int
index_number(const char *text, size_t len)
{
    long v;
    if (!parse_number_n(text, len, false, &v) || v > INT_MAX)
        return 0;
    return (int)v;
}

bool
port_number(const char *text, size_t len, uint16_t *port)
{
    long v;
    if (!parse_number_n(text, len, false, &v))
        return false;
    // Taken modulo 65536 (a saturated number keeps its low 16 bits too).
    *port = (uint16_t)(v & 0xffff);
    return true;
}

void
format_target_list(char *out, size_t size, const int32_t *list, int count)
{
    size_t pos = 0;
    out[0] = '\0';
    for (int i = 0; i < count && pos < size; i++) {
        int t = list[i];
        const TARGET &tg = cfg.targets[valid_target(t) ? t : 0];
        const char *fmt = !tg.enabled ? "%s[%d]" : tg.operational ? "%s%d" : "%s(%d)";
        int w = snprintf(out + pos, size - pos, fmt, i > 0 ? "," : "", t);
        if (w < 0)
            break;
        pos += (size_t)w;
    }
}

// ---------------------------------------------------------------------------
// Subcommands: the rows of server_attributes[], tried in order. The
// values the attribute kinds do not cover have a function each.

const KEYWORD_CODE off_on_keywords[4] = {
    {"disable", 0}, {"off", 0}, {"enable", 1}, {"on", 1},
};
const KEYWORD_CODE none_keyword[1] = {{"none", 0}};
const KEYWORD_CODE default_keyword[1] = {{"default", 0}};

static SERVER &
server_of(void *record)
{
    return *static_cast<SERVER *>(record);
}

static int
srv_ipaddr(void *record, int, const char *v, const ATTRROW &)
{
    SERVER &s = server_of(record);
    uint8_t a[4];
    if (parse_ipv4(v, a)) {
        memcpy(s.ipaddr, a, 4);
        return 1;
    }
    // The empty word would abbreviate `any`; an empty address is a mistake,
    // not a request to take every address.
    if (v[0] != '\0' && keyword_match(v, "any")) {
        memset(s.ipaddr, 0xff, 4);
        s.port = 0;
        s.port2 = 0;
        return 1;
    }
    return cmd_error("invalid ip4-address %s\n", v);
}

// `<a>` or `<a>,<b>`: empty items are skipped, a missing item is 0, a
// lone second port moves to the first place, and a second port equal to
// the first is none. A server on every address (`any`) keeps no port.
// An item that is not wholly a number refuses the value.
static int
srv_ports(void *record, int, const char *v, const ATTRROW &)
{
    SERVER &s = server_of(record);
    uint16_t p[2] = {0, 0};
    int k = 0;
    const char *item = v;
    while (*item != '\0' && k < 2) {
        size_t len = strcspn(item, ",");
        if (len > 0 && !port_number(item, len, &p[k++]))
            return cmd_error("invalid port %.*s\n", (int)len, item);
        item += len;
        if (*item == ',')
            item++;
    }
    uint16_t a = p[0];
    uint16_t b = p[1];
    if (a == 0 && b != 0) {
        a = b;
        b = 0;
    }
    if (b == a)
        b = 0;
    s.port = htons(a);
    s.port2 = htons(b);
    static const uint8_t any[4] = {255, 255, 255, 255};
    if (memcmp(s.ipaddr, any, 4) == 0) {
        s.port = 0;
        s.port2 = 0;
    }
    return 1;
}

constexpr int LIST_BACKUP = ATTR_OWN;   // the backup list, not the target list

// Empties the list, then appends the items of a comma list; the entries
// before a number out of range stay. A list with an item that is not a
// number at all is refused before the list is touched.
static int
srv_list(void *record, int, const char *v, const ATTRROW &row)
{
    SERVER &s = server_of(record);
    bool backup = (row.flags & LIST_BACKUP) != 0;
    int32_t *list = backup ? s.backups : s.targets;
    int32_t *count = backup ? &s.nbackups : &s.ntargets;
    bool none = keyword_match(v, "none");
    for (const char *item = v; !none && *item != '\0';) {
        size_t len = strcspn(item, ",");
        long t;
        if (len > 0 && !parse_number_n(item, len, false, &t))
            return cmd_error(backup ? "invalid backup target spec %.*s\n" : "invalid target spec %.*s\n", (int)len,
                             item);
        item += len;
        if (*item == ',')
            item++;
    }
    *count = 0;
    if (none)
        return 1;
    const char *item = v;
    while (*item != '\0') {
        size_t len = strcspn(item, ",");
        if (len > 0) {
            // The message quotes the whole item, however long it is.
            int t = index_number(item, len);
            if (t < 1 || t > MAXTARGET)
                return cmd_error(backup ? "invalid backup target spec %.*s\n" : "invalid target spec %.*s\n",
                                 (int)len, item);
            if (*count >= MAXSRVTARGETS)
                return cmd_error(backup ? "too many backup targets for this server\n"
                                        : "too many targets for this server\n");
            list[(*count)++] = t;
        }
        item += len;
        if (*item == ',')
            item++;
    }
    return 1;
}

static const KEYWORD_CODE no_yes[] = {{"no", 0}, {"off", 0}, {"yes", 1}, {"on", 1}};
static const KEYWORD_CODE failover_keywords[] = {{"normal", FAILOVER_NORMAL}, {"backup", FAILOVER_BACKUP}};
static const KEYWORD_CODE ipdb_keywords[] = {{"enable", 1}, {"disable", 0}, {"off", 0}};
static const KEYWORD_CODE gslb_keywords[] = {
    {"dispatch", GSLB_DISPATCH}, {"enable", GSLB_ENABLE}, {"disable", GSLB_DISABLE}, {"off", GSLB_DISABLE},
};
static const KEYWORD_CODE stimeout_keywords[] = {{"default", 0}, {"null", STIMEOUT_NULL}};

// Free texts (name, plugin): only the exact word `none` clears them, so
// that a name or command beginning like "no..." is kept as typed.
const ATTRROW server_attributes[] = {
    {.name = "ipaddr", .kind = ATTR_CUSTOM, .set = srv_ipaddr},
    {.name = "sessionid", .kind = ATTR_SID, .field = offsetof(SERVER, sid),
     .message = "invalid sessionid handler %s for server %d\n", .side = SID_SERVER},
    {.name = "ipaddr6", .kind = ATTR_ADDR, .field = offsetof(SERVER, ipaddr6), .size = 16, .keywords = none_keyword,
     .nkeywords = 1, .message = "invalid IPv6-address %s\n", .flags = ATTR_CLEAR},
    {.name = "port", .kind = ATTR_CUSTOM, .set = srv_ports},
    {.name = "ports", .kind = ATTR_CUSTOM, .set = srv_ports},
    {.name = "gslbttl", .exact = true, .kind = ATTR_NUMBER, .field = offsetof(SERVER, gslbttl), .min = 10,
     .max = 86400, .message = "gslbttl out of range\n"},
    {.name = "portrel", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, portrel), .keywords = no_yes, .nkeywords = 4,
     .message = "unknown port relevance %s\n"},
    {.name = "proxy", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, proxy), .keywords = off_on_keywords,
     .nkeywords = 4, .message = "unknown proxy directive %s\n"},
    {.name = "snat", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, snat), .keywords = off_on_keywords,
     .nkeywords = 4, .message = "unknown snat specifier %s\n"},
    {.name = "failover", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, failover), .keywords = failover_keywords,
     .nkeywords = 2, .message = "unknown failover mode %s\n"},
    {.name = "ipdb", .exact = true, .kind = ATTR_KEYWORD, .field = offsetof(SERVER, ipdb), .keywords = ipdb_keywords,
     .nkeywords = 3, .message = "unknown ipdb option %s\n"},
    {.name = "gslb", .exact = true, .kind = ATTR_KEYWORD, .field = offsetof(SERVER, gslb), .keywords = gslb_keywords,
     .nkeywords = 4, .message = "unknown gslb option %s\n"},
    {.name = "method", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, method), .keywords = method_keywords,
     .nkeywords = (int)(sizeof method_keywords / sizeof method_keywords[0]),
     .message = "unknown load balancing method %s\n"},
    {.name = "protocol", .kind = ATTR_KEYWORD, .field = offsetof(SERVER, protocol), .keywords = protocol_keywords,
     .nkeywords = 4, .message = "unknown protocol specifier %s\n"},
    {.name = "stimeout", .kind = ATTR_NUMBER, .field = offsetof(SERVER, stimeout), .min = 10, .max = 172800,
     .keywords = stimeout_keywords, .nkeywords = 2, .message = "stimeout value invalid or out of range: [%s]\n",
     .flags = ATTR_ZERO},
    {.name = "ftimeout", .kind = ATTR_NUMBER, .field = offsetof(SERVER, ftimeout), .min = 5, .max = 172800,
     .keywords = default_keyword, .nkeywords = 1,
     .message = "ftimeout value invalid or out of range (5-172800): [%s]\n", .flags = ATTR_ZERO},
    {.name = "target", .kind = ATTR_CUSTOM, .set = srv_list},
    {.name = "targets", .kind = ATTR_CUSTOM, .set = srv_list},
    {.name = "backup", .kind = ATTR_CUSTOM, .flags = LIST_BACKUP, .set = srv_list},
    {.name = "backups", .kind = ATTR_CUSTOM, .flags = LIST_BACKUP, .set = srv_list},
    {.name = "name", .kind = ATTR_TEXT, .field = offsetof(SERVER, name), .size = sizeof(SERVER::name),
     .form = CW_BARE_OR_QUOTED},
    {.name = "plugin", .kind = ATTR_TEXT, .field = offsetof(SERVER, plugin), .size = sizeof(SERVER::plugin),
     .form = CW_BARE_OR_QUOTED},
};

const int server_attribute_count = (int)(sizeof server_attributes / sizeof server_attributes[0]);

// `server <n> {`, `server <n> }`, `server <n> <subcommand> <value>`.
int
cmd_server(int argc, char **argv, FILE *)
{
    return attr_object_command(argc, argv, OBJ_SERVER);
}

// ---------------------------------------------------------------------------
// Server block of the configuration writer

// A gslb-only server (gslb enable) has no addresses, ports or forwarding.
static bool
forwards(const void *record)
{
    return static_cast<const SERVER *>(record)->gslb != GSLB_ENABLE;
}

static void
write_ipaddr(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    const SERVER &s = *static_cast<const SERVER *>(record);
    static const uint8_t any[4] = {255, 255, 255, 255};
    char text[16];
    if (ipv4_is_zero(s.ipaddr))
        return;
    cw_inner(out, fmt);
    fprintf(out, "ipaddr %s\n", memcmp(s.ipaddr, any, 4) == 0 ? "any" : format_ipv4(text, sizeof text, s.ipaddr));
}

static void
write_ports(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    const SERVER &s = *static_cast<const SERVER *>(record);
    if (s.port2 != 0) {
        cw_inner(out, fmt);
        fprintf(out, "ports %d,%d\n", ntohs(s.port), ntohs(s.port2));
    } else if (s.port != 0) {
        cw_inner(out, fmt);
        fprintf(out, "port %d\n", ntohs(s.port));
    }
}

static void
write_method(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    int32_t m = static_cast<const SERVER *>(record)->method;
    if (m != METHOD_RR && m > 0 && m < METHOD_COUNT) {
        cw_inner(out, fmt);
        fprintf(out, "method %s\n", method_names[m]);
    }
}

// `null` or the number of seconds; 0 (the default) is not written.
static void
write_stimeout(FILE *out, const char *fmt, const void *record, const WRITEROW &)
{
    int32_t t = static_cast<const SERVER *>(record)->stimeout;
    if (t == STIMEOUT_NULL) {
        cw_inner(out, fmt);
        fputs("stimeout null\n", out);
    } else if (t != 0) {
        cw_inner(out, fmt);
        fprintf(out, "stimeout %d\n", t);
    }
}

// "target 1" or "targets 1,2,3"; nothing for an empty list.
static void
write_list(FILE *out, const char *fmt, const void *record, const WRITEROW &row)
{
    const SERVER &s = *static_cast<const SERVER *>(record);
    bool backup = row.field == offsetof(SERVER, backups);
    const int32_t *list = backup ? s.backups : s.targets;
    int count = backup ? s.nbackups : s.ntargets;
    if (count == 0)
        return;
    cw_inner(out, fmt);
    fprintf(out, "%s%s ", row.word, count == 1 ? "" : "s");
    for (int i = 0; i < count; i++)
        fprintf(out, i > 0 ? ",%d" : "%d", list[i]);
    fputc('\n', out);
}

// The server block's lines in the order they are written.
const WRITEROW server_lines[] = {
    {.word = "name", .kind = WRITE_TEXT, .field = offsetof(SERVER, name)},
    {.word = "gslb", .kind = WRITE_EQUAL, .field = offsetof(SERVER, gslb), .value = GSLB_DISPATCH,
     .line = "gslb dispatch\n"},
    {.word = "gslb", .kind = WRITE_EQUAL, .field = offsetof(SERVER, gslb), .value = GSLB_ENABLE,
     .line = "gslb enable\n"},
    {.word = "gslbttl", .kind = WRITE_NUMBER, .field = offsetof(SERVER, gslbttl), .value = GSLBTTL_DEFAULT},
    {.word = "ipaddr", .when = forwards, .write = write_ipaddr},
    {.word = "ipaddr6", .kind = WRITE_ADDR, .field = offsetof(SERVER, ipaddr6), .value = 16, .when = forwards},
    {.word = "port", .when = forwards, .write = write_ports},
    {.word = "protocol", .kind = WRITE_PROTOCOL, .field = offsetof(SERVER, protocol), .when = forwards},
    {.word = "sessionid", .kind = WRITE_SID, .field = offsetof(SERVER, sid), .sid = sid_src, .when = forwards},
    {.word = "portrel", .kind = WRITE_FLAG, .field = offsetof(SERVER, portrel), .line = "portrel on\n",
     .when = forwards},
    {.word = "proxy", .kind = WRITE_FLAG, .field = offsetof(SERVER, proxy), .line = "proxy enable\n",
     .when = forwards},
    {.word = "snat", .kind = WRITE_FLAG, .field = offsetof(SERVER, snat), .line = "snat enable\n", .when = forwards},
    {.word = "ipdb", .kind = WRITE_FLAG, .field = offsetof(SERVER, ipdb), .line = "ipdb enable\n"},
    {.word = "plugin", .kind = WRITE_TEXT, .field = offsetof(SERVER, plugin)},
    {.word = "method", .write = write_method},
    {.word = "stimeout", .write = write_stimeout},
    {.word = "ftimeout", .kind = WRITE_NUMBER, .field = offsetof(SERVER, ftimeout)},
    {.word = "failover", .kind = WRITE_EQUAL, .field = offsetof(SERVER, failover), .value = FAILOVER_BACKUP,
     .line = "failover backup\n"},
    {.word = "target", .field = offsetof(SERVER, targets), .write = write_list},
    {.word = "backup", .field = offsetof(SERVER, backups), .write = write_list},
};

const int server_line_count = (int)(sizeof server_lines / sizeof server_lines[0]);

void
write_server_block(FILE *out, const char *fmt, int n)
{
    attr_write_block(out, fmt, OBJ_SERVER, n);
}

// ---------------------------------------------------------------------------
// show servers, show server <n>

static void
server_cells(TP *tp, int n)
{
    const SERVER &s = cfg.servers[n];
    char list[MAXSRVTARGETS * 8];
    attr_address_cells(tp, s.ipaddr, s.ipaddr6);
    attr_service_cells(tp, s.port, s.protocol, s.network, s.network6);
    tp_int(tp, s.cur_sessions);
    tp_cell(tp, s.enabled ? "e" : "D");
    format_target_list(list, sizeof list, s.targets, s.ntargets);
    tp_cell(tp, list);
    format_target_list(list, sizeof list, s.backups, s.nbackups);
    tp_cell(tp, list);
}

// The listing, with json the member names of its columns.
static int
servers_listing(FILE *out, bool json)
{
    static const char *const headings[] = {"#no",   "ipaddr",    "ipaddr6", "#port",   "prt",    "#net",
                                           "#net6", "#sessions", "S",       "targets", "backups"};
    static const char *const keys[] = {"no",       "ipaddr",   "ipaddr6", "port",    "protocol", "network",
                                       "network6", "sessions", "state",   "targets", "backups"};
    static_assert(sizeof keys == sizeof headings);
    return attr_listing(out, OBJ_SERVER, headings, (int)(sizeof headings / sizeof headings[0]), server_cells,
                        json ? keys : nullptr);
}

int
show_servers(int, char **, FILE *out)
{
    return servers_listing(out, false);
}

int
show_servers_json(int, char **, FILE *out)
{
    return servers_listing(out, true);
}

static void
server_show(FILE *out, int n)
{
    const SERVER &s = cfg.servers[n];
    char text[64];
    char list[MAXSRVTARGETS * 8];
    static const uint8_t any[4] = {255, 255, 255, 255};
    const char *ipaddr = memcmp(s.ipaddr, any, 4) == 0 ? "any" : format_ipv4(text, sizeof text, s.ipaddr);
    attr_show_addresses(out, nullptr, ipaddr, s.ipaddr6);
    fprintf(out, "  %-10s%d\n", "network", s.network);
    if (s.port == 0)
        fprintf(out, "  %-10s%s\n", "port", "any");
    else if (s.port2 != 0)
        fprintf(out, "  %-10s%d,%d\n", "port", ntohs(s.port), ntohs(s.port2));
    else
        fprintf(out, "  %-10s%d\n", "port", ntohs(s.port));
    fprintf(out, "  %-10s%s\n", "protocol", protocol_name(s.protocol));
    fprintf(out, "  %-10s%s\n", "status", s.enabled ? "enabled" : "disabled");
    fprintf(out, "  %-10s%s\n", "method",
            s.method >= 0 && s.method < METHOD_COUNT ? method_names[s.method] : "?");
    fprintf(out, "  %-10s%s\n", "portrel", s.portrel ? "on" : "off");
    fprintf(out, "  %-10s%s\n", "proxy", s.proxy ? "enable" : "disable");
    fprintf(out, "  %-10s%s\n", "snat", s.snat ? "enable" : "disable");
    fprintf(out, "  %-10s%s\n", "failover", s.failover == FAILOVER_BACKUP ? "backup" : "normal");
    format_target_list(list, sizeof list, s.targets, s.ntargets);
    fprintf(out, "  %-10s%s\n", "targets", s.ntargets > 0 ? list : "none");
    format_target_list(list, sizeof list, s.backups, s.nbackups);
    fprintf(out, "  %-10s%s\n", "backups", s.nbackups > 0 ? list : "none");
}

int
show_server(int, char **argv, FILE *out)
{
    return attr_show(out, OBJ_SERVER, argv[2], server_show);
}
