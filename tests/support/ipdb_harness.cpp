// The location database fuzz harness (see ipdb_harness.h).
#include "support/ipdb_harness.h"

#include <cstdio>
#include <cstring>

#include "ipdb/ipdb.h"
#include "ipdb/ipdb_csv.h"
#include "ipdb/lgrp.h"
#include "support/support.h"

namespace {

// The location count lies in 0..LOCATION_NOTFOUND, no code is empty, codes strictly ascend, and
// slot_of maps each entry's id back to its own slot.
bool locations_sound(const IPDBVIEW *v)
{
    if (v->nloc < 0 || v->nloc > LOCATION_NOTFOUND)
        return false;
    for (int l = 0; l < v->nloc; l++) {
        // An id at or past nloc is rejected before slot_of is indexed. For example, an entry with
        // id 3 at slot 1 needs slot_of[3] == 1.
        if (v->loc[l].code[0] == '\0' || v->loc[l].id >= v->nloc || v->slot_of[v->loc[l].id] != l)
            return false;
        // A result of 0 or more rejects both descending codes and equal neighbours, so no code
        // appears twice.
        if (l > 0 && strcmp(v->loc[l - 1].code, v->loc[l].code) >= 0)
            return false;
    }
    return true;
}

// IPv4 areas must be sorted by first address, with ties sorted by last. IPv6 areas are sorted only
// by first, comparing hi before lo. Every location is NOLOCATION or below nloc.
bool areas_sound(const IPDBVIEW *v)
{
    for (int i = 0; i < v->n4; i++) {
        const AREA4 &e = v->area4[i];
        if (e.location != NOLOCATION && e.location >= v->nloc)
            return false;
        if (i > 0 && (v->area4[i - 1].first > e.first ||
                      (v->area4[i - 1].first == e.first && v->area4[i - 1].last > e.last)))
            return false;
    }
    for (int i = 0; i < v->n6; i++) {
        const AREA6 &e = v->area6[i], *p = i > 0 ? &v->area6[i - 1] : nullptr;
        if (e.location != NOLOCATION && e.location >= v->nloc)
            return false;
        if (p != nullptr && (p->first_hi > e.first_hi || (p->first_hi == e.first_hi && p->first_lo > e.first_lo)))
            return false;
    }
    return true;
}

// Looks up addresses at the edges of every tenth area: an area a lookup
// finds holds the address, and the location it gives is in range.
bool lookups_sound(const IPDBVIEW *v)
{
    for (int i = 0; i < v->n4; i += 10) {
        // The address just past the area probes the next area or the gap after it. When last is
        // 0xFFFFFFFF, last + 1 wraps to 0.
        for (uint32_t a : {v->area4[i].first, v->area4[i].last, v->area4[i].last + 1}) {
            int k = ipdb_find4(v, a);
            if (k >= 0 && (a < v->area4[k].first || a > v->area4[k].last))
                return false;
            // The bytes are laid out most significant first.
            uint8_t b[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
            int l = ipdb_locate4(b);
            // Found or not, the result must lie in 0..LOCATION_NOTFOUND.
            if (l < 0 || l > LOCATION_NOTFOUND)
                return false;
        }
    }
    for (int i = 0; i < v->n6; i += 10) {
        uint8_t b[16];
        for (int k = 0; k < 8; k++) {
            // first_hi fills b[0..7] and first_lo fills b[8..15], most significant byte first; at
            // k = 0 the shift is 56.
            b[k] = (uint8_t)(v->area6[i].first_hi >> (56 - 8 * k));
            b[8 + k] = (uint8_t)(v->area6[i].first_lo >> (56 - 8 * k));
        }
        // Overlapping areas can hide an address from the search; an area
        // it finds holds the address.
        int k = ipdb_find6(v, b);
        if (k >= 0) {
            const AREA6 &e = v->area6[k], &a = v->area6[i];
            // This compares 128-bit values as (hi, lo) pairs. The probed first address must lie
            // between e's first and e's last, both inclusive.
            bool after_first = a.first_hi > e.first_hi || (a.first_hi == e.first_hi && a.first_lo >= e.first_lo);
            bool before_last = a.first_hi < e.last_hi || (a.first_hi == e.last_hi && a.first_lo <= e.last_lo);
            if (!after_first || !before_last)
                return false;
        }
        int l = ipdb_locate6(b);
        if (l < 0 || l > LOCATION_NOTFOUND)
            return false;
    }
    return true;
}

// Reads one CSV from an in-memory stream into a draft. A read error (n < 0) counts as a pass: only
// a read that succeeds but leaves broken tables fails. The draft is discarded on every path except
// the one where it is handed to ipdb_publish.
bool load(bool v6, const uint8_t *data, size_t size)
{
    // fmemopen takes no empty buffer, so empty input counts as a pass before the stream is opened.
    if (size == 0)
        return true;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return true;
    IPDBVIEW *d = ipdb_draft();
    int a = 0, b = 0;
    // The loader's out values in a and b are not examined here.
    int n = v6 ? ipdb_read6(f, d, &a) : ipdb_read4(f, d, &a, &b);
    fclose(f);
    if (n < 0) {
        ipdb_discard(d);
        return true;
    }
    // The count the loader returns must equal the size of the table of the family it read.
    if (n != (v6 ? d->n6 : d->n4) || !locations_sound(d) || !areas_sound(d)) {
        ipdb_discard(d);
        return false;
    }
    // Lookups run on the published view, so the search runs on the tables as ipdb_view gives them.
    ipdb_publish(d);
    return lookups_sound(ipdb_view());
}

// The lines fill the group texts of a draft that holds six fixed location codes. Each text is
// parsed, then all are solved, and only the range of the solve result is judged.
bool groups(const uint8_t *data, size_t size)
{
    IPDBVIEW *d = ipdb_draft();
    ipdb_empty(d);
    // Letters with no line in the input keep an empty text.
    memset(d->groups, 0, sizeof d->groups);
    for (const char *code : {"DE", "FR", "US", "AT", "1A", "Z9"})
        ipdb_register(d, code, "", "");
    bool sound = true;
    size_t pos = 0;
    while (pos < size && sound) {
        size_t end = pos;
        while (end < size && data[end] != '\n')
            end++;
        // A line needs a letter from 'A' to 'Z' and one separator byte. In "A DE,FR" the text
        // starts two bytes after the letter, and "A " alone gives an empty text.
        if (end - pos >= 2 && data[pos] >= 'A' && data[pos] <= 'Z') {
            LGROUP &G = d->groups[data[pos] - 'A'];
            size_t len = end - pos - 2;
            // Longer text is cut to sizeof G.text - 1 bytes, leaving room for the terminator.
            if (len >= sizeof G.text)
                len = sizeof G.text - 1;
            memcpy(G.text, data + pos + 2, len);
            G.text[len] = '\0';
            // A definition that lgrp_parse refuses is emptied before solving.
            if (!lgrp_parse(d, data[pos] - 'A'))
                G.text[0] = '\0';
        }
        // This steps past the newline. With no final newline, end == size and the loop ends.
        pos = end + 1;
    }
    int r = lgrp_solve(d);
    sound = r >= -1 && r <= MAXLGRP;
    ipdb_discard(d);
    return sound;
}

} // namespace

bool ipdb_harness_run(const uint8_t *data, size_t size)
{
    // The reset runs once per process; every later input shares the state it set up.
    static bool once = false;
    if (!once) {
        once = true;
        kvn_test_reset();
    }
    if (size == 0)
        return true;
    // The first byte selects the case and is not passed on.
    if (data[0] == '4' || data[0] == '6')
        return load(data[0] == '6', data + 1, size - 1);
    return groups(data + 1, size - 1);
}
