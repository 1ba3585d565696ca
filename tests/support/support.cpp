/*
 * Test support for the daemon: capturing command output in memory, resetting every module's state
 * between in-process tests, running command lines through the interpreter, building a temporary
 * root tree, listing fuzz corpus files, and launching and reaping the daemon binary.
 * kvn_test_reset is meant to run before each test; its first call in the process also does the
 * one-time interpreter, log and hook setup. HoldingChild and runs_while_write_locked let a test
 * watch the code while another process or thread holds a resource. They hand results back through
 * pipes or an atomic stage counter.
 */
#include "support/support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/admin_state.h"
#include "admin/command_table.h"
#include "admin/config_files.h"
#include "balance/balance_state.h"
#include "balance/session_table.h"
#include "balance/slb.h"
#include "command/command_state.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "config/config_state.h"
#include "config/local_address.h"
#include "config/parameters.h"
#include "config/pool.h"
#include "command/release.h"
#include "daemon/daemon_state.h"
#include "daemon/startup.h"
#include "daemon/regular_callback.h"
#include "diag/benchmark.h"
#include "diag/diag_state.h"
#include "diag/dump.h"
#include "ha/ha_state.h"
#include "ha/sync.h"
#include "health/health_state.h"
#include "health/scripts.h"
#include "ipdb/ipdb_state.h"
#include "packet/interface_hooks.h"
#include "packet/interface_io.h"
#include "packet/packet_state.h"
#include "packet/regular_callback.h"
#include "snmp/snmp_state.h"

// The memory stream grows buf as f is written; buf and len are only current after a flush or
// close.
Capture::Capture() { f = open_memstream(&buf, &len); }

Capture::~Capture()
{
    fclose(f);
    free(buf);
}

// Flushes first so buf and len cover every write so far, then returns a copy, so the Capture can
// keep being written.
std::string Capture::str()
{
    fflush(f);
    return std::string(buf, len);
}

void kvn_test_reset()
{
    // The setup inside runs only on the first call in the process; every later call only resets
    // state.
    static bool once = false;
    if (!once) {
        once = true;
        log_init();
        interpreter_init();
        register_commands();
        install_hooks();
    }
    // Ends the plugins a test left running, before their server records go.
    health_state_reset();
    // Open dumps are closed while the interface records still name them.
    diag_state_reset();
    // Before the interface records go: the test wire closes its slots'
    // descriptors through them.
    packet_state_reset();
    config_state_reset();
    config_init_tables();
    admin_state_reset();
    params_reset();
    st_clear(session_table);
    ha_state_reset();
    balance_state_reset();
    ipdb_state_reset();
    snmp_state_reset();
    // The build host may itself use documentation addresses; in-process
    // tests see no local addresses unless they install their own test
    // (which a reset inside the test leaves in place).
    if (local_address_test == local_address_configured)
        local_address_test = [](const uint8_t *) { return false; };
    block_close();
    // Interpreter fields are cleared by hand so that a node name, loading mode or report hook set
    // by one test does not carry into the next.
    interp.nodename[0] = '\0';
    interp.nodename_set = 0;
    interp.loading = 0;
    interp.config_error = 0;
    interp.config_line = 0;
    interp.reload_pass = 0;
    interp.no_prompt = 0;
    interp.check_only = 0;
    interp.report_hook = nullptr;
    errbuf[0] = '\0';
    command_state_reset();
    daemon_state_reset();
}

std::string run_line(const std::string &line, int *result)
{
    Capture c;
    int r = process_command_line(line.c_str(), c.f);
    if (result != nullptr)
        *result = r;
    return c.str();
}

std::string run_output(const std::string &line, int *result)
{
    std::string out = run_line(line, result);
    // Only a trailing prompt is cut: "ok\nkvn# " becomes "ok\n", and output without the prompt is
    // returned as is.
    const std::string prompt = "kvn# ";
    if (out.size() >= prompt.size() && out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0)
        out.resize(out.size() - prompt.size());
    return out;
}

int log_count(const std::string &needle)
{
    std::string log = run_line("show log");
    int n = 0;
    // The search restarts one past the last hit, so overlapping hits count: "aa" in "aaa" counts
    // 2.
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1))
        n++;
    return n;
}

TempRoot::TempRoot()
{
    // mkdtemp fills in the X's in place. On failure the path falls back to /tmp, which the
    // destructor's prefix check then keeps from being removed.
    char tmpl[] = "/tmp/kvn-test-XXXXXX";
    char *dir = mkdtemp(tmpl);
    path = dir != nullptr ? dir : "/tmp";
    mkdir((path + "/etc").c_str(), 0755);
    mkdir((path + "/var").c_str(), 0755);
    mkdir((path + "/var/run").c_str(), 0755);
    mkdir((path + "/opt").c_str(), 0755);
    setenv("KVN_ROOT", path.c_str(), 1);
}

TempRoot::~TempRoot()
{
    unsetenv("KVN_ROOT");
    // Only directories with the mkdtemp prefix are removed; the result of rm is ignored.
    if (path.rfind("/tmp/kvn-test-", 0) == 0) {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> corpus_files(const std::string &corpus)
{
    std::vector<std::string> files;
    // Entries starting with a dot, including . and .., are skipped. A missing directory gives an
    // empty list, and sorting keeps the replay order stable.
    std::string dir = std::string(KVN_SOURCE_DIR) + "/fuzz/" + corpus;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

void exec_kvn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // argv[0] is the binary's own path and the list ends with a null pointer, as execv requires.
    argv.push_back(const_cast<char *>(KVN_BINARY));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KVN_BINARY, argv.data());
    // execv returns only on failure; _exit keeps the forked child from going on into the test's
    // code.
    _exit(127);
}

int wait_exit(pid_t pid, int ms)
{
    // Polls every 10 ms for up to ms. A child killed by signal 15 reports 143; on timeout it is
    // killed and reaped, and -1 is returned.
    for (int waited = 0; waited <= ms; waited += 10) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

HoldingChild::HoldingChild(void (*work)(const void *arg, void *result), const void *arg,
                           void *result, size_t size)
{
    // report carries the child's result bytes back; hold keeps the child alive until its write end
    // is closed and the read sees end of file.
    int report[2], hold[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return;
    }
    // If fork fails, child is -1, nothing is reported and end clears the state.
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        work(arg, result);
        // The child must write exactly size bytes, or it exits with 1 and the parent sees no
        // report.
        if (write(report[1], result, size) != (ssize_t)size)
            _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    keep = hold[1];
    pid = child;
    struct pollfd p = {report[0], POLLIN, 0};
    // Waits up to 10 seconds; result counts only when all size bytes arrive.
    bool reported = child > 0 && poll(&p, 1, 10000) == 1 && read(report[0], result, size) == (ssize_t)size;
    close(report[0]);
    if (!reported) {
        end();
        pid = -1;
    }
}

HoldingChild::~HoldingChild()
{
    end();
}

void HoldingChild::end()
{
    // Closing the write end gives the child end of file, which is enough on its own for a child
    // still waiting on that pipe.
    if (keep >= 0)
        close(keep);
    keep = -1;
    if (pid <= 0)
        return;
    // A later child may have inherited the pipe end; end the child by pid.
    kill(pid, SIGKILL);
    wait_exit(pid, 10000);
    pid = -1;
}

void hold_lock(const void *path, void *result)
{
    // The descriptor is left open, so the lock stays held for as long as the child lives; 'n'
    // means open failed or another process holds the lock.
    int fd = open((const char *)path, O_RDWR | O_CREAT, 0644);
    *(char *)result = fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 'y' : 'n';
}

namespace {

// Shared between the test thread and the helper thread; stage moves 0, 1, 2, 3, with each step set
// by alternating sides.
struct HELDLOCK {
    void (*warm)(void *arg);
    void (*fn)(void *arg);
    void *arg;
    std::atomic<int> stage{0};  // 1 warmed, 2 writer lock held, 3 fn returned
};

void *run_held(void *p)
{
    // warm runs before the test takes the writer lock, then the thread spins until stage 2 before
    // calling fn.
    auto *h = (HELDLOCK *)p;
    h->warm(h->arg);
    h->stage.store(1);
    while (h->stage.load() != 2)
        sched_yield();
    h->fn(h->arg);
    h->stage.store(3);
    return nullptr;
}

// Waits until the stage is reached or the time is up.
bool reach(const std::atomic<int> &stage, int want, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (stage.load() != want && std::chrono::steady_clock::now() < deadline)
        sched_yield();
    return stage.load() == want;
}

} // namespace

// Returns true only if warm reported within 10 seconds and fn returned within 5 seconds while this
// thread held t->lock for writing.
bool runs_while_write_locked(LOCKEDPOOL *t, void (*warm)(void *arg), void (*fn)(void *arg), void *arg)
{
    HELDLOCK h;
    h.warm = warm;
    h.fn = fn;
    h.arg = arg;
    pthread_t th;
    if (pthread_create(&th, nullptr, run_held, &h) != 0)
        return false;
    bool warmed = reach(h.stage, 1, 10);
    pthread_rwlock_wrlock(&t->lock);
    // Stage 2 is stored only after the lock is held, so fn can never start before it.
    h.stage.store(2);
    bool ran = warmed && reach(h.stage, 3, 5);
    // Unlocks before joining, so a fn still waiting on the lock can finish and the thread can be
    // joined.
    pthread_rwlock_unlock(&t->lock);
    pthread_join(th, nullptr);
    return ran;
}
