// The daemon subsystem's state in one record: what start-up made and keeps
// for the threads it starts.
//
// The process record `dmn` and the uptime word are the command floor's
// (command/process.h); the release and banner texts are constant.
#pragma once

#include "command/control.h"
#include "daemon/notify.h"

constexpr int DAEMON_CHANNELS = 4;  // pipe pairs: main, auxiliary, command, fourth

struct DAEMONSTATE {
    // The command channel of every pipe pair, opened by daemon_start before
    // the command threads start and handed to them; nullptr before.
    CMDCHANNEL *channels[DAEMON_CHANNELS];
    // What systemd was last told (daemon/notify.h); inactive until start-up
    // finds itself in the foreground with NOTIFY_SOCKET set.
    NOTIFYSTATE notify;
};

extern DAEMONSTATE daemon_state;

// Back to the start values: no channels, notification inactive. A channel the record held is not
// closed (its command thread, if any, still reads it); only tests, which
// start no command threads, reset the record.
void daemon_state_reset();
