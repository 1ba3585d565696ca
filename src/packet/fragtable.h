// FRAGTABLE: where the later fragments of a translated IPv4 datagram go.
//
// Only the first fragment of a datagram carries the ports that find its
// address translation; the later ones carry the same source, destination,
// protocol and identification and nothing else. When the `nat` module
// translates a first fragment it remembers here, under that quadruple
// (as the fragment was before the rewrite) and the direction, the address
// it put in: the outside address for a datagram leaving, the inside
// host's for one coming in. The later fragments are rewritten to it.
//
// A fixed number of slots, allocated once when the table is made; a key
// may sit in any of FRAG_PROBE consecutive slots from its hash. The hash
// is keyed with a secret drawn at creation, since the keys are chosen by
// whoever sends fragments: nobody outside can aim a stream of them at one
// window. An entry lives FRAG_LIFETIME seconds from its first fragment
// (the fragments of a datagram follow each other within milliseconds); an
// expired slot is free. When a window holds no free slot, its oldest
// entry gives way (counted as evicted): the table never grows and never
// ends the daemon.
//
// Locking as the other NAT tables: one reader/writer lock, written by the
// first fragments, read by the later ones. Nothing here allocates after
// creation or makes a system call per frame.
#pragma once

#include <cstdint>

constexpr int FRAG_CAPACITY = 8192;      // slots of the `nat` module's table (a power of two)
constexpr int FRAG_PROBE = 8;            // slots a key may occupy, from its hash on
constexpr uint32_t FRAG_LIFETIME = 5;    // seconds an entry lives after its first fragment

// Which translation an entry belongs to.
enum FRAGDIR : uint8_t {
    FRAG_OUT = 1,   // inside host to the outside: the source became the outside address
    FRAG_IN = 2,    // outside to the outside address: the destination became the inside host
};

// A datagram as its fragments name it, before translation.
struct FRAGKEY {
    uint8_t src[4];
    uint8_t dst[4];
    uint8_t proto;
    uint8_t dir;        // FRAGDIR
    uint16_t id;        // IP identification, host order
};

// The table's counters.
struct FRAGSTATS {
    int live;               // entries that have not expired
    uint64_t remembered;    // first fragments entered
    uint64_t evicted;       // live entries that gave way to a newer one in a full window
    uint64_t unmatched;     // lookups that found nothing (a later fragment without its first)
};

struct FRAGTABLE;

extern FRAGTABLE *frag_table;   // the `nat` module's table, alive from program start

// A new empty table of `capacity` slots (rounded up to a power of two, at
// least FRAG_PROBE) with a fresh hash secret ("cannot malloc() FRAGTABLE",
// exit 71).
FRAGTABLE *frag_create(int capacity);
void frag_free(FRAGTABLE *t);
// Enters (or renews) the datagram's translated address, IPv4 bytes, as of
// now on the uptime clock.
void frag_remember(FRAGTABLE *t, const FRAGKEY &k, const uint8_t addr[4]);
// The translated address of a datagram whose entry has not expired; false,
// counted as unmatched, when there is none.
bool frag_lookup(FRAGTABLE *t, const FRAGKEY &k, uint8_t addr[4]);
void frag_stats(FRAGTABLE *t, FRAGSTATS *out);
// Empties the table and zeroes its counters.
void frag_clear(FRAGTABLE *t);
