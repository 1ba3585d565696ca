// The ha subsystem's state record and its reset.
#include "ha/ha_state.h"

// Constant-initialised: its start values are in the record's declaration,
// and it is ready before any constructor of another file runs.
constinit HASTATE ha_state;

void
ha_state_reset()
{
    SYNCSTATE &s = ha_state.sync;
    uint8_t gen = s.resync.gen;
    s = SYNCSTATE{};
    s.resync.gen = (uint8_t)(gen % 255 + 1);
}
