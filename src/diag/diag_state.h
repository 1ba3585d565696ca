// The diagnostics' state in one record: the loopback benchmark's run, the
// traffic dump's writers per interface and the injection's frame buffer.
// The dump's capture handle, writer and byte count are the interface's
// (INTERFACE in the object model); what the dump keeps beside them is here.
// The benchmark's test frame buffer stays thread_local in benchmark.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "config/object_types.h"
#include "diag/benchmark.h"
#include "packet/frame.h"

// The loopback benchmark (benchmark.cpp).
struct BENCHMARKSTATE {
    std::mutex lock;              // guards run
    BMSTATE run;                  // the last run, read and written under lock
    std::atomic<int> running;     // run.running, for the frame path's checks without the lock
};

// Per interface: how much the dump's writer holds unflushed, and where the
// file ended at the last flush that succeeded (a record boundary). Guarded
// by the interface lock like the writer itself (dump.cpp).
struct DUMPFILE {
    size_t pending;
    long good_end;
    char *buffer;   // the stream's buffer, WRITEBUF bytes from the heap, freed after the stream
};

struct DIAGSTATE {
    BENCHMARKSTATE benchmark;
    DUMPFILE dump[IFSLOTS];
    // The frame `inject` runs through the chain: the chain may rewrite a
    // frame in place, up to the size any received frame has. Command
    // thread only (commands run one by one).
    uint8_t inject_frame[FRAMEBUF];
};

extern DIAGSTATE diag_state;

// Puts the diagnostics back to their start-up state: no benchmark run
// (a sender thread of a run sees it end), every dump that is open closed
// (its file keeps what was written) and its writer state cleared. Keeps
// the benchmark lock. Call it while the interface records still hold the
// dumps' writers (before config_init_tables, which forgets them).
void diag_state_reset();
