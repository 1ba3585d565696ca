// Shared set-up of the script and child-process tests: a clean state with
// the daemon's reaper installed, a private directory for the files the
// commands write, the script threads' waits shortened to a millisecond per
// second, and a way to end those threads before the tables are reset.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "config/config_state.h"
#include "health/children.h"
#include "health/health_state.h"
#include "health/scripts.h"
#include "support/support.h"

// Polls cond every 2 ms until it holds or ms milliseconds have passed.
inline bool poll_until(const std::function<bool()> &cond, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        poll(nullptr, 0, 2);
    }
}

// Children of this process that have ended and were not reaped.
inline int zombie_children()
{
    int count = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // "pid (comm) S ppid ...": the name may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        long ppid = strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == (long)getpid() && state == 'Z')
            count++;
    }
    closedir(d);
    return count;
}

// Whether process pid has ended (gone, or a zombie waiting for its parent).
inline bool process_ended(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// Reads or writes a field of target n under the target's mutex, as the
// script and alert threads do.
inline uint32_t read_locked(int n, const uint32_t &field)
{
    pthread_mutex_lock(&cfg.targets[n].lock);
    uint32_t v = field;
    pthread_mutex_unlock(&cfg.targets[n].lock);
    return v;
}

inline int32_t read_locked(int n, const int32_t &field)
{
    pthread_mutex_lock(&cfg.targets[n].lock);
    int32_t v = field;
    pthread_mutex_unlock(&cfg.targets[n].lock);
    return v;
}

inline void write_locked(int n, int32_t &field, int32_t value)
{
    pthread_mutex_lock(&cfg.targets[n].lock);
    field = value;
    pthread_mutex_unlock(&cfg.targets[n].lock);
}

// Writes a command into a CMDLEN field.
inline void set_text(char *field, const std::string &text)
{
    snprintf(field, CMDLEN, "%s", text.c_str());
}

class ScriptsTest : public ::testing::Test {
  protected:
    TempRoot root;

    // The threads' wait: a millisecond per second, in slices, so that an
    // ended test never waits out a long interval. Counts the alert
    // thread's waits (the only ones of ten seconds).
    static inline std::atomic<bool> ending{false};
    static inline std::atomic<int> alert_waits{0};
    static bool quick_wait(int seconds)
    {
        if (seconds == 10)
            alert_waits++;
        for (int left = seconds; left > 0 && !ending.load(); left -= 5)
            poll(nullptr, 0, left < 5 ? left : 5);
        return !ending.load();
    }

    void SetUp() override
    {
        kvn_test_reset();
        children_install_reaper();
        ending = false;
        alert_waits = 0;
        health_state.scripts.wait = quick_wait;
        set_uptime(1000);
    }

    void TearDown() override
    {
        end_threads();
        health_state.scripts.wait = saved_wait;
        for (int n = 1; n <= MAXSERVER; n++)
            plugin_stop(n);
        set_uptime(0);
    }

    // Ends every script thread and waits until they are gone.
    void end_threads()
    {
        ending = true;
        EXPECT_TRUE(poll_until([] { return script_threads_running() == 0; }));
        ending = false;
    }

    // Target n registered and enabled at 192.0.2.5:80 and 2001:db8::5.
    TARGET &target(int n)
    {
        TARGET &t = cfg.targets[n];
        t.registered = t.enabled = 1;
        const uint8_t a4[4] = {192, 0, 2, 5};
        memcpy(t.ipaddr, a4, 4);
        const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
        memcpy(t.ipaddr6, a6, 16);
        t.port = htons(80);
        return t;
    }

    // A shell script file in the test's directory; returns its path.
    std::string script_file(const std::string &name, const std::string &body)
    {
        std::string path = root.file("/" + name);
        write_file(path, body);
        return path;
    }

  private:
    bool (*saved_wait)(int) = health_state.scripts.wait;
};
