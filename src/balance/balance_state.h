// The balancer's own state in one record: the random draws of the
// selection methods, the proxy's port cursors and the targets' traffic
// counters. The session table (session_table), its announce hooks
// (st_announce) and the session identifier handlers (sid_handlers) are
// tables of their own and stay where they are; per-thread values stay
// thread_local in the file that uses them (the traffic counters' claim in
// slb.cpp, the session identifier memo in session_id.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "config/object_types.h"
#include "packet/gnat.h"

// Counting. Each reader thread counts the frames it forwards on counters
// of its own (a plain load and store, no lock, no cache line shared with
// another reader); a thread beyond the SLB_COUNTER_THREADS that have
// counters counts in the target record under the target's mutex. The
// totals are the record's counters plus every thread's since the target
// was last cleared.
constexpr int SLB_COUNTER_THREADS = 256;

// The fields of a target's traffic counters, in a block and in the bases.
enum TRAFFICFIELD { TR_PACKETS_TO, TR_BYTES_TO, TR_PACKETS_FROM, TR_BYTES_FROM, TR_FIELDS };

// One thread's counters of every target, written by that thread alone
// (relaxed load and store); read by the sums with relaxed loads.
struct alignas(64) TRAFFICBLOCK {
    std::atomic<uint64_t> c[MAXTARGET + 1][TR_FIELDS];
};

// The targets' traffic counters of the reader threads (slb.cpp).
struct TRAFFICSTATE {
    // Zero until a thread first counts: the pages of an unused block are
    // never touched. Block k belongs to the k-th thread that counted.
    TRAFFICBLOCK blocks[SLB_COUNTER_THREADS];
    // Blocks handed out (may pass the capacity); raised once by each
    // counting thread, read by the sums.
    std::atomic<int> blocks_used;
    // What the threads' counters of each target summed to when the target
    // was last cleared; written by the command thread (target_traffic_clear).
    std::atomic<uint64_t> base[MAXTARGET + 1][TR_FIELDS];
};

struct BALANCESTATE {
    // The counter of the selection methods' pseudo-random numbers
    // (splitmix64, select.cpp): one atomic add per draw from any thread;
    // select_seed sets it. On a line of its own: every random draw of every
    // reader writes it.
    alignas(64) uint64_t rnd;
    // The next port the proxy tries on a server's address, per association
    // type of the NAT table (slb.cpp); written under that table's lock, as
    // the nat module's cursors are.
    alignas(64) uint16_t proxy_cursor[GNAT_TYPES];
    // The targets' traffic counters.
    TRAFFICSTATE traffic;
};

extern BALANCESTATE balance_state;

// Puts the balancer's state back to its start-up values: the random
// counter to zero (unseeded: the daemon seeds it at start), the proxy
// cursors to zero, every target's traffic totals to zero. The traffic blocks and their count stay: threads that claimed a
// block keep writing it through their own pointer, so the totals restart
// from the blocks' present sums instead (as target_traffic_clear does).
void balance_state_reset();
