// What the daemon tells systemd: the status text, and the messages a
// foreground daemon with NOTIFY_SOCKET sends at readiness, around the
// reloads that `reload` runs (applied, failing in pass 1, refused) and
// when its counts change, read from a datagram socket of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "admin/config_files.h"
#include "command/interpreter.h"
#include "command/process.h"
#include "config/config_state.h"
#include "daemon/daemon_state.h"
#include "daemon/notify.h"
#include "support/notify_socket.h"
#include "support/support.h"

namespace {

TEST(NotifyStatus, Text)
{
    struct Case {
        const char *head;
        NOTIFYCOUNTS counts;
        const char *text;
    } cases[] = {
        {"running", {0, 0, nullptr}, "running, 0 servers, 0 targets"},
        {"running", {1, 1, nullptr}, "running, 1 server, 1 target"},
        {"running", {2, 12, "MASTER"}, "running, 2 servers, 12 targets, VRRP MASTER"},
        {"reloaded", {1, 3, "BACKUP"}, "reloaded, 1 server, 3 targets, VRRP BACKUP"},
        {"reload failed: unable to reload, restart required", {1024, 2048, "INITIALIZE"},
         "reload failed: unable to reload, restart required, 1024 servers, 2048 targets, VRRP INITIALIZE"},
    };
    for (const Case &c : cases) {
        char buf[NOTIFY_STATUS_SIZE];
        EXPECT_TRUE(notify_status_text(buf, sizeof buf, c.head, c.counts));
        EXPECT_STREQ(buf, c.text);
    }
    // A head too long for the line is cut, never overrun.
    std::string head(400, 'x');
    char small[32];
    EXPECT_FALSE(notify_status_text(small, sizeof small, head.c_str(), {1, 1, nullptr}));
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

class Notify : public ::testing::Test {
  protected:
    TempRoot root;
    DAEMON saved;
    NotifySocket sock;
    std::string conf;

    void SetUp() override
    {
        kvn_test_reset();
        config_files_reset();
        saved = dmn;
        conf = root.file("/etc/kvn.conf");
        std::string why;
        ASSERT_TRUE(sock.open(root.file("/notify.sock"), &why)) << why;
        setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        dmn = saved;
        daemon_state_reset();
        config_files_reset();
        interp.loading = 0;
    }
    std::string next(int ms = 2000) { return sock.next(ms); }
    // A foreground daemon that has started and said READY=1.
    void ready()
    {
        dmn.foreground = 1;
        notify_start();
        notify_ready();
        EXPECT_EQ(next(), "READY=1\nSTATUS=running, 0 servers, 0 targets");
    }
};

// RELOADING=1 with a plausible MONOTONIC_USEC, then READY=1 with the
// outcome, for each way a reload ends.
TEST_F(Notify, ReloadOutcomes)
{
    ready();
    struct Case {
        const char *file;  // the configuration file; null: none
        int result;        // what `reload` returns
        const char *status;
    } cases[] = {
        {"set natscan 5\n", 1, "reloaded, 0 servers, 0 targets"},
        {"set natscan 7\nset nosuch 1\n", 0, "reload failed: unable to reload, restart required, 0 servers, 0 targets"},
        {nullptr, 0,
         "reload failed: cannot read /etc/kvn.conf: No such file or directory, 0 servers, 0 targets"},
    };
    for (const Case &c : cases) {
        if (c.file != nullptr)
            write_file(conf, c.file);
        else
            unlink(conf.c_str());
        struct timespec before;
        clock_gettime(CLOCK_MONOTONIC, &before);
        int result = -1;
        std::string out = run_line("reload", &result);
        EXPECT_EQ(result, c.result) << out;
        std::string reloading = next();
        unsigned long long usec = 0;
        ASSERT_EQ(sscanf(reloading.c_str(), "RELOADING=1\nMONOTONIC_USEC=%llu\n", &usec), 1) << reloading;
        EXPECT_GE(usec, (unsigned long long)before.tv_sec * 1000000ULL) << reloading;
        EXPECT_TRUE(reloading.ends_with("\nSTATUS=reloading")) << reloading;
        EXPECT_EQ(next(), std::string("READY=1\nSTATUS=") + c.status);
    }
    EXPECT_EQ(next(100), "");
}

// Once a second the status goes out again, and only when it changed.
TEST_F(Notify, SecondSendsOnlyChanges)
{
    ready();
    notify_second();
    EXPECT_EQ(next(100), "");
    cfg.servers[3].enabled = 1;
    cfg.targets[5].enabled = 1;
    cfg.targets[6].enabled = 1;
    notify_second();
    EXPECT_EQ(next(), "STATUS=running, 1 server, 2 targets");
    notify_second();
    EXPECT_EQ(next(100), "");
    cfg.vrrp.vrid = 7;
    cfg.vrrp.priority = 100;
    cfg.vrrp.state = VRRP_BACKUP;
    notify_second();
    EXPECT_EQ(next(), "STATUS=running, 1 server, 2 targets, VRRP BACKUP");
}

// A detaching daemon and one without NOTIFY_SOCKET stay silent, whatever
// happens.
TEST_F(Notify, SilentUnlessForegroundWithSocket)
{
    write_file(conf, "set natscan 5\n");
    struct Case {
        int foreground;
        bool socket;
    } cases[] = {{0, true}, {1, false}};
    for (const Case &c : cases) {
        daemon_state_reset();
        dmn.foreground = c.foreground;
        if (c.socket)
            setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
        else
            unsetenv("NOTIFY_SOCKET");
        notify_start();
        notify_ready();
        int result = 0;
        run_line("reload", &result);
        EXPECT_EQ(result, 1);
        cfg.servers[1].enabled = !cfg.servers[1].enabled;
        notify_second();
        EXPECT_EQ(next(200), "") << "foreground " << c.foreground << " socket " << c.socket;
    }
}

}  // namespace
