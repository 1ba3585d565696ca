// The harness shared by the SNMP bridge fuzz target and the replay of its
// seed corpus. An input that starts with 'o' is an OID for the client's
// parser (the rest of the input, up to its first zero byte), asked as a
// get and as a get-next with instances 0 and 3 running; one that starts
// with 'p' is what snmpd writes to `kvn -p` (no instance running); any
// other input is a request as the daemon's SNMP thread reads it from its
// pipe.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one input. Returns false when the outcome breaks the protocol: a
// request field outside 0..9999, an instance outside 0..128, a request
// text that is not 20 characters, an answer that is neither a single
// newline nor three lines under the subtree, or a persistent answer that
// is not PONG, NONE or not-writable.
bool snmp_harness_run(const uint8_t *data, size_t size);
