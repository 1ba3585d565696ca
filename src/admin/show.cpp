// The show dispatcher: `show <item> [<arg> [<arg>]] [json]`, the item word
// abbreviated by the usual rule and matched in table order. A line whose
// last word is `json` runs the JSON form of the item its other words name,
// when that item has one; otherwise the line is dispatched as it is, so
// no item without a JSON form reads the word differently than before.
#include "admin/show.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "admin/command_table.h"
#include "admin/config_files.h"
#include "balance/select.h"
#include "balance/session_commands.h"
#include "command/log.h"
#include "config/parameters.h"
#include "diag/benchmark.h"
#include "diag/metrics.h"
#include "ipdb/ipdb_commands.h"
#include "ipdb/lgrp.h"
#include "packet/arp.h"
#include "packet/chain.h"
#include "packet/interface_io.h"
#include "packet/nat.h"
#include "packet/snat.h"

// Each row gives the item word, the word count it requires (0 for any count), the handler, the
// help text, the argument form (UNLISTED keeps a row out of help) and an optional JSON handler.
// The first row in table order whose name the typed word abbreviates, and whose count fits, wins:
// `show s` (2 words) picks servers, while `show s 1` (3 words) skips servers and picks server.
// Likewise `show network` is networks and `show network 1` is network.
const SHOWITEM show_items[] = {
    {"arphash", 0, show_arphash, "show arp hashtable"},
    {"benchmark", 0, show_benchmark, "show benchmark status and results"},
    {"break", 0, show_break, "show current process break"},
    {"conf", 0, show_conf, "show current configuration"},
    {"run", 0, show_conf, "show current configuration", UNLISTED},
    {"debugscopes", 0, show_debugscopes, "show available debugscopes"},
    {"gateway", 0, show_gateway, "show gateway info and status"},
    {"ifstat", 0, show_ifstat, "show interface statistics", "", show_ifstat_json},
    {"interfaces", 0, show_ifstat, "show interface statistics", UNLISTED, show_ifstat_json},
    {"instance", 0, show_instance, "show current instance number"},
    {"lgrp", 0, show_lgrp, "show location group information", " [<A-Z>]"},
    {"locations", 0, show_locations, "show IP location database"},
    {"ipdb", 0, show_ipdb, "show IP location database", UNLISTED},
    {"log", 0, show_log, "show recent log messages"},
    {"machash", 0, show_machash, "show learned mac addresses"},
    {"maxbucket", 0, show_maxbucket, "show session table max bucket list length"},
    {"modules", 0, show_modules, "show available and active modules"},
    {"nat", 0, show_nat, "show network address translations"},
    {"networks", 2, show_networks, "show specified networks"},
    {"network", 3, show_network, "show network <n> information", " <n>"},
    {"nous", 0, show_nous, "show number of unsync'ed sessions"},
    {"parameters", 0, show_parameters, "show settable parameter data"},
    {"private", 0, show_private, "show private configuration data"},
    {"servers", 2, show_servers, "show server overview", "", show_servers_json},
    {"server", 3, show_server, "show status of server <n>", " <n>"},
    {"sessions", 0, show_sessions, "show session table information", "", show_sessions_json},
    {"sessiongroups", 0, show_sessiongroups, "show session groups and their sessions", UNLISTED},
    {"sizes", 0, show_sizes, "show session table structure sizes", UNLISTED},
    {"snat", 0, show_snat, "show SNAT information"},
    {"startuplog", 0, show_startuplog, "show startup log messages"},
    {"stinfo", 0, show_stinfo, "show session hashtable information", "", show_stinfo_json},
    {"targets", 2, show_targets, "show target overview", "", show_targets_json},
    {"target", 3, show_target, "show status of target <n>", " <n>", show_target_json},
    {"threads", 0, show_threads, "show threads overview"},
    {"uptime", 0, show_uptime, "show uptime in seconds"},
    {"vips", 0, show_vips, "show vips and their mac-addresses"},
    {"version", 0, show_version, "display version information"},
    {"vrrp", 0, show_vrrp, "display VRRP status", "", show_vrrp_json},
    // Last, so that no abbreviation of an earlier item changes.
    {"metrics", 0, show_metrics, "show counters in the Prometheus text format"},
};
const int show_item_count = sizeof show_items / sizeof show_items[0];

// Quotes the item word as it was typed, not the table's full name.
int show_not_available(int, char **argv, FILE *)
{
    return cmd_error("item %s not available\n", argv[1]);
}

// Lists every row, UNLISTED aliases such as run and ipdb included, unlike the help topic below.
static int show_list(FILE *out)
{
    for (const SHOWITEM &item : show_items)
        fprintf(out, "  %-12s %s\n", item.name, item.help);
    return 1;
}

// The help form is cut to 63 characters by snprintf; for target it reads "show target <n> [json]".
void help_topic_show(FILE *out)
{
    for (const SHOWITEM &item : show_items) {
        if (item.args == UNLISTED)
            continue;
        char form[64];
        snprintf(form, sizeof form, "show %s%s%s", item.name, item.args, item.json != nullptr ? " [json]" : "");
        print_help_line(out, form, item.help, "");
    }
}

// The item the first argc words of a show line name, or null.
static const SHOWITEM *show_item(int argc, char **argv)
{
    // A count of 0 accepts any number of words; otherwise the line must have exactly that many,
    // counting `show` itself.
    for (const SHOWITEM &item : show_items)
        if ((item.argc == 0 || item.argc == argc) && keyword_match(argv[1], item.name))
            return &item;
    return nullptr;
}

int cmd_show(int argc, char **argv, FILE *out)
{
    // A bare `show` or `show ?` prints the item list instead of an error.
    if (argc == 1 || strcmp(argv[1], "?") == 0)
        return show_list(out);
    // At least three words are required, so a lone `show json` is looked up as an item word. The
    // item is matched without the trailing json, and its JSON handler gets argc - 1, so it never
    // sees that word: `show target 5 json` calls show_target_json with 3 words.
    if (argc >= 3 && strcmp(argv[argc - 1], "json") == 0) {
        const SHOWITEM *item = show_item(argc - 1, argv);
        if (item != nullptr && item->json != nullptr)
            return item->json(argc - 1, argv, out);
    }
    // With no JSON form the whole line goes to the plain handler: `show log json` reaches show_log
    // with argc 3.
    const SHOWITEM *item = show_item(argc, argv);
    if (item != nullptr)
        return item->handler(argc, argv, out);
    return cmd_error("item %s unknown, type show ? for list\n", argv[1]);
}

int cmd_show4(int argc, char **argv, FILE *out)
{
    return cmd_show(argc, argv, out);
}

int show_break(int, char **, FILE *out)
{
    // sbrk(0) reports the current break without moving it and returns (void *)-1 with errno set on
    // failure; errno is cleared first, so a printed value can only come from this call.
    errno = 0;
    void *brk = sbrk(0);
    if (brk == (void *)-1)
        fprintf(out, "  sbrk returns errno=%d\n", errno);
    else
        fprintf(out, "  current break is %p\n", brk);
    return 1;
}
