// The daemon under a service manager's eyes: `kvn -f start` with
// NOTIFY_SOCKET naming a datagram socket of this test, as a unit of
// Type=notify runs it. READY=1 comes once the configuration is loaded and
// the command pipes answer, `kvn reload` brings RELOADING=1 and READY=1
// with its outcome, and a daemon without NOTIFY_SOCKET, or one that
// detaches, sends nothing and works as before. The configurations name
// only an interface with vpn access (no device). Each daemon is ended by
// its pid.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/kvn_process.h"
#include "support/notify_socket.h"
#include "support/support.h"

namespace {

constexpr int DEADLINE_MS = 8000;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// One interface, one network, servers 1..servers on target 1.
std::string configuration(int inst, int servers)
{
    std::string n = std::to_string(inst);
    std::string t = "interface 1 {\n name vpn" + n + "\n access vpn\n}\nregister interface 1\nenable interface 1\n"
                    "network 1 {\n addr 203.0.113.0\n mask 255.255.255.0\n real 203.0.113.206\n interface 1\n}\n"
                    "register network 1\nenable network 1\n"
                    "target 1 {\n ipaddr 203.0.113.101\n ping 10,3\n}\nregister target 1\nenable target 1\n";
    for (int s = 1; s <= servers; s++) {
        std::string k = std::to_string(s);
        t += "server " + k + " {\n ipaddr 203.0.113." + std::to_string(20 + s) + "\n port 80\n target 1\n}\n"
             "register server " + k + "\nenable server " + k + "\n";
    }
    return t;
}

// A message on one line, its line ends shown as \n.
std::string one_line(const std::string &msg)
{
    std::string t;
    for (char c : msg)
        t += c == '\n' ? std::string("\\n") : std::string(1, c);
    return t;
}

class NotifyE2E : public ::testing::Test {
  protected:
    TempRoot root;
    NotifySocket sock;
    std::vector<pid_t> daemons;   // foreground daemons, children of this process
    std::vector<pid_t> detached;  // daemons that detached, not our children

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";  // the daemon starts only as root
        if (host_holds({"203.0.113.206"}))
            GTEST_SKIP() << "the host holds the address the configuration gives the daemon";
        signal(SIGPIPE, SIG_IGN);
        std::string why;
        ASSERT_TRUE(sock.open(root.file("/notify.sock"), &why)) << why;
    }
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        for (pid_t pid : daemons) {
            kill(pid, SIGTERM);
            if (wait_exit(pid, DEADLINE_MS) == -1)
                kill(pid, SIGKILL);
        }
        for (pid_t pid : detached) {
            kill(pid, SIGKILL);
            for (int waited = 0; waited < DEADLINE_MS && kill(pid, 0) == 0; waited += 10)
                poll(nullptr, 0, 10);
        }
    }

    std::string conf(int inst) const { return root.file("/etc/kvn" + std::to_string(inst) + ".conf"); }

    std::string next(int ms = DEADLINE_MS) { return sock.next(ms); }

    // Starts instance inst in the foreground, with NOTIFY_SOCKET or without.
    pid_t spawn(int inst, bool with_socket)
    {
        // Unset explicitly: the test runner may itself run under systemd.
        if (with_socket)
            setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
        else
            unsetenv("NOTIFY_SOCKET");
        pid_t pid = spawn_kvn_daemon({"-f", "start", std::to_string(inst)},
                                     root.file("/daemon" + std::to_string(inst) + ".log"));
        unsetenv("NOTIFY_SOCKET");
        if (pid > 0)
            daemons.push_back(pid);
        return pid;
    }

    std::string show_servers(int inst)
    {
        return run_kvn({"control", std::to_string(inst)}, "show servers\n", DEADLINE_MS).stdout_text;
    }

    KvnRun reload(int inst) { return run_kvn({"reload", std::to_string(inst)}, "", DEADLINE_MS); }
};

TEST_F(NotifyE2E, ReadyAfterLoadAndAroundReload)
{
    const int inst = 88;
    write_file(conf(inst), configuration(inst, 1));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_GT(spawn(inst, true), 0);
    std::string ready = next();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    printf("    READY after %lld ms: %s\n", (long long)ms, one_line(ready).c_str());
    ASSERT_EQ(ready, "READY=1\nSTATUS=running, 1 server, 1 target") << read_file(root.file("/daemon88.log"));
    // By READY=1 the configuration is in and the command pipes answer.
    std::string servers = show_servers(inst);
    EXPECT_TRUE(contains(servers, "203.0.113.21")) << servers;

    // An added server: applied.
    write_file(conf(inst), configuration(inst, 2));
    KvnRun r = reload(inst);
    EXPECT_EQ(r.code, 0) << r.stdout_text << r.stderr_text;
    std::string reloading = next();
    std::string done = next();
    printf("    reload: %s, then %s\n", one_line(reloading).c_str(), one_line(done).c_str());
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
    EXPECT_TRUE(reloading.ends_with("\nSTATUS=reloading")) << reloading;
    EXPECT_EQ(done, "READY=1\nSTATUS=reloaded, 2 servers, 1 target");
    EXPECT_TRUE(contains(show_servers(inst), "203.0.113.22"));

    // A file that cannot be its whole configuration: refused, and said so.
    write_file(conf(inst), "\n");
    r = reload(inst);
    EXPECT_NE(r.code, 0) << r.stdout_text;
    reloading = next();
    EXPECT_TRUE(reloading.starts_with("RELOADING=1\n")) << reloading;
    done = next();
    printf("    refused reload: %s\n", one_line(done).c_str());
    EXPECT_EQ(done, "READY=1\nSTATUS=reload failed: /etc/kvn88.conf holds no line, 2 servers, 1 target");
}

// Without NOTIFY_SOCKET in the foreground, and detached with it, the
// daemon starts, answers and reloads, and nothing reaches the socket.
TEST_F(NotifyE2E, SilentWithoutSocketOrWhenDetached)
{
    struct Case {
        int inst;
        bool detach;
    } cases[] = {{89, false}, {90, true}};
    for (const Case &c : cases) {
        write_file(conf(c.inst), configuration(c.inst, 1));
        pid_t pid = -1;
        if (c.detach) {
            setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
            KvnRun s = run_kvn({"start", std::to_string(c.inst)}, "", DEADLINE_MS);
            unsetenv("NOTIFY_SOCKET");
            ASSERT_EQ(s.code, 0) << s.stdout_text << s.stderr_text;
            std::string text = read_file(root.file("/var/run/kvn" + std::to_string(c.inst) + ".pid"));
            pid = atoi(text.c_str());
            ASSERT_GT(pid, 0);
        } else {
            pid = spawn(c.inst, false);
        }
        if (c.detach)
            detached.push_back(pid);
        ASSERT_TRUE(kvn_daemon_ready(pid, c.inst, root, DEADLINE_MS)) << "instance " << c.inst;
        EXPECT_TRUE(contains(show_servers(c.inst), "203.0.113.21"));
        KvnRun r = reload(c.inst);
        EXPECT_EQ(r.code, 0) << r.stdout_text << r.stderr_text;
        EXPECT_EQ(next(300), "") << "instance " << c.inst << (c.detach ? " detached" : " in the foreground");
    }
}

}  // namespace
