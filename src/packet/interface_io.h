// Interface access and the I/O loop: opening and closing devices by
// access method, receiving and sending frames with their counters, the
// select loop and the per-interface reader threads, the once-a-second
// callback driver, link detection and the "show ifstat"/"show threads"
// listings. One file per concern implements them (interface_open.cpp,
// interface_io.cpp for the frame path, interface_counts.cpp,
// interface_loop.cpp, interface_readers.cpp, interface_link.cpp,
// interface_show.cpp); interface_io_state.h holds what they share.
#pragma once

#include <cstdio>

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "config/object_types.h"

// Opens interface n's device by its access method; > 0 on success, -1 on
// failure (descriptor left at 0). While the multithreaded loop runs, the
// interface gets its reader threads here if it has fewer than `threads`.
int interface_open(int n);
// Closes interface n's device when it is open.
//
// Reader threads, senders on other threads and the select loop may be
// using the descriptor at that moment, and a number that is closed can be
// handed to the next open() of anything. So an interface keeps its
// descriptor number for the life of the process once it was first opened:
// closing puts an inert socket in its place (dup2), which is never
// readable and refuses writes, and opening again puts the new device's
// socket there. A thread that read the number before the close polls or
// writes the inert socket, never another file; the kernel keeps the old
// socket alive until a call already running on it returns. The readers
// go back to waiting once they see the interface disabled (within their
// one-second poll).
void interface_close(int n);

// The enabled flag and the descriptor of an interface, as threads other
// than the command thread read them (readers, senders, link detection,
// the select loop): acquire loads, paired with the release stores of the
// open, close and lifecycle commands, so a thread that sees an interface
// enabled also sees its device open. 0 for a bad slot.
int32_t interface_enabled(int slot);
int32_t interface_fd(int slot);
// Stores an interface's enabled flag for those threads (release): set it
// after the device is open, clear it before the device is closed.
void interface_set_enabled(INTERFACE &i, int32_t enabled);
// Link detection of one interface; the argument is the interface number
// cast to a pointer. Started once per interface on its first enable.
void *link_detection_thread(void *arg);

// The I/O loop of the main thread (single-threaded and multithreaded
// forms); never returns.
[[noreturn]] void interface_loop();
[[noreturn]] void interface_loop_multithreading();

// Lookups: the record of the slot with exactly this name (nullptr if none
// or the name is empty), its slot number (-1 likewise), the name of a slot
// ("" for a bad slot).
INTERFACE *interface_by_name(const char *name);
int interface_slot_by_name(const char *name);
const char *interface_name(int slot);

// Reads one frame of at most FRAMEBUF - 1 bytes into buf (select mode);
// the length, or -1 when nothing was read. *csum_not_ready tells whether
// the kernel handed the frame over with its checksum left to offload. A
// VLAN tag the kernel took off (raw sockets) is put back into the frame;
// a frame longer than the buffer takes is counted as dropped and not
// returned (-1), since what is left of it would be answered broken.
int interface_receive(int slot, uint8_t *buf, bool *csum_not_ready);

struct KVNTHREAD;
struct RXRING;
struct TXBATCH;
// Serves every frame waiting in a ring as a reader does: takes each out of
// its slot (VLAN tag put back, unfinished checksum noted; a frame longer
// than its slot counted as dropped), hands it to interface_frame_in, and
// sends what the chain sent meanwhile in one batch at the end. Returns the
// number of slots taken. Each frame is received into the batch's reader
// buffer (tx_batch.h). The readers call it on their mapped rings; the
// benchmark and the tests on a ring over their own memory.
int interface_serve_ring(int slot, RXRING *ring, TXBATCH *batch, KVNTHREAD *t);
// Everything a reader does with a frame it has read into its buffer, in
// this order: parses it once (the parse every module reads), finishes a
// checksum left to offload, records it into a running capture, counts it
// on this reader's own counters, and runs the module chain. The select
// loop and the test wire pass t = nullptr and get the capture and the
// SERIAL module locks; a reader thread passes its thread-table entry,
// whose packet count goes up, and gets neither. Frames that no station
// sends as they are are counted as dropped before the chain sees them: a
// group (multicast or broadcast) source MAC, IP packets whose length
// fields reach beyond the frame (FRAMEINFO.truncated), and IPv4 headers
// whose checksum is wrong (no module may answer, translate or forward a
// header it cannot trust). Returns the chain's verdict (1 consumed, 0
// dropped).
int interface_frame_in(int slot, uint8_t *buf, int len, bool csum_not_ready, KVNTHREAD *t);
// Writes one frame (cut to `outmtu` when that is set); failures are logged.
// A reader serving a received batch queues it in its send batch instead
// (tx_batch.h), which goes out when the batch is served.
void interface_send(int slot, const uint8_t *frame, int len);
// interface_send for the received frame a module forwards as the last
// thing it does with it (it returns "consumed" at once and nothing touches
// the frame after): a reader's batch then takes the reader's buffer as it
// is instead of a copy. Never for a frame the caller changes or sends
// again afterwards.
void interface_send_last(int slot, uint8_t *frame, int len);
// Writes frames already cut and recorded by interface_send, in order,
// with as few sendmmsg calls as the kernel takes (tw_send per frame on
// the test wire), and counts those written; a frame that fails is logged
// as interface_send logs it and the rest still go.
void interface_write_frames(int slot, const struct iovec *frames, int n);
// Sends on every enabled slot.
void interface_send_all(const uint8_t *frame, int len);
// Sends on every enabled slot whose flags entry is non-zero.
void interface_send_set(const uint8_t *frame, int len, const int32_t flags[IFSLOTS]);
// Sends on every enabled slot except `exclude` (flooding).
void interface_send_others(int exclude, const uint8_t *frame, int len);

// 1 when the link of the slot is up, 0 when down. The carrier files are
// read under packet_state.link.sysfs_root (none in the daemon, a private
// directory in tests).
int interface_link_state(int slot);
// One link-detection step of a slot: reads the link state and, when it
// changed, stores it, logs and starts the alert script. The thread calls it
// once a second; tests call it directly. It also follows the device: when
// an enabled raw interface's device was deleted and created again under
// the same name (its index in /sys/class/net/<name>/ifindex differs from
// the one the socket is bound to), the socket is bound to nothing any
// more, so the interface is opened again on the new device, in place of
// the old socket (see interface_close), under the command lock.
void link_detection_step(int slot);
// Held around a rewrite of an interface record whose link-detection
// thread runs (`purge interface`): the thread reads the record only while
// it holds the same lock.
void interface_link_hold();
void interface_link_release();

// Why a received frame was dropped: before the chain, or by a module that
// cannot trust it.
enum DROPREASON : int {
    DROP_TOO_LONG = 0,             // longer than the reader's buffer or its ring slot
    DROP_GROUP_SOURCE = 1,         // a group (multicast or broadcast) source MAC
    DROP_TRUNCATED = 2,            // IP length fields reach beyond the frame
    DROP_IP_CHECKSUM = 3,          // IPv4 header checksum wrong
    DROP_ECHO_CHECKSUM = 4,        // echo request to a virtual address whose checksum is wrong
    DROP_NO_FIRST_FRAGMENT = 5,    // a later IPv4 fragment whose first was not translated
    DROP_REASONS = 6,
};
// The reason's word ("too_long", "group_source", ...), as the metrics
// label it; "" for a bad reason.
const char *drop_reason_name(int reason);

// Frame counters of one interface as the listings show them.
struct IFCOUNTS {
    uint64_t recv_packets;         // frames read
    uint64_t recv_bytes;           // bytes read
    uint64_t sent_packets;         // frames written
    uint64_t sent_bytes;           // bytes written (after the outmtu cut)
    uint64_t dropped;              // frames read and dropped, for any reason (the sum of dropped_by)
    uint64_t dropped_by[DROP_REASONS];  // frames read and dropped, by DROPREASON
};
// Every reader thread counts the frames it reads and writes on counters of
// its own, so the frame path takes no lock and shares no cache line for
// them; frames sent by other threads (commands, probes) are counted in the
// interface record under its lock. This sums both for one slot (all zeros
// for a bad slot).
void interface_counts(int slot, IFCOUNTS *out);
// Starts the slot's counters from zero again (a purged interface record).
void interface_counts_clear(int slot);
// Counts a frame received on the slot as dropped for the reason, for a
// module that drops a frame it cannot trust (a bad echo request checksum,
// a fragment without its first): on the reader's own counters, as the
// reader counts.
void interface_count_dropped(int slot, DROPREASON reason);

// The kernel's statistics of a slot's packet sockets, summed since the
// slot's counters were last cleared: frames the sockets were handed and
// frames dropped because a ring or a receive buffer was full.
struct RINGSTATS {
    uint64_t packets;
    uint64_t drops;
};
struct tpacket_stats;
// Adds one read of a socket's statistics to running totals. The kernel
// resets a socket's statistics on every read, so each read holds what
// came since the one before.
void ring_stats_add(RINGSTATS *total, const struct tpacket_stats &read);
// Reads the statistics of every packet socket of the slot (its own and
// its further readers') into the slot's running totals and gives the
// totals; false when the slot has no packet socket (TAP, the test wire,
// closed). Every listing that shows the kernel's drops reads them here,
// and the once-a-second step (interface_ring_stats_collect) folds them
// in between, so they only grow.
bool interface_ring_stats(int slot, RINGSTATS *out);

// Open-interface list of the select loop (packet_state.io.open); an
// interface opened or closed sets packet_state.io.rebuild, and the select
// loop rebuilds the list.
struct OPENLIST {
    int slot[IFSLOTS];             // slots with a non-zero descriptor, ascending
    int count;                     // entries used
};
// Rebuilds the open-interface list (the select loop does this itself).
void interface_rebuild_list();

// Thread table of the multithreaded mode (packet_state.io.threads, its
// entries used packet_state.io.thread_count).
constexpr int MAXKVNTHREADS = 2048;
constexpr int MAXTHREADSPERIF = 8;  // reader threads one interface can have
struct KVNTHREAD {
    pthread_t tid;                 // system thread id, stored by the thread itself
    int number;                    // thread number shown by "show threads" (table index + 1)
    int slot;                      // interface slot the thread reads
    int index;                     // which of the slot's readers (0 reads the slot's own socket)
    std::atomic<uint64_t> packets; // frames processed; written only by the thread itself
};
// One reader thread; the argument is its thread-table entry. It reads its
// interface while the interface is enabled and open, and waits (polling
// once a second) while it is not; readers are never stopped, so an
// interface disabled and enabled again keeps its readers. A pending
// socket error (the link went down) is read and cleared, after which the
// socket stays quiet until the link is back.
void *interface_mt_thread(void *arg);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int show_ifstat(int argc, char **argv, FILE *out);
int show_ifstat_json(int argc, char **argv, FILE *out);
int show_threads(int argc, char **argv, FILE *out);
