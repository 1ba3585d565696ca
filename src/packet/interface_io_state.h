// What the files of the interface I/O layer share among themselves and
// nobody else reads: the I/O state of every slot beside its interface
// record, the locks that guard it, the readers' frame counters, a reader's
// view of a slot's ring, and the functions one of these files offers the
// others. The public face of the layer is interface_io.h.
//
//   interface_open.cpp     opening and closing devices (raw sockets, TAP)
//   interface_io.cpp       the frame path: reading, counting, sending,
//                          readers' views of the rings
//   interface_counts.cpp   the counter sums the listings read, clearing
//   interface_loop.cpp     the select loop of the main thread
//   interface_readers.cpp  the per-interface reader threads
//   interface_link.cpp     link detection and interface alerts
//   interface_show.cpp     the "show ifstat" / "show threads" listings
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "config/object_types.h"
#include "packet/interface_io.h"
#include "packet/ring.h"

struct TXBATCH;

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
    std::atomic<uint64_t> dropped;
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

// The I/O layer's state shared between its files.
struct IOSTATE {
    IFIO ifio[IFSLOTS];
    // Guards IFIO.rx_fds: a reader registers and closes its own socket
    // under it, the listing reads the sockets' statistics under it.
    pthread_mutex_t rx_list_lock = PTHREAD_MUTEX_INITIALIZER;
    // Guards open_interfaces against the listings; the select loop, its
    // only writer, reads it without.
    pthread_mutex_t open_list_lock = PTHREAD_MUTEX_INITIALIZER;
    // Guards the thread table's filling, IFIO.readers and readers_on.
    pthread_mutex_t reader_lock = PTHREAD_MUTEX_INITIALIZER;
    bool readers_on = false;       // the multithreaded loop runs: opened interfaces get readers
    // Frames dropped by threads that have no counters of their own;
    // guarded by the interface lock.
    uint64_t shared_dropped[IFSLOTS];
    READERCOUNTS reader_counts[MAXREADERS];
    std::atomic<int> readers_used{0};  // entries handed out (may pass MAXREADERS)
};
extern IOSTATE io_state;

// The enabled flag, descriptor and link state of an interface record as
// threads other than the command thread read and write them.
inline int32_t load_acquire(const int32_t &v)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(v)).load(std::memory_order_acquire);
}
inline void store_release(int32_t &v, int32_t x)
{
    std::atomic_ref<int32_t>(v).store(x, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Opening devices (interface_open.cpp)

// Readies a packet socket of a reader of device `index`: a socket without
// a ring gets auxdata (without it an offloaded checksum cannot be told
// from a broken one; a kernel that refuses it still gives usable frames)
// and the larger receive buffer; then it is bound to the device for every
// protocol and made promiscuous. 0, or the step that failed (1 bind,
// 2 the promiscuous membership) with errno set.
int bind_reader(int fd, int index, bool ring);
// Opens a raw packet socket on the named interface; the descriptor or -1,
// the index of the device it is bound to in *index, and in *ring the
// geometry of the receive ring it got (frame_size 0: none, and *why says
// why). The socket receives nothing until it is bound (protocol 0 at
// creation): a socket created for all protocols would queue frames of
// every device until then, and they would be taken for this one's.
int open_raw(INTERFACE &i, int *index_out, RINGGEOM *ring, const char **why);
// Publishes the ring geometry of the slot's new device and bumps its
// generation (readers then map the new ring), and logs how the slot is
// read when that differs from what was last logged for it.
void publish_device(int slot, const RINGGEOM &g, const char *why);
// The geometry of the ring on the slot's socket as last published.
RINGGEOM slot_geometry(int slot);
// Reads the hardware address; an interface without one (a TAP device
// whose address cannot be read, a vpn slot) keeps all zeros and works
// without it, which is what an operator would want rather than a refusal.
void read_hwaddr(INTERFACE &i);
// Puts `fd` at the slot's own descriptor number (taking fd's number when
// the slot has none yet); the number the interface uses from now on.
int keep_number(int slot, int fd);

// ---------------------------------------------------------------------------
// The frame path (interface_io.cpp)

// What one reader holds of one slot.
struct RXSTATE {
    uint32_t gen;                  // generation of the slot's device this view was made for
    RXRING ring;                   // the ring it drains (base nullptr: none)
    int own_fd;                    // a further reader's own socket; 0 = it reads the slot's
    bool idle;                     // the slot has a ring but this reader has none: it waits
    int limit;                     // longest frame a ring slot holds whole
};

// The most frames a reader serves from one interface before it looks at
// the others and at the clock, and sends what the chain queued.
constexpr int SERVE_BUDGET = 256;

// Brings a reader's view of a slot up to the slot's device: reader 0 maps
// the ring of the slot's socket (or reads the socket), further readers of
// a raw slot open a socket of their own in the slot's fanout group. Cheap
// when nothing changed: one load and a compare. A view made while the
// device changed again is given up and made anew at the next call.
void rx_follow(RXSTATE &st, int slot, int index);
// Serves the frames waiting in a reader's ring (at most `budget`); the
// frames the chain sends meanwhile go out in one batch at the end.
int serve_ring(RXSTATE &st, int slot, uint8_t *buf, TXBATCH *batch, KVNTHREAD *t, int budget);
// Serves the frames waiting on a descriptor read one at a time (at most
// `budget`, until a read finds none), with batched sends likewise. The
// select loop (t = nullptr) reads with interface_receive.
int serve_reads(int slot, int fd, uint8_t *buf, TXBATCH *batch, KVNTHREAD *t, int budget);
// A receive error of the select loop's socket, as the operator is told of it.
void log_receive_error(int err);

// ---------------------------------------------------------------------------
// Reader threads (interface_readers.cpp)

// With more than one reader for a raw slot, makes its socket the first
// member of a fanout group hashing by flow (an id the kernel picks, so two
// daemons in one namespace cannot collide), once per opening of the
// device; the further readers join with sockets of their own. The caller
// holds reader_lock.
void lead_fanout_locked(int s);
// Starts reader threads for a slot until it has `threads` of them; the
// caller holds reader_lock.
void start_readers_locked(int s);
