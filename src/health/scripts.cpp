// External commands: placeholder substitution, the per-target script,
// agent-script and alert threads, the commands run once (alerts, init
// commands, VRRP scripts), the co-process start and the server plugins
// with their line exchange.
//
// Scripts and alerts run through run_command (health/children.h): each in
// a process group of its own, waited for by its pid by the thread that
// started it, and ended with its whole group when it runs past its bound.
// A health script's bound is its check's timeout: a run that has not
// finished by the time the check would count as failed anyway is a failed
// run. The target's mutex is held only while the configuration is read and
// the results are written, never while a command runs.
//
// A plugin is a long-running shell command that reads one request line on
// its standard input and answers one line on its standard output. The
// daemon trusts nothing about it: it may never answer, answer late, stop
// reading or end at any time. So every exchange is bounded: the pipe ends
// on our side are non-blocking, and a request that cannot be written or an
// answer that has not arrived within PLUGIN_TIMEOUT_MS is a failed
// exchange, which removes the plugin for good (until the server is enabled
// again). Writing into the pipe of a plugin that has ended raises SIGPIPE,
// whose default action would end the daemon; start_plugin makes sure the
// signal is ignored, so such a write fails with EPIPE and counts as a
// failed exchange. Commands started by the daemon get the default action
// back before they run.
//
// Nobody waits for a plugin: its pid goes to the reaper (child_release),
// which collects it once it has ended, killed or by itself. It is
// signalled through a pidfd where the kernel has them: once a plugin that
// ended by itself has been reaped its pid may belong to an unrelated
// process, which a plain kill() would hit.
#include "health/scripts.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "config/threads.h"
#include "config/vrrp_state.h"
#include "health/children.h"
#include "health/health.h"
#include "health/health_state.h"
#include "packet/interface_hooks.h"

// ---------------------------------------------------------------------------
// Placeholders

void substitute_target(char *text, int n, const char *status)
{
    const TARGET &t = cfg.targets[n];
    char ip4[16], ip6[INET6_ADDRSTRLEN], port[8], number[8];
    snprintf(ip4, sizeof ip4, "%d.%d.%d.%d", t.ipaddr[0], t.ipaddr[1], t.ipaddr[2], t.ipaddr[3]);
    if (inet_ntop(AF_INET6, t.ipaddr6, ip6, sizeof ip6) == nullptr)
        ip6[0] = '\0';
    snprintf(port, sizeof port, "%d", (int)ntohs(t.port));
    snprintf(number, sizeof number, "%d", n);
    const struct {
        const char *placeholder;
        const char *value;
    } rows[] = {
        {"$ipaddr$", ip4}, {"$ipaddr6$", ip6}, {"$port$", port}, {"$target$", number}, {"$status$", status},
    };
    for (const auto &r : rows)
        substitute(text, r.placeholder, r.value);
}

// ---------------------------------------------------------------------------
// Target threads

bool script_sleep(int seconds)
{
    // A signal (SIGCHLD of a command) may cut the sleep short; sleep the rest.
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return true;
}

int script_threads_running() { return health_state.scripts.threads_running.load(); }

// What a check's thread copies out under the target's mutex.
struct CHECKCOPY {
    char cmd[CMDLEN];
    int32_t interval;
    int32_t timeout;
};

// Copies check c of target t when the target is enabled and the check is
// on (a command and an interval of at least 1). False otherwise.
static bool copy_check(TARGET &t, const SCRIPTCHECK &c, CHECKCOPY *out)
{
    pthread_mutex_lock(&t.lock);
    bool on = t.enabled != 0 && c.cmd[0] != '\0' && c.interval >= 1;
    if (on) {
        memcpy(out->cmd, c.cmd, CMDLEN - 1);
        out->cmd[CMDLEN - 1] = '\0';
        out->interval = c.interval;
        out->timeout = c.timeout;
    }
    pthread_mutex_unlock(&t.lock);
    return on;
}

// The command of a check with the target's placeholders and its current
// status text.
static void prepare_check(int n, char *cmd)
{
    char status[STATUSLEN];
    target_status_text(n, status, sizeof status);
    substitute_target(cmd, n, status);
}

// The script and script6 threads: a run that exits with 0 is a good
// answer at the moment it started; anything else clears lastok.
static void script_loop(int n, bool v6)
{
    SCRIPTSSTATE &sc = health_state.scripts;
    TARGET &t = cfg.targets[n];
    SCRIPTCHECK &c = v6 ? t.script6 : t.script;
    if (param_value(P_DEBUGSCOPE) == 1)
        log_message(7, v6 ? "script6 thread started for target %ld" : "script thread started for target %ld",
                    (long)n);
    if (!sc.wait(5))
        return;
    for (;;) {
        unsigned now = get_uptime();
        CHECKCOPY k;
        if (!copy_check(t, c, &k)) {
            if (!sc.wait(1))
                return;
            continue;
        }
        prepare_check(n, k.cmd);
        int st = run_command(k.cmd, k.timeout);
        bool ok = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (param_value(P_DEBUGSCOPE) == 1) {
            log_message(7, v6 ? "script6 target %ld returned %d" : "script target %ld returned %d", (long)n, st);
            if (st == -1)
                log_message(7, v6 ? "script6 call failed for target %ld" : "script call failed for target %ld",
                            (long)n);
            else if (WIFEXITED(st))
                log_message(7, "WIFEXITED is TRUE for target %ld", (long)n);
            else
                log_message(7, "WIFEXITED is FALSE for target %ld", (long)n);
            if (ok)
                log_message(7, "setting lastok of target %ld to %d", (long)n, (int)now);
            else
                log_message(7, "setting lastok of target %ld to 0", (long)n);
        }
        // Under the mutex, and as whole words: the evaluation and the
        // status text read them without it.
        pthread_mutex_lock(&t.lock);
        if (ok)
            __atomic_store_n(&c.lastok, now, __ATOMIC_RELAXED);
        else
            check_answer_failed(c.lastok, c.started);
        pthread_mutex_unlock(&t.lock);
        if (!sc.wait(k.interval))
            return;
    }
}

// One agent-script run: the first number the command prints is the
// target's agent value; 0 (nothing printed, no number, no start) is a
// failed check.
static void ascript_run(int n, const CHECKCOPY &k)
{
    TARGET &t = cfg.targets[n];
    bool debug = param_value(P_DEBUGSCOPE) == 2;
    if (debug)
        log_message(7, "ascript command = \"%s\"", k.cmd);
    char line[ASCRIPT_LINEMAX + 1];
    int err = 0;
    unsigned value = 0;
    CMDLINE_RESULT got = run_command_line(k.cmd, k.timeout, line, sizeof line, &err);
    if (got == CMDLINE_NOSTART) {
        if (debug)
            log_message(7, "ascript popen failed %d", err);
    } else if (got == CMDLINE_NOLINE) {
        if (debug)
            log_message(7, "ascript fgets failed %d", err);
    } else {
        if (debug)
            log_message(7, "ascript fgets returned \"%s\"", line);
        unsigned v;
        if (sscanf(line, "%u", &v) == 1) {
            value = v;
            if (debug)
                log_message(7, "ascript return value is %u", v);
        } else if (debug) {
            log_message(7, "ascript sscanf failed");
        }
    }
    if (debug)
        log_message(7, "ascript target %ld returned %u", (long)n, value);
    unsigned now = get_uptime();
    pthread_mutex_lock(&t.lock);
    __atomic_store_n(&t.agent_value, value, __ATOMIC_RELAXED);
    if (value != 0)
        __atomic_store_n(&t.ascript.lastok, now, __ATOMIC_RELAXED);
    else
        check_answer_failed(t.ascript.lastok, t.ascript.started);
    pthread_mutex_unlock(&t.lock);
}

static void ascript_loop(int n)
{
    SCRIPTSSTATE &sc = health_state.scripts;
    TARGET &t = cfg.targets[n];
    if (param_value(P_DEBUGSCOPE) == 2)
        log_message(7, "ascript thread started for target %ld", (long)n);
    for (;;) {
        if (!sc.wait(1))
            return;
        CHECKCOPY k;
        while (copy_check(t, t.ascript, &k)) {
            prepare_check(n, k.cmd);
            ascript_run(n, k);
            if (!sc.wait(k.interval))
                return;
        }
    }
}

// Runs target n's alert (up false) or upalert (up true) when it is set and
// pending. The flag is cleared before the command runs: a state change
// recorded while it runs raises the flag again and is run at the next
// round instead of being lost.
static void run_pending_alert(int n, bool up)
{
    TARGET &t = cfg.targets[n];
    int32_t &pending = up ? t.upalert_pending : t.alert_pending;
    const char *text = up ? t.upalert : t.alert;
    const char *recorded = up ? t.status_up : t.status_down;
    char cmd[CMDLEN], status[STATUSLEN];
    pthread_mutex_lock(&t.lock);
    bool due = pending == 1 && text[0] != '\0';
    if (due) {
        memcpy(cmd, text, CMDLEN - 1);
        cmd[CMDLEN - 1] = '\0';
        memcpy(status, recorded, STATUSLEN - 1);
        status[STATUSLEN - 1] = '\0';
        pending = 0;
    }
    pthread_mutex_unlock(&t.lock);
    if (!due)
        return;
    substitute_target(cmd, n, status);
    run_command(cmd, COMMAND_TIMEOUT_S);
}

// The alert thread. While alerts are suppressed on a backup, pending
// alerts stay pending and run once this node may run them.
static void alert_loop(int n)
{
    for (;;) {
        if (!health_state.scripts.wait(10))
            return;
        if (vrrp_backup() && param_value(P_BACKUPALERTS) == 0)
            continue;
        run_pending_alert(n, false);
        run_pending_alert(n, true);
    }
}

static int thread_target(void *arg) { return (int)(intptr_t)arg; }

static void *script4_thread(void *arg)
{
    script_loop(thread_target(arg), false);
    health_state.scripts.threads_running.fetch_sub(1);
    return nullptr;
}

static void *script6_thread(void *arg)
{
    script_loop(thread_target(arg), true);
    health_state.scripts.threads_running.fetch_sub(1);
    return nullptr;
}

static void *ascript_thread(void *arg)
{
    ascript_loop(thread_target(arg));
    health_state.scripts.threads_running.fetch_sub(1);
    return nullptr;
}

static void *alert_thread(void *arg)
{
    alert_loop(thread_target(arg));
    health_state.scripts.threads_running.fetch_sub(1);
    return nullptr;
}

void scripts_start(int n)
{
    SCRIPTSSTATE &sc = health_state.scripts;
    if (!valid_target(n) || !sc.external_commands)
        return;
    void *(*const threads[])(void *) = {script4_thread, script6_thread, ascript_thread, alert_thread};
    for (void *(*fn)(void *) : threads) {
        // Counted before it starts, so that a test ending the threads
        // never sees 0 while one is still on its way.
        sc.threads_running.fetch_add(1);
        run_thread_and_detach(fn, (void *)(intptr_t)n);
    }
}

// ---------------------------------------------------------------------------
// Commands run once

static void *detached_thread(void *arg)
{
    DETACHEDCMD &d = *static_cast<DETACHEDCMD *>(arg);
    run_command(d.text, COMMAND_TIMEOUT_S);
    d.busy.store(0, std::memory_order_release);
    return nullptr;
}

// Starts text in a detached thread that runs it and waits for it.
static void start_detached(const char *text)
{
    SCRIPTSSTATE &sc = health_state.scripts;
    if (text == nullptr || text[0] == '\0' || !sc.external_commands)
        return;
    for (DETACHEDCMD &d : sc.detached) {
        int idle = 0;
        if (!d.busy.compare_exchange_strong(idle, 1, std::memory_order_acquire))
            continue;
        snprintf(d.text, sizeof d.text, "%s", text);
        run_thread_and_detach(detached_thread, &d);
        return;
    }
    log_message(4, "command not started, %d commands still running: %s", DETACHEDMAX, text);
}

void run_alert_command(const char *command) { start_detached(command); }

void run_init_command(int n)
{
    if (valid_interface(n))
        start_detached(cfg.interfaces[n].init);
}

void vrrp_state_scripts(int state)
{
    if (state != VRRP_MASTER && state != VRRP_BACKUP)
        return;
    bool master = state == VRRP_MASTER;
    start_detached(master ? cfg.vrrp.mscript : cfg.vrrp.bscript);
    if (param_value(P_VRRPSTATEPLUGIN) == 1)
        plugin_report_vrrp_state(master ? "MASTER" : "BACKUP");
}

// ---------------------------------------------------------------------------
// Co-process start

void exec_shell_command(const char *text)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // An ignored signal stays ignored across exec (a command's pipelines
    // rely on SIGPIPE ending their writers, its shell on SIGCHLD); caught
    // ones go back to the default there anyway. The numbers the C library
    // keeps for itself refuse the change, which does no harm.
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl("/bin/sh", "sh", "-c", text, (char *)nullptr);
    _exit(127);
}

// Ignores SIGPIPE unless someone already chose what it does.
static void ignore_sigpipe()
{
    struct sigaction cur;
    if (sigaction(SIGPIPE, nullptr, &cur) != 0)
        return;
    if ((cur.sa_flags & SA_SIGINFO) != 0 || cur.sa_handler != SIG_DFL)
        return;
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

static void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

pid_t start_plugin(const char *text, FILE **to, FILE **from)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        log_message(3, "error creating input pipe");
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        log_message(3, "error creating output pipe");
        return -1;
    }
    ignore_sigpipe();
    pid_t pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        log_message(3, "error at fork");
        return -1;
    }
    if (pid == 0) {
        // Copies above 2 first: with standard input or output closed in
        // the daemon, a pipe end may itself be 0 or 1 and a dup2 onto it
        // would close the other one.
        int r = fcntl(in[0], F_DUPFD, 3);
        int w = fcntl(out[1], F_DUPFD, 3);
        if (r < 0 || w < 0 || dup2(r, 0) < 0 || dup2(w, 1) < 0)
            _exit(127);
        close(r);
        close(w);
        exec_shell_command(text);
    }
    close(in[0]);
    close(out[1]);
    set_nonblocking(in[1]);
    set_nonblocking(out[0]);
    *to = fdopen(in[1], "w");
    *from = fdopen(out[0], "r");
    if (*to == nullptr || *from == nullptr) {
        // No stream, no exchange: the child must not run on unattended.
        kill(pid, SIGKILL);
        if (*to != nullptr)
            fclose(*to);
        else
            close(in[1]);
        if (*from != nullptr)
            fclose(*from);
        else
            close(out[0]);
        *to = *from = nullptr;
        log_message(3, "error creating input pipe");
        return -1;
    }
    return pid;
}

// ---------------------------------------------------------------------------
// Server plugins

static int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        return fd;
    return errno == ESRCH ? PIDFD_GONE : PIDFD_USE_KILL;
#else
    (void)pid;
    return PIDFD_USE_KILL;
#endif
}

static void kill_plugin(pid_t pid, int pidfd)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        return;
    }
#endif
    if (pidfd != PIDFD_GONE && pid > 0)
        kill(pid, SIGKILL);
}

// Kills server n's plugin and clears what the record and the link hold of
// it. The link's lock is held.
static void end_plugin(int n)
{
    SERVER &s = cfg.servers[n];
    PLUGINLINK &k = health_state.scripts.links[n];
    pid_t pid = s.plugin_pid;
    __atomic_store_n(&s.plugin_pid, 0, __ATOMIC_RELEASE);
    kill_plugin(pid, k.pidfd);
    if (k.pidfd >= 0)
        close(k.pidfd);
    k.pidfd = PIDFD_GONE;
    k.len = 0;
    if (s.plugin_in != nullptr)
        fclose(s.plugin_in);
    if (s.plugin_out != nullptr)
        fclose(s.plugin_out);
    s.plugin_in = s.plugin_out = nullptr;
}

int plugin_start(int n)
{
    SCRIPTSSTATE &sc = health_state.scripts;
    if (!sc.external_commands) {
        log_message(6, "plugin of server %d not started: external commands are off", n);
        return 0;
    }
    SERVER &s = cfg.servers[n];
    PLUGINLINK &k = sc.links[n];
    std::lock_guard<std::mutex> hold(k.lock);
    if (s.plugin_pid != 0)
        return 1;
    FILE *to = nullptr, *from = nullptr;
    pid_t pid = start_plugin(s.plugin, &to, &from);
    if (pid < 0)
        return 0;
    k.pidfd = open_pidfd(pid);
    child_release(pid);
    k.len = 0;
    s.plugin_in = to;
    s.plugin_out = from;
    __atomic_store_n(&s.plugin_pid, pid, __ATOMIC_RELEASE);
    return 1;
}

void plugin_stop(int n)
{
    std::lock_guard<std::mutex> hold(health_state.scripts.links[n].lock);
    if (cfg.servers[n].plugin_pid != 0)
        end_plugin(n);
}

static long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes. True when ready.
static bool wait_ready(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Writes the whole request. False on a closed pipe (EPIPE), another write
// error, or a plugin that stopped reading until the deadline.
static bool write_request(int fd, const char *line, int len, long long deadline)
{
    int off = 0;
    while (off < len) {
        ssize_t w = write(fd, line + off, (size_t)(len - off));
        if (w > 0) {
            off += (int)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Takes one line (newline removed) from the link's buffer into out, as a
// stream's line read would: up to and including a newline, or
// PLUGIN_LINEMAX characters, or what is left at end of file. Bytes after
// it stay for the next exchange.
static void take_line(PLUGINLINK &k, int take, char *out)
{
    int keep = take;
    if (keep > 0 && k.buf[keep - 1] == '\n')
        keep--;
    memcpy(out, k.buf, (size_t)keep);
    out[keep] = '\0';
    memmove(k.buf, k.buf + take, (size_t)(k.len - take));
    k.len -= take;
}

// Reads one reply line into out (PLUGIN_LINEMAX + 1 bytes). False at end
// of file with nothing read, on a read error, or when no complete line
// arrived by the deadline.
static bool read_reply(PLUGINLINK &k, int fd, char *out, long long deadline)
{
    for (;;) {
        const char *nl = (const char *)memchr(k.buf, '\n', (size_t)k.len);
        if (nl != nullptr || k.len >= PLUGIN_LINEMAX) {
            take_line(k, nl != nullptr ? (int)(nl - k.buf) + 1 : PLUGIN_LINEMAX, out);
            return true;
        }
        ssize_t r = read(fd, k.buf + k.len, (size_t)(PLUGIN_LINEMAX - k.len));
        if (r > 0) {
            k.len += (int)r;
            continue;
        }
        if (r == 0) {
            if (k.len == 0)
                return false;
            take_line(k, k.len, out);
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !wait_ready(fd, POLLIN, deadline))
            return false;
    }
}

bool plugin_running(int n)
{
    return n >= 1 && n <= MAXSERVER && __atomic_load_n(&cfg.servers[n].plugin_pid, __ATOMIC_ACQUIRE) != 0;
}

bool plugin_exchange(int n, const char *line, int len, long long *reply)
{
    // Servers without a plugin do not touch its lock.
    if (!plugin_running(n))
        return false;
    SERVER &s = cfg.servers[n];
    PLUGINLINK &k = health_state.scripts.links[n];
    std::lock_guard<std::mutex> hold(k.lock);
    if (s.plugin_pid == 0 || s.plugin_in == nullptr || s.plugin_out == nullptr)
        return false;
    bool debug = param_value(P_DEBUGSCOPE) == 3;
    if (debug)
        log_message(7, "trying to communicate with plugin, server %d", n);
    long long deadline = now_ms() + PLUGIN_TIMEOUT_MS;
    char text[PLUGIN_LINEMAX + 1];
    bool ok = write_request(fileno(s.plugin_in), line, len, deadline);
    if (ok && debug) {
        log_message(7, "plugin request data sent, server %d", n);
        log_message(7, "fflush executed, waiting for data, server %d", n);
    }
    ok = ok && read_reply(k, fileno(s.plugin_out), text, deadline);
    if (!ok) {
        end_plugin(n);
        log_message(6, "plugin disabled (server %d)", n);
        return false;
    }
    if (debug)
        log_message(7, "data received, server %d", n);
    *reply = strtoll(text, nullptr, 10);
    return true;
}

void plugin_report_vrrp_state(const char *state)
{
    char line[32];
    int len = snprintf(line, sizeof line, "%s\n", state);
    if (len <= 0 || len >= (int)sizeof line)
        return;
    for (int n = 1; n <= MAXSERVER; n++) {
        const SERVER &s = cfg.servers[n];
        if (!s.enabled || s.plugin[0] == '\0')
            continue;
        long long reply;
        if (plugin_exchange(n, line, len, &reply) && reply != 0)
            log_message(6, "WARNING: response not 0 at vrrp state plugin for server %d", n);
    }
}
