// The SNMP bridge's state record and its reset (see snmp_state.h).
#include "snmp/snmp_state.h"

constinit SNMPSTATE snmp_state = {.pipe_in = -1, .pipe_out = -1, .discarded = 0, .warned_at = 0, .warned = false};

void snmp_state_reset()
{
    snmp_state.discarded = 0;
    snmp_state.warned_at = 0;
    snmp_state.warned = false;
}
