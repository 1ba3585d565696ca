// The multithreaded mode: a table of reader threads, each reading one
// interface (its own socket in the interface's fanout group when the
// interface has several readers) and serving the frames on the frame
// path, and the main thread that then only drives the once-a-second
// callback.

#include "packet/interface_io.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "config/config_state.h"
#include "config/threads.h"
#include "packet/frame.h"
#include "packet/interface_hooks.h"
#include "packet/interface_io_state.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"
#include "packet/tx_batch.h"

void lead_fanout_locked(int s)
{
    IFIO &io = packet_state.io.ifio[s];
    uint32_t gen = io.gen.load(std::memory_order_acquire);
    int fd = interface_fd(s);
    if (cfg.interfaces[s].threads <= 1 || fd <= 0 || tw_backed(s) || cfg.interfaces[s].access != ACCESS_RAW ||
        io.fanout_gen.load(std::memory_order_relaxed) == gen)
        return;
    int id = -1;
    int arg = (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    int got = 0;
    socklen_t len = sizeof got;
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) == 0 &&
        getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) == 0)
        id = got & 0xffff;
    else
        log_message(3, "cannot share %s among its readers (PACKET_FANOUT): %s; one reader serves it",
                    cfg.interfaces[s].name, strerror(errno));
    io.fanout_id.store(id, std::memory_order_relaxed);
    io.fanout_gen.store(gen, std::memory_order_release);
}

void start_readers_locked(int s)
{
    INTERFACE &i = cfg.interfaces[s];
    lead_fanout_locked(s);
    while (packet_state.io.ifio[s].readers < i.threads && packet_state.io.ifio[s].readers < MAXTHREADSPERIF) {
        int k = packet_state.io.thread_count.load(std::memory_order_relaxed);
        if (k >= MAXKVNTHREADS - 1) {
            log_message(0, "PANIC: MAXKVNTHREADS REACHED in interface_loop_multithreading()");
            daemon_exit(EXIT_UNAVAILABLE);
        }
        KVNTHREAD &t = packet_state.io.threads[k];
        t.number = k + 1;
        t.slot = s;
        t.index = packet_state.io.ifio[s].readers;
        t.packets = 0;
        packet_state.io.thread_count.store(k + 1, std::memory_order_release);
        packet_state.io.ifio[s].readers++;
        run_thread_and_detach(interface_mt_thread, &t);
    }
}

// A reader's poll reported an error and no frame. Reading SO_ERROR
// clears the pending error (a packet socket whose device went down gets
// ENETDOWN once and then receives nothing until the device is up again),
// so the next poll waits quietly for the link. An error that reading
// cannot clear (a TAP file whose device went away) would report again at
// once: the reader then waits a second, as for a closed interface.
void reader_error(const KVNTHREAD *t, int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        static LOGRATE failed;
        log_limited(failed, 6, "read() error in thread %d, errno = %d", t->number, err);
        return;
    }
    poll(nullptr, 0, 1000);
}

// A reader waits for frames on its descriptor, at most a second, so that
// a reader whose interface changed meanwhile comes back to look at it.
// True when frames wait.
static bool reader_wait(const KVNTHREAD *t, int fd)
{
    struct pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 1000) <= 0)
        return false;
    if ((ready.revents & POLLIN) != 0)
        return true;
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        reader_error(t, fd);
    return false;
}

void *interface_mt_thread(void *arg)
{
    KVNTHREAD *t = (KVNTHREAD *)arg;
    t->tid = pthread_self();
    log_never_wait();
    int slot = t->slot;
    // Each reader owns its send batch, with the buffers it receives into,
    // for the life of the process.
    TXBATCH *batch = new TXBATCH();
    const uint8_t *buf = tx_batch_reader_buffer(batch);
    RXSTATE st = {};
    log_message(6, "interface_mt_thread() no. %d (TID=%lu) started for interface %d, fd = %d, _p = %p", t->number,
                (unsigned long)t->tid, slot, interface_fd(slot), (void *)buf);
    for (;;) {
        rx_follow(st, slot, t->index);
        // A disabled interface has no descriptor (0 would be standard
        // input), and a reader without a ring of a slot that has rings
        // has nothing to read: it idles until the slot changes.
        int fd = st.own_fd > 0 ? st.own_fd : interface_fd(slot);
        if (fd <= 0 || !interface_enabled(slot) || st.idle) {
            poll(nullptr, 0, 1000);
            continue;
        }
        // A ring with frames waiting is served at once.
        bool ring = st.ring.base != nullptr;
        if ((!ring || !ring_ready(&st.ring)) && !reader_wait(t, fd))
            continue;
        if (ring)
            serve_ring(st, slot, batch, t, SERVE_BUDGET);
        else
            serve_reads(slot, fd, batch, t, SERVE_BUDGET);
    }
    return nullptr;
}

void interface_loop_multithreading()
{
    // From here on every interface opened gets its readers when it opens;
    // those open now get them here.
    pthread_mutex_lock(&packet_state.io.reader_lock);
    packet_state.io.readers_on = true;
    for (int s = 0; s < IFSLOTS; s++)
        if (interface_fd(s) > 0)
            start_readers_locked(s);
    pthread_mutex_unlock(&packet_state.io.reader_lock);
    unsigned last_second = get_uptime();
    for (;;) {
        sleep(1);
        unsigned now = get_uptime();
        if (now != last_second && !interface_hooks.benchmark_holds_callback(now)) {
            last_second = now;
            regular_callback_hook();
        }
    }
}
