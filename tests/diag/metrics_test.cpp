// `show metrics`: every sample under its family's HELP and TYPE lines,
// counters named *_total, labels escaped, and the values those of the
// counters the other listings show.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config_state.h"
#include "packet/interface_io.h"
#include "packet/test_wire.h"
#include "support/support.h"

namespace {

// Fixture for the metrics tests: eth1 and eth2 are attached, server 4 is registered and enabled as
// "www", and targets 1 and 7 are registered and enabled. Only target 1 is operational, and target
// 7 gets a name holding a backslash, so state values and label escaping can both be checked.
class Metrics : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Detaching first clears slots left by an earlier test, so the two attaches below start
        // from empty slots.
        tw_detach_all();
        kvn_test_reset();
        // The two hardware addresses differ only in their last byte, so each interface has its own
        // address.
        const uint8_t hw1[6] = {2, 0xaa, 0, 0, 0, 1}, hw2[6] = {2, 0xaa, 0, 0, 0, 2};
        ASSERT_TRUE(tw_attach(1, "eth1", hw1));
        ASSERT_TRUE(tw_attach(2, "eth2", hw2));
        // Server 4 is the one whose series the first test reads as server="4",name="www".
        SERVER &s = cfg.servers[4];
        s.registered = s.enabled = 1;
        snprintf(s.name, sizeof s.name, "www");
        for (int t : {1, 7}) {
            cfg.targets[t].registered = cfg.targets[t].enabled = 1;
            snprintf(cfg.targets[t].name, sizeof cfg.targets[t].name, "web%d", t);
        }
        // Target 1 alone is operational; the first test expects state 2 for it and 1 for target 7,
        // which is enabled but not operational.
        cfg.targets[1].operational = 1;
        // The C literal holds a single backslash, so the output must escape it as a\\b inside the
        // label value.
        snprintf(cfg.targets[7].name, sizeof cfg.targets[7].name, "a\\b");
    }
    void TearDown() override { tw_detach_all(); }

    // The samples of the output by their name with labels, checking the
    // format on the way.
    static std::map<std::string, std::string> samples(const std::string &text)
    {
        // Samples keyed by metric name plus the raw label block; for example "kvn_up" or
        // "kvn_sessions" with no braces.
        std::map<std::string, std::string> out;
        std::map<std::string, std::string> types;
        std::set<std::string> helped;
        std::istringstream in(text);
        std::string line;
        // A sample line is a name, an optional brace-enclosed label block without '}', one space
        // and a signed integer; any other form is not matched.
        const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (-?[0-9]+)$)");
        while (std::getline(in, line)) {
            std::smatch m;
            // rfind with position 0 only matches at the start, so this is a prefix test.
            if (line.rfind("# HELP ", 0) == 0) {
                // The family name runs from after "# HELP " up to the next space.
                helped.insert(line.substr(7, line.find(' ', 7) - 7));
            } else if (line.rfind("# TYPE ", 0) == 0) {
                std::string name = line.substr(7, line.find(' ', 7) - 7);
                types[name] = line.substr(line.find(' ', 7) + 1);
                // A TYPE line must follow its family's HELP line, or the check fails.
                EXPECT_TRUE(helped.count(name)) << line;
            } else if (std::regex_match(line, m, sample)) {
                std::string name = m[1];
                EXPECT_TRUE(types.count(name)) << "no TYPE before " << line;
                // When the TYPE is missing, the check above has already failed, and the lookup
                // here inserts an empty type, which is not "counter".
                if (types[name] == "counter") {
                    // For a name ending in "_total", compare returns 0, so the && is false and
                    // equals 0, and the check passes.
                    EXPECT_EQ(name.size() > 6 && name.compare(name.size() - 6, 6, "_total"), 0) << line;
                }
                // The same name with the same label block must not be printed twice.
                EXPECT_FALSE(out.count(name + std::string(m[2]))) << "twice: " << line;
                out[name + std::string(m[2])] = m[3];
            } else {
                // Any other line fails the test, blank lines included.
                ADD_FAILURE() << "not a sample: " << line;
            }
        }
        return out;
    }
};

TEST_F(Metrics, FormatAndValues)
{
    uint8_t frame[100] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0xbb, 0, 0, 0, 1, 0x88, 0xb5};
    // Three 100-byte frames arrive on eth1, so the receive counters should read 3 packets and 300
    // bytes.
    for (int k = 0; k < 3; k++)
        tw_receive(1, frame, 100);
    // Sending 60 bytes on eth2 gives a transmit byte count of 60.
    interface_send(2, frame, 60);
    int r = 0;
    std::string text = run_output("show metrics", &r);
    EXPECT_EQ(r, 1);
    auto m = samples(text);
    IFCOUNTS c1, c2;
    interface_counts(1, &c1);
    interface_counts(2, &c2);
    // Metric values are compared with the counters the other listings read through
    // interface_counts, not only with fixed numbers.
    EXPECT_EQ(m["kvn_interface_receive_packets_total{interface=\"eth1\",number=\"1\"}"], std::to_string(c1.recv_packets));
    EXPECT_EQ(c1.recv_packets, 3u);
    EXPECT_EQ(m["kvn_interface_receive_bytes_total{interface=\"eth1\",number=\"1\"}"], "300");
    EXPECT_EQ(m["kvn_interface_transmit_bytes_total{interface=\"eth2\",number=\"2\"}"], std::to_string(c2.sent_bytes));
    EXPECT_EQ(c2.sent_bytes, 60u);
    EXPECT_EQ(m["kvn_up"], "1");
    EXPECT_EQ(m["kvn_sessions"], "0");
    EXPECT_EQ(m["kvn_server_sessions{server=\"4\",name=\"www\"}"], "0");
    EXPECT_EQ(m["kvn_target_state{target=\"1\",name=\"web1\"}"], "2");
    EXPECT_EQ(m["kvn_target_state{target=\"7\",name=\"a\\\\b\"}"], "1");   // the backslash escaped
    EXPECT_EQ(m["kvn_vrrp_state"], "0");
    // The NAT entry count is only checked for presence, not for a value.
    EXPECT_TRUE(m.count("kvn_nat_entries{table=\"nat\"}"));
    EXPECT_EQ(m["kvn_table_refused_total{table=\"session\"}"], "0");
    EXPECT_EQ(m["kvn_table_evicted_total{table=\"mac\"}"], "0");
    EXPECT_EQ(m["kvn_learnt_entries{table=\"arp\"}"], "0");
    EXPECT_TRUE(m.count("kvn_uptime_seconds"));
    // Nothing of unregistered objects.
    EXPECT_EQ(text.find("target=\"2\""), std::string::npos);
    // An empty interface label would mean a slot that is not attached had been listed.
    EXPECT_EQ(text.find("interface=\"\""), std::string::npos);
}

// The families beside the plain numbers, line for line: drops by reason
// (every reason of every interface, zeros included), targets' states one
// series each, their transitions and last change, the VRRP module's
// refusals by reason. The test wire's slots have no packet socket, so no
// kernel drops are listed for them.
TEST_F(Metrics, DropsStatesAndTransitions)
{
    // A group source MAC: dropped before the chain, twice.
    uint8_t frame[60] = {2, 0xaa, 0, 0, 0, 1, 0x01, 0, 0x5e, 0, 0, 1, 0x88, 0xb5};
    tw_receive(1, frame, 60);
    tw_receive(1, frame, 60);
    // The drop on eth2 is counted directly, with no frame passing through the wire.
    interface_count_dropped(2, DROP_NO_FIRST_FRAGMENT);
    // The transition count, last-change time and VRRP refusal count are written into the
    // configuration state directly, so their exact values must appear in the output.
    cfg.targets[1].transitions = 3;
    cfg.targets[1].changed_at = 1765670400;
    cfg.vrrp.dropped[VRRP_DROP_MAC] = 4;
    std::string text = run_output("show metrics");
    // The parse result is thrown away; only the format checks inside it matter here.
    samples(text);  // the format
    // Adjacent literals join, so each entry must appear as one unbroken run. An entry that spans a
    // family's TYPE line and all its samples fixes their order and completeness, and entries
    // ending in the next "# HELP name " fix which family comes next.
    const char *const lines[] = {
        "# TYPE kvn_interface_dropped_packets_by_reason_total counter\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"too_long\"} 0\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"group_source\"} 2\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"truncated\"} 0\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"ip_checksum\"} 0\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"echo_checksum\"} 0\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth1\",number=\"1\",reason=\"no_first_fragment\"} 0\n"
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth2\",number=\"2\",reason=\"too_long\"} 0\n",
        "kvn_interface_dropped_packets_by_reason_total{interface=\"eth2\",number=\"2\",reason=\"no_first_fragment\"} 1\n"
        "# HELP kvn_interface_kernel_dropped_packets_total ",
        "# TYPE kvn_interface_kernel_dropped_packets_total counter\n# HELP kvn_sessions ",
        "kvn_interface_dropped_packets_total{interface=\"eth1\",number=\"1\"} 2\n",
        "kvn_interface_dropped_packets_total{interface=\"eth2\",number=\"2\"} 1\n",
        "# TYPE kvn_target_status gauge\n"
        "kvn_target_status{target=\"1\",name=\"web1\",state=\"disabled\"} 0\n"
        "kvn_target_status{target=\"1\",name=\"web1\",state=\"down\"} 0\n"
        "kvn_target_status{target=\"1\",name=\"web1\",state=\"operational\"} 1\n"
        "kvn_target_status{target=\"7\",name=\"a\\\\b\",state=\"disabled\"} 0\n"
        "kvn_target_status{target=\"7\",name=\"a\\\\b\",state=\"down\"} 1\n"
        "kvn_target_status{target=\"7\",name=\"a\\\\b\",state=\"operational\"} 0\n",
        "# TYPE kvn_target_check_transitions_total counter\n"
        "kvn_target_check_transitions_total{target=\"1\",name=\"web1\"} 3\n"
        "kvn_target_check_transitions_total{target=\"7\",name=\"a\\\\b\"} 0\n",
        "# TYPE kvn_target_last_change_timestamp_seconds gauge\n"
        "kvn_target_last_change_timestamp_seconds{target=\"1\",name=\"web1\"} 1765670400\n"
        "kvn_target_last_change_timestamp_seconds{target=\"7\",name=\"a\\\\b\"} 0\n",
        "# TYPE kvn_vrrp_dropped_frames_total counter\n"
        "kvn_vrrp_dropped_frames_total{reason=\"not_listed\"} 0\n"
        "kvn_vrrp_dropped_frames_total{reason=\"outside_network\"} 0\n"
        "kvn_vrrp_dropped_frames_total{reason=\"wrong_interface\"} 0\n"
        "kvn_vrrp_dropped_frames_total{reason=\"not_peer\"} 0\n"
        "kvn_vrrp_dropped_frames_total{reason=\"wrong_mac\"} 4\n"
        "kvn_vrrp_dropped_frames_total{reason=\"unheard\"} 0\n"
        "kvn_vrrp_dropped_frames_total{reason=\"resync_busy\"} 0\n",
    };
    // Each chunk is searched for on its own, so the order between chunks is not checked.
    for (const char *want : lines)
        EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
    // A disabled target moves its 1 to the first series.
    cfg.targets[1].enabled = 0;
    // With enabled cleared, target 1 must report disabled as 1 and down as 0, even though it is
    // still operational.
    EXPECT_NE(run_output("show metrics").find("kvn_target_status{target=\"1\",name=\"web1\",state=\"disabled\"} 1\n"
                                              "kvn_target_status{target=\"1\",name=\"web1\",state=\"down\"} 0\n"),
              std::string::npos);
}

// The new item comes after every other, so no abbreviation changes.
TEST_F(Metrics, AbbreviationsStay)
{
    EXPECT_EQ(run_output("show m").find("kvn_up"), std::string::npos);   // still machash
    // Two letters are enough to reach the metrics listing.
    EXPECT_NE(run_output("show me").find("kvn_up 1"), std::string::npos);
}

}  // namespace
