// The interface command, its block writer and its help topic.
//
// An interface can be changed while unregistered or registered, not while
// enabled.
// During a configuration reload nothing that runs may change: the commands
// accept the running values only and refuse any other as an invalid
// change, which fails the reload (its block closed). The commands change
// cfg_edit(), the scratch copy during the dry run of a reload.

#include <cstring>
#include <iterator>

#include "admin/lifecycle.h"
#include "admin/network_common.h"
#include "admin/command_table.h"
#include "command/interpreter.h"
#include "config/config_state.h"
#include "config/config_writer.h"

// The lines of `help interface`.
static const HELPLINE help_interface[] = {
    {"interface <name>", "create, register and enable an interface"},
    {"interface <n> {", "open the interface block"},
    {"interface <n> name <name>|none", "device name"},
    {"interface <n> trackval <0-254>|default", "VRRP priority lost while the link is down"},
    {"interface <n> threads <1-8>|default", "reader threads with multithreading"},
    {"interface <n> init <command>|none", "command run when the interface is enabled"},
    {"interface <n> alert <command>|none", "command run when the link is lost"},
    {"interface <n> upalert <command>|none", "command run when the link is detected"},
    {"interface <n> access raw|tap|vpn", "access method"},
};

// Prints every line of `help interface`, counted from the table.
void help_topic_interface(FILE *out)
{
    print_help_lines(out, help_interface, (int)std::size(help_interface));
}

// Maps each access keyword to its code; "default" gives the same code as "raw".
static const KEYWORD_CODE access_keywords[] = {
    {"raw", ACCESS_RAW},
    {"default", ACCESS_RAW},
    {"tap", ACCESS_TAP},
    {"vpn", ACCESS_VPN},
};

// Two words are the one-word form `interface <name>`. Otherwise argv[1] must name an interface
// between 1 and MAXINTERFACE, three words are an opening or closing brace, and four or more are a
// subcommand with its value.
int
cmd_interface(int argc, char **argv, FILE *out)
{
    if (argc == 2)
        return interface_oneword(argc, argv, out);
    int n = object_index(argv[1], MAXINTERFACE);
    if (n == 0)
        return cmd_error("interface index out of range\n");
    const char *sub = argv[2];
    if (argc == 3) {
        if (strcmp(sub, "{") == 0) {
            block_open("interface", argv[1]);
            return 1;
        }
        if (strcmp(sub, "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("unknown interface subcommand %s\n", sub);
    }
    INTERFACE &i = cfg_edit().interfaces[n];
    // Outside a reload an enabled interface is locked. A reload pass skips this test, because the
    // files set the values of interfaces that are already enabled.
    if (interp.reload_pass == 0 && i.enabled)
        return cmd_error("interface editing not allowed in enabled state\n");
    const char *value = argv[3];
    long v;
    if (keyword_match(sub, "name")) {
        // A name with ':' is refused before anything is stored.
        if (strchr(value, ':') != nullptr)
            return cmd_error("sub-interface %s not permitted, use main interface\n", value);
        return cw_set_text(i.name, sizeof i.name, value, CW_BARE_OR_QUOTED);
    }
    if (keyword_match(sub, "trackval")) {
        // Reported, but the line still succeeds.
        if (keyword_match(value, "default"))
            i.trackval = 0;
        else if (parse_number(value, false, &v) && v <= 254)
            i.trackval = (int32_t)v;
        else
            cmd_error("invalid trackval\n");
        return 1;
    }
    // "default" and any value from 1 to 8 are accepted. Anything else is reported, the stored
    // count is kept and the line still succeeds; the writer leaves out a count of 1.
    if (keyword_match(sub, "threads")) {
        if (keyword_match(value, "default"))
            i.threads = 1;
        else if (parse_number(value, false, &v) && v >= 1 && v <= 8)
            i.threads = (int32_t)v;
        else
            cmd_error("invalid number of threads (1-8 allowed)\n");
        return 1;
    }
    // The init and alert commands are stored in quotable form, because the writer writes them back
    // inside quotes.
    if (keyword_match(sub, "init"))
        return cw_set_text(i.init, sizeof i.init, value, CW_QUOTED);
    if (keyword_match(sub, "alert"))
        return cw_set_text(i.alert, sizeof i.alert, value, CW_QUOTED);
    if (keyword_match(sub, "upalert"))
        return cw_set_text(i.upalert, sizeof i.upalert, value, CW_QUOTED);
    if (keyword_match(sub, "access")) {
        for (const KEYWORD_CODE &k : access_keywords) {
            if (!keyword_match(value, k.name))
                continue;
            // During a reload the access method must stay as it runs: for example, a running tap
            // interface given `access raw` is refused and the reload fails, while `access tap` is
            // accepted.
            if (interp.reload_pass != 0 && k.code != i.access)
                return reload_refusal("invalid interface access specification on reload\n");
            i.access = k.code;
            return 1;
        }
        return cmd_error("unknown interface access method %s\n", value);
    }
    return cmd_error("unknown interface subcommand %s\n", sub);
}

// ---------------------------------------------------------------------------
// Block writer

void
write_interface_block(FILE *out, const char *fmt, int n)
{
    // Writes the running interface n as a block. Only access is written in every case; each other
    // line appears only when its value differs from its start value.
    const INTERFACE &i = cfg.interfaces[n];
    cw_word(out, fmt, "interface");
    fprintf(out, "%d {\n", n);
    if (i.name[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "name ");
        // cw_string writes the name in a form the name subcommand reads back, because that
        // subcommand accepts both bare and quoted names.
        cw_string(out, i.name);
        fputc('\n', out);
    }
    static const char *const access_names[] = {"raw", "tap", "vpn"};
    inner(out, fmt);
    // Codes 0, 1 and 2 are written as raw, tap and vpn; any other code is written as raw.
    fprintf(out, "access %s\n", i.access >= 0 && i.access <= 2 ? access_names[i.access] : "raw");
    if (i.threads > 1) {
        inner(out, fmt);
        fprintf(out, "threads %d\n", i.threads);
    }
    if (i.init[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "init \"%s\"\n", i.init);
    }
    if (i.trackval > 0) {
        inner(out, fmt);
        fprintf(out, "trackval %d\n", i.trackval);
    }
    if (i.alert[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "alert \"%s\"\n", i.alert);
    }
    if (i.upalert[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "upalert \"%s\"\n", i.upalert);
    }
    cw_close(out, fmt);
}
