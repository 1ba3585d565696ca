// Loading the IPv4 and IPv6 CSV files of the location database into a
// draft view (see ipdb_csv.h).
#include "ipdb/ipdb_csv.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "command/log.h"
#include "command/process.h"

namespace {

constexpr int LINESIZE = 512;   // a line of at most 511 characters and its NUL

// Fields are read into buffers as long as the line, so that no word can
// overrun them, and cut to their stored size afterwards. A loader keeps
// them on its stack for one load.
struct FIELDS {
    uint32_t num[2];
    char word[5][LINESIZE];
};

// Reads the fields named by kinds ('u': an unsigned 32-bit number, 's': a
// word) from text, each after optional white space, the way the scanf
// conversions %u and %s do; a number out of range does not convert.
// Returns the number of fields converted before the first that did not.
int scan_fields(const char *p, const char *kinds, FIELDS *f)
{
    int got = 0, nums = 0, words = 0;
    for (const char *k = kinds; *k != '\0'; k++) {
        while (isspace((unsigned char)*p))
            p++;
        if (*k == 'u') {
            if (*p == '+')
                p++;
            if (!isdigit((unsigned char)*p))
                return got;
            uint64_t v = 0;
            while (isdigit((unsigned char)*p)) {
                v = v * 10 + (uint64_t)(*p++ - '0');
                if (v > UINT32_MAX)
                    return got;
            }
            f->num[nums++] = (uint32_t)v;
        } else {
            if (*p == '\0')
                return got;
            char *w = f->word[words++];
            int n = 0;
            while (*p != '\0' && !isspace((unsigned char)*p) && n < LINESIZE - 1)
                w[n++] = *p++;
            w[n] = '\0';
        }
        got++;
    }
    return got;
}

// Copies at most n characters of src into dst[n + 1], terminated.
void cut(char *dst, const char *src, size_t n)
{
    size_t len = strnlen(src, n);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

bool skipped_line(const char *line)
{
    return line[0] == '#' || line[0] == '\n' || (line[0] == '\r' && line[1] == '\n');
}

// The line for a log message, without its line end.
const char *shown(char *line)
{
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

void *area_table(size_t entry)
{
    void *t = malloc(MAXAREAS * entry);
    if (t == nullptr) {
        log_message(0, "cannot malloc() IPDB");
        daemon_exit(EXIT_OSERR);
    }
    return t;
}

// Gives back the unused end of a table filled with n entries.
void *fitted(void *t, int n, size_t entry)
{
    if (n == 0) {
        free(t);
        return nullptr;
    }
    void *f = realloc(t, (size_t)n * entry);
    return f != nullptr ? f : t;
}

uint16_t location_id(IPDBVIEW *d, const char *code, const char *cntry, const char *name)
{
    int slot = ipdb_register(d, code, cntry, name);
    return slot < 0 ? NOLOCATION : d->loc[slot].id;
}

void put_code(char dst[2], const char *code)
{
    dst[0] = code[0];
    dst[1] = code[0] != '\0' ? code[1] : '\0';
}

} // namespace

int ipdb_read4(FILE *f, IPDBVIEW *d, int *lines5, int *lines7)
{
    *lines5 = *lines7 = 0;
    AREA4 *t = static_cast<AREA4 *>(area_table(sizeof(AREA4)));
    int n = 0;
    char line[LINESIZE];
    FIELDS fields;
    for (int lineno = 1; fgets(line, sizeof line, f) != nullptr; lineno++) {
        if (skipped_line(line))
            continue;
        if (line[0] != '"') {
            log_message(3, "IPDB format error in line %d, load cancelled", lineno);
            free(t);
            return -1;
        }
        if (n >= MAXAREAS) {
            log_message(3, "too many IPDB entries (max=%d), please contact support", MAXAREAS);
            free(t);
            return -1;
        }
        // Quoted fields become white-space separated words: spaces inside
        // them are kept as '_' and commas as '%' until the name is cut out.
        bool quoted = false;
        for (char *p = line; *p != '\0'; p++) {
            if (*p == ' ')
                *p = '_';
            else if (*p == '"') {
                *p = ' ';
                quoted = !quoted;
            } else if (*p == ',') {
                *p = quoted ? '%' : ' ';
            }
        }
        const char *code, *cntry, *name;
        int got = scan_fields(line, "uusssss", &fields);
        if (got == 7) {
            code = fields.word[2];
            cntry = fields.word[3];
            name = fields.word[4];
            ++*lines7;
        } else {
            got = scan_fields(line, "uusss", &fields);
            if (got == 3) {
                fields.word[1][0] = '\0';
                fields.word[2][0] = '\0';
            } else if (got != 5) {
                log_message(6, "line %d: [%s]", lineno, shown(line));
                log_message(3, "IPDB format error in line %d, load cancelled", lineno);
                free(t);
                return -1;
            }
            code = fields.word[0];
            cntry = fields.word[1];
            name = fields.word[2];
            ++*lines5;
        }
        char c2[3], c3[4], c63[64];
        cut(c2, code, 2);
        cut(c3, cntry, 3);
        cut(c63, name, 63);
        for (char *p = c63; *p != '\0'; p++) {
            if (*p == '_')
                *p = ' ';
            else if (*p == '%')
                *p = ',';
        }
        AREA4 &e = t[n++];
        e.first = fields.num[0];
        e.last = fields.num[1];
        put_code(e.code, c2);
        e.location = location_id(d, c2, c3, c63);
    }
    // Ties keep their order in the file.
    std::stable_sort(t, t + n, [](const AREA4 &a, const AREA4 &b) {
        return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
    // The draft's previous table is freed unless the published view reads it.
    if (d->area4 != ipdb_view()->area4)
        free(d->area4);
    d->area4 = static_cast<AREA4 *>(fitted(t, n, sizeof(AREA4)));
    d->n4 = n;
    return n;
}

int ipdb_read6(FILE *f, IPDBVIEW *d, int *lines6)
{
    *lines6 = 0;
    AREA6 *t = static_cast<AREA6 *>(area_table(sizeof(AREA6)));
    int n = 0;
    char line[LINESIZE];
    FIELDS fields;
    for (int lineno = 1; fgets(line, sizeof line, f) != nullptr; lineno++) {
        if (skipped_line(line))
            continue;
        if (n >= MAXAREAS) {
            log_message(3, "too many IPDB6 entries (max=%d), please contact support", MAXAREAS);
            free(t);
            return -1;
        }
        for (char *p = line; *p != '\0'; p++)
            if (*p == ',' || *p == '-')
                *p = ' ';
        int got = scan_fields(line, "sssss", &fields);
        if (got >= 3 && strcmp(fields.word[2], "ZZ") == 0)
            continue;
        if (got != 5) {
            log_message(6, "line %d: [%s]", lineno, shown(line));
            log_message(3, "IPDB6 format error (%d) in line %d, load cancelled", got, lineno);
            free(t);
            return -1;
        }
        uint8_t first[16], last[16];
        for (int k = 0; k < 2; k++) {
            if (inet_pton(AF_INET6, fields.word[k], k == 0 ? first : last) != 1) {
                log_message(3, "invalid IPv6 address %s", fields.word[k]);
                free(t);
                return -1;
            }
        }
        char c2[3];
        cut(c2, fields.word[2], 2);
        AREA6 &e = t[n++];
        e.first_hi = e.first_lo = e.last_hi = e.last_lo = 0;
        for (int i = 0; i < 8; i++) {
            e.first_hi = e.first_hi << 8 | first[i];
            e.first_lo = e.first_lo << 8 | first[8 + i];
            e.last_hi = e.last_hi << 8 | last[i];
            e.last_lo = e.last_lo << 8 | last[8 + i];
        }
        put_code(e.code, c2);
        e.location = location_id(d, c2, "", "");
        ++*lines6;
    }
    std::stable_sort(t, t + n, [](const AREA6 &a, const AREA6 &b) {
        if (a.first_hi != b.first_hi)
            return a.first_hi < b.first_hi;
        if (a.first_lo != b.first_lo)
            return a.first_lo < b.first_lo;
        if (a.last_hi != b.last_hi)
            return a.last_hi < b.last_hi;
        return a.last_lo < b.last_lo;
    });
    if (d->area6 != ipdb_view()->area6)
        free(d->area6);
    d->area6 = static_cast<AREA6 *>(fitted(t, n, sizeof(AREA6)));
    d->n6 = n;
    return n;
}
