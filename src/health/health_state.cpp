// The health subsystem's state record and its reset.
#include "health/health_state.h"

#include "health/scripts.h"

// Constant-initialised: its start values are in the record's declaration,
// so the SIGCHLD handler and the threads find it ready whatever runs first.
constinit HEALTHSTATE health_state;

void
health_state_reset()
{
    // Ending a plugin empties its link as well (a link without a plugin
    // holds no pidfd and no bytes).
    for (int n = 1; n <= MAXSERVER; n++)
        plugin_stop(n);
    PROBESTATE &p = health_state.probes;
    p.syn_port = PROBE_PORT_FIRST;
    p.walk_number = 0;
    p.probed_in_walk.fill(0);
}
