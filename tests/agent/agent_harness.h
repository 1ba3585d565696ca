// The kvnagent binary under test run as a process: started with pipes on its
// standard streams, asked over real UDP on loopback, and ended by its exact
// pid. Every process a test starts is held by an AgentProcs, which kills and
// reaps what is still alive when the test ends, however it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// One run of kvnagent.
struct AgentRun {
    pid_t pid = -1;
    int out = -1, err = -1;  // the test's ends of its standard output and error
    std::string stdout_text, stderr_text;
    int code = -1;  // exit code, 128 + signal, -1 while it has not ended
};

// How a run starts.
struct AgentStart {
    bool new_session = false;   // setsid before exec: no controlling terminal
    int controlling_tty = -1;   // with new_session: make this terminal (slave fd) the controlling one
    int max_files = -1;         // RLIMIT_NOFILE for the agent, or unchanged
};

// Starts kvnagent with the arguments; standard input on /dev/null.
AgentRun agent_start(const std::vector<std::string> &args, const AgentStart &how = {});
// Collects output and error to their end and reaps it, within ms
// milliseconds; at the deadline it is killed (code then 128 + 9).
void agent_finish(AgentRun &r, int ms);
// Runs kvnagent to its end (killed after ms milliseconds).
AgentRun agent_run(const std::vector<std::string> &args, int ms);

// The processes a test started, killed by their exact pid and reaped when
// the object goes. Detached agents are reaped because the test process is
// made a child subreaper while one of these exists.
struct AgentProcs {
    std::vector<pid_t> pids;
    AgentProcs();
    ~AgentProcs();
    AgentProcs(const AgentProcs &) = delete;
    AgentProcs &operator=(const AgentProcs &) = delete;
    void add(pid_t pid) { pids.push_back(pid); }
    // Kills pid (one of ours) with SIGKILL and reaps it.
    void end(pid_t pid);
};

// A UDP port that was free on both loopback families a moment ago.
int free_udp_port();

// Sends the bytes to the port on the loopback address of the family
// (AF_INET 127.0.0.1, AF_INET6 ::1) from a fresh socket and waits up to ms
// milliseconds for one datagram back. Returns its length (its bytes in
// *reply), or -1 when none came.
int udp_ask(int family, int port, const std::string &request, std::string *reply, int ms);

// Asks again and again (each wait short) until an answer comes or ms
// milliseconds pass; true when the agent on the port answers.
bool agent_answers(int family, int port, int ms);

// Starts a foreground agent (args followed by a free port) and waits until
// it answers; retries on another port when the port was taken meanwhile.
// The pid goes into procs; *port gets the port. False when it never answered.
bool agent_serving(AgentProcs &procs, int family, const std::vector<std::string> &args, int *port,
                   AgentRun *run = nullptr);

// The pid of the process holding the UDP port (IPv4 or IPv6 table), from
// /proc/net/udp* and /proc/*/fd; -1 when none is found.
pid_t udp_port_owner(int port, bool ipv6);

// A reply's target id and value; false unless it is 6 bytes.
bool reply_fields(const std::string &reply, unsigned *target_id, unsigned *value);

// The bytes of the usage text, with our revision line.
extern const char expected_usage[];
