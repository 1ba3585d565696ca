// The command subsystem's state record and its reset.
#include "command/command_state.h"

#include <cstring>

// Constant-initialised: the log lock and the zeroed rest are in place
// before any constructor of another file can log.
constinit COMMANDSTATE command_state{};

void command_state_reset()
{
    command_state.interpreter.token_pos = nullptr;
    log_reset();
    command_state.process.termination_hook = nullptr;
    command_state.process.suffix[0] = '\0';

    CONTROLSTATE &c = command_state.control;
    memset(&c.client, 0, sizeof c.client);
    memset(&c.input, 0, sizeof c.input);
    c.got_interrupt = 0;
    c.got_timeout = 0;
    c.out_buffer[0] = '\0';
    c.clean[0] = '\0';
    sigemptyset(&c.wait_mask);
}
