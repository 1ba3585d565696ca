// The select loop of the main thread (single-threaded mode): waits on the
// descriptors of every open interface, serves the ready ones a batch of
// frames each in slot order, rebuilds its list when an interface opens or
// closes, and drives the once-a-second callback.

#include "packet/interface_io.h"

#include <sys/select.h>
#include <sys/socket.h>

#include "command/log.h"
#include "command/process.h"
#include "config/parameters.h"
#include "packet/frame.h"
#include "packet/interface_hooks.h"
#include "packet/interface_io_state.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"
#include "packet/tx_batch.h"

static void second_nothing() {}
void (*regular_callback_hook)() = second_nothing;

static void record_nothing(int, const uint8_t *, int) {}
static bool hold_nothing(unsigned) { return false; }
static void start_nothing(const char *) {}
INTERFACEHOOKS interface_hooks = {record_nothing, hold_nothing, start_nothing};

namespace {

// A ring socket select() reported ready without a frame: a pending
// socket error (the device went down) makes it readable until the error
// is read, which a read() of a socket without a ring does by itself.
void loop_socket_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        log_receive_error(err);
}

} // namespace

void interface_rebuild_list()
{
    OPENLIST list = {};
    for (int s = 0; s < IFSLOTS; s++)
        if (interface_fd(s) != 0)
            list.slot[list.count++] = s;
    pthread_mutex_lock(&packet_state.io.open_list_lock);
    packet_state.io.open = list;
    pthread_mutex_unlock(&packet_state.io.open_list_lock);
}

void interface_loop()
{
    LOOPSTATE &loop = packet_state.loop;
    const OPENLIST &listed = packet_state.io.open;
    packet_state.io.rebuild = 0;
    if (param_value(P_MULTITHREADING) == 1)
        interface_loop_multithreading();
    // This thread reads frames from now on: its log lines never wait for
    // the system log.
    log_never_wait();
    unsigned last_second = get_uptime();
    for (;;) {
        int width = 0;
        for (int s = 0; s < IFSLOTS; s++)
            if (interface_fd(s) > width)
                width = interface_fd(s);
        width++;
        interface_rebuild_list();
        for (int s = 0; s < IFSLOTS; s++)
            rx_follow(loop.rx[s], s, 0);
        fd_set all;
        FD_ZERO(&all);
        // The interface locks are initialised with the tables; they are
        // not re-initialised here because a command thread may hold one
        // (show ifstat) while the loop rebuilds.
        for (int k = 0; k < listed.count; k++) {
            int fd = interface_fd(listed.slot[k]);
            // A slot on the test wire has a /dev/null descriptor that is
            // always readable; it is fed by the test, not by the loop.
            if (fd > 0 && fd < FD_SETSIZE && !tw_backed(listed.slot[k]))
                FD_SET(fd, &all);
        }
        while (packet_state.io.rebuild != 1) {
            fd_set ready = all;
            struct timeval tv = {1, 0};
            int r = select(width, &ready, nullptr, nullptr, &tv);
            unsigned now = get_uptime();
            if (now != last_second && !interface_hooks.benchmark_holds_callback(now)) {
                last_second = now;
                regular_callback_hook();
                continue;
            }
            if (r < 0)
                continue;
            // Every ready interface in slot order, a batch of frames each.
            for (int k = 0; k < listed.count; k++) {
                int slot = listed.slot[k];
                int fd = interface_fd(slot);
                if (fd <= 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, &ready))
                    continue;
                RXSTATE &st = loop.rx[slot];
                if (st.ring.base != nullptr) {
                    if (serve_ring(st, slot, &loop.batch, nullptr, SERVE_BUDGET) == 0)
                        loop_socket_error(fd);
                } else if (!st.idle)
                    serve_reads(slot, fd, &loop.batch, nullptr, SERVE_BUDGET);
            }
        }
        packet_state.io.rebuild = 0;
    }
}
