// Receive rings of raw packet sockets.
//
// A raw interface's socket gets a memory-mapped receive ring (TPACKET_V2):
// the kernel writes each frame into the next free slot of a shared array
// and marks it TP_STATUS_USER; the reader takes it from there and hands
// the slot back by writing TP_STATUS_KERNEL. A reader drains every frame
// that is waiting without a system call, and sleeps in poll() only when
// the ring is empty, so a burst costs one wake-up instead of one read per
// frame.
//
// Version 2 rather than 3: a V3 ring hands whole blocks to user space and
// wakes the reader only when a block is full or its retire timer (one
// millisecond at the least) runs out, so a lone request on an idle
// balancer would wait for the timer at every crossing. V2 marks every
// frame as it is written, and poll() reports the ring readable as soon as
// one frame waits.
//
// The slot header carries what PACKET_AUXDATA carries for a read: the
// unfinished-checksum flag (TP_STATUS_CSUMNOTREADY) and the VLAN tag the
// kernel took off, which ring_take puts back.
#pragma once

#include <cstddef>
#include <cstdint>

// The shape of a ring: slots of frame_size bytes, frames_per_block of them
// in each block of block_size bytes (a frame never crosses a block).
struct RINGGEOM {
    uint32_t frame_size;           // bytes per slot, header included; 0 = no ring
    uint32_t frame_count;          // slots in the ring
    uint32_t block_size;           // bytes per block, a multiple of the page size
};

// One reader's view of a ring.
struct RXRING {
    uint8_t *base;                 // first slot; nullptr = no ring
    size_t size;                   // bytes mapped (0 for caller memory)
    uint32_t frame_size;           // as RINGGEOM
    uint32_t frame_count;
    uint32_t block_size;
    uint32_t block_frames;         // slots in a block
    uint32_t next;                 // slot the next frame is expected in
};

// ring_take results besides a length.
constexpr int RING_EMPTY = -1;     // no frame waits
constexpr int RING_TOOLONG = -2;   // the frame was longer than its slot holds; *len_out is its length

// The geometry for a device of this MTU: slots that hold a frame of the
// MTU with its Ethernet header and a VLAN tag behind the slot header (at
// most what the reader's buffer takes), and at least four megabytes of
// them, so that a burst of a couple of thousand frames waits in the ring
// instead of being dropped. False for an MTU that is not positive.
bool ring_geometry(int mtu, RINGGEOM *g);
// The longest frame a slot of this geometry holds whole.
int ring_frame_limit(const RINGGEOM &g);

// Gives a packet socket a receive ring of this geometry (TPACKET_V2).
// Done before the socket is bound, so no frame reaches the socket's
// ordinary queue, where nobody would read it. 0, or -1 with errno.
int ring_attach(int fd, const RINGGEOM &g);
// Maps the ring of a socket into the caller; false (errno set) when the
// socket has no ring of exactly this geometry.
bool ring_map(RXRING *r, int fd, const RINGGEOM &g);
// Unmaps a ring mapped by ring_map; leaves *r empty. Harmless on an empty one.
void ring_unmap(RXRING *r);
// Bytes a ring of this geometry takes.
size_t ring_bytes(const RINGGEOM &g);
// A ring over caller memory of ring_bytes(g) bytes, every slot the
// kernel's: the benchmark and the tests play the kernel's part.
void ring_over(RXRING *r, uint8_t *mem, const RINGGEOM &g);

// The header of slot k.
inline uint8_t *ring_slot(const RXRING *r, uint32_t k)
{
    return r->base + (size_t)(k / r->block_frames) * r->block_size + (size_t)(k % r->block_frames) * r->frame_size;
}
// True when the next slot holds a frame.
bool ring_ready(const RXRING *r);
// Takes the next frame: copies it into buf (which holds FRAMEBUF bytes)
// with a VLAN tag the kernel took off put back, tells whether its
// transport checksum was left unfinished, and hands the slot back to the
// kernel. The frame's length, RING_EMPTY, or RING_TOOLONG with the
// frame's real length in *len_out when the slot held only its beginning.
int ring_take(RXRING *r, uint8_t *buf, bool *csum_not_ready, int *len_out);
