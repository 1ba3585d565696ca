/*
 * Runs kvn as a child on three pipes, feeding its input without blocking while poll drains its
 * output and error, so a full pipe on either side cannot stall the other. start_kvn forks and
 * writes what fits; finish_kvn must follow to feed the rest, collect both streams, close every
 * descriptor and reap within a deadline, and run_kvn does both. spawn_kvn_daemon starts a daemon
 * writing to a log, and kvn_daemon_ready polls its pid file and a control session until both
 * answer.
 */
#include "support/kvn_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "support/support.h"

static long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps deadlines from moving when the wall clock is set.
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Writes what the pipe takes now; closes standard input once all is out.
static void feed(KvnRun &r)
{
    while (r.in >= 0 && !r.input.empty()) {
        ssize_t n = write(r.in, r.input.data(), r.input.size());
        // The input pipe is full. The rest is written once poll reports it writable again.
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0)
            r.input.clear();  // the process no longer reads it
        else
            r.input.erase(0, (size_t)n);
    }
    // Closing standard input only after all input is written gives the child end of file at the
    // right point.
    if (r.in >= 0 && r.input.empty() && r.close_input) {
        close(r.in);
        r.in = -1;
    }
}

KvnRun start_kvn(const std::vector<std::string> &args, const std::string &input, bool close_input)
{
    KvnRun r;
    int pin[2], pout[2], perr[2];
    // If any pipe fails, r comes back with pid -1 and every descriptor at -1.
    if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // Closing every inherited descriptor from 3 up drops the child's copy of the input pipe's
        // write end. Without this, its standard input would never reach end of file.
        close_range(3, ~0U, 0);
        exec_kvn(args);
    }
    // The parent drops the child's ends. Otherwise its own write ends would keep out and err from
    // ever reaching end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    r.in = pin[1];
    r.out = pout[0];
    r.err = perr[0];
    // Only the input end is non-blocking: writes must never wait, while reads happen only after
    // poll.
    fcntl(r.in, F_SETFL, O_NONBLOCK);
    r.input = input;
    r.close_input = close_input;
    feed(r);
    return r;
}

void finish_kvn(KvnRun &r, int ms)
{
    long deadline = now_ms() + ms;
    // Input is closed here even when start_kvn was told to keep it open.
    r.close_input = true;
    feed(r);
    std::string *dst[2] = {&r.stdout_text, &r.stderr_text};
    int *fds[2] = {&r.out, &r.err};
    while ((r.out >= 0 || r.err >= 0) && now_ms() < deadline) {
        // poll ignores entries whose descriptor is negative, so finished streams drop out. The
        // same holds for r.in once input is closed.
        struct pollfd p[3] = {{r.out, POLLIN, 0}, {r.err, POLLIN, 0}, {r.in, POLLOUT, 0}};
        if (poll(p, 3, (int)(deadline - now_ms())) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (*fds[i] < 0 || p[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(*fds[i], buf, sizeof buf);
            // A read of 0 means end of file. Setting the descriptor to -1 lets the loop end once
            // both streams are done.
            if (n <= 0) {
                close(*fds[i]);
                *fds[i] = -1;
            } else {
                dst[i]->append(buf, n);
            }
        }
        if (p[2].revents & (POLLOUT | POLLERR))
            feed(r);
    }
    for (int *fd : {&r.in, &r.out, &r.err})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    long left = deadline - now_ms();
    // The wait gets the time left over, or 0 once the deadline has passed.
    r.code = wait_exit(r.pid, left > 0 ? (int)left : 0);
}

KvnRun run_kvn(const std::vector<std::string> &args, const std::string &input, int ms)
{
    KvnRun r = start_kvn(args, input);
    finish_kvn(r, ms);
    return r;
}

pid_t spawn_kvn_daemon(const std::vector<std::string> &args, const std::string &logpath)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int log = open(logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        close_range(3, ~0U, 0);
        exec_kvn(args);
    }
    return pid;
}

bool kvn_daemon_ready(pid_t pid, int instance, const TempRoot &root, int ms)
{
    // Instance 0 uses kvn.pid; instance 3, for example, uses kvn3.pid.
    std::string suffix = instance == 0 ? "" : std::to_string(instance);
    std::string pid_text = std::to_string(pid) + "\n";
    long deadline = now_ms() + ms;
    do {
        if (read_file(root.file("/var/run/kvn" + suffix + ".pid")) == pid_text &&
            run_kvn({"control", std::to_string(instance)}, "}\n", ms).code == 0)
            return true;
        // poll with no descriptors serves as a 20 ms sleep between attempts.
        poll(nullptr, 0, 20);
    } while (now_ms() < deadline);
    return false;
}

bool host_holds(std::initializer_list<const char *> addresses)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        // Only entries with an IPv4 address are compared.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
        for (const char *want : addresses)
            found = found || strcmp(text, want) == 0;
    }
    freeifaddrs(list);
    return found;
}
