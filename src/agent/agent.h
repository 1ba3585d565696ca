// The load agent's logic, apart from its sockets and its process: the
// command line read into a plain settings record, the value one request is
// answered with (from a load-average reader or from a command), and the
// request and reply datagrams of the agent protocol. kvnagent.cpp
// holds the program around it; the tests call it directly. Nothing here is
// shared with the daemon `kvn`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Exit statuses (BSD sysexits).
constexpr int AGENT_EX_OK = 0;
constexpr int AGENT_EX_USAGE = 64;
constexpr int AGENT_EX_OSERR = 71;
// Request mode got no answer within its second ("*timeout*"): a script
// that asks an agent must see that nothing answered.
constexpr int AGENT_EX_TEMPFAIL = 75;

// Wire sizes: the agent reads at most this much of a request and uses its
// first two bytes; the reply is always 6 bytes.
constexpr size_t AGENT_REQUEST_MAX = 64;
constexpr size_t AGENT_REQUEST_LEN = 2;
constexpr size_t AGENT_REPLY_LEN = 6;

// A command's first output line is read up to this many characters.
constexpr int AGENT_LINE_MAX = 63;

// Target id sent in request mode when -t is absent.
constexpr uint16_t AGENT_DEFAULT_TARGET_ID = 1;

// Everything the command line says.
struct AGENTSETTINGS {
    int load_index;       // 0, 1 or 2: the 1-, 5- or 15-minute average (-0/-1/-2)
    int ipv6;             // -6: IPv6 instead of IPv4
    int foreground;       // -f, or implied by -d: do not detach
    int debug;            // -d: debug messages on standard error
    int request_mode;     // -r: send one request and print the answer
    const char *command;  // -c: the command whose output is the value, or null
    uint16_t target_id;   // -t: request mode's target id (default 1)
    const char *address;  // request mode: the agent's address (name or literal)
    const char *port;     // the UDP port (number or service name)
};

// The system's load-average reader, getloadavg(3) or a test's: fills up to
// n averages and returns how many it filled, or -1.
typedef int (*AGENTLOADREADER)(double loads[], int n);

// Why a command gave no value; its text is the message logged.
enum AGENTCOMMANDFAILURE {
    AGENT_COMMAND_OK = 0,
    AGENT_COMMAND_NOT_STARTED,  // popen failed: "error popen()"
    AGENT_COMMAND_NO_OUTPUT,    // nothing to read: "error fgets()"
};

// Reads argv with getopt and "0126fdc:rt:" into *s (all settings reset
// first, so it may be called more than once in a process). Returns 0, or
// AGENT_EX_USAGE for an unknown option, a missing option argument, a -t
// value that is not a decimal number from 0 to 65535, or a wrong argument
// count (server mode one, the port; request mode two, address and port).
// getopt's own complaints are silenced: the caller prints the usage text.
// argv may be permuted (GNU getopt).
int agent_parse_options(int argc, char *argv[], AGENTSETTINGS *s);

// Writes the usage text (with its leading and trailing empty lines).
void agent_usage(FILE *f);

// The load value: the average chosen by index (0, 1, 2) among the three the
// reader gives (all taken as 0 when it does not give all three), negative
// as 0, times 100 truncated (exact for averages with up to six decimals),
// capped at 2^32-1, and 0 sent as 1. With debug non-null the chosen
// average is printed there first.
uint32_t agent_load_value(AGENTLOADREADER reader, int index, FILE *debug);

// The leading decimal number of a line: blanks skipped, an optional '+',
// then digits (capped at 2^32-1); 0 when there is none (a '-' included).
uint32_t agent_leading_number(const char *line);

// Runs the command through the shell, reads its first line (up to 63
// characters) and closes it; returns the line's leading number. When the
// command cannot be started or prints nothing, returns 0 with *failure
// saying which; otherwise *failure is AGENT_COMMAND_OK. With debug
// non-null, "executing script or command [%s]" is printed there first.
uint32_t agent_command_value(const char *command, FILE *debug, AGENTCOMMANDFAILURE *failure);

// The message for a failure ("error popen()", "error fgets()"), without a
// newline; empty for AGENT_COMMAND_OK.
const char *agent_command_failure_text(AGENTCOMMANDFAILURE failure);

// The value one request is answered with: the command's (a failing command
// answers 0 and is logged at warning level, and on debug as well) or the
// load's. Never ends the process.
uint32_t agent_value(const AGENTSETTINGS *s, AGENTLOADREADER reader, FILE *debug);

// The reply to a request: its first two bytes unchanged, then the value
// big-endian. request must hold at least 2 bytes (the server's receive
// buffer is zeroed before each receive, so a shorter request echoes zeros).
void agent_build_reply(const unsigned char *request, uint32_t value, unsigned char reply[AGENT_REPLY_LEN]);

// The request of request mode: the target id big-endian.
void agent_build_request(uint16_t target_id, unsigned char request[AGENT_REQUEST_LEN]);

// Reads a reply: true, with its target id and value, when len is 6.
bool agent_parse_reply(const unsigned char *reply, long len, uint16_t *target_id, uint32_t *value);
