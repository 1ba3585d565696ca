// The kvnagent binary run as a process and asked over UDP on loopback; see
// agent_harness.h.
#include "agent_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The usage text agent_usage must print, byte for byte. AgentOptions.UsageText compares against
// it.
const char expected_usage[] =
    "\n"
    "  kvnagent (Korvane load agent) revision 1.0\n"
    "  usage:\n"
    "    server            kvnagent <options>    port\n"
    "    request (test)    kvnagent <options> -r address port\n"
    "  options:\n"
    "    -0                return 1 minute load avg    (server,default)\n"
    "    -1                return 5 minute load avg    (server)\n"
    "    -2                return 15 minute load avg   (server)\n"
    "    -6                use IPv6 instead of IPv4\n"
    "    -f                stay in foreground          (server)\n"
    "    -c <command>      specify command             (server)\n"
    "    -d                enable debug and foreground (both)\n"
    "    -t <targetid>     specify targetid            (request)\n"
    "\n";

namespace {

// A monotonic clock, so deadlines are not moved by changes to the wall clock.
long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Waits up to ms for our child pid to end; its exit code (128 + signal), or
// -1 when it is still running.
int reap(pid_t pid, int ms)
{
    // Polls every 5 ms without blocking. A waitpid error (for example, a pid already reaped) is
    // reported as -1, the same as still running. A child killed by SIGKILL gives 137.
    long deadline = now_ms() + ms;
    for (;;) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0)
            return -1;
        if (now_ms() >= deadline)
            return -1;
        poll(nullptr, 0, 5);
    }
}

}  // namespace

// The agent runs with stdin on /dev/null and stdout and stderr on pipes. On a pipe failure the
// AgentRun is returned as constructed.
AgentRun agent_start(const std::vector<std::string> &args, const AgentStart &how)
{
    AgentRun r;
    int pout[2], perr[2];
    // O_CLOEXEC keeps these pipes from leaking into agents started later, which would hold a write
    // end open and keep a reader from seeing end of file.
    if (pipe2(pout, O_CLOEXEC) != 0)
        return r;
    if (pipe2(perr, O_CLOEXEC) != 0) {
        close(pout[0]);
        close(pout[1]);
        return r;
    }
    r.pid = fork();
    if (r.pid == 0) {
        // setsid must come first: only a session leader without a terminal can take a controlling
        // terminal with TIOCSCTTY.
        if (how.new_session)
            setsid();
        if (how.controlling_tty >= 0)
            ioctl(how.controlling_tty, TIOCSCTTY, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // Every inherited descriptor above stderr is closed, so the agent starts with only 0 to 2.
        // The descriptor limit is set afterwards and counts from there.
        close_range(3, ~0U, 0);
        if (how.max_files >= 0) {
            struct rlimit lim = {(rlim_t)how.max_files, (rlim_t)how.max_files};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(KVNAGENT_BINARY));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KVNAGENT_BINARY, argv.data());
        // _exit rather than exit, so the child does not run the test process's exit handlers or
        // flush its copied stdio buffers.
        _exit(127);
    }
    // The parent drops its write ends; otherwise reads would never see end of file after the agent
    // exits.
    close(pout[1]);
    close(perr[1]);
    r.out = pout[0];
    r.err = perr[0];
    // On a failed fork, no process will write, so the read ends are closed too.
    if (r.pid < 0) {
        close(r.out);
        close(r.err);
        r.out = r.err = -1;
    }
    return r;
}

void agent_finish(AgentRun &r, int ms)
{
    long deadline = now_ms() + ms;
    std::string *dst[2] = {&r.stdout_text, &r.stderr_text};
    int *fds[2] = {&r.out, &r.err};
    // Both pipes are drained while waiting, so an agent is never stuck on a full pipe. The loop
    // ends when both pipes reach end of file or the deadline passes.
    while ((r.out >= 0 || r.err >= 0) && now_ms() < deadline) {
        // A closed pipe is set to -1, and poll ignores negative descriptors.
        struct pollfd p[2] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}};
        if (poll(p, 2, (int)(deadline - now_ms())) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (*fds[i] < 0 || p[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(*fds[i], buf, sizeof buf);
            if (n <= 0) {
                close(*fds[i]);
                *fds[i] = -1;
            } else {
                dst[i]->append(buf, (size_t)n);
            }
        }
    }
    long left = deadline - now_ms();
    if (r.pid > 0) {
        // The child gets only the time left, then is killed. Its code becomes 128 + SIGKILL.
        r.code = reap(r.pid, left > 0 ? (int)left : 0);
        if (r.code < 0) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
            r.code = 128 + SIGKILL;
        }
    }
    // What a killed process wrote before it ended.
    for (int i = 0; i < 2; i++) {
        if (*fds[i] < 0)
            continue;
        // Non-blocking, so an empty pipe whose write end some other process still holds returns at
        // once instead of hanging.
        fcntl(*fds[i], F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = read(*fds[i], buf, sizeof buf)) > 0)
            dst[i]->append(buf, (size_t)n);
        close(*fds[i]);
        *fds[i] = -1;
    }
}

AgentRun agent_run(const std::vector<std::string> &args, int ms)
{
    AgentRun r = agent_start(args);
    agent_finish(r, ms);
    return r;
}

AgentProcs::AgentProcs()
{
    // Detached agents are adopted by the test process, so that they can be
    // reaped by their pid like any child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

AgentProcs::~AgentProcs()
{
    // Each recorded agent still alive is killed and reaped before adoption of orphans is turned
    // off.
    for (pid_t pid : pids)
        end(pid);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void AgentProcs::end(pid_t pid)
{
    if (pid <= 0)
        return;
    // Only a pid that is still our child (not yet reaped, so not reused).
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT with WNOHANG checks, without reaping, that the pid is still an unreaped child. The
    // waitpid after the kill then reaps it, and an exited child that is not yet reaped is simply
    // reaped.
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Binds port 0 so that the kernel picks a free port. A dual-stack IPv6 socket is tried first, with
// IPv4 as the fallback. The socket is closed before returning, so the port can be taken by someone
// else before the agent binds it. Returns -1 when no port can be had.
int free_udp_port()
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd >= 0) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
            getsockname(fd, (struct sockaddr *)&a, &len) == 0) {
            close(fd);
            return ntohs(a.sin6_port);
        }
        close(fd);
    }
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

int udp_ask(int family, int port, const std::string &request, std::string *reply, int ms)
{
    // A new socket for each ask gets its own local port, so a late reply to an earlier ask cannot
    // be read as this one's.
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_storage to;
    memset(&to, 0, sizeof to);
    socklen_t tolen;
    if (family == AF_INET6) {
        auto *a = (struct sockaddr_in6 *)&to;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
        tolen = sizeof *a;
    } else {
        auto *a = (struct sockaddr_in *)&to;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
        tolen = sizeof *a;
    }
    // Returns the reply's length, or -1 when sending fails, no reply comes within ms, or recv
    // fails. Replies longer than 2048 bytes are cut short by recv.
    int got = -1;
    if (sendto(fd, request.data(), request.size(), 0, (struct sockaddr *)&to, tolen) ==
        (ssize_t)request.size()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) == 1) {
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 0) {
                got = (int)n;
                if (reply != nullptr)
                    reply->assign(buf, (size_t)n);
            }
        }
    }
    close(fd);
    return got;
}

bool agent_answers(int family, int port, int ms)
{
    long deadline = now_ms() + ms;
    do {
        // The two bytes are a request for target id 1, and a six-byte reply counts as an answer.
        // The do-while tries at least once, even when ms is 0.
        if (udp_ask(family, port, std::string("\0\1", 2), nullptr, 100) == 6)
            return true;
    } while (now_ms() < deadline);
    return false;
}

bool agent_serving(AgentProcs &procs, int family, const std::vector<std::string> &args, int *port,
                   AgentRun *run)
{
    // Up to five tries, each on a newly chosen free port appended to the arguments. Every agent is
    // registered before waiting, so it is ended on failure or when procs goes.
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = free_udp_port();
        std::vector<std::string> a = args;
        a.push_back(std::to_string(*port));
        AgentRun r = agent_start(a);
        if (r.pid <= 0)
            return false;
        procs.add(r.pid);
        bool answered = false;
        long deadline = now_ms() + 10000;
        while (now_ms() < deadline) {
            if (agent_answers(family, *port, 200)) {
                answered = true;
                break;
            }
            int status;
            // This reaps the ended agent. procs.end below then finds no child and does nothing.
            if (waitpid(r.pid, &status, WNOHANG) == r.pid)
                break;  // ended (the port was taken meanwhile): another port
        }
        if (answered) {
            if (run != nullptr) {
                *run = r;
            } else {
                // Kept open, never read: a debug agent writing to a closed
                // pipe would die of SIGPIPE. Its few lines fit the pipe.
                static std::vector<int> kept;
                kept.push_back(r.out);
                kept.push_back(r.err);
            }
            return true;
        }
        procs.end(r.pid);
        close(r.out);
        close(r.err);
    }
    return false;
}

pid_t udp_port_owner(int port, bool ipv6)
{
    // Each line of the table holds the local address as hex IP:port. For example, 0100007F:1388 is
    // port 5000. The first socket on that port with a nonzero inode is taken.
    std::ifstream table(ipv6 ? "/proc/net/udp6" : "/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, ino;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> ino;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        if (strtol(local.c_str() + colon + 1, nullptr, 16) == port && ino != "0") {
            inode = ino;
            break;
        }
    }
    if (inode.empty())
        return -1;
    std::string want = "socket:[" + inode + "]";
    pid_t owner = -1;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    // The owner is found by scanning every numeric /proc entry's descriptors for a link to
    // socket:[inode]. Returns -1 when there is no match or /proc cannot be read.
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string fddir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fddir.c_str());
        if (fds == nullptr)
            continue;
        while (struct dirent *f = readdir(fds)) {
            char target[PATH_MAX];
            // readlink does not end the string with a null, so its returned length bounds the
            // comparison.
            ssize_t n = readlink((fddir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, (size_t)n) == want) {
                owner = (pid_t)pid;
                break;
            }
        }
        closedir(fds);
        if (owner > 0)
            break;
    }
    closedir(proc);
    return owner;
}

bool reply_fields(const std::string &reply, unsigned *target_id, unsigned *value)
{
    if (reply.size() != 6)
        return false;
    // Bytes go through unsigned char so that values from 0x80 up are not sign-extended. ab cd 01
    // 02 03 04 gives target 0xabcd and value 0x01020304.
    auto b = [&](size_t i) { return (unsigned)(unsigned char)reply[i]; };
    *target_id = b(0) << 8 | b(1);
    *value = b(2) << 24 | b(3) << 16 | b(4) << 8 | b(5);
    return true;
}
