// The packet subsystem's state in one record: the interface I/O layer
// (per-slot device state, reader counters, the thread table, the open
// list), the select loop's buffers, link detection, the counts of the ARP
// module's routed entries and of the TNAT rules, the NAT port cursors, the
// SNAT pool and the test wire. The tables the subsystem owns (arp_table,
// mac_table, ownmac_table, macrouter_list, the filter lists, tnat_forward
// and tnat_reverse, nat_tables, gnat_table, frag_table, chain) stay
// tables of their own; the per-thread lookup caches, reply buffers and
// send batch pointers stay thread_local in their files; the handler tables
// the floors above fill in (interface_hooks, regular_callback_hook,
// nat_announce, gnat_announce) stay beside the code that calls them.
//
// packet_state is one global: the frame path reaches its members at a
// fixed address, as it reached the globals they replace. Every start value
// is zero, so the record (megabytes, mostly the readers' counters) takes
// no room in the executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "config/object_types.h"
#include "packet/frame.h"
#include "packet/gnat.h"
#include "packet/interface_io.h"
#include "packet/ring.h"
#include "packet/test_wire.h"
#include "packet/tx_batch.h"

struct ISET;

// ---------------------------------------------------------------------------
// The interface I/O layer (interface_*.cpp)

// What the I/O layer keeps per slot beside the interface record.
struct IFIO {
    int number;                    // descriptor number the slot keeps once opened (see interface_close); 0 = none yet
    std::atomic<int> ifindex;      // device index the raw socket is bound to; 0 = none (TAP, vpn, closed)
    std::atomic<int> warned_long;  // the too-long frame warning was given since the last open
    int readers;                   // reader threads started for the slot; guarded by reader_lock
    // Bumped by every open, close and reopening of the slot's device:
    // readers compare it with the one their ring view was made for.
    std::atomic<uint32_t> gen;
    // Geometry of the ring on the slot's socket, stored before gen is
    // bumped; frame_size 0 = the slot's frames are read one by one.
    std::atomic<uint32_t> ring_frame_size, ring_frame_count, ring_block_size;
    int ring_logged;               // 1 ring, 2 reads: the choice last logged (command lock)
    // The fanout group the slot's socket leads for its further readers:
    // its id (-1 = none could be had) for generation fanout_gen.
    std::atomic<uint32_t> fanout_gen;
    std::atomic<int> fanout_id;
    int rx_fds[MAXTHREADSPERIF];   // sockets of further readers, by reader index; guarded by rx_list_lock
};

// Frame counters of one interface kept by one reader.
struct SLOTCOUNTS {
    std::atomic<uint64_t> recv_packets;
    std::atomic<uint64_t> recv_bytes;
    std::atomic<uint64_t> sent_packets;
    std::atomic<uint64_t> sent_bytes;
    std::atomic<uint64_t> dropped[DROP_REASONS];  // by DROPREASON
};

// One reader's counters for every slot. Only the reader writes them, with
// a plain load and store (no locked read-modify-write); the listings read
// them. Aligned so that two readers never write the same cache line.
struct alignas(64) READERCOUNTS {
    SLOTCOUNTS slot[IFSLOTS];
};

// Every reader thread the loops start, the select loop and a few test
// threads; a reader beyond these counts in the interface record instead.
constexpr int MAXREADERS = MAXKVNTHREADS + 16;

// What one reader holds of one slot.
struct RXSTATE {
    uint32_t gen;                  // generation of the slot's device this view was made for
    RXRING ring;                   // the ring it drains (base nullptr: none)
    int own_fd;                    // a further reader's own socket; 0 = it reads the slot's
    bool idle;                     // the slot has a ring but this reader has none: it waits
    int limit;                     // longest frame a ring slot holds whole
};

struct IOSTATE {
    IFIO ifio[IFSLOTS];            // per slot; see IFIO for who writes what
    // Guards IFIO.rx_fds and ring_totals: a reader registers and closes
    // its own socket under it (folding the socket's statistics in first),
    // the listings and the once-a-second step read the sockets'
    // statistics into ring_totals under it.
    pthread_mutex_t rx_list_lock = PTHREAD_MUTEX_INITIALIZER;
    // The kernel's statistics of each slot's sockets, summed over every
    // read (interface_ring_stats); cleared with the slot's counters.
    RINGSTATS ring_totals[IFSLOTS];
    // Guards `open` against the listings; the select loop, its only
    // writer, reads it without.
    pthread_mutex_t open_list_lock = PTHREAD_MUTEX_INITIALIZER;
    // Guards the thread table's filling, IFIO.readers and readers_on.
    pthread_mutex_t reader_lock = PTHREAD_MUTEX_INITIALIZER;
    bool readers_on = false;       // the multithreaded loop runs: opened interfaces get readers
    // Frames dropped by threads that have no counters of their own, by
    // DROPREASON; guarded by the interface lock.
    uint64_t shared_dropped[IFSLOTS][DROP_REASONS];
    READERCOUNTS reader_counts[MAXREADERS];  // by entry; each written only by the thread that took it
    std::atomic<int> readers_used{0};  // entries handed out (may pass MAXREADERS)
    // Where each slot's counters stood when last cleared
    // (interface_counts_clear); guarded by the interface lock.
    IFCOUNTS counts_base[IFSLOTS];
    // Set when an interface was opened or closed (opening, closing, the
    // link detection, the test wire); the select loop rebuilds and clears it.
    std::atomic<int> rebuild{0};
    // Slots with a descriptor, as the select loop last listed them
    // (interface_rebuild_list); written under open_list_lock.
    OPENLIST open = {};
    // Thread table of the multithreaded mode: filled under reader_lock,
    // each entry's tid and packets written by its own thread.
    KVNTHREAD threads[MAXKVNTHREADS];
    std::atomic<int> thread_count{0};  // table entries used, published after the entry is filled
    // A descriptor that never becomes readable and refuses every write (an
    // unconnected datagram socket): what a closed slot's number refers to.
    // Made on the first close (command lock); 0 = not made yet, -1 = none
    // could be had (tried again at the next close). Standard input holds 0,
    // so no socket gets it.
    int inert_fd = 0;
    // Whether raw sockets get receive rings: 0 not decided yet, 1 yes,
    // -1 no (KVN_NO_RING set to a value other than 0); decided at the
    // first open of a raw socket.
    std::atomic<int> rings{0};
};

// The select loop of the main thread (interface_loop.cpp), written only by it.
struct LOOPSTATE {
    RXSTATE rx[IFSLOTS];           // its view of each slot's ring
    TXBATCH batch;                 // its send batch, with the buffers it receives into
};

// Link detection (interface_link.cpp).
struct LINKSTATE {
    // Serialises the link-state reads of all link-detection threads.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Prefix of the sysfs path of the carrier, index and MTU files;
    // nullptr ("") in the daemon, a private directory that a test sets.
    const char *sysfs_root = nullptr;
    // Bumped (under `lock`) by packet_state_reset: a link-detection thread
    // started before a reset ends at its next step instead of reading the
    // records the reset gives back. The daemon never resets, so its threads
    // run for its life.
    std::atomic<uint32_t> epoch{0};
};

// ---------------------------------------------------------------------------
// Modules and their tables

// The ARP module's routed entries (arp.cpp): both change only when an
// entry is made or swept, by any reader and the refresh.
struct ARPSTATE {
    std::atomic<int> routed_pending{0};   // unresolved routed entries (recounted by every refresh)
    std::atomic<uint32_t> routed_made{0}; // routed entries ever made
};

// The SNAT address pool (snat.cpp, see snat.h).
struct SNATPOOL {
    std::mutex lock;               // guards everything below
    uint32_t start;                // first address of the range; 0 = no range
    uint32_t end;                  // the range's end (not given out)
    uint32_t next;                 // next address never given out
    ISET *reuse;                   // given back, oldest first out; values unused
    ISET *l2r;                     // left address -> pool address
    ISET *r2l;                     // pool address -> left address
};

// The test wire (test_wire.cpp, see test_wire.h).
struct TWSTATE {
    int backed[IFSLOTS];           // 1 when the slot is on the wire
    int fail_errno[IFSLOTS];       // errno planted for the next send, 0 = none
    TWFRAME log[TW_MAXFRAMES];     // logged frames, in order
    int count;                     // log entries used
    int overflow;                  // frames not logged for lack of room
    uint8_t rxbuf[FRAMEBUF];       // the wire's reader buffer (one receiving thread at a time)
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards everything above but rxbuf
    // Sends are dropped unlogged (tw_discard_sends); read by every sending
    // thread, so it is no field under the lock.
    std::atomic<bool> discarding{false};
};

struct PACKETSTATE {
    IOSTATE io;                    // the interface I/O layer
    LOOPSTATE loop;                // the select loop
    LINKSTATE link;                // link detection
    ARPSTATE arp;                  // the ARP module's routed entries
    // TNAT rules in tnat_forward (tnat.cpp), for the module's first test:
    // with no rules (the usual case) a frame costs no table lookup.
    // Recounted by the commands after every change, read by every reader.
    std::atomic<int> tnat_rules{0};
    // Where each association type's search for a free outside port starts
    // next (index = GNATTYPE; 0 = at the first port); gnat_allocate_port
    // moves them under gnat_table's writer lock (nat.cpp).
    uint16_t nat_cursor[GNAT_TYPES];
    SNATPOOL snat;                 // the SNAT pool
    TWSTATE wire;                  // the test wire
};
extern PACKETSTATE packet_state;

// Puts the record back to what a freshly started daemon holds: the test
// wire's slots released and its log emptied, the SNAT pool and the TNAT
// rules cleared (the TNAT tables with them, so the count and the tables
// agree), the routed-entry counts, the NAT cursors, the open list and
// rebuild flag, the interfaces' counters (interface_counts_clear: they
// read zero again), the select loop's views (rings unmapped), the sysfs
// prefix and the ring choice (KVN_NO_RING is read again). The wire's
// descriptors are closed through the interface records, so it runs before
// config_init_tables resets those.
//
// Kept: the locks; each slot's IFIO, which follows the slot's descriptor
// number that the process keeps for its life (see interface_close); the
// readers' counter entries and their hand-out count (a thread keeps the
// entry it took, so the counters are cleared by moving their base, as
// interface_counts_clear does); the thread table, readers_on and the
// inert socket (reader threads are never stopped). The ARP table itself is
// the caller's to empty; its next refresh recounts the routed entries.
// Not for use while the I/O loop runs.
void packet_state_reset();
