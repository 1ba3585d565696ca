// The SNMP bridge's state in one record: the daemon side's two pipes and
// the count behind its rate-limited warning. The client side (`kvn -g`,
// `kvn -n`, `kvn -p`) is a process of its own and keeps nothing between
// requests; the thread's request and answer buffers live on its stack for
// one request.
#pragma once

struct SNMPSTATE {
    // The request pipe, read by the SNMP thread, and the answer pipe, written
    // by it; -1 until snmp_init opens them at start-up, then the thread's
    // for the life of the process.
    int pipe_in;
    int pipe_out;
    // Oversized requests discarded since the last warning, and the uptime
    // of that warning; written by the SNMP thread only.
    unsigned discarded;
    unsigned warned_at;
    bool warned;   // a warning was logged since start (warned_at holds)
};

extern SNMPSTATE snmp_state;

// Puts the bridge back to its start-up state: the warning's count starts
// again. The pipes stay as they are: once snmp_init opened them, the SNMP
// thread reads and writes them for the life of the process (a test suite
// starts one thread for all its tests), and closing them under it would
// end it.
void snmp_state_reset();
