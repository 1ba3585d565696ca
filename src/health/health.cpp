// Health probes of targets and the gateway.
#include "health/health.h"

#include "command/process.h"
#include "config/config_state.h"
#include "health/scripts.h"

void health_start_probes(int n)
{
    if (!valid_target(n) || !dmn.is_daemon)
        return;
    scripts_start(n);
}

