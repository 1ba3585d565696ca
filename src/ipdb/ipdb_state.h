// The location database's state in one record: the published view and the
// empty view a daemon starts with, the packet threads' read-section words
// and lookup counters, the counters' bases, and the file settings of the
// two families. The views themselves (IPDBVIEW, ipdb.h) are taken from the
// heap and reached through `published`; the per-thread values of a reader
// (its block, the nesting of its read sections, the view it pinned) stay
// thread_local in ipdb.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "ipdb/ipdb.h"

// Every reader thread the loops start and a few more; a thread beyond
// these reads and counts through the shared overflow words instead.
constexpr int IPDB_READERS = 256;

// One packet thread's read-section word and lookup counters, written by
// that thread alone. seq is odd while the thread is inside a read section:
// a publisher that finds it odd waits until it changes.
struct alignas(64) READERBLOCK {
    std::atomic<uint32_t> seq;
    alignas(64) std::atomic<uint32_t> count[MAXLOCATIONS];   // per location id
};

constexpr int IPDB_FILENAMESIZE = 256;

// One family's file settings (ipdb_commands.cpp); command thread only.
struct IPDBFILE {
    char name[IPDB_FILENAMESIZE];     // the configured file; saved with the configuration
    int32_t configured;               // the flag that the file is configured
    char loaded[IPDB_FILENAMESIZE];   // the file the table was last loaded from
    int lines5;                       // valid lines (IPv6: every valid line)
    int lines7;                       // valid 7-column lines (IPv4)
};

struct IPDBSTATE {
    // The empty database of a starting daemon: all zeros, never written
    // and never freed; `published` points to it until the first publish.
    IPDBVIEW initial_view;
    // The view the packet threads read; swapped by ipdb_publish in the
    // command thread (sequentially consistent, against the section words),
    // loaded by every read section. Set to &initial_view before main.
    alignas(64) std::atomic<IPDBVIEW *> published;
    // The readers' blocks: block k belongs to the k-th thread that opened
    // a read section or counted a lookup.
    READERBLOCK blocks[IPDB_READERS];
    // Blocks handed out (may pass the capacity); raised once by each reader
    // thread, read by the publisher and the sums.
    std::atomic<int> blocks_used;
    // Threads without a block inside a read section (their section word).
    std::atomic<int> overflow_readers;
    // Lookups per location id counted by threads without a block.
    std::atomic<uint32_t> overflow_count[MAXLOCATIONS];
    // What the counters of each location id summed to when they were last
    // cleared; command thread only.
    uint32_t count_base[MAXLOCATIONS];
    // The file settings of the IPv4 [0] and IPv6 [1] tables; command thread only.
    IPDBFILE files[2];
};

extern IPDBSTATE ipdb_state;

// Puts the database back to its start-up state: no files, the empty view
// published again (the replaced one freed once no reader reads it), every
// lookup count 0. The readers' blocks, their count and the overflow
// section word stay: threads that claimed a block keep using it through
// their own pointer, so the counts restart from the present sums instead
// (as ipdb_clear_counts does). Command thread, like every publish.
void ipdb_state_reset();
