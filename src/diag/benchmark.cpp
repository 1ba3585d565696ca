// The loopback benchmark: `benchmark` and `v3benchmark`, the `benchmark`
// module and `show benchmark` (see benchmark.h).
#include "diag/benchmark.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/process.h"
#include "config/parameters.h"
#include "config/threads.h"
#include "diag/diag_state.h"
#include "packet/interface_io.h"
#include "packet/module.h"

namespace {

// mod_benchmark takes a frame as a returning test frame only when its first six bytes, the
// destination, equal these; the announce frame carries them as its source.
const uint8_t ANNOUNCE_SRC[6] = {0x06, 0x02, 0x02, 0x02, 0x02, 0x02};   // also the test frames' destination
const uint8_t TEST_SRC[6] = {0x06, 0x01, 0x01, 0x01, 0x01, 0x01};
// Caps the size benchmark_frame clamps to and sizes each thread's frame buffer.
constexpr int MAXPSIZE = 1514;

// Ends the run (lock held).
void end_run()
{
    // Both flags are cleared: the plain one for readers under the lock, the atomic one for the
    // packet path and window_sender, which test it without the lock.
    diag_state.benchmark.run.running = 0;
    diag_state.benchmark.running.store(0, std::memory_order_release);
}

// Ends the run when its duration has passed (lock held); true when it is
// still running.
bool still_running(unsigned now)
{
    const BMSTATE &run = diag_state.benchmark.run;
    if (!run.running)
        return false;
    // Unsigned difference of uptimes: start 100 and duration 10 end the run at now 110, since 110
    // - 100 >= 10.
    if (now - run.start >= (unsigned)run.duration) {
        end_run();
        return false;
    }
    return true;
}

void send_test_frame(int slot, int psize, uint32_t seq)
{
    // One buffer per thread, so the command, sender and I/O threads never build frames in the same
    // memory.
    static thread_local uint8_t frame[MAXPSIZE];
    benchmark_frame(frame, psize, seq);
    interface_send(slot, frame, psize);
}

// The first window's frames; the sent count rises with each.
void send_window(int slot, int psize, int wsize)
{
    for (int s = 1; s <= wsize; s++) {
        send_test_frame(slot, psize, (uint32_t)s);
        // The lock is taken per frame, after its send, so show_benchmark sees the sent count rise
        // while the window goes out.
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        diag_state.benchmark.run.sent++;
    }
}

void *window_sender(void *)
{
    // A copy taken under the lock; start has stored the run before it starts this thread, so the
    // slot and sizes are already set.
    BMSTATE b = benchmark_state();
    send_window(b.send_slot, b.psize, b.wsize);
    // The thread stays until the run ends, as the run's sender.
    while (diag_state.benchmark.running.load(std::memory_order_acquire))
        usleep(100000);
    return nullptr;
}

// Starts a run; the window is sent by this thread or by a sender thread.
int start(char **argv, bool threaded)
{
    {
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        // A run past its duration is ended here, so only a run still inside its time refuses the
        // new start.
        if (still_running(get_uptime()))
            return cmd_error("benchmark already active and running\n");
    }
    // A slot below 1 means the name matched no interface.
    int send_slot = interface_slot_by_name(argv[1]);
    if (send_slot < 1)
        return cmd_error("invalid interface specifier \"%s\"\n", argv[1]);
    int recv_slot = interface_slot_by_name(argv[2]);
    if (recv_slot < 1)
        return cmd_error("invalid interface specifier \"%s\"\n", argv[2]);

    // A header-only frame: broadcast destination, ANNOUNCE_SRC source and the benchmark ethertype,
    // sent out of the receiving interface before the run begins.
    uint8_t announce[14];
    memset(announce, 0xFF, 6);
    memcpy(announce + 6, ANNOUNCE_SRC, 6);
    announce[12] = BM_ETHERTYPE >> 8;
    announce[13] = BM_ETHERTYPE & 0xFF;
    interface_send(recv_slot, announce, (int)sizeof announce);

    {
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        BMSTATE &run = diag_state.benchmark.run;
        // All counters start from zero; started stays set after the run ends, so show_benchmark
        // can still report the results.
        run = BMSTATE{};
        run.running = 1;
        run.send_slot = send_slot;
        run.recv_slot = recv_slot;
        run.psize = param_value(P_BMPSIZE);
        run.wsize = param_value(P_BMWSIZE);
        run.duration = param_value(P_BMDURATION);
        // The window's sequence numbers start at 1, so the first frame back counts as in order.
        run.next_expected = 1;
        run.start = get_uptime();
        run.started = 1;
        // The atomic flag is raised last, under the lock, so the packet path never sees a run that
        // is only half filled in.
        diag_state.benchmark.running.store(1, std::memory_order_release);
    }
    if (threaded)
        run_thread_and_detach(window_sender, nullptr);
    else
        send_window(send_slot, diag_state.benchmark.run.psize, diag_state.benchmark.run.wsize);
    return 1;
}

} // namespace

BMSTATE benchmark_state()
{
    std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
    return diag_state.benchmark.run;
}

// Sequence numbers are written big-endian: 0x01020304 becomes the bytes 01 02 03 04 at
// BM_SEQ_OFFSET; the rest of the payload is zero.
int benchmark_frame(uint8_t *out, int psize, uint32_t seq)
{
    // The parameter's range keeps psize within these; the bound is restated
    // so that no caller can make the frame overrun its buffer.
    psize = std::clamp(psize, BM_SEQ_OFFSET + 4, MAXPSIZE);
    memset(out, 0, (size_t)psize);
    memcpy(out, ANNOUNCE_SRC, 6);
    memcpy(out + 6, TEST_SRC, 6);
    out[12] = BM_ETHERTYPE >> 8;
    out[13] = BM_ETHERTYPE & 0xFF;
    out[BM_SEQ_OFFSET] = (uint8_t)(seq >> 24);
    out[BM_SEQ_OFFSET + 1] = (uint8_t)(seq >> 16);
    out[BM_SEQ_OFFSET + 2] = (uint8_t)(seq >> 8);
    out[BM_SEQ_OFFSET + 3] = (uint8_t)seq;
    return psize;
}

// The lock is taken only while the atomic flag shows a run; the result is false once the duration
// has passed, and that check also ends the run.
bool benchmark_holds_callback(unsigned now)
{
    if (!diag_state.benchmark.running.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
    return still_running(now);
}

// Returns 1 when it consumed a test frame and 0 to let the frame go on; the lock is released
// before the reply frame is sent.
int mod_benchmark(int, int len, uint8_t *frame, FRAMEINFO *)
{
    if (!diag_state.benchmark.running.load(std::memory_order_acquire))
        return 0;
    // A short or foreign frame during a run still ends the run once its time is over.
    if (len < BM_SEQ_OFFSET + 4 || memcmp(frame, ANNOUNCE_SRC, 6) != 0) {
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        still_running(get_uptime());
        return 0;
    }
    int send_slot, psize;
    uint32_t next;
    {
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        if (!still_running(get_uptime()))
            return 0;
        BMSTATE &run = diag_state.benchmark.run;
        run.received++;
        uint32_t s = (uint32_t)frame[BM_SEQ_OFFSET] << 24 | (uint32_t)frame[BM_SEQ_OFFSET + 1] << 16 |
                     (uint32_t)frame[BM_SEQ_OFFSET + 2] << 8 | frame[BM_SEQ_OFFSET + 3];
        if (s == run.next_expected)
            run.in_order++;
        // next_expected follows the last number seen, so after one lost frame the later ones count
        // as in order again.
        run.next_expected = s + 1;
        // With a window of 4, frames 1 to 4 go out first; frame 1 coming back sends frame 5.
        next = s + (uint32_t)run.wsize;
        send_slot = run.send_slot;
        psize = run.psize;
        run.sent++;
    }
    // One frame back, one frame out: the window stays as it is.
    send_test_frame(send_slot, psize, next);
    return 1;
}

// A dry run (a reload's first pass, the offline check) sends nothing.
int cmd_benchmark(int, char **argv, FILE *)
{
    if (reload_dry_run())
        return 1;
    // Here the window goes out on the command's own thread before the command returns;
    // cmd_v3benchmark hands it to a detached sender thread.
    return start(argv, false);
}

int cmd_v3benchmark(int, char **argv, FILE *)
{
    if (reload_dry_run())
        return 1;
    return start(argv, true);
}

int show_benchmark(int, char **, FILE *out)
{
    BMSTATE b;
    {
        std::lock_guard<std::mutex> g(diag_state.benchmark.lock);
        still_running(get_uptime());
        b = diag_state.benchmark.run;
    }
    if (b.running) {
        fputs("  benchmark active and running:\n", out);
        fprintf(out, "    duration (seconds) : %d\n", b.duration);
        fprintf(out, "    packetsize         : %d\n", b.psize);
        fprintf(out, "    window size        : %d\n", b.wsize);
        fprintf(out, "    packets sent       : %u\n", b.sent);
        fprintf(out, "    packets received   : %u\n", b.received);
        // The sum and the difference are taken in unsigned arithmetic, then cast to int for
        // printing.
        fprintf(out, "    seconds remaining  : %d\n", (int)(b.start + (unsigned)b.duration - get_uptime()));
        return 1;
    }
    // started tells a finished run apart from no run at all since start-up.
    if (!b.started) {
        fputs("  no benchmark data available\n", out);
        return 1;
    }
    // For example, 20000 frames of 1000 bytes received over 10 seconds give 2000 packets, 2000000
    // bytes and 16 Mbit/s per second.
    double bytes = (double)b.received * b.psize / b.duration;
    fputs("  benchmark finished with the following results:\n", out);
    fprintf(out, "    duration (seconds)        : %d\n", b.duration);
    fprintf(out, "    packetsize                : %d\n", b.psize);
    fprintf(out, "    window size               : %d\n", b.wsize);
    fprintf(out, "    packets sent              : %u\n", b.sent);
    fprintf(out, "    packets received total    : %u\n", b.received);
    fprintf(out, "    packets received in order : %u\n", b.in_order);
    fprintf(out, "    packets per second        : %u\n", b.received / (uint32_t)b.duration);
    fprintf(out, "    bytes per second          : %.0f\n", bytes);
    fprintf(out, "    Mbit/s                    : %.0f\n", bytes * 8 / 1000000);
    return 1;
}
