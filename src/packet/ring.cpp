// Receive rings of raw packet sockets (TPACKET_V2): geometry, attaching
// and mapping, and taking frames out of the slots. See ring.h.
#include "packet/ring.h"

#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "packet/frame.h"

namespace {

constexpr uint32_t RING_BLOCK = 64 * 1024;           // block size for slots up to this size
constexpr size_t RING_BYTES = 4u * 1024 * 1024;      // the least memory a ring gets
constexpr uint32_t RING_MIN_FRAMES = 512;            // the least slots a ring gets

// Where the kernel puts the Ethernet header in a slot of a SOCK_RAW V2
// ring: behind the slot header and its link-layer address, aligned so
// that the network header starts on a TPACKET_ALIGNMENT boundary.
constexpr uint32_t RING_MACOFF = TPACKET_ALIGN(TPACKET2_HDRLEN + 16) - ETH_HDRLEN;

inline tpacket2_hdr *slot_header(const RXRING *r, uint32_t k)
{
    return reinterpret_cast<tpacket2_hdr *>(ring_slot(r, k));
}

// Fills in everything of a view but where it lies.
void ring_shape(RXRING *r, const RINGGEOM &g)
{
    r->frame_size = g.frame_size;
    r->frame_count = g.frame_count;
    r->block_size = g.block_size;
    r->block_frames = g.block_size / g.frame_size;
    r->next = 0;
}

// The slot's status word is shared with the kernel: read with acquire so
// the frame bytes it announces are seen, written with release so the
// kernel sees the copy finished before it reuses the slot.
inline uint32_t slot_status(const tpacket2_hdr *h)
{
    return __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
}

} // namespace

bool ring_geometry(int mtu, RINGGEOM *g)
{
    *g = {};
    if (mtu <= 0)
        return false;
    // Frames longer than the reader's buffer are dropped anyway: slots
    // need not hold more.
    int longest = mtu + ETH_HDRLEN + VLAN_TAGLEN;
    if (longest > FRAMEBUF - 1)
        longest = FRAMEBUF - 1;
    uint32_t need = RING_MACOFF + (uint32_t)longest;
    uint32_t frame = 2048;
    while (frame < need && frame < 8192)
        frame *= 2;
    if (frame < need)
        frame = (need + TPACKET_ALIGNMENT - 1) & ~(uint32_t)(TPACKET_ALIGNMENT - 1);
    uint32_t block = frame > RING_BLOCK ? frame : RING_BLOCK;
    size_t bytes = (size_t)frame * RING_MIN_FRAMES;
    if (bytes < RING_BYTES)
        bytes = RING_BYTES;
    uint32_t blocks = (uint32_t)(bytes / block);
    g->frame_size = frame;
    g->block_size = block;
    g->frame_count = blocks * (block / frame);
    return true;
}

int ring_frame_limit(const RINGGEOM &g)
{
    return g.frame_size > RING_MACOFF ? (int)(g.frame_size - RING_MACOFF) : 0;
}

int ring_attach(int fd, const RINGGEOM &g)
{
    if (ring_bytes(g) == 0 || g.frame_count == 0) {
        errno = EINVAL;
        return -1;
    }
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0)
        return -1;
    struct tpacket_req req;
    req.tp_block_size = g.block_size;
    req.tp_frame_size = g.frame_size;
    req.tp_frame_nr = g.frame_count;
    req.tp_block_nr = g.frame_count / (g.block_size / g.frame_size);
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req);
}

size_t ring_bytes(const RINGGEOM &g)
{
    if (g.frame_size == 0 || g.block_size < g.frame_size)
        return 0;
    return (size_t)g.block_size * (g.frame_count / (g.block_size / g.frame_size));
}

bool ring_map(RXRING *r, int fd, const RINGGEOM &g)
{
    *r = {};
    size_t size = ring_bytes(g);
    if (size == 0 || g.frame_count == 0) {
        errno = EINVAL;
        return false;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    ring_shape(r, g);
    r->base = static_cast<uint8_t *>(p);
    r->size = size;
    return true;
}

void ring_unmap(RXRING *r)
{
    if (r->base != nullptr && r->size != 0)
        munmap(r->base, r->size);
    *r = {};
}

void ring_over(RXRING *r, uint8_t *mem, const RINGGEOM &g)
{
    *r = {};
    ring_shape(r, g);
    r->base = mem;
    memset(mem, 0, ring_bytes(g));  // TP_STATUS_KERNEL is 0
}

bool ring_ready(const RXRING *r)
{
    return r->base != nullptr && (slot_status(slot_header(r, r->next)) & TP_STATUS_USER) != 0;
}

int ring_take(RXRING *r, uint8_t *buf, bool *csum_not_ready, int *len_out)
{
    *csum_not_ready = false;
    if (r->base == nullptr)
        return RING_EMPTY;
    tpacket2_hdr *h = slot_header(r, r->next);
    uint32_t status = slot_status(h);
    if ((status & TP_STATUS_USER) == 0)
        return RING_EMPTY;
    if (++r->next == r->frame_count)
        r->next = 0;
    uint32_t len = h->tp_len;
    uint32_t snap = h->tp_snaplen;
    uint32_t mac = h->tp_mac;
    bool tagged = (status & TP_STATUS_VLAN_VALID) != 0;
    int result;
    // A frame the slot held only the beginning of, or one that would not
    // fit the reader's buffer with its tag back, would be answered
    // broken: it is reported by its whole length instead.
    if (snap < len || mac + snap > r->frame_size || len + (tagged ? VLAN_TAGLEN : 0) > (uint32_t)(FRAMEBUF - 1)) {
        *len_out = (int)len;
        result = RING_TOOLONG;
    } else {
        memcpy(buf, reinterpret_cast<uint8_t *>(h) + mac, len);
        result = (int)len;
        *csum_not_ready = (status & TP_STATUS_CSUMNOTREADY) != 0;
        if (tagged) {
            uint16_t tpid = (status & TP_STATUS_VLAN_TPID_VALID) != 0 ? h->tp_vlan_tpid : ETHTYPE_VLAN;
            result = frame_insert_vlan(buf, result, tpid, h->tp_vlan_tci);
        }
    }
    __atomic_store_n(&h->tp_status, (uint32_t)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    return result;
}
