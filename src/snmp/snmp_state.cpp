// The SNMP bridge's state record and its reset (see snmp_state.h).
#include "snmp/snmp_state.h"

constinit SNMPSTATE snmp_state = {.pipe_in = -1, .pipe_out = -1};

void snmp_state_reset()
{
}
