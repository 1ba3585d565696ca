// The probe sender: every second, the targets' due checks (echo, load
// agent, TCP connect, over IPv4 and IPv6) and the gateway's (echo, ARP,
// neighbour solicitation) go out from the I/O thread's once-a-second
// callback. Answers are matched by the hc module (health/hc.cpp) through
// the target number each probe carries, so nothing is kept per probe
// beyond the checks' counters.
#pragma once

#include <cstdint>

// First and last source port of the connect check's SYNs: each SYN takes
// the next port, and after PROBE_PORT_LAST the counter starts over.
constexpr uint16_t PROBE_PORT_FIRST = 30000;
constexpr uint16_t PROBE_PORT_LAST = 40000;

// Sends target n's checks that are due this second (advancing their
// counters): called once a second for each target.
void probe_target(int n);
