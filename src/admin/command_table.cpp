// The command table, in registration order, with the command list of
// `help` in its rows; the help topics, and the lines of those whose commands
// keep none beside them (cledit, server, target).
#include "admin/command_table.h"

#include <cstring>
#include <iterator>

#include "admin/config_files.h"
#include "admin/show.h"
#include "balance/select.h"
#include "balance/session_commands.h"
#include "command/log.h"
#include "config/parameters.h"
#include "diag/benchmark.h"
#include "diag/dump.h"
#include "diag/inject.h"
#include "diag/metrics.h"
#include "diag/unbuilt.h"
#include "ha/sync.h"
#include "ipdb/ipdb_commands.h"
#include "ipdb/lgrp.h"
#include "packet/arp.h"
#include "packet/chain.h"
#include "packet/filter_lists.h"
#include "packet/interface_io.h"
#include "packet/nat.h"
#include "packet/snat.h"
#include "packet/tnat.h"

// Registration order matters for abbreviations: a word that is no command's
// full name means the entry registered last among those it begins, so
// `sh conf` runs `show conf` and `rm <n>` runs `rmt`. A word typed in full
// always reaches its own entry (`rms`, `ipdb`, `snapshot`). Only rows of
// one first letter and one word count compete for an abbreviation, so a row
// may stand anywhere among rows of other word counts: that is how the
// command list of `help`, printed in row order, reads `server`, `set`,
// `show` while `se <a> <b>` is still `server` and `s <a>` is `set`.
//
// Rows flagged CMD_FULL_WORD are reached only by their full name; an
// abbreviation passes over them to the next entry it begins (`s` alone is
// `show`, `c` alone `clisync`) or is an invalid command (`w`, `rel`). They
// are the commands one mistyped letter must not run:
// - they end the daemon or dump its core: coredump, stop, shutdown;
// - they write files: save, wr (the configuration), sessiondump, the
//   snapshots, dump (capture files);
// - they drop or replace state every client depends on: reload (the whole
//   configuration), resync (the backup's session table), purge (servers and
//   targets with their sessions), sessionload and stfill (sessions of the
//   live table), benchmark and v3benchmark (two interfaces, and the
//   once-a-second work such as health checks and the VRRP timer, for the
//   whole run);
// - their `no` form empties a whole list or setting: no gateway, no modules
//   (the chain back to its default), no ipallow, no ipdeny, no macallow,
//   no macdeny, no macrouter, no lgrp, no snatrange.
const COMMAND commands[] = {
    {.name = "arp", .argc = 2, .handler = cmd_arp, .revert = cmd_no_arp,
     .form = "arp <ip4>", .help = "declare an IPv4 address to be ARP-resolved"},
    {.name = "benchmark", .argc = 3, .handler = cmd_benchmark, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "benchmark <if1> <if2>", .help = "loopback benchmark between two interfaces"},
    {.name = "v3benchmark", .argc = 3, .handler = cmd_v3benchmark, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "v3benchmark <if1> <if2>", .help = "second form of the benchmark"},
    {.name = "bitwise_memcmp", .argc = 4, .handler = cmd_bitwise_memcmp, .revert = nullptr,
     .form = "bitwise_memcmp <ip6> <ip6> <bits>", .help = "compare the first bits of two IPv6 addresses"},
    {.name = "check", .argc = 1, .handler = cmd_check, .revert = nullptr,
     .form = "check", .help = "configuration check"},
    {.name = "clear", .argc = 2, .handler = cmd_clear, .revert = nullptr,
     .form = "clear <counter>", .help = "clear a counter"},
    {.name = "clisync", .argc = 1, .handler = cmd_clisync, .revert = nullptr,
     .form = "clisync", .help = "write the synchronisation character"},
    {.name = "commit", .argc = 3, .handler = cmd_commit, .revert = nullptr,
     .form = "commit <kind> <list>", .help = "register and enable networks, servers, targets"},
    {.name = "coredump", .argc = 1, .handler = cmd_coredump, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "coredump", .help = "abort with a core image"},
    {.name = "disable", .argc = 3, .handler = cmd_disable, .revert = nullptr,
     .form = "disable <kind> <list>", .help = "disable networks, servers, targets"},
    {.name = "dump", .argc = 3, .handler = cmd_dump, .revert = cmd_no_dump, .flags = CMD_FULL_WORD,
     .form = "dump <if> <directory>", .help = "capture traffic of an interface to a directory"},
    {.name = "dump", .argc = 2, .handler = nullptr, .revert = cmd_no_dump},
    {.name = "edit", .argc = 3, .handler = cmd_edit, .revert = nullptr,
     .form = "edit <kind> <list>", .help = "disable and unregister networks, servers, targets"},
    {.name = "enable", .argc = 3, .handler = cmd_enable, .revert = nullptr,
     .form = "enable <kind> <list>", .help = "enable networks, servers, targets"},
    {.name = "exit", .argc = 1, .handler = cmd_exit, .revert = nullptr,
     .form = "exit", .help = "prints \"please type EOF to exit\""},
    {.name = "gateway", .argc = 1, .handler = cmd_gateway, .revert = cmd_no_gateway, .flags = CMD_FULL_WORD,
     .form = "gateway ...", .help = "gateway block and settings (help gateway)"},
    {.name = "gateway", .argc = 2, .handler = cmd_gateway, .revert = nullptr},
    {.name = "gateway", .argc = 3, .handler = cmd_gateway, .revert = nullptr},
    {.name = "help", .argc = 1, .handler = cmd_help, .revert = nullptr,
     .form = "help [<topic>]", .help = "command list, or help on a topic (help ?)"},
    {.name = "?", .argc = 1, .handler = cmd_help, .revert = nullptr},
    {.name = "help", .argc = 2, .handler = cmd_help, .revert = nullptr},
    {.name = "?", .argc = 2, .handler = cmd_help, .revert = nullptr},
    {.name = "hostname", .argc = 2, .handler = cmd_hostname, .revert = cmd_no_hostname,
     .form = "hostname <name>", .help = "node name (prompt, configuration)"},
    {.name = "hostname", .argc = 1, .handler = nullptr, .revert = cmd_no_hostname},
    {.name = "inject", .argc = 4, .handler = cmd_inject, .revert = nullptr,
     .form = "inject <n> <file> <first> [<last>]", .help = "run frames of a capture file through the module chain"},
    {.name = "inject", .argc = 5, .handler = cmd_inject, .revert = nullptr},
    {.name = "interface", .argc = 2, .handler = cmd_interface, .revert = nullptr,
     .form = "interface ...", .help = "interface settings (help interface)"},
    {.name = "interface", .argc = 3, .handler = cmd_interface, .revert = nullptr},
    {.name = "interface", .argc = 4, .handler = cmd_interface, .revert = nullptr},
    {.name = "ipallow", .argc = 2, .handler = cmd_ipallow, .revert = nullptr,
     .form = "ipallow <ip>", .help = "add an address to the ipallow list or open its block"},
    {.name = "ipallow", .argc = 1, .handler = nullptr, .revert = cmd_no_ipallow, .flags = CMD_FULL_WORD},
    {.name = "ipdeny", .argc = 2, .handler = cmd_ipdeny, .revert = nullptr,
     .form = "ipdeny <ip>", .help = "add an address to the ipdeny list or open its block"},
    {.name = "ipdeny", .argc = 1, .handler = nullptr, .revert = cmd_no_ipdeny, .flags = CMD_FULL_WORD},
    {.name = "ipdb", .argc = 2, .handler = cmd_ipdb, .revert = cmd_no_ipdb,
     .form = "ipdb [<file>]", .help = "load the IPv4 location database"},
    {.name = "ipdb", .argc = 1, .handler = cmd_ipdb, .revert = cmd_no_ipdb},
    {.name = "ipdb6", .argc = 2, .handler = cmd_ipdb6, .revert = cmd_no_ipdb6,
     .form = "ipdb6 [<file>]", .help = "load the IPv6 location database"},
    {.name = "ipdb6", .argc = 1, .handler = cmd_ipdb6, .revert = cmd_no_ipdb6},
    {.name = "lgrp", .argc = 3, .handler = cmd_lgrp, .revert = nullptr,
     .form = "lgrp ...", .help = "location group block and settings"},
    {.name = "lgrp", .argc = 2, .handler = cmd_lgrp, .revert = cmd_no_lgrp},
    {.name = "lgrp", .argc = 1, .handler = nullptr, .revert = cmd_no_lgrp, .flags = CMD_FULL_WORD},
    {.name = "locate", .argc = 2, .handler = cmd_locate, .revert = nullptr,
     .form = "locate <ip>", .help = "look an address up in the location database"},
    {.name = "log", .argc = 2, .handler = cmd_log, .revert = nullptr,
     .form = "log <message>", .help = "write a message to the log"},
    {.name = "macallow", .argc = 2, .handler = cmd_macallow, .revert = nullptr,
     .form = "macallow <mac>", .help = "add a MAC address to the macallow list or open its block"},
    {.name = "macallow", .argc = 1, .handler = nullptr, .revert = cmd_no_macallow, .flags = CMD_FULL_WORD},
    {.name = "macdeny", .argc = 2, .handler = cmd_macdeny, .revert = nullptr,
     .form = "macdeny <mac>", .help = "add a MAC address to the macdeny list or open its block"},
    {.name = "macdeny", .argc = 1, .handler = nullptr, .revert = cmd_no_macdeny, .flags = CMD_FULL_WORD},
    {.name = "macrouter", .argc = 2, .handler = cmd_macrouter, .revert = nullptr,
     .form = "macrouter <mac>", .help = "declare a MAC address as routing device"},
    {.name = "macrouter", .argc = 1, .handler = nullptr, .revert = cmd_no_macrouter, .flags = CMD_FULL_WORD},
    {.name = "modules", .argc = 2, .handler = cmd_modules, .revert = nullptr,
     .form = "modules <list>", .help = "set the module chain"},
    {.name = "modules", .argc = 1, .handler = nullptr, .revert = cmd_no_modules, .flags = CMD_FULL_WORD},
    {.name = "network", .argc = 4, .handler = cmd_network, .revert = nullptr,
     .form = "network ...", .help = "network settings and block (help network)"},
    {.name = "network", .argc = 3, .handler = cmd_network, .revert = nullptr},
    // Lines of the command list only, not registered: `no` is read by the
    // interpreter itself; `vip` is listed although no row runs it.
    {.name = "no", .argc = 0, .handler = nullptr, .revert = nullptr,
     .form = "no <command>", .help = "revert command"},
    {.name = "purge", .argc = 3, .handler = cmd_purge, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "purge <kind> <list>", .help = "re-initialise servers or targets"},
    {.name = "quit", .argc = 1, .handler = cmd_exit, .revert = nullptr,
     .form = "quit", .help = "same as exit"},
    {.name = "register", .argc = 3, .handler = cmd_register, .revert = nullptr,
     .form = "register <kind> <list>", .help = "register networks, servers, targets"},
    {.name = "reload", .argc = 1, .handler = cmd_reload, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "reload", .help = "reload the configuration in two passes"},
    {.name = "remark", .argc = 2, .handler = cmd_remark, .revert = cmd_no_remark,
     .form = "remark <text>", .help = "configuration remark (up to 63 characters)"},
    {.name = "remark", .argc = 1, .handler = nullptr, .revert = cmd_no_remark},
    {.name = "resync", .argc = 1, .handler = cmd_resync, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "resync", .help = "schedule a complete session table resynchronisation"},
    {.name = "rms", .argc = 2, .handler = cmd_rms, .revert = nullptr,
     .form = "rms <id>", .help = "remove a session table entry (exact lookup)"},
    {.name = "rmsession", .argc = 2, .handler = cmd_rmsession, .revert = nullptr,
     .form = "rmsession <id>", .help = "remove a session table entry"},
    {.name = "rmt", .argc = 2, .handler = cmd_rmt, .revert = nullptr,
     .form = "rmt <target>", .help = "remove all sessions of a target"},
    {.name = "rndtest", .argc = 2, .handler = cmd_rndtest, .revert = nullptr,
     .form = "rndtest <n>", .help = "diagnostic of the random-number function"},
    {.name = "save", .argc = 1, .handler = cmd_save, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "save [conf|private|all]", .help = "save the configuration"},
    {.name = "save", .argc = 2, .handler = cmd_save, .revert = nullptr, .flags = CMD_FULL_WORD},
    // `show` alone, after the rows of `server` and `set`, carries its line.
    {.name = "show", .argc = 2, .handler = cmd_show, .revert = nullptr},
    {.name = "show", .argc = 3, .handler = cmd_show, .revert = nullptr},
    {.name = "show", .argc = 4, .handler = cmd_show4, .revert = nullptr},
    {.name = "server", .argc = 4, .handler = cmd_server, .revert = nullptr,
     .form = "server ...", .help = "server settings and block (help server)"},
    {.name = "set", .argc = 3, .handler = cmd_set, .revert = nullptr,
     .form = "set <name> <value>", .help = "set a parameter"},
    {.name = "set", .argc = 2, .handler = cmd_set, .revert = nullptr},
    {.name = "server", .argc = 3, .handler = cmd_server, .revert = nullptr},
    {.name = "show", .argc = 1, .handler = cmd_show, .revert = nullptr,
     .form = "show <item>", .help = "show an item (help show)"},
    {.name = "snapshot", .argc = 2, .handler = cmd_snapshot, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "snapshot <file>", .help = "service data snapshot without the full session table"},
    {.name = "snapshot-light", .argc = 2, .handler = cmd_snapshot, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "snapshot-light <file>", .help = "service data snapshot without the full session table"},
    {.name = "snapshot-full", .argc = 2, .handler = cmd_snapshot_full, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "snapshot-full <file>", .help = "snapshot with the full session table"},
    {.name = "snatrange", .argc = 3, .handler = cmd_snatrange, .revert = cmd_no_snatrange,
     .form = "snatrange <ip4> <ip4>", .help = "SNAT IPv4 address range"},
    {.name = "snatrange", .argc = 1, .handler = nullptr, .revert = cmd_no_snatrange, .flags = CMD_FULL_WORD},
    {.name = "sessiondump", .argc = 2, .handler = cmd_sessiondump, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "sessiondump <file>", .help = "dump all sessions to a file"},
    {.name = "sessionload", .argc = 2, .handler = cmd_sessionload, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "sessionload <file>", .help = "load sessions from a file"},
    {.name = "softdisable", .argc = 3, .handler = cmd_softdisable, .revert = nullptr,
     .form = "softdisable target <list>", .help = "stop new sessions for targets"},
    {.name = "stfill", .argc = 2, .handler = cmd_stfill, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "stfill <n>", .help = "fill the session table with test entries"},
    {.name = "stop", .argc = 1, .handler = cmd_stop, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "stop", .help = "terminate the daemon"},
    {.name = "shutdown", .argc = 1, .handler = cmd_stop, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "shutdown", .help = "terminate the daemon"},
    {.name = "target", .argc = 4, .handler = cmd_target, .revert = nullptr,
     .form = "target ...", .help = "target settings and block (help target)"},
    {.name = "target", .argc = 3, .handler = cmd_target, .revert = nullptr},
    {.name = "tnat", .argc = 5, .handler = cmd_tnat, .revert = cmd_no_tnat,
     .form = "tnat ...", .help = "target NAT for outbound traffic"},
    {.name = "tnat", .argc = 2, .handler = cmd_tnat, .revert = nullptr},
    {.name = "unregister", .argc = 3, .handler = cmd_unregister, .revert = nullptr,
     .form = "unregister <kind> <list>", .help = "unregister networks, servers, targets"},
    {.name = "vip", .argc = 0, .handler = nullptr, .revert = nullptr,
     .form = "vip <ip4>", .help = "represent VIP using ARP"},
    {.name = "vrrp", .argc = 3, .handler = cmd_vrrp, .revert = cmd_no_vrrp,
     .form = "vrrp ...", .help = "VRRP settings and block (help vrrp)"},
    {.name = "vrrp", .argc = 2, .handler = cmd_vrrp, .revert = cmd_no_vrrp},
    {.name = "wr", .argc = 1, .handler = cmd_save, .revert = nullptr, .flags = CMD_FULL_WORD,
     .form = "wr", .help = "same as save"},
    {.name = "}", .argc = 1, .handler = cmd_close_block, .revert = nullptr,
     .form = "}", .help = "close an open block"},
};
const int command_count = sizeof commands / sizeof commands[0];

void register_commands()
{
    for (const COMMAND &c : commands) {
        if (c.handler != nullptr || c.revert != nullptr)
            cmdh_insert(cmdhash, c.name, c.argc, c.handler, c.revert, c.flags);
    }
}

bool command_full_word(const char *name)
{
    // Every row of the name that runs a command is flagged: `save` and
    // `dump` are, `gateway` (only its `no` form) and `modules` are not.
    bool any = false;
    for (const COMMAND &c : commands) {
        if (c.handler == nullptr || strcmp(c.name, name) != 0)
            continue;
        if ((c.flags & CMD_FULL_WORD) == 0)
            return false;
        any = true;
    }
    return any;
}

// One line of a help text, in the column layout every help list shares.
void print_help_line(FILE *out, const char *form, const char *meaning, const char *note)
{
    fprintf(out, "  %-38s %s%s\n", form, meaning, note);
}

void print_help_lines(FILE *out, const HELPLINE *lines, int count)
{
    for (int i = 0; i < count; i++)
        print_help_line(out, lines[i].form, lines[i].meaning, "");
}

// The keys of the line editor (command/line_editor.cpp).
static const HELPLINE help_cledit[] = {
    {"<up>", "previous line of the history"},
    {"<down>", "next line of the history"},
    {"<left>, <right>", "move the cursor"},
    {"<tab>", "redraw the line (no completion)"},
    {"^U", "delete everything left of the cursor"},
    {"^W", "delete the word left of the cursor"},
    {"<backspace>, <del>", "delete the character left of the cursor"},
    {"^D", "end the session"},
};

static void help_topic_cledit(FILE *out)
{
    print_help_lines(out, help_cledit, (int)std::size(help_cledit));
}

// The lines of `help server` and `help target`, one for each subcommand of
// the blocks (the rows of server_subcommands[] and target_subcommands[]).
static const HELPLINE help_server[] = {
    {"server <n> {", "open the server block (close with })"},
    {"server <n> ipaddr <ip4>|any", "IPv4 address, any = every address"},
    {"server <n> sessionid <handler>", "src, src+port, src+dstport, src+ports, src+dst, dst+src, sip"},
    {"server <n> ipaddr6 <ip6>|none", "IPv6 address"},
    {"server <n> port <port>[,<port2>]", "port and second port (0 = any)"},
    {"server <n> gslbttl <10-86400>", "GSLB TTL"},
    {"server <n> portrel on|off", "port relevance"},
    {"server <n> proxy enable|disable", "source NAT onto the server's address: targets answer the balancer"},
    {"server <n> snat enable|disable", "translates no address by itself (proxy does)"},
    {"server <n> failover normal|backup", "failover mode"},
    {"server <n> ipdb enable|disable", "use the IP location database"},
    {"server <n> gslb dispatch|enable|disable", "GSLB mode"},
    {"server <n> method <method>", "rr, hash, random, agent, rndagent, session, bw, bwin, bwout"},
    {"server <n> protocol any|tcp|udp|sctp", "protocol"},
    {"server <n> stimeout default|null|<10-172800>", "session timeout"},
    {"server <n> ftimeout default|<5-172800>", "timeout after FIN/RST"},
    {"server <n> targets none|<list>", "target list (up to 64)"},
    {"server <n> backups none|<list>", "backup list (up to 64)"},
    {"server <n> name none|<name>", "server name"},
    {"server <n> plugin none|\"<command>\"", "server plugin"},
};

static void help_topic_server(FILE *out)
{
    print_help_lines(out, help_server, (int)std::size(help_server));
}

static const HELPLINE help_target[] = {
    {"target <n> {", "open the target block (close with })"},
    {"target <n> ipaddr <ip4>|none", "IPv4 address"},
    {"target <n> ipaddr6 <ip6>|none", "IPv6 address"},
    {"target <n> sessionid <handler>", "dst, dst+port, dst+srcport, dst+ports, src+dst, dst+src, sip"},
    {"target <n> port <port>", "port"},
    {"target <n> router <ip4>", "next hop (also: via)"},
    {"target <n> protocol any|tcp|udp|sctp", "protocol"},
    {"target <n> snat enable|disable", "reverse source NAT of replies to SNAT pool addresses"},
    {"target <n> autodisable on|off", "disable after repeated failures"},
    {"target <n> autodisablecount <1-10000>", "failures before autodisable"},
    {"target <n> screate on|off", "target connections create sessions"},
    {"target <n> ping off|[<ip4>,]<interval>,<timeout>", "ICMP echo check"},
    {"target <n> ping6 off|[<ip6>,]<interval>,<timeout>", "ICMPv6 echo check"},
    {"target <n> agent off|[<ip4>,]<port>,<interval>,<timeout>", "load agent check"},
    {"target <n> agent6 off|[<ip6>,]<port>,<interval>,<timeout>", "load agent check over IPv6"},
    {"target <n> tcpopen off|[<ip4>,]<port>,<interval>,<timeout>", "TCP connect check"},
    {"target <n> tcpopen6 off|[<ip6>,]<port>,<interval>,<timeout>", "TCP connect check over IPv6"},
    {"target <n> script none|\"<cmd>\",<interval>,<timeout>", "check script"},
    {"target <n> script6 none|\"<cmd>\",<interval>,<timeout>", "check script for IPv6"},
    {"target <n> ascript none|\"<cmd>\",<interval>,<timeout>", "agent script (load value)"},
    {"target <n> maxagent default|<0-1000000>", "highest usable agent value"},
    {"target <n> maxsessions default|<0-1000000>", "session limit"},
    {"target <n> maxgrpsessions default|<0-1000000>", "session group limit"},
    {"target <n> sessiongroup default|<0-100>", "session group"},
    {"target <n> trackval default|<0-254>", "VRRP priority decrement while down"},
    {"target <n> weight <1-100>", "selection weight"},
    {"target <n> offset <n>", "added to the load value"},
    {"target <n> scale <float>", "multiplies the load value"},
    {"target <n> alert none|\"<command>\"", "command run when the target goes down"},
    {"target <n> upalert none|\"<command>\"", "command run when the target comes up"},
    {"target <n> lgrp none|<A-Z>", "location group"},
    {"target <n> name none|<name>", "target name"},
    {"target <n> dsr enable|disable", "direct server return"},
    {"target <n> pseudo enable|disable", "pseudo target (probed only)"},
};

static void help_topic_target(FILE *out)
{
    print_help_lines(out, help_target, (int)std::size(help_target));
}

static void help_topic_list(FILE *out);

struct HELPTOPIC {
    const char *name;     // topic word, matched by abbreviation in table order
    const char *meaning;  // its line in `help ?`
    void (*print)(FILE *out);
};

// Topics in the order they are tried, which is also the order of `help ?`:
// `help s` shows the servers, `help sh` the show items.
static const HELPTOPIC help_topics[] = {
    {"?", "list of help topics", help_topic_list},
    {"cledit", "command line editing keys", help_topic_cledit},
    {"gateway", "gateway commands", help_topic_gateway},
    {"interface", "interface commands", help_topic_interface},
    {"network", "network commands", help_topic_network},
    {"server", "server commands", help_topic_server},
    {"show", "show items", help_topic_show},
    {"target", "target commands", help_topic_target},
    {"vrrp", "VRRP commands", help_topic_vrrp},
};

static void help_topic_list(FILE *out)
{
    fprintf(out, "available help topics:\n");
    for (const HELPTOPIC &t : help_topics)
        print_help_line(out, t.name, t.meaning, "");
}

int cmd_help(int argc, char **argv, FILE *out)
{
    if (argc == 1) {
        fprintf(out, "available commands, type EOF (^D) to exit:\n");
        for (const COMMAND &c : commands) {
            if (c.form != nullptr)
                print_help_line(out, c.form, c.help, command_full_word(c.name) ? " (type in full)" : "");
        }
        return 1;
    }
    for (const HELPTOPIC &t : help_topics) {
        if (keyword_match(argv[1], t.name)) {
            t.print(out);
            return 1;
        }
    }
    fprintf(out, "invalid help topic, try \"help ?\" for a list of available topics\n");
    return 1;
}
