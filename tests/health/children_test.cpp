// Child processes: what run_command returns for each way a command ends,
// its bound, the wait error it logs, the reaper beside many commands and
// plugins at once, and the descriptors a command inherits from the daemon.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "command/control.h"
#include "config/parameters.h"
#include "daemon/instance.h"
#include "packet/interface_io.h"
#include "scripts_fixture.h"

namespace {

class Children : public ScriptsTest {};

TEST_F(Children, RunCommandResults)
{
    enum { EXITED, SIGNALED, RESULT };
    // A shell that stops itself; a background loop continues it, and once
    // it runs again it ends the loop and exits 4.
    const char *stops = "(while kill -CONT $$ 2>/dev/null; do sleep 0.05; done) & kill -STOP $$; kill $!; exit 4";
    struct Row {
        const char *cmd;
        int timeout;
        int kind;
        int value;
    } rows[] = {
        {"exit 0", 0, EXITED, 0},
        {"exit 3", 5, EXITED, 3},
        {"kill -TERM $$", 5, SIGNALED, SIGTERM},
        {"/nonexistent/kvn-command", 5, EXITED, 127},
        {stops, 0, EXITED, 4},
        {stops, 30, EXITED, 4},
        {"sleep 60", 1, RESULT, -1},   // past its bound: killed, a failed run
        {nullptr, 0, RESULT, 1},       // an absent command
        {"", 5, RESULT, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cmd != nullptr ? r.cmd : "(null)");
        int st = run_command(r.cmd, r.timeout);
        if (r.kind == EXITED) {
            ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st;
            EXPECT_EQ(WEXITSTATUS(st), r.value);
        } else if (r.kind == SIGNALED) {
            ASSERT_TRUE(st != -1 && WIFSIGNALED(st)) << st;
            EXPECT_EQ(WTERMSIG(st), r.value);
        } else {
            EXPECT_EQ(st, r.value);
        }
    }
    EXPECT_EQ(log_count("waitpid returned"), 0);
}

// A wait that fails (here: SIGCHLD ignored, so the kernel reaps the child
// itself) is a failed run, logged in debugscope 1 only.
TEST_F(Children, WaitErrorIsLoggedInDebugScope)
{
    struct sigaction ign, old;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
    for (int scope : {0, 1}) {
        for (int timeout : {0, 5}) {
            SCOPED_TRACE("debugscope " + std::to_string(scope) + " timeout " + std::to_string(timeout));
            log_reset();
            run_line("set debugscope " + std::to_string(scope));
            EXPECT_EQ(run_command("exit 0", timeout), -1);
            EXPECT_EQ(log_count("waitpid returned -1 errno " + std::to_string(ECHILD) + " pid "), scope == 1 ? 1 : 0);
        }
    }
    sigaction(SIGCHLD, &old, nullptr);
}

// The daemon's SIGCHLD handler (installed by the fixture as the daemon
// installs it) collects the plugins that end or are killed while four
// threads run commands and wait for them: every command's status reaches
// its thread, and no child is left a zombie.
TEST_F(Children, ReaperLeavesWaitedForChildrenAlone)
{
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                if (run_command("exit 0", 30) == 0)
                    good++;
                else
                    bad++;
            }
        });
    int started = 0;
    threads.emplace_back([&] {
        for (int i = 0; i < 60; i++) {
            int n = 1 + i % 8;
            // Half of them end by themselves, the others are killed.
            plugin_stop(n);
            set_text(cfg.servers[n].plugin, i % 2 ? "exit 0" : "while read -r l; do :; done");
            started += plugin_start(n);
        }
        for (int n = 1; n <= 8; n++)
            plugin_stop(n);
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), 200);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(started, 60);
    EXPECT_TRUE(poll_until([] { return zombie_children() == 0; })) << zombie_children() << " zombies";
    EXPECT_EQ(log_count("waitpid returned"), 0);
}

// ---------------------------------------------------------------------------
// Close-on-exec

// Descriptors a command of this process would inherit that the process
// got from its environment (not the daemon's): those without close-on-exec.
std::set<int> inheritable_fds()
{
    std::set<int> fds = {0, 1, 2};
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            int fd = atoi(e->d_name);
            int flags = fcntl(fd, F_GETFD);
            if (fd != dirfd(d) && flags >= 0 && (flags & FD_CLOEXEC) == 0)
                fds.insert(fd);
        }
        closedir(d);
    }
    return fds;
}

// The descriptors in an "ls -l /proc/self/fd" listing, without the one ls
// itself reads the directory through.
std::set<int> listed_fds(const std::string &listing)
{
    std::set<int> fds;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        std::string target = line.substr(arrow + 4);
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        size_t start = line.rfind(' ', arrow - 1);
        fds.insert(atoi(line.c_str() + start + 1));
    }
    return fds;
}

std::string text_of(const std::set<int> &fds)
{
    std::string s;
    for (int fd : fds)
        s += std::to_string(fd) + " ";
    return s;
}

// In a child process (so that what it opens is its own): opens daemon
// objects with open(), then runs a command listing its descriptors and
// compares them with what the process had before. Exit code 0: the same;
// 1: the command saw more (the report file says which); 77: the objects
// cannot be had here; others: a step that failed.
[[noreturn]] void open_and_list(const std::string &dir, void (*open_objects)())
{
    std::set<int> before = inheritable_fds();
    open_objects();
    std::string listing = dir + "/fds";
    int st = run_command(("exec ls -l /proc/self/fd > " + listing).c_str(), 20);
    if (st != 0)
        _exit(2);
    std::set<int> seen = listed_fds(read_file(listing));
    write_file(dir + "/report", "expected " + text_of(before) + "\nseen " + text_of(seen) + "\n" + read_file(listing));
    for (int n = 1; n <= MAXSERVER; n++)
        plugin_stop(n);
    _exit(seen == before ? 0 : 1);
}

int run_in_child(const std::string &dir, void (*open_objects)())
{
    pid_t child = fork();
    if (child == 0)
        open_and_list(dir, open_objects);
    return wait_exit(child, 60000);
}

// Pipes and files the daemon opens: the lock and pid files, the control
// pipes and a plugin's two pipes.
TEST_F(Children, CommandsDoNotInheritPipesAndFiles)
{
    int code = run_in_child(root.path, [] {
        if (create_lock_and_pid_files().outcome != LOCK_TAKEN)
            _exit(3);
        if (open_command_channel(PIPE_MAIN_IN, PIPE_MAIN_OUT) == nullptr)
            _exit(4);
        SERVER &s = cfg.servers[1];
        s.registered = s.enabled = 1;
        set_text(s.plugin, "while read -r l; do :; done");
        if (plugin_start(1) != 1)
            _exit(5);
    });
    EXPECT_EQ(code, 0) << read_file(root.file("/report"));
}

// The packet socket of an interface, opened on the loopback device of a
// network namespace of the child's own.
TEST_F(Children, CommandsDoNotInheritInterfaceSockets)
{
    int code = run_in_child(root.path, [] {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        INTERFACE &i = cfg.interfaces[7];
        snprintf(i.name, IFNAMELEN, "lo");
        i.access = ACCESS_RAW;
        if (interface_open(7) != 1 || interface_fd(7) <= 2)
            _exit(6);
    });
    if (code == 77)
        GTEST_SKIP() << "no network namespace of its own (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(code, 0) << read_file(root.file("/report"));
}

}  // namespace
