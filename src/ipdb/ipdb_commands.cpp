// The location database commands: `ipdb` and `ipdb6` in all forms with
// their `no` forms, `locate`, `clear locationcounters`, `show ipdb`,
// `show locations`, and the database lines of a saved configuration.
#include "ipdb/ipdb_commands.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_writer.h"
#include "ipdb/ipdb.h"
#include "ipdb/ipdb_csv.h"
#include "ipdb/ipdb_state.h"
#include "ipdb/lgrp.h"

namespace {

// What tells the two families apart: the name in messages and the file a
// load without a name reads. Their settings are ipdb_state.files[].
struct IPDBKIND {
    const char *label;          // "IPDB" or "IPDB6"
    const char *default_name;
};
constexpr IPDBKIND kinds[2] = {
    {.label = "IPDB", .default_name = "/opt/Korvane/ip-to-country.csv"},
    {.label = "IPDB6", .default_name = "/opt/Korvane/IpToCountry.6R.csv"},
};

// The solving result of a command that names a file, as warnings.
void solve_warnings(int r)
{
    if (r < 0)
        cmd_warning("WARNING: lgrp parsing problem\n");
    else if (r > 0)
        cmd_warning("WARNING: %d lgrp's not solvable\n", r);
}

// Loads family f (0 IPv4, 1 IPv6) from the file `name` into a new draft:
// the draft, or nullptr when the load failed (logged). The default file
// lies under KVN_ROOT like every fixed path; messages name it plainly.
IPDBVIEW *load(int f, const char *name, int *entries)
{
    char path[IPDB_FILENAMESIZE + 512];
    if (strcmp(name, kinds[f].default_name) == 0)
        kvn_root_path(path, sizeof path, name);
    else
        snprintf(path, sizeof path, "%s", name);
    // Only a regular file: a pipe or a device could keep the command
    // thread, and with it every command, waiting for ever. Opened without
    // blocking so that a FIFO cannot hold up the open itself.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    FILE *in = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        in = fdopen(fd, "r");
    if (in == nullptr) {
        if (fd >= 0)
            close(fd);
        log_message(3, "unable to open %s file %s", kinds[f].label, name);
        return nullptr;
    }
    IPDBVIEW *d = ipdb_draft();
    int l5 = 0, l7 = 0;
    int n = f == 0 ? ipdb_read4(in, d, &l5, &l7) : ipdb_read6(in, d, &l5);
    fclose(in);
    if (n < 0) {
        ipdb_discard(d);
        return nullptr;
    }
    *entries = n;
    if (!reload_dry_run()) {
        ipdb_state.files[f].lines5 = l5;
        ipdb_state.files[f].lines7 = l7;
        snprintf(ipdb_state.files[f].loaded, sizeof ipdb_state.files[f].loaded, "%s", name);
    }
    return d;
}

// `ipdb` and `ipdb6` for family f.
int cmd_load(int f, int argc, char **argv)
{
    IPDBFILE &file = ipdb_state.files[f];
    const IPDBKIND &kind = kinds[f];
    bool named = argc == 2;
    const char *name = named ? argv[1] : kind.default_name;
    if (named && strlen(name) >= sizeof file.name)
        return cmd_error("%s file name too long (max %d characters)\n", kind.label, (int)sizeof file.name - 1);
    if (named && !cw_text_fits(name, sizeof file.name, CW_QUOTED))
        return cw_text_refused(name);
    if (named && name[0] == '\0') {
        // An empty name forgets the file; the loaded table stays in use.
        if (reload_dry_run())
            return 1;
        file.name[0] = '\0';
        file.configured = 0;
        solve_warnings(lgrp_resolve());
        return 1;
    }
    if (!reload_dry_run()) {
        snprintf(file.name, sizeof file.name, "%s", name);
        file.configured = 1;
    }
    int n = 0;
    IPDBVIEW *d = load(f, name, &n);
    if (d == nullptr)
        return cmd_error("problem loading %s from %s\n", kind.label, name);
    // The groups are solved against the new locations before the view is
    // published, so a lookup never meets memberships of the old indexes.
    // Only the form that names a file reports what solving found.
    int r = lgrp_solve(d);
    if (reload_dry_run()) {
        ipdb_discard(d);
        return 1;
    }
    ipdb_publish(d);
    log_message(6, "%d %s entries loaded from %s", n, kind.label, name);
    if (named)
        solve_warnings(r);
    return 1;
}

// The lookup count and its line of `show locations`.
uint32_t location_line(FILE *out, const char *code, const char *name, uint32_t count)
{
    if (count != 0)
        fprintf(out, "   %s%9u %s\n", code, count, name);
    else
        fprintf(out, "   %s          %s\n", code, name);
    return count;
}

int overlaps4(const IPDBVIEW *v)
{
    int n = 0;
    for (int i = 0; i + 1 < v->n4; i++)
        n += v->area4[i + 1].first < v->area4[i].last;
    return n;
}

int overlaps6(const IPDBVIEW *v)
{
    int n = 0;
    for (int i = 0; i + 1 < v->n6; i++) {
        const AREA6 &a = v->area6[i], &b = v->area6[i + 1];
        n += b.first_hi < a.last_hi || (b.first_hi == a.last_hi && b.first_lo < a.last_lo);
    }
    return n;
}

void overlap_line(FILE *out, int n)
{
    if (n == 0)
        fputs("  no consecutive area overlaps\n", out);
    else if (n == 1)
        fprintf(out, "  %d consecutive area overlap\n", n);
    else
        fprintf(out, "  %d consecutive area overlaps\n", n);
}

// The two characters of an area's code as a text.
const char *code_text(char buf[3], const char code[2])
{
    buf[0] = code[0];
    buf[1] = code[0] != '\0' ? code[1] : '\0';
    buf[2] = '\0';
    return buf;
}

} // namespace

// Forgets both files and empties both tables and the locations; the
// groups keep their definitions.
static void forget_all()
{
    memset(ipdb_state.files, 0, sizeof ipdb_state.files);
    IPDBVIEW *d = ipdb_draft();
    ipdb_empty(d);
    ipdb_publish(d);
    // No packet thread counts on the old locations any more.
    ipdb_clear_counts();
}

int cmd_ipdb(int argc, char **argv, FILE *)
{
    return cmd_load(0, argc, argv);
}

int cmd_ipdb6(int argc, char **argv, FILE *)
{
    return cmd_load(1, argc, argv);
}

// `no ipdb` and `no ipdb6` alike forget both files and empty both tables
// and the locations; the groups keep their definitions.
int cmd_no_ipdb(int, char **, FILE *)
{
    if (!reload_dry_run())
        forget_all();
    return 1;
}

int cmd_no_ipdb6(int argc, char **argv, FILE *out)
{
    return cmd_no_ipdb(argc, argv, out);
}

int cmd_locate(int, char **argv, FILE *out)
{
    const IPDBVIEW *v = ipdb_view();
    uint8_t a[16];
    char code[3];
    if (parse_ipv4(argv[1], a)) {
        uint32_t x = (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
        int i = ipdb_find4(v, x);
        if (i < 0) {
            fprintf(out, "  address %s not found in current IPDB\n", argv[1]);
            return 1;
        }
        const AREA4 &e = v->area4[i];
        int l = ipdb_area_location(v, e.location);
        fprintf(out, "  address %s is in %s (%s)\n", argv[1], code_text(code, e.code),
                l != LOCATION_NOTFOUND ? v->loc[l].name : "");
        return 1;
    }
    if (parse_ipv6(argv[1], a)) {
        int i = ipdb_find6(v, a);
        if (i < 0)
            fprintf(out, "  address %s not found in current IPDB6\n", argv[1]);
        else
            fprintf(out, "  address %s is in %s\n", argv[1], code_text(code, v->area6[i].code));
        return 1;
    }
    return cmd_error("invalid IP address\n");
}

int cmd_clear(int, char **argv, FILE *out)
{
    if (strcmp(argv[1], "?") == 0) {
        fputs("  available items:\n", out);
        fputs("  locationcounters        IPDB location counters\n", out);
        return 1;
    }
    if (keyword_match(argv[1], "locationcounters")) {
        ipdb_clear_counts();
        return 1;
    }
    return cmd_error("item %s unknown, type clear ? for list\n", argv[1]);
}

int show_ipdb(int, char **, FILE *out)
{
    const IPDBVIEW *v = ipdb_view();
    if (v->n4 > 0) {
        fprintf(out, "  IPDB loaded from %s\n", ipdb_state.files[0].loaded);
        if (ipdb_state.files[0].lines5 > 0)
            fprintf(out, "  %d valid 5-column lines\n", ipdb_state.files[0].lines5);
        if (ipdb_state.files[0].lines7 > 0)
            fprintf(out, "  %d valid 7-column lines\n", ipdb_state.files[0].lines7);
        fprintf(out, "  %d total IPDB entries available\n", v->n4);
        overlap_line(out, overlaps4(v));
        if (v->nloc > 0)
            fprintf(out, "  %d different IPDB locations referenced\n", v->nloc);
        else
            fputs("  no IPDB location entries available\n", out);
    } else {
        fputs("  no IPDB entries available\n", out);
    }
    if (v->n6 > 0) {
        fprintf(out, "  IPDB6 loaded from %s\n", ipdb_state.files[1].loaded);
        if (ipdb_state.files[1].lines5 > 0)
            fprintf(out, "  %d valid 5-column lines\n", ipdb_state.files[1].lines5);
        fprintf(out, "  %d total IPDB6 entries available\n", v->n6);
        overlap_line(out, overlaps6(v));
    } else {
        fputs("  no IPDB6 entries available\n", out);
    }
    return 1;
}

int show_locations(int, char **, FILE *out)
{
    const IPDBVIEW *v = ipdb_view();
    if (v->nloc == 0) {
        fputs("  no IPDB location entries available\n", out);
        return 1;
    }
    static const char rule[] = "  --- -------- ------------------------------------\n";
    fputs("  key  counter description\n", out);
    fputs(rule, out);
    uint32_t total = 0;
    for (int l = 0; l < v->nloc; l++)
        total += location_line(out, v->loc[l].code, v->loc[l].name, ipdb_location_count(l));
    total += location_line(out, "- ", "*** NOT FOUND PSEUDO ENTRY ***", ipdb_location_count(LOCATION_NOTFOUND));
    fputs(rule, out);
    fprintf(out, " %4d%9u total\n", v->nloc, total);
    return 1;
}

void write_ipdb(FILE *out, const char *fmt)
{
    if (ipdb_state.files[0].configured) {
        cw_word(out, fmt, "ipdb");
        fprintf(out, "\"%s\"\n", ipdb_state.files[0].name);
    }
    if (ipdb_state.files[1].configured) {
        cw_word(out, fmt, "ipdb6");
        fprintf(out, "\"%s\"\n", ipdb_state.files[1].name);
    }
    write_lgrp(out, fmt);
}
