// The target state across a reload, on the test wire with a test clock: a
// reload of unchanged files, whatever second it lands in, leaves every
// target's health state as it was; a check the files change starts not yet
// known and fails its target only once its first timeout has passed
// without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "admin/config_files.h"
#include "command/log.h"
#include "command/process.h"
#include "config/config_state.h"
#include "daemon/regular_callback.h"
#include "health/health.h"
#include "packet/arphash.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"
#include "support/frames.h"
#include "support/nat_wire.h"
#include "support/support.h"

namespace {

// Target 1 with ping and tcpopen, target 2 with ping and an agent.
const char *const CHECKS[] = {
    "edit target 1,2",
    "target 1 ping 1,3",
    "target 1 tcpopen 8080,1,3",
    "target 2 ping 1,3",
    "target 2 agent 8888,2,6",
    "commit target 1,2",
};

class ReloadState : public ::testing::Test {
  protected:
    TempRoot root;

    void SetUp() override
    {
        memcpy(dmn.own_hwaddr, mac_bytes("06:01:00:0a:0b:0c").data(), 6);
        ASSERT_TRUE(nat_wire_init());
        config_files_reset();
        for (const char *line : CHECKS) {
            int r = 0;
            std::string out = run_line(line, &r);
            ASSERT_EQ(r, 1) << line << ": " << out;
        }
        int r = 0;
        run_line("save", &r);
        ASSERT_EQ(r, 1);
    }
    void TearDown() override
    {
        config_files_reset();
        tw_detach_all();
    }

    // One uptime second as the daemon lives it: the callback (probes, then
    // the evaluation), then the answers that arrive within the second.
    static void second(unsigned s, bool answer)
    {
        set_uptime(s);
        tw_clear();
        regular_callback();
        for (const char *ip : {NW_T1_4, NW_T1_6, NW_T2_4, NW_T2_6})
            ah_find(arp_table, ip16_bytes(ip).data())->last_answer = s;
        if (!answer)
            return;
        TARGET &t1 = cfg.targets[1], &t2 = cfg.targets[2];
        t1.ping.lastok = t1.tcpopen.lastok = t2.ping.lastok = s;
        if (s % 2 == 0) {
            t2.agent_value = 42;
            t2.agent.lastok = s;
        }
    }
    static void seconds(unsigned from, unsigned to, bool answer)
    {
        for (unsigned s = from; s <= to; s++)
            second(s, answer);
    }

    // Answered seconds until both targets are up; only what follows counts
    // (the warm-up saw their checks come up).
    static void warm_up(unsigned from, unsigned to)
    {
        seconds(from, to, true);
        for (int n : {1, 2}) {
            ASSERT_EQ(cfg.targets[n].operational, 1);
            cfg.targets[n].alert_pending = cfg.targets[n].upalert_pending = 0;
        }
        log_reset();
    }

    std::string conf_text() const
    {
        std::ifstream in(root.file("/etc/kvn.conf"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_conf(const std::string &text) const
    {
        std::ofstream out(root.file("/etc/kvn.conf"), std::ios::trunc);
        out << text;
    }
    static int reload()
    {
        int r = 0;
        run_line("reload", &r);
        return r;
    }
};

// The health state of a target, as a reload must leave it.
struct HEALTH {
    uint32_t ping, tcpopen, agent, agent_value;
    int32_t operational, failures, alert, upalert;
    bool operator==(const HEALTH &) const = default;
};

void PrintTo(const HEALTH &h, std::ostream *os)
{
    *os << "{lastok ping " << h.ping << " tcpopen " << h.tcpopen << " agent " << h.agent << ", agent value "
        << h.agent_value << ", operational " << h.operational << ", failures " << h.failures << ", alert "
        << h.alert << ", upalert " << h.upalert << "}";
}

HEALTH health_of(int n)
{
    const TARGET &t = cfg.targets[n];
    return {t.ping.lastok,    t.tcpopen.lastok, t.agent.lastok,    t.agent_value,
            t.operational,    t.failures,       t.alert_pending,   t.upalert_pending};
}

TEST_F(ReloadState, UnchangedFilesReloadInAnySecondChangeNoHealthState)
{
    // The two seconds the state used to be evaluated in, and one between.
    for (unsigned at : {1200u, 1201u, 1217u}) {
        SCOPED_TRACE(at);
        SetUp();
        warm_up(at - 30, at - 1);
        HEALTH before1 = health_of(1), before2 = health_of(2);
        EXPECT_NE(before1.ping, 0u);
        EXPECT_EQ(before2.agent_value, 42u);
        // The reload lands in the second, before its evaluation and before
        // any probe of the second is answered.
        set_uptime(at);
        ASSERT_EQ(reload(), 1);
        EXPECT_EQ(health_of(1), before1);
        EXPECT_EQ(health_of(2), before2);
        second(at, false);
        EXPECT_EQ(cfg.targets[1].operational, 1);
        EXPECT_EQ(cfg.targets[2].operational, 1);
        // Answers go on: nothing is ever reported down.
        seconds(at + 1, at + 70, true);
        EXPECT_EQ(cfg.targets[1].operational, 1);
        EXPECT_EQ(cfg.targets[2].operational, 1);
        EXPECT_EQ(log_count(" down"), 0);
        EXPECT_EQ(cfg.targets[1].alert_pending + cfg.targets[2].alert_pending, 0);
        TearDown();
    }
}

struct CHANGECASE {
    const char *name;
    int answer_after;      // seconds after the reload of the new check's first answer; -1 none
    bool refused;          // that answer refuses the connection
    int down_after;        // seconds after the reload of the evaluation that finds the target down; -1 never
};

// tcpopen of target 1 moves to port 8081 with timeout 5; ping stays.
TEST_F(ReloadState, ChangedCheckStartsNotYetKnownAndFailsOnlyAfterItsTimeout)
{
    const CHANGECASE cases[] = {
        {"answered within its timeout", 2, false, -1},
        {"never answered", -1, false, 5},
        {"refused", 1, true, 2},
    };
    for (const CHANGECASE &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        warm_up(1270, 1299);
        uint32_t ping_before = cfg.targets[1].ping.lastok;
        std::string text = conf_text();
        size_t at = text.find("tcpopen 8080,1,3");
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, 16, "tcpopen 8081,1,5");
        write_conf(text);
        const unsigned r = 1300;
        set_uptime(r);
        ASSERT_EQ(reload(), 1);
        TARGET &t = cfg.targets[1];
        EXPECT_EQ(t.tcpopen.port, 8081);
        EXPECT_EQ(t.tcpopen.lastok, 0u);
        EXPECT_EQ(t.tcpopen.started, r);
        EXPECT_EQ(t.ping.lastok, ping_before);
        EXPECT_NE(run_line("show target 1").find("  tcpopen   not yet known\n"), std::string::npos);
        int went_down = -1;
        for (unsigned s = r; s <= r + 20; s++) {
            set_uptime(s);
            tw_clear();
            regular_callback();
            if (went_down < 0 && t.operational == 0)
                went_down = (int)(s - r);
            for (const char *ip : {NW_T1_4, NW_T1_6})
                ah_find(arp_table, ip16_bytes(ip).data())->last_answer = s;
            t.ping.lastok = s;
            if (c.answer_after >= 0 && s == r + (unsigned)c.answer_after) {
                if (c.refused)
                    check_answer_failed(t.tcpopen.lastok, t.tcpopen.started);
                else
                    t.tcpopen.lastok = s;
            } else if (c.answer_after >= 0 && s > r + (unsigned)c.answer_after && !c.refused) {
                t.tcpopen.lastok = s;
            }
        }
        EXPECT_EQ(went_down, c.down_after);
        EXPECT_EQ(log_count("target 1 down (arp:up,nd6:up,ping:up,tcpopen:down)"), c.down_after < 0 ? 0 : 1);
        TearDown();
    }
}

// The evaluation runs in the I/O thread while a reload, in a command
// thread, rebuilds the targets line by line (disabled, unregistered, set
// afresh, registered, enabled): it never judges a target half rebuilt.
TEST_F(ReloadState, EvaluationBesideAReloadNeverSeesAHalfRebuiltTarget)
{
    warm_up(1270, 1299);
    set_uptime(1300);
    std::atomic<bool> done{false};
    std::atomic<long> evaluations{0};
    std::thread io([&done, &evaluations] {
        while (!done.load()) {
            evaluate_targets();
            evaluations++;
        }
    });
    int reloaded = 0;
    for (int i = 0; i < 100; i++)
        reloaded += reload();
    done = true;
    io.join();
    EXPECT_EQ(reloaded, 100);
    EXPECT_GT(evaluations.load(), 0);
    // Neither down nor back: no change of state at all.
    EXPECT_EQ(log_count("target 1"), 0);
    EXPECT_EQ(log_count("target 2"), 0);
    EXPECT_EQ(cfg.targets[1].operational, 1);
    EXPECT_EQ(cfg.targets[2].operational, 1);
    EXPECT_EQ(cfg.targets[1].alert_pending + cfg.targets[2].alert_pending, 0);
}

} // namespace
