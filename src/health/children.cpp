// Child processes: running a command and waiting for it by its pid within
// a bound, and the reaper of the children nobody waits for.
//
// The reaper's table holds the pids of released children (plugins). The
// SIGCHLD handler walks it and collects each entry with waitpid(pid,
// WNOHANG), which never touches a child outside the table, so a thread
// waiting for its own command always gets that command's status. The
// handler uses only atomics and waitpid, both async-signal-safe.
//
// An entry being examined is claimed first (its slot holds ORPHAN_CLAIMED
// until the look is over), so two sweeps (the handler on one thread, a
// release on another) never both wait for one pid, and a pid cannot be
// reaped, reused by a new command and then waited for by the other sweep.
// A SIGCHLD that arrives while an entry is claimed finds it claimed and
// passes over it; the sweep holding the claim sees the signal counter move
// and looks again, so no ended child is left behind.
//
// Commands run in a process group of their own (the shell is its leader),
// so a command that runs past its bound is ended together with everything
// it started, including background children that would otherwise hold the
// daemon's pipe open or run on unattended. The wait is bounded through a
// pidfd, which becomes readable when the child ends; where the kernel has
// no pidfds, the child is looked at every 10 ms.
#include "health/children.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command/log.h"
#include "config/object_types.h"
#include "config/parameters.h"
#include "health/health_state.h"
#include "health/scripts.h"

// ---------------------------------------------------------------------------
// Reaper

constexpr pid_t ORPHAN_CLAIMED = -1;  // a sweep is looking at this entry

static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGCHLD handler needs lock-free words");

// Collects every released child that has ended. Async-signal-safe.
static void reap_orphans()
{
    CHILDRENSTATE &reaper = health_state.children;
    int used = reaper.orphans_used.load();
    for (int k = 0; k < used; k++) {
        std::atomic<pid_t> &slot = reaper.orphans[k];
        for (;;) {
            pid_t pid = slot.load();
            if (pid <= 0)
                break;
            if (!slot.compare_exchange_strong(pid, ORPHAN_CLAIMED))
                continue;
            unsigned seen = reaper.sigchld_seen.load();
            int saved = errno;
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            bool gone = r == pid || (r < 0 && errno == ECHILD);
            errno = saved;
            slot.store(gone ? 0 : pid);
            if (gone || reaper.sigchld_seen.load() == seen)
                break;
        }
    }
}

static void sigchld_handler(int)
{
    health_state.children.sigchld_seen.fetch_add(1);
    reap_orphans();
}

void children_install_reaper()
{
    CHILDRENSTATE &reaper = health_state.children;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigchld_handler;
    sigemptyset(&sa.sa_mask);
    // Restarted calls keep the other threads' reads and waits going; a stop
    // or continue of a child is no business of the reaper.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    reaper.reaper_on.store(true);
    reap_orphans();
}

void child_release(pid_t pid)
{
    CHILDRENSTATE &reaper = health_state.children;
    if (pid <= 0 || !reaper.reaper_on.load())
        return;
    for (int k = 0; k < ORPHANMAX; k++) {
        pid_t free_slot = 0;
        if (!reaper.orphans[k].compare_exchange_strong(free_slot, pid))
            continue;
        int used = reaper.orphans_used.load();
        while (used < k + 1 && !reaper.orphans_used.compare_exchange_weak(used, k + 1)) {
        }
        // The child may have ended before it was in the table, and its
        // SIGCHLD found nothing to collect then.
        reap_orphans();
        return;
    }
    log_message(3, "no room to keep child %d for the reaper", (int)pid);
}

// ---------------------------------------------------------------------------
// Commands

static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // A pidfd is close-on-exec from the start.
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

// Forks a child that runs text in a new process group, its standard output
// going to out_fd when that is not -1. Returns its pid, or -1.
static pid_t spawn(const char *text, int out_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (out_fd >= 0) {
            // A copy above 2 first: with standard output closed in the
            // daemon, out_fd may itself be 0 or 1.
            int w = fcntl(out_fd, F_DUPFD, 3);
            if (w < 0 || dup2(w, 1) < 0)
                _exit(127);
            close(w);
        }
        exec_shell_command(text);
    }
    // The child makes its group too: whichever call comes first makes it,
    // so the group exists before the parent can signal it.
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

// How a wait ended.
enum WAITEND {
    WAIT_ERROR = -1,     // waitpid failed; errno tells why
    WAIT_RUNNING = 0,    // the deadline passed first
    WAIT_DONE = 1,       // the child exited or was killed
};

// Waits (without a bound) until pid has exited or was killed, through
// stops and continues.
static WAITEND wait_done(pid_t pid, int *status)
{
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WUNTRACED | WCONTINUED);
        if (r == pid) {
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                *status = st;
                return WAIT_DONE;
            }
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return WAIT_ERROR;
    }
}

// The same until the deadline (CLOCK_MONOTONIC milliseconds; 0 = none).
static WAITEND wait_until(pid_t pid, long long deadline, int *status)
{
    if (deadline == 0)
        return wait_done(pid, status);
    int pidfd = open_pidfd(pid);
    if (pidfd >= 0) {
        for (;;) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                close(pidfd);
                return WAIT_RUNNING;
            }
            struct pollfd p = {pidfd, POLLIN, 0};
            int r = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
            if (r > 0)
                break;
            if (r < 0 && errno != EINTR) {
                // Cannot happen with a valid pidfd; look by pid instead.
                close(pidfd);
                pidfd = -1;
                break;
            }
        }
        if (pidfd >= 0) {
            close(pidfd);
            return wait_done(pid, status);
        }
    }
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG | WUNTRACED | WCONTINUED);
        if (r == pid && (WIFEXITED(st) || WIFSIGNALED(st))) {
            *status = st;
            return WAIT_DONE;
        }
        if (r < 0 && errno != EINTR)
            return WAIT_ERROR;
        if (now_ms() >= deadline)
            return WAIT_RUNNING;
        struct timespec nap = {0, 10 * 1000000};
        nanosleep(&nap, nullptr);
    }
}

// Waits for the command pid until the deadline, ends its process group
// when the deadline passes, and returns the wait status or -1.
static int finish(pid_t pid, long long deadline)
{
    int status = 0;
    WAITEND end = wait_until(pid, deadline, &status);
    bool killed = false;
    if (end == WAIT_RUNNING) {
        // Its group is pid: the shell is not reaped yet, so the group
        // still exists even when the shell itself has just ended.
        if (kill(-pid, SIGKILL) != 0)
            kill(pid, SIGKILL);
        killed = true;
        end = wait_done(pid, &status);
    }
    if (end == WAIT_ERROR) {
        int e = errno;
        if (param_value(P_DEBUGSCOPE) == 1)
            log_message(3, "waitpid returned %d errno %d pid %d", -1, e, (int)pid);
        return -1;
    }
    if (killed) {
        if (param_value(P_DEBUGSCOPE) == 1)
            log_message(7, "command ran past its time and was killed (pid %d)", (int)pid);
        return -1;
    }
    return status;
}

static long long deadline_of(int timeout_s)
{
    return timeout_s > 0 ? now_ms() + (long long)timeout_s * 1000 : 0;
}

int run_command(const char *text, int timeout_s)
{
    if (text == nullptr || text[0] == '\0')
        return 1;
    if (!health_state.scripts.external_commands)
        return -1;
    long long deadline = deadline_of(timeout_s);
    pid_t pid = spawn(text, -1);
    if (pid < 0)
        return -1;
    return finish(pid, deadline);
}

// Reads the first line (size - 1 characters at most, newline removed) from
// fd until the deadline. A partial line counts when the writer ends or the
// deadline passes after some of it arrived, as a buffered line read of a
// pipe whose writer was killed would return it.
static CMDLINE_RESULT read_first_line(int fd, long long deadline, char *line, int size, int *err)
{
    int len = 0;
    *err = 0;
    for (;;) {
        if (len >= size - 1)
            break;
        long long left = deadline == 0 ? -1 : deadline - now_ms();
        if (deadline != 0 && left <= 0) {
            *err = ETIMEDOUT;
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left < 0 ? -1 : left > INT_MAX ? INT_MAX : (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *err = errno;
            break;
        }
        if (r == 0)
            continue;
        ssize_t got = read(fd, line + len, (size_t)(size - 1 - len));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *err = got < 0 ? errno : 0;
            break;
        }
        char *nl = (char *)memchr(line + len, '\n', (size_t)got);
        if (nl != nullptr) {
            len = (int)(nl - line);
            line[len] = '\0';
            return CMDLINE_LINE;
        }
        len += (int)got;
    }
    line[len] = '\0';
    return len > 0 ? CMDLINE_LINE : CMDLINE_NOLINE;
}

CMDLINE_RESULT run_command_line(const char *text, int timeout_s, char *line, int size, int *err)
{
    line[0] = '\0';
    *err = 0;
    if (text == nullptr || text[0] == '\0' || !health_state.scripts.external_commands) {
        *err = EINVAL;
        return CMDLINE_NOSTART;
    }
    long long deadline = deadline_of(timeout_s);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *err = errno;
        return CMDLINE_NOSTART;
    }
    pid_t pid = spawn(text, p[1]);
    int e = errno;
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        *err = e;
        return CMDLINE_NOSTART;
    }
    CMDLINE_RESULT got = read_first_line(p[0], deadline, line, size, err);
    close(p[0]);
    finish(pid, deadline);
    return got;
}
