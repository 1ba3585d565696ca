// The daemon subsystem's state record and its reset.
#include "daemon/daemon_state.h"

DAEMONSTATE daemon_state;

void daemon_state_reset()
{
    for (CMDCHANNEL *&ch : daemon_state.channels)
        ch = nullptr;
    notify_reset(daemon_state.notify);
}
