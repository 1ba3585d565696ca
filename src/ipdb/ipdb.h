// The IP location database: client addresses to locations (countries).
//
// Two area tables, IPv4 and IPv6, each sorted by first address, map
// address ranges to country codes; every code met while loading becomes a
// location, kept in the location table sorted by code. The 26 location
// groups (lgrp.h) are sets of locations.
//
// Everything the packet threads read lives in one IPDBVIEW that is never
// changed once published. The command thread builds the next view as a
// draft (a copy of the published one, sharing its area tables), loads a
// file or solves the groups into it, and publishes it with one pointer
// swap; the view it replaced is freed once every packet thread that might
// still read it has left its read section (IPDBREAD). A lookup therefore
// sees the whole old database or the whole new one, never a table being
// written, and a failed load leaves the published view as it was.
//
// Locations have two numbers. The location index is a slot of the sorted
// location table: what lookups return, what group memberships and the
// listings use; a new code sorting in before others moves their indexes.
// The location id is the order in which the code was first registered
// and never changes until `no ipdb` empties the table: area entries refer
// to their location by id, so a load of one family does not have to
// rewrite the other's table, and the lookup counters are kept per id so a
// count stays with its country when the indexes move.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MAXAREAS = 120000;          // entries per area table
constexpr int MAXLOCATIONS = 512;         // location slots, the pseudo location's included
constexpr int LOCATION_NOTFOUND = 511;    // the pseudo location of addresses in no area
constexpr int MAXLGRP = 26;               // location groups A..Z
constexpr uint16_t NOLOCATION = 0xffff;   // an area whose code found no free location

// One IPv4 area: an inclusive address range and its country.
struct AREA4 {
    uint32_t first;       // first address, as a number (a.b.c.d = a << 24 | ...)
    uint32_t last;        // last address, inclusive
    char code[2];         // country code as in the file (not terminated)
    uint16_t location;    // location id, or NOLOCATION
};

// One IPv6 area; addresses as two 64-bit halves, most significant first.
struct AREA6 {
    uint64_t first_hi, first_lo;
    uint64_t last_hi, last_lo;
    char code[2];
    uint16_t location;
};

// One slot of the location table.
struct LOCATION {
    char code[3];         // country code; empty = free slot
    char cntry[4];        // three-letter code, may be empty
    char name[64];        // country name, may be empty
    uint16_t id;          // location id (see above)
};

// One location group.
struct LGROUP {
    uint32_t solved;                  // 1 when the membership is complete
    char text[64];                    // the definition; empty = not defined
    uint8_t member[MAXLOCATIONS];     // per location index, 1 = member; [511] the pseudo location
};

// A whole database as the packet threads see it.
struct IPDBVIEW {
    AREA4 *area4;                     // sorted by first, then last address
    int n4;
    AREA6 *area6;
    int n6;
    int nloc;                         // used location slots 0..nloc-1, sorted by code
    LOCATION loc[MAXLOCATIONS];
    uint16_t slot_of[MAXLOCATIONS];   // location id -> location index
    LGROUP groups[MAXLGRP];
};

// ---------------------------------------------------------------------------
// Views (command thread)

// The published view. Only the command thread may hold on to it.
const IPDBVIEW *ipdb_view();
// A new draft: a copy of the published view that shares its area tables.
// Allocation failure ends the process (exit code 71).
IPDBVIEW *ipdb_draft();
// Frees a draft that will not be published, with every area table of it
// that the published view does not share.
void ipdb_discard(IPDBVIEW *d);
// Puts a draft in place of the published view. Returns once no packet
// thread can still read the replaced view, which is then freed with its
// area tables that the new view does not share.
void ipdb_publish(IPDBVIEW *d);
// Empties a draft's area tables and its location table.
void ipdb_empty(IPDBVIEW *d);
// Registers a location in a draft: the slot index of the code, or -1 when
// the table is full (logged). The three-letter code and the name fill an
// empty stored value; differing non-empty values are logged.
int ipdb_register(IPDBVIEW *d, const char *code, const char *cntry, const char *name);

// ---------------------------------------------------------------------------
// Lookups

// A read section of a packet thread: every lookup and group test inside it
// reads the view that was published when the section began. Sections nest;
// a lookup outside any section makes a short one of its own.
struct IPDBREAD {
    IPDBREAD();
    ~IPDBREAD();
    IPDBREAD(const IPDBREAD &) = delete;
    IPDBREAD &operator=(const IPDBREAD &) = delete;
};
// The view lookups read: the calling thread's read section's, or outside
// any section the published view (for the command thread, which alone
// publishes).
const IPDBVIEW *ipdb_current();

// The area of an address in a view: its entry index, or -1. IPv4 areas may
// overlap: a hit is replaced by its neighbour before or after it when that
// also holds the address and spans strictly fewer addresses.
int ipdb_find4(const IPDBVIEW *v, uint32_t addr);
int ipdb_find6(const IPDBVIEW *v, const uint8_t addr[16]);
// The location index of an area entry's location, or LOCATION_NOTFOUND.
int ipdb_area_location(const IPDBVIEW *v, uint16_t id);

// Locates a client address (4 or 16 bytes) for load balancing: the
// location index 0..511, counting the lookup on that location;
// LOCATION_NOTFOUND (counted on the pseudo location) when no area or no
// location matches.
int ipdb_locate4(const uint8_t addr[4]);
int ipdb_locate6(const uint8_t addr[16]);

// The country code of location index l, or nullptr for the pseudo
// location, a free slot or an index outside 0..510.
const char *ipdb_location_code(int l);

// The lookup count of location index l of the published view (511: the
// pseudo location) since the counters were last cleared.
uint32_t ipdb_location_count(int l);
// Sets every location's count to 0.
void ipdb_clear_counts();
