// kvnagent: answers the balancer's load queries on a target host.
// Server mode binds a UDP port, detaches unless told to stay in the
// foreground, and answers every request with the load average or a
// command's number; request mode sends one request and prints the answer.
// The logic is in agent.cpp; this file is the process around it: sockets,
// detaching, the alarm. Links only against the system library.
#include "agent.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>
#ifdef __sun
#include <sys/loadavg.h>
#include <sys/termios.h>
#endif

namespace {

// The controlling terminal is given up. True when the TIOCNOTTY request
// on /dev/tty succeeds, or when there is no terminal to give up: without
// one (a service manager, setsid) /dev/tty cannot be opened, which is no
// error; and a terminal lost while asking (hung up) is given up as well.
bool
leave_terminal(void)
{
#ifdef TIOCNOTTY
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty < 0)
        return true;
    bool left = ioctl(tty, TIOCNOTTY, 0) == 0;
    close(tty);
    if (!left) {
        tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty < 0)
            return true;
        close(tty);
    }
    return left;
#else
    return true;
#endif
}

// Puts the server into the background: the first process exits with 0,
// the child leaves the controlling terminal and the session, logs to the
// system log and keeps no standard streams or working directory. Returns 0
// in the child, or an exit status when it cannot fork or leave the
// terminal.
int
detach(void)
{
    // The parent waits until the child has its own session: a parent that
    // leads the terminal's session would, by exiting, take the terminal
    // from the child between its open of /dev/tty and the request (which
    // then fails) and hang up the group the child is still in.
    int settled[2];
    if (pipe(settled) != 0) {  // the fork step fails all the same
        fputs("cannot fork\n", stderr);
        return AGENT_EX_OSERR;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fputs("cannot fork\n", stderr);
        return AGENT_EX_OSERR;
    }
    if (pid > 0) {
        close(settled[1]);
        char c;
        while (read(settled[0], &c, 1) < 0 && errno == EINTR) {
        }
        exit(AGENT_EX_OK);
    }
    close(settled[0]);

    if (!leave_terminal()) {
        fputs("error: cannot ioctl(IOCNOTTY)\n", stderr);
        return AGENT_EX_OSERR;
    }
    // A new session is a new process group too; a forked child leads no
    // group, so setsid cannot fail here, but keep the group change if it does.
    if (setsid() < 0)
        setpgid(0, 0);
    close(settled[1]);

    openlog("kvnagent", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        syslog(LOG_CRIT, "unable to open /dev/null");
        exit(AGENT_EX_OSERR);
    }
    if (dup2(null, STDIN_FILENO) < 0)
        syslog(LOG_ERR, "Unable to set /dev/null as stdin");
    if (dup2(null, STDOUT_FILENO) < 0)
        syslog(LOG_ERR, "Unable to set /dev/null as stdout");
    if (dup2(null, STDERR_FILENO) < 0)
        syslog(LOG_ERR, "Unable to set /dev/null as stderr");
    if (null > STDERR_FILENO)
        close(null);
    if (chdir("/") < 0)
        syslog(LOG_ERR, "Unable to chadir to /");
    return 0;
}

// Server mode: binds the port and answers requests, one at a time, for
// ever. Returns only an exit status of a failure before the first request.
int
serve(const AGENTSETTINGS *s)
{
    struct addrinfo hints, *found;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = s->ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    if (getaddrinfo(nullptr, s->port, &hints, &found) != 0) {
        fprintf(stderr, "kvnagent error for %s", s->port);
        return AGENT_EX_OSERR;
    }
    int fd = -1;
    for (struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        fputs("cannot create server socket\n", stderr);
        return AGENT_EX_OSERR;
    }
    // The commands of -c are no owners of the agent's port.
    fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (!s->foreground) {
        int status = detach();
        if (status != 0)
            return status;
    } else {
        // Opened lazily: the warnings of failing commands carry the name.
        openlog("kvnagent", LOG_PID, LOG_DAEMON);
    }

    FILE *debug = s->debug ? stderr : nullptr;
    for (;;) {
        unsigned char request[AGENT_REQUEST_MAX];
        // Zeroed each time: a request shorter than 2 bytes echoes zeros,
        // never what an earlier request left.
        memset(request, 0, sizeof request);
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd, request, sizeof request, 0, (struct sockaddr *)&from, &fromlen);
        if (n < 0) {
            if (errno != EINTR)
                syslog(LOG_ERR, "recvfrom: %s", strerror(errno));
            continue;
        }
        uint32_t value = agent_value(s, getloadavg, debug);
        // The value is unsigned: "%u" prints what "%d" would for every
        // value below 2^31, and no negative number above.
        if (debug != nullptr)
            fprintf(debug, "about to return %u\n", value);
        unsigned char reply[AGENT_REPLY_LEN];
        agent_build_reply(request, value, reply);
        if (sendto(fd, reply, sizeof reply, 0, (struct sockaddr *)&from, fromlen) < 0 && debug != nullptr)
            fprintf(debug, "sendto: %s\n", strerror(errno));
    }
}

// The alarm of request mode: nothing came within a second.
void
on_alarm(int)
{
    static const char text[] = "*timeout*\n";
    ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(AGENT_EX_TEMPFAIL);
}

// Request mode: one request to the agent, its answer printed.
int
request(const AGENTSETTINGS *s)
{
    struct addrinfo hints, *found;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = s->ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(s->address, s->port, &hints, &found);
    if (rc != 0) {
        fprintf(stderr, "error at getaddrinfo: %s\n", gai_strerror(rc));
        fputs("exiting.\n", stderr);
        return AGENT_EX_OSERR;
    }
    if (found == nullptr) {
        fputs("no matching results at getaddrinfo\n", stderr);
        fputs("exiting.\n", stderr);
        return AGENT_EX_OSERR;
    }
    int fd = -1;
    struct addrinfo *ai = found;
    for (; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd >= 0)
            break;
    }
    if (fd < 0) {
        fputs("cannot create client socket\n", stderr);
        fputs("exiting.\n", stderr);
        freeaddrinfo(found);
        return AGENT_EX_OSERR;
    }

    unsigned char req[AGENT_REQUEST_LEN];
    agent_build_request(s->target_id, req);
    struct sigaction alarm_action;
    memset(&alarm_action, 0, sizeof alarm_action);
    alarm_action.sa_handler = on_alarm;
    sigemptyset(&alarm_action.sa_mask);
    sigaction(SIGALRM, &alarm_action, nullptr);
    if (sendto(fd, req, sizeof req, 0, ai->ai_addr, ai->ai_addrlen) < 0) {
        perror("sendto");
        freeaddrinfo(found);
        return AGENT_EX_OSERR;
    }
    freeaddrinfo(found);
    alarm(1);

    // Larger than any reply, so that a wrong length is reported as sent.
    static unsigned char answer[65536];
    ssize_t n = recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr);
    if (n < 0) {
        perror("recvfrom");
        return AGENT_EX_OSERR;
    }
    alarm(0);
    uint16_t target_id;
    uint32_t value;
    if (agent_parse_reply(answer, (long)n, &target_id, &value))
        printf("target id: %u value: %u\n", (unsigned)target_id, (unsigned)value);
    else
        printf("invalid length %d returned\n", (int)n);
    return AGENT_EX_OK;
}

}  // namespace

int
main(int argc, char **argv)
{
    AGENTSETTINGS s;
    if (agent_parse_options(argc, argv, &s) != 0) {
        agent_usage(stderr);
        return AGENT_EX_USAGE;
    }
    return s.request_mode ? request(&s) : serve(&s);
}
