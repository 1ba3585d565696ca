// The kvnagent binary as a process: its usage text and exit codes, real UDP
// datagrams on loopback (IPv4 and IPv6) to a foreground agent, the request
// mode against an agent, a silent port and a wrong-length answer, and the
// detaching into the background. Every process started is ended by its
// exact pid (AgentProcs) when the test ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent.h"
#include "agent_harness.h"

namespace {

// A UDP socket bound on the loopback address of the family, port chosen by
// the system; closed with the object.
struct BoundSocket {
    // Stays -1 when socket, bind or getsockname fails, so every test checks fd before it uses
    // port.
    int fd = -1;
    // The port the system picked, in host byte order; it stays -1 on any failure.
    int port = -1;
    // With any set, the socket binds the wildcard address instead of loopback, so the port is held
    // on every address of the family, as PortInUseExits71 needs.
    explicit BoundSocket(int family, bool any = false)
    {
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        // sockaddr_storage fits either family, and the same buffer then takes getsockname's
        // answer.
        struct sockaddr_storage a;
        memset(&a, 0, sizeof a);
        // len starts as the size of the family's address, and getsockname overwrites it with the
        // size it filled.
        socklen_t len;
        if (family == AF_INET6) {
            auto *a6 = (struct sockaddr_in6 *)&a;
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = any ? in6addr_any : in6addr_loopback;
            len = sizeof *a6;
        } else {
            auto *a4 = (struct sockaddr_in *)&a;
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
            len = sizeof *a4;
        }
        // Binding port 0 lets the system choose a port, and getsockname reads that port back; on
        // either failure the socket is closed and fd reset, so the destructor does not close it
        // again.
        if (bind(fd, (struct sockaddr *)&a, len) != 0 || getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // The port field sits at a different place in each family's struct, so it is read through
        // that struct and converted from network order.
        port = ntohs(family == AF_INET6 ? ((struct sockaddr_in6 *)&a)->sin6_port
                                        : ((struct sockaddr_in *)&a)->sin_port);
    }
    ~BoundSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The IPv6 tests skip when no UDP socket can be bound to ::1.
bool have_ipv6_loopback()
{
    BoundSocket s(AF_INET6);
    return s.fd >= 0;
}

// Each int becomes one char, so {0x12, 0x34} gives the two bytes 0x12 0x34.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back((char)b);
    return s;
}

// The fields of /proc/<pid>/stat after the command name: state, ppid,
// pgrp, session, tty_nr, ...
std::vector<std::string> stat_fields(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    // A missing stat file, for example of a process already gone, gives an empty vector, and the
    // callers' size checks catch that.
    FILE *f = fopen(path, "r");
    std::vector<std::string> fields;
    if (f == nullptr)
        return fields;
    char buf[1024];
    // Reads at most 1023 bytes so that the terminating zero always fits.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Splits after the last ')' because the command name in parentheses may itself hold spaces or
    // ')'. Field 0 is then the state, field 1 the parent pid, and so on, as expect_detached
    // indexes them.
    char *p = strrchr(buf, ')');
    if (p == nullptr)
        return fields;
    char *save = nullptr;
    // Splitting on the newline too keeps the line's trailing newline out of the last field.
    for (char *w = strtok_r(p + 1, " \n", &save); w != nullptr; w = strtok_r(nullptr, " \n", &save))
        fields.push_back(w);
    return fields;
}

std::string link_of(const std::string &path)
{
    char target[PATH_MAX];
    // readlink does not terminate the target, so its length n is what builds the string; an
    // unreadable link gives an empty string.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

// Sends one request and returns the reply's value; the reply must echo
// the request's two bytes.
unsigned ask_value(int family, int port)
{
    std::string reply;
    // The bytes 0x00 0x05 ask for target id 5; the agent echoes them, and reply_fields reads them
    // back as id 5.
    EXPECT_EQ(udp_ask(family, port, bytes({0x00, 0x05}), &reply, 5000), 6);
    // Set to zero, so a missing or short reply returns 0; the EXPECTs above have already recorded
    // the failure.
    unsigned id = 0, value = 0;
    EXPECT_TRUE(reply_fields(reply, &id, &value));
    EXPECT_EQ(id, 5u);
    return value;
}

// The stderr text a foreground agent wrote so far (its pipe left open).
std::string drain(int fd, const std::string &until, int ms)
{
    std::string text;
    // Non-blocking, so the inner read loop stops when the pipe is empty instead of waiting on an
    // agent whose stderr stays open.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Rounds of about 10 ms up to ms, so 5000 allows some 500 rounds; the text read so far is
    // returned even when until never shows up.
    for (int waited = 0; waited <= ms; waited += 10) {
        char buf[4096];
        ssize_t n;
        // Everything already buffered is read before the search, so until may arrive in the middle
        // of a larger chunk.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        if (text.find(until) != std::string::npos)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        // Waits up to 10 ms for more bytes; an early return from poll just starts the next round.
        poll(&p, 1, 10);
    }
    return text;
}

// --- usage and start-up failures ---

TEST(KvnagentUsage, NoArgumentPrintsUsageAndExits64)
{
    AgentRun r = agent_run({}, 5000);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.stderr_text, expected_usage);
    EXPECT_EQ(r.stdout_text, "");
}

TEST(KvnagentUsage, WrongArgumentsPrintUsageAndExit64)
{
    // Each list breaks the command line in a different way: two ports, -f with no port, an unknown
    // option, -c with nothing after it, -r with too few or too many operands, a target id too
    // large or not a number, and an unknown digit option.
    std::vector<std::vector<std::string>> cases = {
        {"5000", "6000"},
        {"-f"},
        {"-x", "5000"},
        {"-c"},
        {"-r", "127.0.0.1"},
        {"-r", "127.0.0.1", "5000", "extra"},
        {"-r", "-t", "65536", "127.0.0.1", "5000"},
        {"-r", "-t", "abc", "127.0.0.1", "5000"},
        {"-9", "5000"},
    };
    for (const std::vector<std::string> &args : cases) {
        AgentRun r = agent_run(args, 5000);
        // args[0] tags each failure with the case it came from.
        EXPECT_EQ(r.code, 64) << args[0];
        EXPECT_EQ(r.stderr_text, expected_usage) << args[0];
        EXPECT_EQ(r.stdout_text, "") << args[0];
    }
}

TEST(KvnagentServer, UnknownServiceExits71)
{
    // The port operand is neither a number nor a known service name; the agent names it on stderr,
    // with no newline, and exits 71.
    AgentRun r = agent_run({"-f", "kvn-no-such-service"}, 5000);
    EXPECT_EQ(r.code, 71);
    EXPECT_EQ(r.stderr_text, "kvnagent error for kvn-no-such-service");
}

TEST(KvnagentServer, PortInUseExits71)
{
    // Held for the whole test, the wildcard IPv4 socket leaves the agent no way to bind the same
    // port.
    BoundSocket taken(AF_INET, true);
    ASSERT_GE(taken.fd, 0);
    AgentRun r = agent_run({"-f", std::to_string(taken.port)}, 5000);
    EXPECT_EQ(r.code, 71);
    EXPECT_EQ(r.stderr_text, "cannot create server socket\n");
}

// --- server mode over UDP ---

// Requests of every length get 6 bytes back: the request's first two bytes
// (zeros where a short request has none, never an earlier request's), the
// command's value.
void echo_test(int family, const std::vector<std::string> &extra)
{
    AgentProcs procs;
    int port;
    std::vector<std::string> args = extra;
    // -f keeps the agent in the foreground, and -c makes the value of every answer the command's
    // output, here 7.
    args.insert(args.end(), {"-f", "-c", "echo 7"});
    ASSERT_TRUE(agent_serving(procs, family, args, &port));

    // 100 bytes counting down from 0xff, so its first two are 0xff 0xfe.
    std::string hundred;
    for (int i = 0; i < 100; i++)
        hundred.push_back((char)(0xff - i));
    // Short and long requests alternate, so an empty or one-byte request that follows a longer one
    // shows that the missing bytes come back as zeros, not as the previous request's bytes.
    struct Case {
        std::string request;
        std::string echoed;
    } cases[] = {
        {bytes({0x12, 0x34}), bytes({0x12, 0x34})},
        {bytes({0xab, 0xcd}), bytes({0xab, 0xcd})},
        {"", bytes({0x00, 0x00})},
        {bytes({0xee, 0xdd}), bytes({0xee, 0xdd})},
        {bytes({0x5a}), bytes({0x5a, 0x00})},
        {std::string(64, '\x81'), bytes({0x81, 0x81})},
        {bytes({0x00, 0x00}), bytes({0x00, 0x00})},
        {hundred, bytes({0xff, 0xfe})},
        {bytes({0x99}), bytes({0x99, 0x00})},
        {bytes({0x08, 0x00}), bytes({0x08, 0x00})},
    };
    for (const Case &c : cases) {
        std::string reply;
        // ASSERT stops the loop at a missing reply; substr(2) on a shorter reply would otherwise
        // throw.
        ASSERT_EQ(udp_ask(family, port, c.request, &reply, 5000), 6) << c.request.size() << " bytes";
        EXPECT_EQ(reply.substr(0, 2), c.echoed) << c.request.size() << " bytes";
        // Bytes 2 to 5 hold the value 7 as four big-endian bytes.
        EXPECT_EQ(reply.substr(2), bytes({0, 0, 0, 7})) << c.request.size() << " bytes";
    }
}

TEST(KvnagentServer, EchoesRequestBytesIPv4)
{
    echo_test(AF_INET, {});
}

TEST(KvnagentServer, EchoesRequestBytesIPv6)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    // -6 makes the agent serve IPv6, and echo_test asks it over ::1.
    echo_test(AF_INET6, {"-6"});
}

TEST(KvnagentServer, LoadAverageIsAtLeastOne)
{
    AgentProcs procs;
    int port;
    ASSERT_TRUE(agent_serving(procs, AF_INET, {"-f"}, &port));
    // Without -c, the agent answers with its load figure; each of the two answers must be at least
    // 1.
    EXPECT_GE(ask_value(AF_INET, port), 1u);
    EXPECT_GE(ask_value(AF_INET, port), 1u);
}

TEST(KvnagentServer, DebugNamesTheChosenAverage)
{
    // -0 always comes first and c.option last, so the cases for -1 and -2 show that a later option
    // replaces an earlier one.
    struct Case {
        const char *option;
        const char *line;
    } cases[] = {
        {"-0", "1-minute system-load: "},
        {"-1", "5-minute system-load: "},
        {"-2", "15-minute system-load: "},
    };
    for (const Case &c : cases) {
        AgentProcs procs;
        AgentRun run;
        int port;
        // -d alone keeps it in the foreground: it stays the process started.
        ASSERT_TRUE(agent_serving(procs, AF_INET, {"-0", "-d", c.option}, &port, &run)) << c.option;
        unsigned value = ask_value(AF_INET, port);
        // The debug line for an answer carries the value that was sent, so waiting for it makes
        // sure the load lines of this request are already in text.
        std::string said = "about to return " + std::to_string(value) + "\n";
        std::string text = drain(run.err, said, 5000);
        EXPECT_NE(text.find(said), std::string::npos) << c.option << ": " << text;
        // Every load line names the average chosen last.
        int load_lines = 0;
        size_t at = 0;
        // Walks text line by line; a last line without a newline is still checked.
        while (at < text.size()) {
            size_t eol = text.find('\n', at);
            std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            if (line.find("system-load") != std::string::npos) {
                load_lines++;
                // rfind(prefix, 0) == 0 holds exactly when the line starts with that prefix.
                EXPECT_EQ(line.rfind(c.line, 0), 0u) << c.option << ": " << line;
            }
            at = eol == std::string::npos ? text.size() : eol + 1;
        }
        EXPECT_GE(load_lines, 1) << text;
        // The test owns the pipe ends of the run and closes them here; AgentProcs ends only the
        // process.
        close(run.out);
        close(run.err);
    }
}

TEST(KvnagentServer, CommandValues)
{
    AgentProcs procs;
    int port42, port0;
    // Two agents on separate ports at the same time; alternating requests show that each answers
    // with its own command's value.
    ASSERT_TRUE(agent_serving(procs, AF_INET, {"-f", "-c", "echo 42"}, &port42));
    ASSERT_TRUE(agent_serving(procs, AF_INET, {"-f", "-c", "echo 0"}, &port0));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ask_value(AF_INET, port42), 42u);
        EXPECT_EQ(ask_value(AF_INET, port0), 0u);
    }
}

TEST(KvnagentServer, SilentCommandAnswersZeroAndKeepsServing)
{
    AgentProcs procs;
    AgentRun run;
    int port;
    // Like -d alone above, this stays in the foreground, so run.err is the agent's stderr; the
    // command true prints nothing.
    ASSERT_TRUE(agent_serving(procs, AF_INET, {"-d", "-c", "true"}, &port, &run));
    EXPECT_EQ(ask_value(AF_INET, port), 0u);
    EXPECT_EQ(ask_value(AF_INET, port), 0u);
    // Waiting for "about to return 0" followed by the next request's "executing" makes sure the
    // first request's lines are complete.
    std::string text = drain(run.err, "about to return 0\nexecuting", 5000);
    // With no line from the command, its first read fails and the value falls back to 0.
    EXPECT_NE(text.find("executing script or command [true]\nerror fgets()\nabout to return 0\n"),
              std::string::npos)
        << text;
    close(run.out);
    close(run.err);
}

TEST(KvnagentServer, CommandSilentOnceThenNumbered)
{
    // mkdtemp replaces the Xs in place, so dir becomes the path of the new directory.
    char dir[] = "/tmp/kvnagent_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string flag = std::string(dir) + "/ran";
    {
        AgentProcs procs;
        int port;
        // Silent while the flag file is missing (and then makes it), 42
        // once it is there.
        ASSERT_TRUE(agent_serving(
            procs, AF_INET, {"-f", "-c", "if [ -e " + flag + " ]; then echo 42; else touch " + flag + "; fi"},
            &port));
        EXPECT_EQ(ask_value(AF_INET, port), 42u);  // the requests that found it serving made the flag
        // Removing the flag makes the next run of the command silent again (answer 0) and makes it
        // recreate the flag, so the two requests after it answer 42.
        unlink(flag.c_str());
        EXPECT_EQ(ask_value(AF_INET, port), 0u);
        EXPECT_EQ(ask_value(AF_INET, port), 42u);
        EXPECT_EQ(ask_value(AF_INET, port), 42u);
    }
    // By this point procs has left scope and killed the agent, so no request can recreate the flag
    // before it and the directory are removed.
    unlink(flag.c_str());
    rmdir(dir);
}

TEST(KvnagentServer, CommandThatCannotStartAnswersZeroAndKeepsServing)
{
    // With four descriptors (the standard three and the socket) popen
    // finds none for its pipe.
    AgentProcs procs;
    // Up to five tries, since a port found free can be taken before the agent binds it.
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_udp_port();
        AgentStart how;
        how.max_files = 4;
        AgentRun run = agent_start({"-d", "-c", "echo 42", std::to_string(port)}, how);
        ASSERT_GT(run.pid, 0);
        procs.add(run.pid);
        // An agent that never answers is killed and its pipes closed before the next port is
        // tried.
        if (!agent_answers(AF_INET, port, 5000)) {
            procs.end(run.pid);
            close(run.out);
            close(run.err);
            continue;
        }
        EXPECT_EQ(ask_value(AF_INET, port), 0u);
        EXPECT_EQ(ask_value(AF_INET, port), 0u);
        // Waits until the popen failure and its fallback value 0 show up on stderr.
        std::string text = drain(run.err, "error popen()\nabout to return 0\n", 5000);
        EXPECT_NE(text.find("executing script or command [echo 42]\nerror popen()\nabout to return 0\n"),
                  std::string::npos)
            << text;
        // The agent is killed by its pid first; agent_finish then reads the rest of both pipes.
        procs.end(run.pid);
        agent_finish(run, 5000);
        return;
    }
    // Reached only when none of the five agents answered.
    FAIL() << "no agent started on a free port";
}

// --- request mode ---

TEST(KvnagentRequest, AsksTheAgentIPv4)
{
    AgentProcs procs;
    int port;
    ASSERT_TRUE(agent_serving(procs, AF_INET, {"-f", "-c", "echo 42"}, &port));
    // -t 300 sets the target id sent; the output line shows it back beside the command's value 42.
    AgentRun r = agent_run({"-r", "-t", "300", "127.0.0.1", std::to_string(port)}, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "target id: 300 value: 42\n");
    EXPECT_EQ(r.stderr_text, "");

    r = agent_run({"-r", "127.0.0.1", std::to_string(port)}, 10000);  // -t absent: 1
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "target id: 1 value: 42\n");

    // The options come before -r, and the host is a name to resolve rather than a literal address.
    r = agent_run({"-t", "0", "-r", "localhost", std::to_string(port)}, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "target id: 0 value: 42\n");

    // -d in request mode leaves stdout unchanged; 65535 is accepted while 65536 is a usage error
    // above.
    r = agent_run({"-r", "-d", "-t", "65535", "127.0.0.1", std::to_string(port)}, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "target id: 65535 value: 42\n");
}

TEST(KvnagentRequest, AsksTheAgentIPv6)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    AgentProcs procs;
    int port;
    ASSERT_TRUE(agent_serving(procs, AF_INET6, {"-6", "-f", "-c", "echo 4711"}, &port));
    // -6 together with the ::1 literal asks over IPv6; target id 2048 comes back as it was sent.
    AgentRun r = agent_run({"-6", "-r", "-t", "2048", "::1", std::to_string(port)}, 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdout_text, "target id: 2048 value: 4711\n");
    EXPECT_EQ(r.stderr_text, "");
}

TEST(KvnagentRequest, SilentPortTimesOut)
{
    // A bound socket that never answers: the request stays queued in its buffer.
    BoundSocket silent(AF_INET);
    ASSERT_GE(silent.fd, 0);
    AgentRun r = agent_run({"-r", "127.0.0.1", std::to_string(silent.port)}, 10000);
    // A script sees that nothing answered: 75, not the 0 of an answer.
    EXPECT_EQ(r.code, AGENT_EX_TEMPFAIL);
    EXPECT_EQ(r.stdout_text, "*timeout*\n");
    EXPECT_EQ(r.stderr_text, "");
    // The request did arrive: the target id 1, big-endian.
    char buf[16];
    // MSG_DONTWAIT reads what is already queued; 2 bytes is the whole request.
    EXPECT_EQ(recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(buf, 2), bytes({0x00, 0x01}));
}

TEST(KvnagentRequest, SilentPortTimesOutIPv6)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    BoundSocket silent(AF_INET6);
    ASSERT_GE(silent.fd, 0);
    // Target id 513 is 0x0201, so the request must be the bytes 0x02 0x01.
    AgentRun r = agent_run({"-6", "-r", "-t", "513", "::1", std::to_string(silent.port)}, 10000);
    EXPECT_EQ(r.code, AGENT_EX_TEMPFAIL);
    EXPECT_EQ(r.stdout_text, "*timeout*\n");
    char buf[16];
    EXPECT_EQ(recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(buf, 2), bytes({0x02, 0x01}));
}

TEST(KvnagentRequest, WrongLengthAnswer)
{
    // Every length except 6, from empty up to more than the peer's 64-byte read buffer.
    for (int length : {0, 2, 4, 5, 7, 64, 200}) {
        BoundSocket peer(AF_INET);
        ASSERT_GE(peer.fd, 0);
        // Answers the first request with `length` bytes.
        std::thread answer([&] {
            struct pollfd p = {peer.fd, POLLIN, 0};
            // Gives up after 10 seconds, so join cannot hang when no request arrives.
            if (poll(&p, 1, 10000) != 1)
                return;
            char buf[64];
            struct sockaddr_storage from;
            socklen_t fromlen = sizeof from;
            if (recvfrom(peer.fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fromlen) < 0)
                return;
            // Only the length is checked, so every byte is the same filler value.
            std::string reply((size_t)length, '\x07');
            sendto(peer.fd, reply.data(), reply.size(), 0, (struct sockaddr *)&from, fromlen);
        });
        AgentRun r = agent_run({"-r", "127.0.0.1", std::to_string(peer.port)}, 10000);
        answer.join();
        // A wrong-length answer still exits 0 and reports the length on stdout, unlike the timeout
        // above.
        EXPECT_EQ(r.code, 0) << length;
        EXPECT_EQ(r.stdout_text, "invalid length " + std::to_string(length) + " returned\n");
    }
}

TEST(KvnagentRequest, UnresolvableExits71)
{
    // The service name cannot be resolved, so request mode fails at address lookup and exits 71.
    AgentRun r = agent_run({"-r", "127.0.0.1", "kvn-no-such-service"}, 10000);
    EXPECT_EQ(r.code, 71);
    EXPECT_EQ(r.stderr_text.rfind("error at getaddrinfo: ", 0), 0u) << r.stderr_text;
    EXPECT_TRUE(r.stderr_text.ends_with("\nexiting.\n")) << r.stderr_text;
    // "\nexiting.\n" is 10 characters long, so the first newline must be the one that starts it;
    // the lookup message therefore fits on one line.
    EXPECT_EQ(r.stderr_text.find('\n'), r.stderr_text.size() - 10) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
}

// --- detaching ---

// Starts a background agent (no -f) the way `how` says; the first process
// must end with 0 and leave a detached agent answering on the port. That
// agent's pid goes into procs and is returned (-1 on failure).
pid_t detached_agent(AgentProcs &procs, const AgentStart &how, const std::vector<std::string> &args, int *port)
{
    // Up to five tries, since the port can be taken between free_udp_port and the agent's bind.
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = free_udp_port();
        std::vector<std::string> a = args;
        a.push_back(std::to_string(*port));
        // With no -f, the process started only detaches a child and exits; the child keeps
        // serving.
        AgentRun r = agent_start(a, how);
        if (r.pid <= 0)
            return -1;
        procs.add(r.pid);
        // Ends when the parent has exited and the child has let go of the
        // pipes (its standard streams now on /dev/null).
        agent_finish(r, 10000);
        if (r.code == 71 && r.stderr_text == "cannot create server socket\n")
            continue;  // the port was taken meanwhile
        EXPECT_EQ(r.code, 0) << r.stderr_text;
        EXPECT_EQ(r.stderr_text, "");
        EXPECT_EQ(r.stdout_text, "");
        if (r.code != 0)
            return -1;
        // The detached child needs time to bind and start answering; it gets up to 10 seconds.
        if (!agent_answers(AF_INET, *port, 10000))
            return -1;
        // The serving process is found through /proc, since the process started has exited and
        // never reported its child's pid.
        pid_t owner = udp_port_owner(*port, false);
        // Added at once, so AgentProcs kills it even when a later check fails.
        if (owner > 0)
            procs.add(owner);
        // The pid on the port must differ from the first process: the serving process is its
        // detached child.
        EXPECT_NE(owner, r.pid);
        return owner;
    }
    return -1;
}

void expect_detached(pid_t pid)
{
    std::vector<std::string> st = stat_fields(pid);
    ASSERT_GE(st.size(), 5u);
    // Field 1 is the parent pid; an orphaned agent is adopted by the test because the test is a
    // child subreaper.
    EXPECT_EQ(st[1], std::to_string(getpid())) << "adopted by the test (subreaper)";
    // Process group, session and tty_nr: equal to its own pid twice, and 0, mean it leads a new
    // session with no controlling terminal.
    EXPECT_EQ(st[2], std::to_string(pid)) << "process group";
    EXPECT_EQ(st[3], std::to_string(pid)) << "session";
    EXPECT_EQ(st[4], "0") << "controlling terminal";
    std::string base = "/proc/" + std::to_string(pid);
    // The working directory must be the root.
    EXPECT_EQ(link_of(base + "/cwd"), "/");
    // All three standard streams must be /dev/null, which is also why agent_finish saw the pipes
    // close.
    for (const char *fd : {"/fd/0", "/fd/1", "/fd/2"})
        EXPECT_EQ(link_of(base + fd), "/dev/null") << fd;
}

TEST(KvnagentDetach, WithoutControllingTerminal)
{
    AgentProcs procs;
    AgentStart how;
    how.new_session = true;  // as under setsid or a service manager: no /dev/tty
    int port;
    pid_t pid = detached_agent(procs, how, {"-c", "echo 5"}, &port);
    ASSERT_GT(pid, 0);
    expect_detached(pid);
    EXPECT_EQ(ask_value(AF_INET, port), 5u);
    EXPECT_EQ(ask_value(AF_INET, port), 5u);
    // Once that exact pid is killed, nothing holds the port any more, so no second agent was left
    // behind.
    procs.end(pid);
    EXPECT_EQ(udp_port_owner(port, false), -1);
}

TEST(KvnagentDetach, FromAControllingTerminal)
{
    // O_NOCTTY keeps the test itself from taking the terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        GTEST_SKIP() << "no pseudo-terminal";
    }
    // The slave is also opened without becoming the test's terminal; the start options make it the
    // agent's controlling terminal.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        GTEST_SKIP() << "no pseudo-terminal";
    }
    {
        AgentProcs procs;
        AgentStart how;
        how.new_session = true;
        how.controlling_tty = slave;  // the agent leads the terminal's session
        int port;
        pid_t pid = detached_agent(procs, how, {"-c", "echo 6"}, &port);
        ASSERT_GT(pid, 0);
        expect_detached(pid);
        EXPECT_EQ(ask_value(AF_INET, port), 6u);
    }
    close(slave);
    close(master);
}

TEST(KvnagentDetach, IPv6)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    AgentProcs procs;
    AgentStart how;
    how.new_session = true;
    // Same retry as detached_agent, here with -6 and the IPv6 port table.
    for (int attempt = 0; attempt < 5; attempt++) {
        int port = free_udp_port();
        AgentRun r = agent_start({"-6", "-c", "echo 66", std::to_string(port)}, how);
        ASSERT_GT(r.pid, 0);
        procs.add(r.pid);
        agent_finish(r, 10000);
        // A 71 is taken to mean the port was taken meanwhile, and another port is tried.
        if (r.code == 71)
            continue;
        ASSERT_EQ(r.code, 0) << r.stderr_text;
        ASSERT_TRUE(agent_answers(AF_INET6, port, 10000));
        // The IPv6 UDP table is searched, since the agent bound only an IPv6 socket.
        pid_t pid = udp_port_owner(port, true);
        ASSERT_GT(pid, 0);
        procs.add(pid);
        expect_detached(pid);
        EXPECT_EQ(ask_value(AF_INET6, port), 66u);
        return;
    }
    FAIL() << "no agent started on a free port";
}

}  // namespace
