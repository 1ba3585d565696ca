// The gateway command and `no gateway`, the gateway's block writer, its
// show item and its help topic.
//
// During a configuration reload nothing that runs may change: the commands
// accept the running values only and refuse any other as an invalid
// change, which fails the reload (its block closed). The commands change
// cfg_edit(), the scratch copy during the dry run of a reload.

#include <cstddef>
#include <cstring>
#include <iterator>

#include "admin/network_common.h"
#include "admin/command_table.h"
#include "command/interpreter.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "admin/show.h"
#include "health/health.h"
#include "packet/arp.h"

// The lines of `help gateway`.
static const HELPLINE help_gateway[] = {
    {"gateway {", "open the gateway block"},
    {"gateway <ip4>", "IPv4 gateway"},
    {"gateway ipaddr <ip4>", "IPv4 gateway"},
    {"gateway ipaddr6 <ip6>", "IPv6 gateway"},
    {"gateway arp <interval>,<timeout>|off", "ARP check"},
    {"gateway nd6 <interval>,<timeout>|off", "neighbour discovery check"},
    {"gateway ping <interval>,<timeout>|off", "ICMP echo check"},
    {"gateway ping6 <interval>,<timeout>|off", "ICMPv6 echo check"},
    {"gateway trackval <0-254>|default", "VRRP priority lost while the gateway is down"},
    {"gateway alert <command>", "command run when the gateway goes down"},
    {"gateway upalert <command>", "command run when the gateway comes up"},
    {"no gateway", "remove the gateway"},
};

// Prints every line of `help gateway`; the count comes from the table itself, so a new entry needs
// no other change.
void help_topic_gateway(FILE *out)
{
    print_help_lines(out, help_gateway, (int)std::size(help_gateway));
}

// Parses an IPv4 gateway address, keeps it only when an enabled network contains it, and marks the
// gateway configured with IPv4 active. On any refusal the stored address and flags stay as they
// were. The caller picks the message for an unparsable value: "syntax error" for the one-word
// form, "invalid gateway IP address" for `gateway ipaddr`.
static int
gateway_ipaddr(const char *value, const char *invalid)
{
    GATEWAY &gw = cfg_edit().gateway;
    uint8_t a[4];
    if (!parse_ipv4(value, a))
        return cmd_error("%s", invalid);
    uint8_t a16[16];
    // The network lookup and the address table take 16-byte keys, so the IPv4 address is used in
    // its IPv4-mapped form.
    ipv4_mapped(a16, a);
    int net = arp_find_network(a16);
    // Network 0 means no network's range holds the address.
    if (net == 0)
        return cmd_error("gateway address not directly reachable\n");
    memcpy(gw.ipaddr, a, 4);
    // The offline check makes no address entry.
    if (!reload_dry_run())
        arp_make_entry(a16, nullptr, 0, 0, 0, net, 0, nullptr);
    gw.active4 = 1;
    gw.configured = 1;
    return 1;
}

// The IPv6 counterpart of gateway_ipaddr. An unparsable value clears the stored IPv6 address but
// leaves the active6 and configured flags untouched.
static int
gateway_ipaddr6(const char *value)
{
    GATEWAY &gw = cfg_edit().gateway;
    uint8_t a[16];
    if (!parse_ipv6(value, a)) {
        memset(gw.ipaddr6, 0, 16);
        return cmd_error("invalid IPv6-address %s\n", value);
    }
    int net = arp_find_network(a);
    if (net == 0)
        return cmd_error("gateway IPv6 address not directly reachable\n");
    memcpy(gw.ipaddr6, a, 16);
    if (!reload_dry_run())
        arp_make_entry(a, nullptr, 0, 0, 0, net, 0, nullptr);
    gw.active6 = 1;
    gw.configured = 1;
    return 1;
}

// Sets one gateway check from "off", "disable" or "<interval>,<timeout>", with 1 <= interval <=
// timeout <= 999999. For example, "5,10" gives interval 5 and timeout 10, "10,5" is a range error,
// and "5" (no comma) is a syntax error. On any error the check keeps its old settings.
static int
gateway_check(GWCHECK &check, const char *name, const char *value)
{
    if (keyword_match(value, "off") || keyword_match(value, "disable")) {
        check = GWCHECK{};
        return 1;
    }
    const char *comma = strchr(value, ',');
    char first[32];
    long a, b;
    // The part before the comma must fit the 32-byte buffer with its terminator, so 32 or more
    // characters there count as a syntax error rather than being cut short.
    if (comma == nullptr || (size_t)(comma - value) >= sizeof first)
        return cmd_error("syntax error at gateway \"%s\"\n", name);
    // Copies the interval into its own terminated string, because parse_number reads its argument
    // to the end and would otherwise see ",timeout" too.
    snprintf(first, sizeof first, "%.*s", (int)(comma - value), value);
    if (!parse_number(first, false, &a) || !parse_number(comma + 1, false, &b))
        return cmd_error("syntax error at gateway \"%s\"\n", name);
    if (a < 1 || a > b || b > 1000000 - 1)
        return cmd_error("value range error at gateway \"%s\" values\n", name);
    // Starts from an empty check, so any field of GWCHECK besides interval and timeout goes back
    // to zero.
    check = GWCHECK{};
    check.interval = (int32_t)a;
    check.timeout = (int32_t)b;
    return 1;
}

// Two words are `gateway {`, `gateway }` or a bare IPv4 address. Three or more words are a
// subcommand with its value, handled only outside a reload.
int
cmd_gateway(int argc, char **argv, FILE *)
{
    GATEWAY &gw = cfg_edit().gateway;
    if (argc == 1)
        return cmd_error("syntax error\n");
    if (argc == 2) {
        if (strcmp(argv[1], "{") == 0) {
            block_open("gateway", "");
            return 1;
        }
        if (strcmp(argv[1], "}") == 0) {
            block_close();
            return 1;
        }
        // In either reload pass, a bare address is only parsed and stored: no reachability test,
        // no address entry, and the active and configured flags are not set.
        if (interp.reload_pass != 0) {
            uint8_t a[4];
            if (!parse_ipv4(argv[1], a))
                return cmd_error("syntax error\n");
            memcpy(gw.ipaddr, a, 4);
            return 1;
        }
        return gateway_ipaddr(argv[1], "syntax error\n");
    }
    // In either reload pass, every subcommand line succeeds without its value being read.
    if (interp.reload_pass != 0)
        return 1;
    const char *sub = argv[1];
    const char *value = argv[2];
    if (keyword_match(sub, "ipaddr"))
        return gateway_ipaddr(value, "invalid gateway IP address\n");
    if (keyword_match(sub, "ipaddr6"))
        return gateway_ipaddr6(value);
    if (keyword_match(sub, "arp"))
        return gateway_check(gw.arp, "arp", value);
    if (keyword_match(sub, "nd6"))
        return gateway_check(gw.nd6, "nd6", value);
    if (keyword_match(sub, "ping"))
        return gateway_check(gw.ping, "ping", value);
    if (keyword_match(sub, "ping6"))
        return gateway_check(gw.ping6, "ping6", value);
    // "default" stores 0, which the block writer leaves out; values above 254 are refused.
    if (keyword_match(sub, "trackval")) {
        long v;
        if (keyword_match(value, "default"))
            gw.trackval = 0;
        else if (parse_number(value, false, &v) && v <= 254)
            gw.trackval = (int32_t)v;
        else
            return cmd_error("invalid trackval value\n");
        return 1;
    }
    if (keyword_match(sub, "alert") || keyword_match(sub, "upalert")) {
        // alert and upalert share one path and differ only in the field they fill.
        char *field = keyword_match(sub, "alert") ? gw.alert : gw.upalert;
        // The text must fit CMDLEN and be writable inside quotes, because the block writer writes
        // it back as `alert "<text>"`. A refused text leaves the field as it was.
        if (!cw_text_fits(value, CMDLEN, CW_QUOTED))
            return cw_text_refused(value);
        snprintf(field, CMDLEN, "%s", value);
        return 1;
    }
    return cmd_error("invalid gateway subcommand\n");
}

// Refused while no gateway is configured. Otherwise it clears the flags and both addresses. The
// checks, trackval and alert commands stay in the record, but the block writer skips an
// unconfigured gateway, so they are not written.
int
cmd_no_gateway(int, char **, FILE *)
{
    GATEWAY &gw = cfg_edit().gateway;
    if (!gw.configured)
        return cmd_error("gateway already inactive\n");
    gw.configured = 0;
    gw.active4 = 0;
    gw.active6 = 0;
    uint8_t a16[16];
    // The entries are deleted before the addresses are zeroed, since their keys come from the
    // stored addresses; the offline check made no entries, so it deletes none.
    if (!ipv4_is_zero(gw.ipaddr) && !reload_dry_run()) {
        ipv4_mapped(a16, gw.ipaddr);
        arp_delete(a16);
    }
    if (!ipv6_is_zero(gw.ipaddr6) && !reload_dry_run())
        arp_delete(gw.ipaddr6);
    memset(gw.ipaddr, 0, 4);
    memset(gw.ipaddr6, 0, 16);
    return 1;
}

// ---------------------------------------------------------------------------
// Block writer

static void
write_check_line(FILE *out, const char *fmt, const char *word, const GWCHECK &c)
{
    // Interval 0 marks a check that is off: "off" resets it to zero, and a set check has interval
    // >= 1.
    if (c.interval == 0)
        return;
    inner(out, fmt);
    fprintf(out, "%s %d,%d\n", word, c.interval, c.timeout);
}

// Writes the running gateway (cfg, not the scratch copy) as a block. Each value line appears only
// when it differs from its start value, so loading the block back restores the same record.
void
write_gateway_block(FILE *out, const char *fmt)
{
    const GATEWAY &gw = cfg.gateway;
    if (!gw.configured)
        return;
    cw_word(out, fmt, "gateway");
    // The opening brace goes on the same line as the first word written by cw_word, which matches
    // the `gateway {` form that cmd_gateway accepts.
    fprintf(out, "{\n");
    write_ip_line(out, fmt, "ipaddr", gw.ipaddr, 4);
    write_ip_line(out, fmt, "ipaddr6", gw.ipaddr6, 16);
    write_check_line(out, fmt, "arp", gw.arp);
    write_check_line(out, fmt, "nd6", gw.nd6);
    write_check_line(out, fmt, "ping", gw.ping);
    write_check_line(out, fmt, "ping6", gw.ping6);
    if (gw.trackval != 0) {
        inner(out, fmt);
        fprintf(out, "trackval %d\n", gw.trackval);
    }
    if (gw.alert[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "alert \"%s\"\n", gw.alert);
    }
    if (gw.upalert[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "upalert \"%s\"\n", gw.upalert);
    }
    cw_close(out, fmt);
}

// ---------------------------------------------------------------------------
// Show item

int
show_gateway(int, char **, FILE *out)
{
    // Reads the running record; the block in screen format shows the settings, and the labels
    // after it show the live state.
    const GATEWAY &gw = cfg.gateway;
    if (!gw.configured) {
        label(out, "gateway", "not configured");
        return 1;
    }
    write_gateway_block(out, LINEFMT_SCREEN);
    label(out, "ipv4", gw.active4 ? "active" : "inactive");
    label(out, "ipv6", gw.active6 ? "active" : "inactive");
    label(out, "state", gw.state ? "operational" : "down");
    // Each check that is on, by whether it passes now.
    const struct {
        const char *name;
        const GWCHECK &check;
        bool on;
    } checks[] = {
        {"arp", gw.arp, gw.active4 != 0},
        {"ping", gw.ping, gw.active4 != 0},
        {"nd6", gw.nd6, gw.active6 != 0},
        {"ping6", gw.ping6, gw.active6 != 0},
    };
    // A check is listed only when its family is active and its interval is set, as up or down by
    // its current result.
    for (const auto &c : checks)
        if (c.on && c.check.interval > 0)
            label(out, c.name, gateway_check_up(c.check) ? "up" : "down");
    return 1;
}
