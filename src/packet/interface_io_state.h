// What the files of the interface I/O layer share among themselves and
// nobody else calls: the functions one of these files offers the others.
// Their state (the I/O state of every slot beside its interface record,
// the locks that guard it, the readers' frame counters, the thread table,
// the open list, a reader's view of a slot's ring) is packet_state.io and
// packet_state.loop (packet/packet_state.h). The public face of the layer
// is interface_io.h.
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
#include "packet/packet_state.h"
#include "packet/ring.h"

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
// Counters (interface_counts.cpp)

// Reads the kernel's statistics of one packet socket of the slot into the
// slot's running totals; the caller holds rx_list_lock. False when the
// descriptor has none (not a packet socket).
bool ring_stats_fold(int slot, int fd);

// ---------------------------------------------------------------------------
// The frame path (interface_io.cpp)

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
int serve_ring(RXSTATE &st, int slot, TXBATCH *batch, KVNTHREAD *t, int budget);
// Serves the frames waiting on a descriptor read one at a time (at most
// `budget`, until a read finds none), with batched sends likewise. The
// select loop (t = nullptr) reads with interface_receive.
int serve_reads(int slot, int fd, TXBATCH *batch, KVNTHREAD *t, int budget);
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
