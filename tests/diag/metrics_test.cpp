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

class Metrics : public ::testing::Test {
  protected:
    void SetUp() override
    {
        tw_detach_all();
        kvn_test_reset();
        const uint8_t hw1[6] = {2, 0xaa, 0, 0, 0, 1}, hw2[6] = {2, 0xaa, 0, 0, 0, 2};
        ASSERT_TRUE(tw_attach(1, "eth1", hw1));
        ASSERT_TRUE(tw_attach(2, "eth2", hw2));
        SERVER &s = cfg.servers[4];
        s.registered = s.enabled = 1;
        snprintf(s.name, sizeof s.name, "www");
        for (int t : {1, 7}) {
            cfg.targets[t].registered = cfg.targets[t].enabled = 1;
            snprintf(cfg.targets[t].name, sizeof cfg.targets[t].name, "web%d", t);
        }
        cfg.targets[1].operational = 1;
        snprintf(cfg.targets[7].name, sizeof cfg.targets[7].name, "a\\b");
    }
    void TearDown() override { tw_detach_all(); }

    // The samples of the output by their name with labels, checking the
    // format on the way.
    static std::map<std::string, std::string> samples(const std::string &text)
    {
        std::map<std::string, std::string> out;
        std::map<std::string, std::string> types;
        std::set<std::string> helped;
        std::istringstream in(text);
        std::string line;
        const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (-?[0-9]+)$)");
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.rfind("# HELP ", 0) == 0) {
                helped.insert(line.substr(7, line.find(' ', 7) - 7));
            } else if (line.rfind("# TYPE ", 0) == 0) {
                std::string name = line.substr(7, line.find(' ', 7) - 7);
                types[name] = line.substr(line.find(' ', 7) + 1);
                EXPECT_TRUE(helped.count(name)) << line;
            } else if (std::regex_match(line, m, sample)) {
                std::string name = m[1];
                EXPECT_TRUE(types.count(name)) << "no TYPE before " << line;
                if (types[name] == "counter") {
                    EXPECT_EQ(name.size() > 6 && name.compare(name.size() - 6, 6, "_total"), 0) << line;
                }
                EXPECT_FALSE(out.count(name + std::string(m[2]))) << "twice: " << line;
                out[name + std::string(m[2])] = m[3];
            } else {
                ADD_FAILURE() << "not a sample: " << line;
            }
        }
        return out;
    }
};

TEST_F(Metrics, FormatAndValues)
{
    uint8_t frame[100] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0xbb, 0, 0, 0, 1, 0x88, 0xb5};
    for (int k = 0; k < 3; k++)
        tw_receive(1, frame, 100);
    interface_send(2, frame, 60);
    int r = 0;
    std::string text = run_output("show metrics", &r);
    EXPECT_EQ(r, 1);
    auto m = samples(text);
    IFCOUNTS c1, c2;
    interface_counts(1, &c1);
    interface_counts(2, &c2);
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
    EXPECT_TRUE(m.count("kvn_nat_entries{table=\"nat\"}"));
    EXPECT_TRUE(m.count("kvn_uptime_seconds"));
    // Nothing of unregistered objects.
    EXPECT_EQ(text.find("target=\"2\""), std::string::npos);
    EXPECT_EQ(text.find("interface=\"\""), std::string::npos);
}

// The new item comes after every other, so no abbreviation changes.
TEST_F(Metrics, AbbreviationsStay)
{
    EXPECT_EQ(run_output("show m").find("kvn_up"), std::string::npos);   // still machash
    EXPECT_NE(run_output("show me").find("kvn_up 1"), std::string::npos);
}

}  // namespace
