// The diagnostics' state record and its reset (see diag_state.h).
#include "diag/diag_state.h"

#include "config/config_state.h"
#include "diag/dump.h"

constinit DIAGSTATE diag_state{};

void diag_state_reset()
{
    {
        BENCHMARKSTATE &b = diag_state.benchmark;
        std::lock_guard<std::mutex> g(b.lock);
        b.run = BMSTATE{};
        b.running.store(0, std::memory_order_release);
    }
    for (int n = 1; n <= MAXINTERFACE; n++)
        if (cfg.interfaces[n].dumper != nullptr)
            dump_close(n);
    // A writer the interface records no longer name (the tables were reset
    // under it) is not closed here: its buffer stays with its stream.
    for (DUMPFILE &d : diag_state.dump)
        d = DUMPFILE{};
}
