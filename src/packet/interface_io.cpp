// The frame path of the interface I/O layer: reading whole frames from
// sockets and receive rings, counting them on the reader's own counters,
// handing them to the module chain, and writing frames singly or batched.
// The readers (interface_readers.cpp) and the select loop
// (interface_loop.cpp) call into it; everything a frame passes through
// between a read and the chain stays in this file.
//
// A raw interface's socket gets a receive ring (ring.h): readers drain
// every waiting frame without a system call and wait in poll() only when
// the ring is empty; the frames the chain sends meanwhile go out batched
// (tx_batch.h), one sendmmsg per interface at the end of the received
// batch. With several reader threads per interface, each further reader
// has a socket and ring of its own, joined with the interface's socket in
// a PACKET_FANOUT group that spreads frames by flow hash, so the frames of
// one connection stay with one reader and in order. TAP devices, and raw
// sockets whose ring cannot be had, are read one frame per read() (still
// as many in a row as are waiting), with a larger receive buffer.
//
// A frame that the local stack (a veth peer, a TAP writer) sent with
// transmit checksum offload arrives with TP_STATUS_CSUMNOTREADY (in the
// ring slot's status, or in PACKET_AUXDATA for a read) and a TCP/UDP
// checksum that only covers the pseudo-header. Such a frame gets its
// checksum finished on receipt, so every module sees frames whose
// checksums are real and can forward rewritten copies or answer them with
// incremental adjustments. The same status carries the VLAN tag the
// kernel took off a tagged frame; it is put back, so the chain sees (and
// answers, and switches) the frame as it was on the wire.

#include "packet/interface_io.h"

#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "command/log.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "packet/chain.h"
#include "packet/frame.h"
#include "packet/interface_hooks.h"
#include "packet/interface_io_state.h"
#include "packet/ring.h"
#include "packet/test_wire.h"
#include "packet/tx_batch.h"

namespace {

// This thread's entry of the readers' counters, taken when it handles its
// first received frame; nullptr for threads that never read a frame, or
// when none was left.
struct READERSELF {
    READERCOUNTS *counts = nullptr;
    bool taken = false;
};
thread_local READERSELF self;

inline void bump(std::atomic<uint64_t> &c, uint64_t v)
{
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

READERCOUNTS *reader_counts_self()
{
    if (!self.taken) {
        self.taken = true;
        int k = packet_state.io.readers_used.fetch_add(1, std::memory_order_relaxed);
        if (k < MAXREADERS)
            self.counts = &packet_state.io.reader_counts[k];
    }
    return self.counts;
}

// Not dropped: count_received's reason for a frame that goes on.
constexpr int KEPT = -1;

// Counts a frame read from a slot on the reader's own counters (the
// interface record's for a thread without any), and as dropped before
// the chain for the reason when it is not KEPT.
void count_received(int slot, int len, int dropped, KVNTHREAD *t)
{
    if (t != nullptr)
        bump(t->packets, 1);
    READERCOUNTS *rc = reader_counts_self();
    if (rc != nullptr) {
        bump(rc->slot[slot].recv_packets, 1);
        bump(rc->slot[slot].recv_bytes, (uint64_t)len);
        if (dropped != KEPT)
            bump(rc->slot[slot].dropped[dropped], 1);
        return;
    }
    INTERFACE &i = cfg.interfaces[slot];
    pthread_rwlock_wrlock(&i.lock);
    i.recv_packets++;
    i.recv_bytes += (uint64_t)len;
    if (dropped != KEPT)
        packet_state.io.shared_dropped[slot][dropped]++;
    pthread_rwlock_unlock(&i.lock);
}

// Why a frame is dropped before the chain (interface_frame_in), or KEPT.
// A packet that lost bytes on its way is dropped, except the VRRP pair's
// synchronisation frames from older peers, which end 8 bytes before their
// IP length says; the vrrp module checks their lengths itself.
int drop_before_chain(const uint8_t *buf, int len, const FRAMEINFO &fi)
{
    bool short_by_design = fi.truncated && fi.ethertype == ETHTYPE_IPV4 && fi.proto == IPPROTO_VRRP_;
    if (fi.truncated && !short_by_design)
        return DROP_TRUNCATED;
    if (len >= ETH_HDRLEN && mac_is_group_source(buf))
        return DROP_GROUP_SOURCE;
    if (fi.ethertype == ETHTYPE_IPV4 && fi.l3 >= 0 && !ip4_header_ok(buf + fi.l3, fi.l3hdr))
        return DROP_IP_CHECKSUM;
    return KEPT;
}

// Whether a traffic dump records this interface's frames: read without the
// lock on every frame, so one word set under the lock once the dump is ready.
bool dumping(INTERFACE &i)
{
    return std::atomic_ref<pcap_dumper *>(i.dumper).load(std::memory_order_acquire) != nullptr;
}

// read_frame results besides a length.
constexpr ssize_t RX_NONE = -1;      // nothing read; errno tells why
constexpr ssize_t RX_TOOLONG = -2;   // a frame longer than the buffer takes; *len_out is its length

// The most a raw read takes: the buffer's FRAMEBUF - 1 bytes less room
// for a VLAN tag that the kernel took off and the reader puts back.
constexpr int RAW_READ = FRAMEBUF - 1 - VLAN_TAGLEN;

// Reads one frame from a descriptor without waiting. For a raw socket it
// also reports whether the kernel marked the checksum as not yet
// computed, and restores a VLAN tag the kernel moved into the auxiliary
// data. The frame's length, RX_NONE, or RX_TOOLONG when the frame did not
// fit: the read would only have held its beginning.
ssize_t read_frame(int fd, bool raw, uint8_t *buf, bool *csum_not_ready, int *len_out)
{
    *csum_not_ready = false;
    if (!raw) {
        // A TAP read of a longer frame reports the frame's whole length
        // or fills the buffer; asking for the whole buffer tells a frame
        // of FRAMEBUF - 1 bytes from a longer one either way.
        ssize_t n = read(fd, buf, FRAMEBUF);
        if (n > FRAMEBUF - 1) {
            *len_out = (int)n;
            return RX_TOOLONG;
        }
        return n;
    }
    struct iovec iov = {buf, RAW_READ};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    } ctl;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    // MSG_TRUNC: the result is the frame's real length, not what fitted.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return RX_NONE;
    if (n > RAW_READ || (msg.msg_flags & MSG_TRUNC) != 0) {
        *len_out = (int)n;
        return RX_TOOLONG;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct tpacket_auxdata))) {
            struct tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            *csum_not_ready = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) != 0) {
                uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETHTYPE_VLAN;
                n = frame_insert_vlan(buf, (int)n, tpid, aux.tp_vlan_tci);
            }
        }
    }
    return n;
}

// A frame too long for the buffer (or for its ring slot, which holds
// `limit` bytes): counted as received and dropped, and the operator told
// once per opening of the interface, since it means an MTU or a receive
// offload larger than the daemon reads.
void drop_too_long(int slot, int len, int limit, KVNTHREAD *t)
{
    count_received(slot, len, DROP_TOO_LONG, t);
    if (packet_state.io.ifio[slot].warned_long.exchange(1, std::memory_order_relaxed) == 0)
        log_message(4,
                    "WARNING: dropped frame of len %d on %s, longer than %d bytes, please check MTU and lro/gro "
                    "interface settings (ethtool)",
                    len, cfg.interfaces[slot].name, limit);
}

} // namespace

void interface_count_dropped(int slot, DROPREASON reason)
{
    if (slot < 0 || slot >= IFSLOTS || reason < 0 || reason >= DROP_REASONS)
        return;
    READERCOUNTS *rc = reader_counts_self();
    if (rc != nullptr) {
        bump(rc->slot[slot].dropped[reason], 1);
        return;
    }
    INTERFACE &i = cfg.interfaces[slot];
    pthread_rwlock_wrlock(&i.lock);
    packet_state.io.shared_dropped[slot][reason]++;
    pthread_rwlock_unlock(&i.lock);
}

int interface_frame_in(int slot, uint8_t *buf, int len, bool csum_not_ready, KVNTHREAD *t)
{
    FRAMEINFO fi;
    frame_parse(buf, len, &fi);
    if (csum_not_ready)
        frame_finish_checksum(buf, &fi);
    INTERFACE &i = cfg.interfaces[slot];
    if (t == nullptr && dumping(i)) {
        // For writing: recording may rotate the file.
        pthread_rwlock_wrlock(&i.lock);
        if (dumping(i))
            interface_hooks.dump_record(slot, buf, len);
        pthread_rwlock_unlock(&i.lock);
    }
    int drop = drop_before_chain(buf, len, fi);
    count_received(slot, len, drop, t);
    if (drop != KEPT)
        return 0;
    if (t != nullptr)
        return chain_dispatch_unlocked(slot, len, buf, &fi);
    return chain_dispatch(slot, len, buf, &fi);
}

void log_receive_error(int err)
{
    static LOGRATE down, other;
    if (err == ENETDOWN)
        log_limited(down, 3, "network is down (ENETDOWN)");
    else
        log_limited(other, 3, "Error %d on recvfrom socket", err);
}

int interface_receive(int slot, uint8_t *buf, bool *csum_not_ready)
{
    *csum_not_ready = false;
    if (!valid_interface(slot))
        return -1;
    INTERFACE &i = cfg.interfaces[slot];
    int long_len = 0;
    ssize_t n = read_frame(interface_fd(slot), i.access == ACCESS_RAW, buf, csum_not_ready, &long_len);
    if (n == RX_TOOLONG) {
        drop_too_long(slot, long_len, FRAMEBUF - 1, nullptr);
        return -1;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EBADMSG)
            log_receive_error(errno);
        return -1;
    }
    return (int)n;
}

namespace {

// A frame that could not be written: logged at most once a second, no
// counter changes.
void send_failed(int slot, int len, int err)
{
    static LOGRATE jumbo, other;
    const char *name = cfg.interfaces[slot].name;
    if (len > FRAMEMAX && err == EMSGSIZE)
        log_limited(jumbo, 4,
                    "WARNING: failed to write JUMBO frame of len %d to %s, please check MTU and "
                    "lro/tso interface settings (ethtool)",
                    len, name);
    else
        log_limited(other, 4, "WARNING: failed to write frame of len %d to %s, errno = %d", len, name, err);
}

// Frames written: a reader answering or forwarding counts on its own
// counters; other senders share the interface record's.
void count_sent(int slot, uint64_t packets, uint64_t bytes)
{
    READERCOUNTS *rc = self.counts;
    if (rc != nullptr) {
        bump(rc->slot[slot].sent_packets, packets);
        bump(rc->slot[slot].sent_bytes, bytes);
        return;
    }
    INTERFACE &i = cfg.interfaces[slot];
    pthread_rwlock_wrlock(&i.lock);
    i.sent_packets += packets;
    i.sent_bytes += bytes;
    pthread_rwlock_unlock(&i.lock);
}

} // namespace

// interface_send, and with `last` interface_send_last.
static void send_one(int slot, uint8_t *frame, int len, bool last)
{
    if (!valid_interface(slot) || len < 0)
        return;
    INTERFACE &i = cfg.interfaces[slot];
    // A slot without a device (vpn access) has descriptor 0: writing there
    // would put frames on the daemon's standard input.
    int fd = interface_fd(slot);
    if (fd <= 0 && !tw_backed(slot))
        return;
    int outmtu = param_value(P_OUTMTU);
    if (outmtu != 0 && outmtu < len)
        len = outmtu;
    if (dumping(i)) {
        pthread_rwlock_wrlock(&i.lock);
        if (dumping(i))
            interface_hooks.dump_record(slot, frame, len);
        pthread_rwlock_unlock(&i.lock);
    }
    if (last ? tx_batch_queue_last(slot, frame, len) : tx_batch_queue(slot, frame, len))
        return;
    ssize_t n = tw_backed(slot) ? tw_send(slot, frame, len) : write(fd, frame, (size_t)len);
    if (n < 0) {
        send_failed(slot, len, errno);
        return;
    }
    count_sent(slot, 1, (uint64_t)len);
}

void interface_send(int slot, const uint8_t *frame, int len)
{
    // Only ever copied from: the batch lends nothing for it.
    send_one(slot, const_cast<uint8_t *>(frame), len, false);
}

void interface_send_last(int slot, uint8_t *frame, int len)
{
    send_one(slot, frame, len, true);
}

void interface_write_frames(int slot, const struct iovec *frames, int n)
{
    if (!valid_interface(slot) || n <= 0)
        return;
    uint64_t packets = 0, bytes = 0;
    int fd = interface_fd(slot);
    bool raw = cfg.interfaces[slot].access == ACCESS_RAW;
    if (tw_backed(slot) || !raw) {
        // A TAP device takes one frame per write().
        for (int k = 0; k < n; k++) {
            int len = (int)frames[k].iov_len;
            const uint8_t *frame = (const uint8_t *)frames[k].iov_base;
            ssize_t w = tw_backed(slot) ? tw_send(slot, frame, len) : fd > 0 ? write(fd, frame, (size_t)len) : -1;
            if (w < 0) {
                if (fd > 0 || tw_backed(slot))
                    send_failed(slot, len, errno);
                continue;
            }
            packets++;
            bytes += (uint64_t)len;
        }
    } else {
        if (fd <= 0)
            return;
        constexpr int MAXMSG = 64;
        struct mmsghdr msgs[MAXMSG];
        for (int done = 0; done < n;) {
            int m = n - done < MAXMSG ? n - done : MAXMSG;
            for (int k = 0; k < m; k++) {
                msgs[k] = {};
                msgs[k].msg_hdr.msg_iov = const_cast<struct iovec *>(&frames[done + k]);
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            int r = sendmmsg(fd, msgs, (unsigned)m, 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR)
                    continue;
                // The first frame of the call failed: it is dropped and
                // the rest tried again.
                send_failed(slot, (int)frames[done].iov_len, r < 0 ? errno : EIO);
                done++;
                continue;
            }
            for (int k = 0; k < r; k++)
                bytes += frames[done + k].iov_len;
            packets += (uint64_t)r;
            done += r;
        }
    }
    if (packets != 0)
        count_sent(slot, packets, bytes);
}

void interface_send_all(const uint8_t *frame, int len)
{
    for (int s = 1; s <= MAXINTERFACE; s++)
        if (interface_enabled(s))
            interface_send(s, frame, len);
}

void interface_send_set(const uint8_t *frame, int len, const int32_t flags[IFSLOTS])
{
    for (int s = 1; s <= MAXINTERFACE; s++)
        if (flags[s] && interface_enabled(s))
            interface_send(s, frame, len);
}

void interface_send_others(int exclude, const uint8_t *frame, int len)
{
    for (int s = 1; s <= MAXINTERFACE; s++)
        if (s != exclude && interface_enabled(s))
            interface_send(s, frame, len);
}

// ---------------------------------------------------------------------------
// Readers' view of the rings

namespace {

// Gives back what a reader holds of a slot: its mapping, and its own
// socket (under rx_list_lock, so the listing never asks a closed one,
// and with the socket's last statistics kept in the slot's totals).
void rx_release(RXSTATE &st, int slot, int index)
{
    ring_unmap(&st.ring);
    if (st.own_fd > 0) {
        pthread_mutex_lock(&packet_state.io.rx_list_lock);
        if (index > 0 && index < MAXTHREADSPERIF && packet_state.io.ifio[slot].rx_fds[index] == st.own_fd)
            packet_state.io.ifio[slot].rx_fds[index] = 0;
        ring_stats_fold(slot, st.own_fd);  // what the socket counted since the last read
        close(st.own_fd);
        pthread_mutex_unlock(&packet_state.io.rx_list_lock);
    }
    st.own_fd = 0;
    st.idle = false;
}

// A further reader's socket: bound to the slot's device, promiscuous,
// member of the slot's fanout group, with a ring of the slot's geometry
// mapped into *ring (or, when the slot's socket has none, auxdata and the
// larger receive buffer of a socket read frame by frame). The descriptor
// or -1.
int open_member(int slot, const RINGGEOM &g, int id, RXRING *ring)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool has_ring = g.frame_size != 0;
    int arg = id | (PACKET_FANOUT_HASH << 16);
    if ((has_ring && (ring_attach(fd, g) < 0 || !ring_map(ring, fd, g))) ||
        bind_reader(fd, packet_state.io.ifio[slot].ifindex.load(std::memory_order_relaxed), has_ring) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) < 0) {
        int err = errno;
        ring_unmap(ring);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

void rx_follow(RXSTATE &st, int slot, int index)
{
    IFIO &io = packet_state.io.ifio[slot];
    uint32_t gen = io.gen.load(std::memory_order_acquire);
    if (gen == st.gen)
        return;
    rx_release(st, slot, index);
    RINGGEOM g = slot_geometry(slot);
    int fd = interface_fd(slot);
    st.limit = ring_frame_limit(g) < FRAMEBUF - 1 ? ring_frame_limit(g) : FRAMEBUF - 1;
    bool raw = fd > 0 && !tw_backed(slot) && cfg.interfaces[slot].access == ACCESS_RAW;
    if (!raw || (index == 0 && g.frame_size == 0)) {
        st.gen = gen;  // the slot's own descriptor is read (or nothing)
        return;
    }
    // Until it has a ring or a socket of its own the reader idles: a
    // read() of a socket with a ring gets nothing, and a further reader
    // would take frames out of the slot's share of the group.
    st.idle = true;
    const char *name = cfg.interfaces[slot].name;
    if (index == 0) {
        if (!ring_map(&st.ring, fd, g)) {
            if (io.gen.load(std::memory_order_acquire) != gen)
                return;  // the device changed under the mapping: tried again
            log_message(3, "cannot map the receive ring of %s: %s", name, strerror(errno));
            st.gen = gen;
            return;
        }
    } else {
        if (io.fanout_gen.load(std::memory_order_acquire) != gen)
            return;  // the group is not there yet
        int id = io.fanout_id.load(std::memory_order_relaxed);
        int own = id < 0 ? -1 : open_member(slot, g, id, &st.ring);
        if (own < 0) {
            if (io.gen.load(std::memory_order_acquire) != gen)
                return;
            if (id >= 0)
                log_message(3, "reader %d of %s cannot join its fanout group: %s", index + 1, name, strerror(errno));
            st.gen = gen;
            return;
        }
        pthread_mutex_lock(&packet_state.io.rx_list_lock);
        st.own_fd = own;
        if (index < MAXTHREADSPERIF)
            io.rx_fds[index] = own;
        pthread_mutex_unlock(&packet_state.io.rx_list_lock);
    }
    if (io.gen.load(std::memory_order_acquire) != gen) {
        rx_release(st, slot, index);
        st.idle = true;
        return;
    }
    st.idle = false;
    st.gen = gen;
}

int serve_ring(RXSTATE &st, int slot, TXBATCH *batch, KVNTHREAD *t, int budget)
{
    int n = 0;
    tx_batch_begin(batch);
    for (; n < budget; n++) {
        bool csum_not_ready;
        int long_len = 0;
        uint8_t *buf = tx_batch_reader_buffer(batch);
        int len = ring_take(&st.ring, buf, &csum_not_ready, &long_len);
        if (len == RING_EMPTY)
            break;
        if (len == RING_TOOLONG)
            drop_too_long(slot, long_len, st.limit, t);
        else
            interface_frame_in(slot, buf, len, csum_not_ready, t);
    }
    tx_batch_end();
    return n;
}

int serve_reads(int slot, int fd, TXBATCH *batch, KVNTHREAD *t, int budget)
{
    bool raw = cfg.interfaces[slot].access == ACCESS_RAW;
    int n = 0;
    tx_batch_begin(batch);
    for (; n < budget; n++) {
        bool csum_not_ready;
        ssize_t len;
        uint8_t *buf = tx_batch_reader_buffer(batch);
        if (t == nullptr) {
            len = interface_receive(slot, buf, &csum_not_ready);
            if (len < 0)
                break;
        } else {
            int long_len = 0;
            len = read_frame(fd, raw, buf, &csum_not_ready, &long_len);
            if (len == RX_TOOLONG) {
                drop_too_long(slot, long_len, FRAMEBUF - 1, t);
                continue;
            }
            if (len < 0) {
                // Several readers may wait for one descriptor and the
                // reads do not wait: a frame another reader took leaves
                // EAGAIN, which is no error.
                static LOGRATE badmsg, failed;
                if (errno == EBADMSG)
                    log_limited(badmsg, 6, "unexpected EBADMSG thread %d", t->number);
                else if (errno != EAGAIN)
                    log_limited(failed, 6, "read() error in thread %d, errno = %d", t->number, errno);
                break;
            }
            if (len == 0) {
                static LOGRATE empty;
                log_limited(empty, 6, "read() returns 0 thread %d", t->number);
                continue;
            }
        }
        interface_frame_in(slot, buf, (int)len, csum_not_ready, t);
    }
    tx_batch_end();
    return n;
}

int interface_serve_ring(int slot, RXRING *ring, TXBATCH *batch, KVNTHREAD *t)
{
    RXSTATE st = {};
    st.ring = *ring;
    st.limit = ring_frame_limit({ring->frame_size, ring->frame_count, ring->block_size});
    if (st.limit > FRAMEBUF - 1)
        st.limit = FRAMEBUF - 1;
    int n = serve_ring(st, slot, batch, t, ring->frame_count > 0 ? (int)ring->frame_count : SERVE_BUDGET);
    ring->next = st.ring.next;
    return n;
}
