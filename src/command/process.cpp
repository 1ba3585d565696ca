// Process-wide state, instance file names, the uptime clock, table locks
// and the common termination path.
#include "command/process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <unistd.h>

#include "command/command_state.h"
#include "command/log.h"

// The process-wide record; as a global it starts zeroed, so instance 0 and is_daemon 0 hold until
// start-up fills it.
DAEMON dmn;

// Reads 0 until the uptime thread finishes its first second.
std::atomic<unsigned> uptime_word{0};

const char *instance_suffix()
{
    // Instance 0 gets the empty suffix; any other instance is written in decimal into the one
    // buffer in command_state, which each call rewrites, so every caller gets the same pointer.
    if (dmn.instance == 0)
        return "";
    char *suffix = command_state.process.suffix;
    snprintf(suffix, sizeof command_state.process.suffix, "%d", dmn.instance);
    return suffix;
}

void kvn_shown_path(char *out, size_t outlen, const char *pattern)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The pattern is the format string, so it may hold one "%s" at most; for instance 0,
    // "/var/run/kvn%s.pid" becomes "/var/run/kvn.pid".
    snprintf(out, outlen, pattern, instance_suffix());
#pragma GCC diagnostic pop
}

void kvn_root_path(char *out, size_t outlen, const char *path)
{
    const char *root = getenv("KVN_ROOT");
    // An unset KVN_ROOT acts like an empty one, and the path stays as given.
    if (root == nullptr)
        root = "";
    snprintf(out, outlen, "%s%s", root, path);
}

void kvn_path(char *out, size_t outlen, const char *pattern)
{
    // The shown path is cut at 511 characters before the prefix goes in front of it.
    char shown[512];
    kvn_shown_path(shown, sizeof shown, pattern);
    kvn_root_path(out, outlen, shown);
}

void kvn_instance_shown_path(char *out, size_t outlen, const char *pattern, int instance)
{
    // Eight bytes hold any instance up to 128. This builds the suffix locally and leaves the
    // shared buffer of instance_suffix alone.
    char suffix[8] = "";
    if (instance != 0)
        snprintf(suffix, sizeof suffix, "%d", instance);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(out, outlen, pattern, suffix);
#pragma GCC diagnostic pop
}

void kvn_instance_path(char *out, size_t outlen, const char *pattern, int instance)
{
    char shown[512];
    kvn_instance_shown_path(shown, sizeof shown, pattern, instance);
    kvn_root_path(out, outlen, shown);
}

void set_uptime(unsigned value)
{
    uptime_word.store(value, std::memory_order_relaxed);
}

void *uptime_thread(void *)
{
    unsigned count = 0;
    for (;;) {
        // A signal (SIGCHLD of a finished script, SIGUSR1) may land on this
        // thread and cut a plain sleep short; sleep the rest of the second
        // so the clock does not run fast.
        struct timespec left = {1, 0};
        // nanosleep writes the unslept time back into left, so each retry sleeps only the rest.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        count++;
        set_uptime(count);
    }
    return nullptr;
}

void table_rwlock_init(pthread_rwlock_t *lock)
{
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writer preference of this glibc kind: a thread holding the read lock must not take it again,
    // since a writer waiting in between blocks the second read for good.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

void set_termination_hook(TERMINATION_HOOK hook)
{
    command_state.process.termination_hook = hook;
}

void daemon_exit(int rc)
{
    // The hook runs before the log line and exit, while every thread of the process still runs.
    if (command_state.process.termination_hook != nullptr)
        command_state.process.termination_hook();
    log_message(6, "exiting with returncode %d", rc);
    exit(rc);
}

void sync_directory_of(const char *path)
{
    char dir[PATH_MAX];
    // dirname may change its argument, so it works on a copy, cut at PATH_MAX.
    snprintf(dir, sizeof dir, "%s", path);
    int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened is skipped without a message.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}
