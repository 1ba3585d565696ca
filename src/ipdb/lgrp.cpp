// Location groups: parsing and solving the definitions, the member test of
// target selection, the `lgrp` commands, `show lgrp` and the group lines
// of a saved configuration (see lgrp.h).
#include "ipdb/lgrp.h"

#include <cstring>

#include "command/interpreter.h"
#include "command/log.h"
#include "config/config_state.h"
#include "config/config_writer.h"

namespace {

bool code_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The slot of the location with the two-character code in v, or -1.
int find_location(const IPDBVIEW *v, const char code[2])
{
    const char key[3] = {code[0], code[1], '\0'};
    int lo = 0, hi = v->nloc;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int d = strcmp(v->loc[mid].code, key);
        if (d == 0)
            return mid;
        if (d < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// Sets (on) or clears the membership of the location named XY in group g.
void apply_location(IPDBVIEW *v, int g, const char code[2], bool on)
{
    int slot = find_location(v, code);
    if (slot < 0)
        log_message(4, "location %c%c in lgrp %c currently unknown", code[0], code[1], 'A' + g);
    else
        v->groups[g].member[slot] = on ? 1 : 0;
}

// Adds (on) or takes away the members of group b in group g; g becomes
// unsolved when b is not solved yet.
void apply_group(IPDBVIEW *v, int g, int b, bool on)
{
    LGROUP &G = v->groups[g];
    const LGROUP &B = v->groups[b];
    if (!B.solved) {
        G.solved = 0;
        return;
    }
    for (int l = 0; l < MAXLOCATIONS; l++)
        if (B.member[l] == 1)
            G.member[l] = on ? 1 : 0;
}

bool self_reference(int g)
{
    log_message(4, "self referencing lgrp %c not allowed", 'A' + g);
    return false;
}

bool bad_item(int g, const char *item, int len)
{
    log_message(4, "invalid item \"%.*s\" in lgrp %c", len, item, 'A' + g);
    return false;
}

// Applies one item of group g's definition; false when it is not valid.
bool apply_item(IPDBVIEW *v, int g, const char *p, int len)
{
    LGROUP &G = v->groups[g];
    bool on = p[0] != '!';
    const char *what = on ? p : p + 1;
    int n = on ? len : len - 1;
    if (n == 1) {
        char c = what[0];
        if (c == '*') {
            memset(G.member, on ? 1 : 0, sizeof G.member);
            return true;
        }
        if (c == '-') {
            G.member[LOCATION_NOTFOUND] = on ? 1 : 0;
            return true;
        }
        if (c >= 'A' && c <= 'Z') {
            if (c - 'A' == g)
                return self_reference(g);
            apply_group(v, g, c - 'A', on);
            return true;
        }
        return bad_item(g, p, len);
    }
    if (n == 2 && code_char(what[0]) && code_char(what[1])) {
        apply_location(v, g, what, on);
        return true;
    }
    return bad_item(g, p, len);
}

// Clears a group to "not defined".
void undefine(LGROUP &G)
{
    G.solved = 0;
    G.text[0] = '\0';
    memset(G.member, 0, sizeof G.member);
}

// The group letter of a command word: 0..25, or -1 (reported).
int group_word(const char *w)
{
    if (w[0] < 'A' || w[0] > 'Z' || w[1] != '\0') {
        cmd_error("invalid lgrp specifier (only A-Z allowed)\n");
        return -1;
    }
    return w[0] - 'A';
}

} // namespace

int lgrp_parse(IPDBVIEW *v, int g)
{
    LGROUP &G = v->groups[g];
    G.solved = 1;
    // Every parse starts from nothing, so that the membership is exactly
    // what the definition says of the locations as they are now.
    memset(G.member, 0, sizeof G.member);
    const char *p = G.text;
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        int len = end != nullptr ? (int)(end - p) : (int)strlen(p);
        if (len > 0 && !apply_item(v, g, p, len)) {
            G.solved = 0;
            return 0;
        }
        p += len;
        if (*p == ',')
            p++;
    }
    return 1;
}

int lgrp_solve(IPDBVIEW *v)
{
    for (LGROUP &G : v->groups)
        G.solved = 0;
    int unsolved = 0;
    // One more pass than there are groups: enough for the longest chain
    // of groups naming each other.
    for (int pass = 0; pass <= MAXLGRP; pass++) {
        unsolved = 0;
        for (int g = 0; g < MAXLGRP; g++) {
            LGROUP &G = v->groups[g];
            if (G.text[0] == '\0' || G.solved)
                continue;
            if (!lgrp_parse(v, g))
                return -1;
            if (!G.solved)
                unsolved++;
        }
        if (unsolved == 0)
            return 0;
    }
    return unsolved;
}

int lgrp_resolve()
{
    if (reload_dry_run()) {
        IPDBVIEW *d = ipdb_draft();
        int r = lgrp_solve(d);
        ipdb_discard(d);
        return r;
    }
    IPDBVIEW *d = ipdb_draft();
    int r = lgrp_solve(d);
    ipdb_publish(d);
    return r;
}

bool lgrp_member(int l, int t)
{
    char c = cfg.targets[t].lgrp;
    if (c == 0 || l < 0)
        return true;
    if (l > LOCATION_NOTFOUND) {
        log_message(4, "invalid location %d, please contact support", l);
        return true;
    }
    if (c < 'A' || c > 'Z') {
        log_message(4, "invalid lgrp %d in target %d, please contact support", c - 'A', t);
        return true;
    }
    return ipdb_current()->groups[c - 'A'].member[l] == 1;
}

// ---------------------------------------------------------------------------
// Commands

int cmd_lgrp(int argc, char **argv, FILE *)
{
    if (argc == 2) {
        if (strcmp(argv[1], "{") == 0) {
            block_open("lgrp", "");
            return 1;
        }
        if (strcmp(argv[1], "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("argument error\n");
    }
    if (argc != 3)
        return cmd_error("argument error\n");
    int g = group_word(argv[1]);
    if (g < 0)
        return 0;
    // A longer definition cut to size would mean something else ("DE"
    // cut to "D" names group D).
    if (strlen(argv[2]) >= sizeof(LGROUP::text))
        return cmd_error("lgrp %c definition too long (max %d characters)\n", 'A' + g,
                         (int)sizeof(LGROUP::text) - 1);

    IPDBVIEW *d = ipdb_draft();
    LGROUP &G = d->groups[g];
    undefine(G);
    snprintf(G.text, sizeof G.text, "%s", argv[2]);
    if (!lgrp_parse(d, g)) {
        // The group is left undefined; the others stay as they were.
        undefine(G);
        if (reload_dry_run())
            ipdb_discard(d);
        else
            ipdb_publish(d);
        return cmd_error("lgrp %c error (type \"show log\" for additional information)\n", 'A' + g);
    }
    int r = lgrp_solve(d);
    // The dry run of a reload checks the definition and changes nothing.
    if (reload_dry_run())
        ipdb_discard(d);
    else
        ipdb_publish(d);
    if (r < 0)
        cmd_warning("WARNING: lgrp parsing problem\n");
    return 1;
}

int cmd_no_lgrp(int argc, char **argv, FILE *)
{
    int g = -1;
    if (argc == 2 && (g = group_word(argv[1])) < 0)
        return 0;
    if (reload_dry_run())
        return 1;
    IPDBVIEW *d = ipdb_draft();
    for (int k = 0; k < MAXLGRP; k++)
        if (g < 0 || k == g)
            undefine(d->groups[k]);
    ipdb_publish(d);
    return 1;
}

// ---------------------------------------------------------------------------
// Displays and the configuration lines

static void show_one(FILE *out, int g)
{
    const IPDBVIEW *v = ipdb_view();
    const LGROUP &G = v->groups[g];
    if (G.text[0] == '\0') {
        fprintf(out, "  location group %c not specified (unused)\n", 'A' + g);
        return;
    }
    static const char rule[] = "  --- ------------------------------------\n";
    fprintf(out, "  grp %c%s", 'A' + g, G.solved ? " (solved)\n" : " (unsolved)\n");
    fprintf(out, "  txt %s\n", G.text);
    fputs("  key description\n", out);
    fputs(rule, out);
    int lines = 0;
    for (int l = 0; l < LOCATION_NOTFOUND; l++) {
        if (G.member[l] == 1 && l < v->nloc && v->loc[l].code[0] != '\0') {
            fprintf(out, "   %s %s\n", v->loc[l].code, v->loc[l].name);
            lines++;
        }
    }
    if (G.member[LOCATION_NOTFOUND] == 1) {
        fputs("   -  *** NOT FOUND PSEUDO ENTRY ***\n", out);
        lines++;
    }
    fputs(rule, out);
    fprintf(out, " %4d total entries\n", lines);
}

int show_lgrp(int argc, char **argv, FILE *out)
{
    if (argc >= 3) {
        int g = group_word(argv[2]);
        if (g < 0)
            return 0;
        show_one(out, g);
        return 1;
    }
    const IPDBVIEW *v = ipdb_view();
    for (int g = 0; g < MAXLGRP; g++) {
        const LGROUP &G = v->groups[g];
        if (G.text[0] != '\0')
            fprintf(out, "  %c %s \"%s\"\n", 'A' + g, G.solved ? "ok" : "? ", G.text);
    }
    return 1;
}

void write_lgrp(FILE *out, const char *fmt)
{
    const IPDBVIEW *v = ipdb_view();
    int defined = 0;
    for (const LGROUP &G : v->groups)
        defined += G.text[0] != '\0';
    if (defined == 0)
        return;
    cw_word(out, fmt, "lgrp");
    if (defined > 1)
        fputs("{\n", out);
    for (int g = 0; g < MAXLGRP; g++) {
        const LGROUP &G = v->groups[g];
        if (G.text[0] == '\0')
            continue;
        if (defined > 1)
            cw_word(out, fmt, "");
        fprintf(out, "%c \"%s\"\n", 'A' + g, G.text);
    }
    if (defined > 1)
        cw_close(out, fmt);
}
