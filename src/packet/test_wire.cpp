// The test wire (see test_wire.h). Its log is a fixed array: tests look at
// a handful of frames, and the fuzz target clears it after every input.
#include "packet/test_wire.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/config_state.h"
#include "packet/interface_io.h"
#include "packet/packet_state.h"

namespace {

// The wire's slots, log and reader buffer are packet_state.wire.

void tw_log(int slot, int received, const uint8_t *frame, int len)
{
    // Each frame logged, sent or received, takes the next log entry under the wire lock; once
    // TW_MAXFRAMES entries are used, further frames are not stored but counted in overflow until
    // tw_clear. Callers clip len to at most FRAMEBUF before it is copied.
    pthread_mutex_lock(&packet_state.wire.lock);
    if (packet_state.wire.count < TW_MAXFRAMES) {
        TWFRAME &f = packet_state.wire.log[packet_state.wire.count++];
        f.slot = slot;
        f.received = received;
        f.len = len;
        if (len > 0)
            memcpy(f.data, frame, (size_t)len);
    } else {
        packet_state.wire.overflow++;
    }
    pthread_mutex_unlock(&packet_state.wire.lock);
}

} // namespace

// Attaching turns a configured interface slot into a wire slot: registered, enabled, named and
// given its MAC, then the interface list is rebuilt so the packet path sees it. An already backed
// slot keeps the descriptor it has.
bool tw_attach(int slot, const char *name, const uint8_t hwaddr[6])
{
    if (!valid_interface(slot))
        return false;
    INTERFACE &i = cfg.interfaces[slot];
    if (!packet_state.wire.backed[slot]) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        // The slot needs a real descriptor where the interface code expects one; 0 counts as none
        // here, since detaching leaves i.fd at 0.
        if (fd <= 0)
            return false;
        i.fd = fd;
    }
    i.registered = 1;
    i.enabled = 1;
    i.slot = slot;
    snprintf(i.name, sizeof i.name, "%s", name);
    memcpy(i.hwaddr, hwaddr, 6);
    packet_state.wire.backed[slot] = 1;
    packet_state.wire.fail_errno[slot] = 0;
    packet_state.io.rebuild = 1;
    interface_rebuild_list();
    return true;
}

void tw_detach_all()
{
    // Only backed slots are closed and disabled; discarding, the log and the overflow count are
    // reset too, so the next test starts from an empty wire.
    for (int s = 1; s <= MAXINTERFACE; s++) {
        if (!packet_state.wire.backed[s])
            continue;
        INTERFACE &i = cfg.interfaces[s];
        if (i.fd > 0)
            close(i.fd);
        i.fd = 0;
        i.enabled = 0;
        packet_state.wire.backed[s] = 0;
        packet_state.wire.fail_errno[s] = 0;
    }
    packet_state.wire.discarding.store(false, std::memory_order_relaxed);
    tw_clear();
    packet_state.io.rebuild = 1;
    interface_rebuild_list();
}

bool tw_backed(int slot) { return valid_interface(slot) && packet_state.wire.backed[slot] != 0; }

// A send either fails once with the errno armed by tw_fail_next_send, which is then cleared, or
// reports the (clipped) length as sent, logging the frame unless sends are being discarded.
int tw_send(int slot, const uint8_t *frame, int len)
{
    if (!tw_backed(slot) || len < 0) {
        errno = EBADF;
        return -1;
    }
    if (packet_state.wire.fail_errno[slot] != 0) {
        errno = packet_state.wire.fail_errno[slot];
        packet_state.wire.fail_errno[slot] = 0;
        return -1;
    }
    if (len > FRAMEBUF)
        len = FRAMEBUF;
    if (packet_state.wire.discarding.load(std::memory_order_relaxed))
        return len;
    tw_log(slot, 0, frame, len);
    return len;
}

void tw_discard_sends(bool on) { packet_state.wire.discarding.store(on, std::memory_order_relaxed); }

void tw_fail_next_send(int slot, int err)
{
    if (valid_interface(slot))
        packet_state.wire.fail_errno[slot] = err;
}

int tw_receive(int slot, const uint8_t *frame, int len, bool csum_not_ready)
{
    if (!tw_backed(slot) || len < 0)
        return 0;
    if (len > FRAMEBUF - 1)
        len = FRAMEBUF - 1;
    // A real reader buffer holds whatever the last frame left behind.
    if (len > 0)
        memcpy(packet_state.wire.rxbuf, frame, (size_t)len);
    tw_log(slot, 1, packet_state.wire.rxbuf, len);
    // The frame goes to the reader's path from the wire's own buffer, not the caller's memory, so
    // modules that rewrite it in place touch only that buffer.
    return interface_frame_in(slot, packet_state.wire.rxbuf, len, csum_not_ready, nullptr);
}

int tw_dispatch(int slot, uint8_t *frame, int len)
{
    if (!tw_backed(slot) || len < 0)
        return 0;
    // Unlike tw_receive, the caller's buffer is handed on as it is: nothing is logged, copied or
    // clipped, and the checksum counts as finished.
    return interface_frame_in(slot, frame, len, false, nullptr);
}

int tw_sent_count() { return tw_sent_count_slot(0); }

const TWFRAME *tw_sent(int i) { return tw_sent_slot(0, i); }

// Slot 0 selects every slot.
int tw_sent_count_slot(int slot)
{
    // Only sent entries (received == 0) are counted; received ones are skipped.
    int n = 0;
    for (int k = 0; k < packet_state.wire.count; k++)
        if (!packet_state.wire.log[k].received && (slot == 0 || packet_state.wire.log[k].slot == slot))
            n++;
    return n;
}

const TWFRAME *tw_sent_slot(int slot, int i)
{
    // The countdown picks the i-th matching sent entry: with i = 2 the third frame sent on that
    // slot is returned, and nullptr when there are fewer.
    for (int k = 0; k < packet_state.wire.count; k++)
        if (!packet_state.wire.log[k].received && (slot == 0 || packet_state.wire.log[k].slot == slot) && i-- == 0)
            return &packet_state.wire.log[k];
    return nullptr;
}

int tw_overflow() { return packet_state.wire.overflow; }

void tw_clear()
{
    pthread_mutex_lock(&packet_state.wire.lock);
    packet_state.wire.count = 0;
    packet_state.wire.overflow = 0;
    pthread_mutex_unlock(&packet_state.wire.lock);
}

// The classic pcap file layout, written by hand so the wire needs no
// library: a 24-byte file header and a 16-byte header per record, all in
// host byte order as the magic number tells readers.
bool tw_write_pcap(const char *path)
{
    FILE *f = fopen(path, "wbe");
    if (f == nullptr)
        return false;
    struct {
        uint32_t magic;
        uint16_t major, minor;
        int32_t thiszone;
        uint32_t sigfigs, snaplen, linktype;
    } fh = {0xa1b2c3d4u, 2, 4, 0, 0, 65535, 1};
    bool ok = fwrite(&fh, sizeof fh, 1, f) == 1;
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (int k = 0; ok && k < packet_state.wire.count; k++) {
        const TWFRAME &t = packet_state.wire.log[k];
        // Every record carries the current second, with the log index in the microsecond field so
        // readers keep the order; captured and original lengths are equal.
        uint32_t rh[4] = {(uint32_t)now.tv_sec, (uint32_t)k, (uint32_t)t.len, (uint32_t)t.len};
        ok = fwrite(rh, sizeof rh, 1, f) == 1 && (t.len == 0 || fwrite(t.data, (size_t)t.len, 1, f) == 1);
    }
    // A failed close, such as a failed final flush, also makes the write report false.
    return fclose(f) == 0 && ok;
}
