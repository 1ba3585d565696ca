// The target command through the interpreter: values, limits, probe and
// script syntax, the agent/agent6/ascript exclusions, the registered-target
// refusal, the block writer and the show items.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "admin/config_files.h"
#include "balance/session_id.h"
#include "command/interpreter.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "support/json_check.h"
#include "support/support.h"

namespace {

// Fixture that calls kvn_test_reset before each test, so every case starts from default targets
// and servers.
class TargetCommands : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
};

// Prompt printed after a line accepted at top level.
const std::string OK = "kvn# ";

// Builds the full output of a refused top-level line: "  ERROR: " with the message, a newline,
// then the prompt.
std::string error(const std::string &message)
{
    return "  ERROR: " + message + "\nkvn# ";
}

// Renders target n through write_target_block and returns the text; LINEFMT_FILE is the default
// format.
std::string block(int n, const char *fmt = LINEFMT_FILE)
{
    Capture c;
    write_target_block(c.f, fmt, n);
    return c.str();
}

TEST_F(TargetCommands, MessagesOfRefusedValues)
{
    // Each case pairs a refused line with its exact output; ranges show at both ends where they
    // apply, e.g. weight 0 and 101, trackval -1 and 255, autodisablecount 0 and 10001.
    struct Case {
        const char *line;
        std::string output;
    } cases[] = {
        {"target 0 port 80", error("target index out of range")},
        {"target 2049 port 80", error("target index out of range")},
        {"target 4 port", error("argument error")},
        {"target 4 ipaddr 1.2.3", error("invalid IPv4-address 1.2.3")},
        {"target 4 ipaddr6 ::g", error("invalid IPv6-address ::g")},
        {"target 4 sessionid src", error("invalid sessionid handler src for target 4")},
        {"target 4 sessionid ds", error("invalid sessionid handler ds for target 4")},
        {"target 4 via 300.1.1.1", error("invalid router address 300.1.1.1")},
        {"target 4 protocol raw", error("unknown protocol specifier raw")},
        {"target 4 snat yes", error("unknown snat specifier yes")},
        {"target 4 autodisable yes", error("unknown autodisable specifier yes")},
        {"target 4 autodisablecount 0", error("invalid autodisablecount specifier 0")},
        {"target 4 autodisablecount 10001", error("invalid autodisablecount specifier 10001")},
        {"target 4 screate yes", error("unknown screate specifier yes")},
        {"target 4 ping 5", error("syntax error in target subcommand")},
        {"target 4 ping 1,2,3,4", error("syntax error in target subcommand")},
        {"target 4 ping a,3", error("syntax error in target subcommand")},
        {"target 4 ping 10.0.0.300,5,3", error("invalid IPv4-address 10.0.0.300")},
        {"target 4 ping probe-host-in-the-east-rack.example.net-whose-name-is-rather-long,5,3",
         error("invalid IPv4-address probe-host-in-the-east-rack.example.net-whose-name-is-rather-long")},
        {"target 4 tcpopen6 probe-host-in-the-east-rack.example.net-whose-name-is-rather-long,80,5,3",
         error("invalid IPv6-address probe-host-in-the-east-rack.example.net-whose-name-is-rather-long")},
        {"target 4 ping 5,1", error("ping timeout too small")},
        {"target 4 ping6 5,1", error("ping6 timeout too small")},
        {"target 4 ping6 10.0.0.1,5,3", error("invalid IPv6-address 10.0.0.1")},
        {"target 4 agent 10,5", error("syntax error in target subcommand")},
        {"target 4 agent 8888,10,1", error("agent timeout too small")},
        {"target 4 agent 0,10,5", error("port out of range")},
        {"target 4 agent 65536,10,5", error("port out of range")},
        {"target 4 agent 8888,0,5", error("interval out of range")},
        {"target 4 agent 8888,86401,5", error("interval out of range")},
        {"target 4 agent 8888,10,0", error("timeout out of range")},
        {"target 4 agent 8888,10,86401", error("timeout out of range")},
        {"target 4 agent6 8888,10,1", error("agent6 timeout too small")},
        {"target 4 tcpopen 80,10,1", error("tcpopen timeout too small")},
        {"target 4 tcpopen6 80,10,1", error("tcpopen6 timeout too small")},
        {"target 4 tcpopen6 192.0.2.1,80,10,5", error("invalid IPv6-address 192.0.2.1")},
        {"target 4 maxagent 1000001", error("invalid maxagent value")},
        {"target 4 maxagent -1", error("invalid maxagent value")},
        {"target 4 maxsessions -1", error("invalid maxsessions value")},
        {"target 4 maxgrpsessions 1000001", error("invalid maxgrpsessions value")},
        {"target 4 sessiongroup 101", error("invalid sessiongroup value")},
        {"target 4 trackval -1", error("invalid trackval")},
        {"target 4 trackval 255", error("invalid trackval")},
        {"target 4 weight 0", error("invalid weight")},
        {"target 4 weight 101", error("invalid weight")},
        {"target 4 offset -1", error("invalid offset")},
        {"target 4 scale -0.5", error("invalid floating point")},
        {"target 4 scale abc", error("invalid floating point")},
        {"target 4 scale nan", error("invalid floating point")},
        {"target 4 lgrp ab", error("invalid target lgrp specifier")},
        {"target 4 lgrp 1", error("invalid target lgrp specifier")},
        {"target 4 lgrp a", error("invalid target lgrp specifier")},
        {"target 4 dsr yes", error("syntax error in target subcommand")},
        {"target 4 pseudo yes", error("syntax error in target subcommand")},
        {"target 4 frobnicate 1", error("unknown target subcommand frobnicate")},
    };
    // Every refused line must give exactly its message and report 0 through r.
    for (const Case &c : cases) {
        int r = -1;
        EXPECT_EQ(run_line(c.line, &r), c.output) << c.line;
        EXPECT_EQ(r, 0) << c.line;
    }
    // Refused values left the target at its defaults.
    kvn_test_reset();
    TARGET fresh = cfg.targets[4];
    for (const Case &c : cases)
        if (strstr(c.line, "ipaddr6") == nullptr)
            run_line(c.line);
    const TARGET &t = cfg.targets[4];
    // Probe settings are compared as raw bytes, so any field a refused ping, agent or tcpopen6
    // line had touched would show.
    EXPECT_EQ(memcmp(&t.ping, &fresh.ping, sizeof t.ping), 0);
    EXPECT_EQ(memcmp(&t.agent, &fresh.agent, sizeof t.agent), 0);
    EXPECT_EQ(memcmp(&t.tcpopen6, &fresh.tcpopen6, sizeof t.tcpopen6), 0);
    // Target defaults as the fresh copy holds them: weight 1, scale 1.0, trackval 0, no lgrp,
    // autodisablecount 1 and sid_dst.
    EXPECT_EQ(t.weight, 1);
    EXPECT_EQ(t.scale, 1.0);
    EXPECT_EQ(t.trackval, 0);
    EXPECT_EQ(t.lgrp, 0);
    EXPECT_EQ(t.autodisablecount, 1);
    EXPECT_EQ(t.sid, sid_dst);
}

TEST_F(TargetCommands, AcceptedValues)
{
    // Abbreviations as the checks below bear out: "se" sets sid, "v" the router, "pro" the
    // protocol, "a" autodisable, "sc" screate, "tr" trackval, "w" weight, "ao" offset, "asca"
    // scale, "al" alert, "up" upalert, "lg" lgrp, "d" dsr and "pse" pseudo.
    const char *lines[] = {
        "target 4 ip 192.0.2.4",     "target 4 ipaddr6 2001:db8::4", "target 4 se dst+ports",
        "target 4 p 8080",           "target 4 v 192.0.2.1",          "target 4 pro sctp",
        "target 4 sn e",             "target 4 a on",                 "target 4 autodisablecount 3",
        "target 4 sc enable",        "target 4 maxa 100",             "target 4 maxs 1000000",
        "target 4 maxg default",     "target 4 sessiongroup 100",     "target 4 tr 254",
        "target 4 w 100",            "target 4 ao 5",                 "target 4 asca 2.5",
        "target 4 al \"mail x\"",    "target 4 up \"mail y\"",        "target 4 lg Q",
        "target 4 n db1",            "target 4 d on",                 "target 4 pse enable",
    };
    // Each accepted line reports 1 through r.
    for (const char *l : lines) {
        int r = -1;
        EXPECT_EQ(run_line(l, &r), OK) << l;
        EXPECT_EQ(r, 1) << l;
    }
    const TARGET &t = cfg.targets[4];
    const uint8_t v4[4] = {192, 0, 2, 4};
    const uint8_t gw[4] = {192, 0, 2, 1};
    EXPECT_EQ(memcmp(t.ipaddr, v4, 4), 0);
    // 2001:db8::4 ends in byte 4; only that byte is checked.
    EXPECT_EQ(t.ipaddr6[15], 4);
    EXPECT_EQ(t.sid, sid_dst_ports);
    EXPECT_EQ(ntohs(t.port), 8080);
    EXPECT_EQ(memcmp(t.router, gw, 4), 0);
    EXPECT_EQ(t.protocol, PROTO_SCTP);
    EXPECT_EQ(t.snat, 1);
    EXPECT_EQ(t.autodisable, 1);
    EXPECT_EQ(t.autodisablecount, 3);
    EXPECT_EQ(t.screate, 1);
    EXPECT_EQ(t.maxagent, 100);
    EXPECT_EQ(t.maxsessions, 1000000);
    // "maxg default" stores 0.
    EXPECT_EQ(t.maxgrpsessions, 0);
    EXPECT_EQ(t.sessiongroup, 100);
    EXPECT_EQ(t.trackval, 254);
    EXPECT_EQ(t.weight, 100);
    EXPECT_EQ(t.offset, 5);
    EXPECT_EQ(t.scale, 2.5);
    EXPECT_STREQ(t.alert, "mail x");
    EXPECT_STREQ(t.upalert, "mail y");
    // lgrp stores the letter itself as a character.
    EXPECT_EQ(t.lgrp, 'Q');
    EXPECT_STREQ(t.name, "db1");
    EXPECT_EQ(t.dsr, 1);
    EXPECT_EQ(t.pseudo, 1);

    // Resets.
    const char *resets[] = {"target 4 ipaddr none", "target 4 ipaddr6 none", "target 4 autodisable default",
                            "target 4 autodisablecount default", "target 4 screate off", "target 4 trackval default",
                            "target 4 lgrp off", "target 4 alert none", "target 4 name \"\"",
                            "target 4 dsr off", "target 4 port 70000"};
    for (const char *l : resets)
        EXPECT_EQ(run_line(l), OK) << l;
    // Only the first byte is checked after "ipaddr none".
    EXPECT_EQ(t.ipaddr[0], 0);
    EXPECT_EQ(t.ipaddr6[15], 0);
    EXPECT_EQ(t.autodisable, 0);
    EXPECT_EQ(t.autodisablecount, 1);
    EXPECT_EQ(t.screate, 0);
    EXPECT_EQ(t.trackval, 0);
    EXPECT_EQ(t.lgrp, 0);
    EXPECT_STREQ(t.alert, "");
    EXPECT_STREQ(t.name, "");
    EXPECT_EQ(t.dsr, 0);
    EXPECT_EQ(ntohs(t.port), 4464);
}

// Abbreviated switch values pick the first keyword they fit, in the order
// each subcommand lists them: "o" is on for autodisable, screate, dsr and
// pseudo, and off for snat.
TEST_F(TargetCommands, AbbreviatedSwitchValues)
{
    // Each case names the field through a member pointer, so one loop checks several switches.
    struct Case {
        const char *line;
        int32_t TARGET::*field;
        int32_t expect;
    } cases[] = {
        {"target 4 dsr o", &TARGET::dsr, 1},
        {"target 4 pseudo o", &TARGET::pseudo, 1},
        {"target 4 autodisable o", &TARGET::autodisable, 1},
        {"target 4 screate o", &TARGET::screate, 1},
        {"target 4 snat o", &TARGET::snat, 0},
        {"target 4 dsr of", &TARGET::dsr, 0},
        {"target 4 pseudo d", &TARGET::pseudo, 0},
    };
    for (const Case &c : cases) {
        // The field is first set to the opposite of the expected value, 1 - 1 = 0 or 1 - 0 = 1, so
        // the check proves the line changed it; "of" is needed to reach off for dsr, and "d" gives
        // disable for pseudo.
        cfg.targets[4].*c.field = 1 - c.expect;
        EXPECT_EQ(run_line(c.line), OK) << c.line;
        EXPECT_EQ(cfg.targets[4].*c.field, c.expect) << c.line;
    }
}

TEST_F(TargetCommands, ProbeValues)
{
    TARGET &t = cfg.targets[4];
    // Non-zero results are set first so the reset on a new setting can be seen.
    t.ping.lastok = 77;
    t.ping.counter = 3;
    // Two items are interval and timeout with no address; with three, the address comes first.
    EXPECT_EQ(run_line("target 4 ping 10,3"), OK);
    EXPECT_EQ(t.ping.interval, 10);
    EXPECT_EQ(t.ping.timeout, 3);
    EXPECT_EQ(t.ping.lastok, 0u);   // results restart with a new setting
    EXPECT_EQ(t.ping.counter, 0);
    EXPECT_EQ(run_line("target 4 ping 10.0.0.9,5,3"), OK);
    const uint8_t probe[4] = {10, 0, 0, 9};
    EXPECT_EQ(memcmp(t.ping.addr, probe, 4), 0);
    EXPECT_EQ(t.ping.interval, 5);
    // Without an address item the probe address stays.
    EXPECT_EQ(run_line("target 4 ping ,7,,4,"), OK);
    EXPECT_EQ(memcmp(t.ping.addr, probe, 4), 0);
    EXPECT_EQ(t.ping.interval, 7);
    EXPECT_EQ(t.ping.timeout, 4);
    // off clears the interval.
    EXPECT_EQ(run_line("target 4 ping off"), OK);
    EXPECT_EQ(t.ping.interval, 0);

    // The three-item agent form is port, interval, timeout; FULL_TARGET also uses a four-item form
    // with an address first.
    EXPECT_EQ(run_line("target 4 agent 8888,10,2"), OK);
    // Probe ports are compared without ntohs, unlike the target port.
    EXPECT_EQ(t.agent.port, 8888);
    EXPECT_EQ(t.agent.interval, 10);
    EXPECT_EQ(t.agent.timeout, 2);
    // tcpopen6 takes address, port, interval and timeout; the address is checked by its last byte,
    // 9.
    EXPECT_EQ(run_line("target 4 tcpopen6 2001:db8::9,443,10,5"), OK);
    EXPECT_EQ(t.tcpopen6.addr[15], 9);
    EXPECT_EQ(t.tcpopen6.port, 443);
    EXPECT_EQ(run_line("target 4 ping6 2001:db8::8,10,3"), OK);
    EXPECT_EQ(t.ping6.addr[15], 8);
}

TEST_F(TargetCommands, AgentExclusions)
{
    // agent and agent6 exclude each other, and both exclude ascript in either order; each refusal
    // names the setting that blocks.
    EXPECT_EQ(run_line("target 4 agent 8888,10,5"), OK);
    EXPECT_EQ(run_line("target 4 agent6 8888,10,5"), error("already agent active for target 4"));
    EXPECT_EQ(run_line("target 4 ascript \"/bin/load x\",10,5"), error("agent needs to be deactivated for ascript"));
    // Turning one off lets the other be set.
    EXPECT_EQ(run_line("target 4 agent off"), OK);
    EXPECT_EQ(run_line("target 4 agent6 8888,10,5"), OK);
    EXPECT_EQ(run_line("target 4 agent 8888,10,5"), error("already agent6 active for target 4"));
    // agent6 and ascript would feed the same agent value.
    EXPECT_EQ(run_line("target 4 ascript \"/bin/load x\",10,5"), error("agent6 needs to be deactivated for ascript"));
    EXPECT_EQ(run_line("target 4 agent6 off"), OK);
    EXPECT_EQ(run_line("target 4 ascript \"/bin/load x\",10,5"), OK);
    EXPECT_EQ(run_line("target 4 agent 8888,10,5"), error("ascript needs to be deactivated for agent"));
    EXPECT_EQ(run_line("target 4 agent6 8888,10,5"), error("ascript needs to be deactivated for agent6"));
    // Switching off is always accepted.
    EXPECT_EQ(run_line("target 4 agent off"), OK);
    EXPECT_EQ(run_line("target 4 ascript off"), OK);
    EXPECT_EQ(run_line("target 4 agent 8888,10,5"), OK);
}

TEST_F(TargetCommands, ScriptSpecifications)
{
    TARGET &t = cfg.targets[4];
    // The command must be quoted and followed by interval and timeout; the stored cmd has no
    // quotes and keeps its spaces.
    EXPECT_EQ(run_line("target 4 script \"/usr/bin/check -p 80\",10,5"), OK);
    EXPECT_STREQ(t.script.cmd, "/usr/bin/check -p 80");
    EXPECT_EQ(t.script.interval, 10);
    EXPECT_EQ(t.script.timeout, 5);
    EXPECT_EQ(run_line("target 4 script6 \"c6\",1,2"), OK);
    EXPECT_STREQ(t.script6.cmd, "c6");

    // Refused forms: an unquoted command, a missing timeout, an empty command, interval 0 and
    // timeout 1, for script and script6 alike.
    struct Case {
        const char *line;
        std::string output;
    } cases[] = {
        {"target 4 script /bin/x,10,5", error("syntax error in script specification")},
        {"target 4 script \"/bin/x\",10", error("syntax error in script specification")},
        {"target 4 script \"\",10,5", error("syntax error in script specification")},
        {"target 4 script \"/bin/x\",0,5", error("invalid script interval")},
        {"target 4 script \"/bin/x\",10,1", error("script timeout too small")},
        {"target 4 script6 \"/bin/x\",0,5", error("invalid script6 interval")},
        {"target 4 script6 \"/bin/x\",1,1", error("script6 timeout too small")},
        {"target 4 script6 x", error("syntax error in script6 specification")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run_line(c.line), c.output) << c.line;
    EXPECT_STREQ(t.script.cmd, "/usr/bin/check -p 80");  // refused values change nothing
    EXPECT_STREQ(t.script6.cmd, "c6");

    // Quote, 140 x's, quote and ",10,5" make 147 characters; four zeros pad the timeout to 50000
    // and the spec to 151.
    std::string longcmd(140, 'x');
    std::string spec151 = "\"" + longcmd + "\",10,5";  // 151 characters
    spec151 += std::string(151 - spec151.size(), '0');
    ASSERT_EQ(spec151.size(), 151u);
    // 151 characters are refused for script and ascript alike; cutting to 150 drops one zero,
    // giving timeout 5000, and is accepted, so 150 is the longest spec allowed.
    EXPECT_EQ(run_line("target 4 script " + spec151), error("script specification exceeds maxlen"));
    EXPECT_EQ(run_line("target 4 ascript " + spec151), error("ascript specification exceeds maxlen"));
    std::string spec150 = spec151.substr(0, 150);
    EXPECT_EQ(run_line("target 4 script " + spec150), OK);

    // ascript: a syntax or interval fault clears it; a small timeout does not.
    EXPECT_EQ(run_line("target 4 ascript \"/bin/a b\",10,5"), OK);
    // The previous ascript command stays after the timeout refusal.
    EXPECT_EQ(run_line("target 4 ascript \"/bin/a\",10,1"), error("ascript timeout too small"));
    EXPECT_STREQ(t.ascript.cmd, "/bin/a b");
    // An interval refusal empties the stored command.
    EXPECT_EQ(run_line("target 4 ascript \"/bin/a\",0,5"), error("invalid ascript interval"));
    EXPECT_STREQ(t.ascript.cmd, "");
    EXPECT_EQ(run_line("target 4 ascript \"/bin/a b\",10,5"), OK);
    // A syntax error clears both command and interval.
    EXPECT_EQ(run_line("target 4 ascript nonsense"), error("syntax error in ascript specification"));
    EXPECT_STREQ(t.ascript.cmd, "");
    EXPECT_EQ(t.ascript.interval, 0);

    // none, off and an empty quoted string each clear command and interval; the script is set
    // again each round so every form has something to clear.
    for (const char *off : {"none", "off", "\"\""}) {
        run_line("target 4 script \"/bin/x\",10,5");
        EXPECT_EQ(run_line(std::string("target 4 script ") + off), OK) << off;
        EXPECT_STREQ(t.script.cmd, "") << off;
        EXPECT_EQ(t.script.interval, 0) << off;
    }
}

TEST_F(TargetCommands, SessionIdNames)
{
    // Target handler names, each mapping back through sid_name to the same name; src alone was
    // refused for targets in MessagesOfRefusedValues.
    for (const char *n : {"dst", "dst+port", "dst+srcport", "dst+ports", "src+dst", "dst+src", "sip"}) {
        EXPECT_EQ(run_line(std::string("target 4 sessionid ") + n), OK) << n;
        EXPECT_STREQ(sid_name(cfg.targets[4].sid), n);
    }
}

TEST_F(TargetCommands, RegisteredTargetRefusesEveryForm)
{
    // At reload_pass 0 a registered target refuses both a value and a block.
    cfg.targets[4].registered = 1;
    const std::string refused = error("cannot change registered target, unregister first");
    EXPECT_EQ(run_line("target 4 weight 5"), refused);
    EXPECT_EQ(run_line("target 4 {"), refused);
    EXPECT_EQ(cfg.targets[4].weight, 1);
    // In pass 1 the line is accepted but goes to the copy from cfg_scratch_begin, so cfg keeps
    // weight 1; only pass 2 changes cfg.
    cfg_scratch_begin();  // the dry run works on a copy of the running tables
    interp.reload_pass = 1;
    EXPECT_EQ(run_line("target 4 weight 5"), OK);
    EXPECT_EQ(cfg.targets[4].weight, 1);
    interp.reload_pass = 2;
    EXPECT_EQ(run_line("target 4 weight 5"), OK);
    EXPECT_EQ(cfg.targets[4].weight, 5);
    interp.reload_pass = 0;
}

TEST_F(TargetCommands, BlockWithQuotedScript)
{
    EXPECT_EQ(run_line("target 6 {"), "kvn+ ");
    EXPECT_STREQ(interp.context_object, "6");
    // The quoted script with spaces passes through block parsing unchanged.
    EXPECT_EQ(run_line("script \"/bin/check a b\",10,5"), "kvn+ ");
    EXPECT_EQ(run_line("}"), OK);
    EXPECT_STREQ(cfg.targets[6].script.cmd, "/bin/check a b");
    // "]" is not a block brace, so it is an argument error.
    EXPECT_EQ(run_line("target 6 ]"), error("argument error"));
}

// One line per target subcommand with a value other than its default, in the writer's order, so
// FULL_BLOCK is these lines indented under the header; agent uses the four-item form with its own
// address.
const char *const FULL_TARGET[] = {
    "target 9 name \"db one\"",
    "target 9 ipaddr 192.0.2.9",
    "target 9 ipaddr6 2001:db8::9",
    "target 9 router 192.0.2.1",
    "target 9 port 5432",
    "target 9 protocol tcp",
    "target 9 lgrp D",
    "target 9 ping 10,3",
    "target 9 ping6 2001:db8::99,10,3",
    "target 9 agent 198.51.100.9,3333,10,5",
    "target 9 weight 7",
    "target 9 offset 3",
    "target 9 scale 1.5",
    "target 9 tcpopen 5432,20,6",
    "target 9 tcpopen6 2001:db8::9,5432,20,6",
    "target 9 script \"/bin/check $ip$ x\",30,10",
    "target 9 script6 \"/bin/check6\",30,10",
    "target 9 autodisable on",
    "target 9 autodisablecount 4",
    "target 9 snat enable",
    "target 9 screate enable",
    "target 9 alert \"/bin/mail down\"",
    "target 9 upalert \"/bin/mail up\"",
    "target 9 trackval 20",
    "target 9 maxagent 500",
    "target 9 sessiongroup 2",
    "target 9 maxsessions 1000",
    "target 9 maxgrpsessions 2000",
    "target 9 sessionid dst+src",
    "target 9 dsr enable",
    "target 9 pseudo enable",
};

// Expected file-format block for FULL_TARGET: "target" padded to ten columns, items indented ten
// spaces.
const char *const FULL_BLOCK =
    "target    9 {\n"
    "          name \"db one\"\n"
    "          ipaddr 192.0.2.9\n"
    "          ipaddr6 2001:db8::9\n"
    "          router 192.0.2.1\n"
    "          port 5432\n"
    "          protocol tcp\n"
    "          lgrp D\n"
    "          ping 10,3\n"
    "          ping6 2001:db8::99,10,3\n"
    "          agent 198.51.100.9,3333,10,5\n"
    "          weight 7\n"
    "          offset 3\n"
    "          scale 1.5\n"
    "          tcpopen 5432,20,6\n"
    "          tcpopen6 2001:db8::9,5432,20,6\n"
    "          script \"/bin/check $ip$ x\",30,10\n"
    "          script6 \"/bin/check6\",30,10\n"
    "          autodisable on\n"
    "          autodisablecount 4\n"
    "          snat enable\n"
    "          screate enable\n"
    "          alert \"/bin/mail down\"\n"
    "          upalert \"/bin/mail up\"\n"
    "          trackval 20\n"
    "          maxagent 500\n"
    "          sessiongroup 2\n"
    "          maxsessions 1000\n"
    "          maxgrpsessions 2000\n"
    "          sessionid dst+src\n"
    "          dsr enable\n"
    "          pseudo enable\n"
    "}         \n";

TEST_F(TargetCommands, BlockWriterFullyConfigured)
{
    for (const char *l : FULL_TARGET)
        ASSERT_EQ(run_line(l), OK) << l;
    // The fully set target must render exactly as FULL_BLOCK.
    EXPECT_EQ(block(9), FULL_BLOCK);
    // A target at defaults writes only the frame; a two-digit index simply follows the ten-column
    // padding.
    EXPECT_EQ(block(10), "target    10 {\n}         \n");

    // ascript is written where the scripts are; agent6 where agent is.
    run_line("target 9 agent off");
    run_line("target 9 ascript \"/bin/load\",10,5");
    std::string b = block(9, LINEFMT_SCREEN);
    // The newline and indent in the pattern keep "maxagent 500" and the ascript line from
    // matching.
    EXPECT_EQ(b.find("\n            agent "), std::string::npos);
    EXPECT_NE(b.find("            script6 \"/bin/check6\",30,10\n            ascript \"/bin/load\",10,5\n"),
              std::string::npos);
}

TEST_F(TargetCommands, BlockTextLoadsBackUnchanged)
{
    for (const char *l : FULL_TARGET)
        run_line(l);
    std::string text = block(9);
    kvn_test_reset();
    size_t pos = 0;
    // Every line, header and brace included, must give a prompt: an error output begins "  E", so
    // its first three characters differ from "kvn".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        EXPECT_EQ(run_line(text.substr(pos, end - pos)).substr(0, 3), "kvn") << text.substr(pos, end - pos);
        pos = end + 1;
    }
    // The closing brace left no block open.
    EXPECT_EQ(interp.context_command[0], '\0');
    EXPECT_EQ(block(9), FULL_BLOCK);
}

TEST_F(TargetCommands, InvalidStoredLgrpIsLoggedNotWritten)
{
    // Lowercase letters are refused by the lgrp command; stored directly, 'a' is left out of the
    // block, leaving only the frame.
    cfg.targets[3].lgrp = 'a';
    EXPECT_EQ(block(3), "target    3 {\n}         \n");
}

TEST_F(TargetCommands, ShowTargets)
{
    run_line("target 1 ipaddr 192.0.2.11");
    run_line("target 1 port 80");
    run_line("target 1 name web1");
    run_line("target 2 ipaddr6 2001:db8::12");
    run_line("target 2 agent 3333,10,5");
    cfg.targets[1].registered = 1;
    cfg.targets[1].enabled = 1;
    cfg.targets[1].operational = 1;
    cfg.targets[2].registered = 1;
    // SERVERREF_SEVERAL shows as "*" in the srv column, while target 1 shows 0.
    cfg.targets[2].server = SERVERREF_SEVERAL;
    // Target 1, registered, enabled and operational, shows "operational"; target 2, registered
    // only, shows "disabled". The info cell lists probes that are down, arp for IPv4 and nd6 for
    // IPv6, plus agent when set; unset cells show "-" and port 0 shows "any".
    EXPECT_EQ(run_line("show targets"),
              "  no ipaddr     ipaddr6      si port prt net net6 srv sessions status      info                name \n"
              "  -- ---------- ------------ -- ---- --- --- ---- --- -------- ----------- ------------------- ---- \n"
              "   1 192.0.2.11 -             -   80 any   0    0   0        0 operational arp:down            web1 \n"
              "   2 -          2001:db8::12  -  any any   0    0   *        0 disabled    nd6:down,agent:down -    \n"
              "kvn# ");
    EXPECT_EQ(run_line("show target 2"),
              "target 2\n"
              "  ipaddr    0.0.0.0\n"
              "  ipaddr6   2001:db8::12\n"
              "  port      any\n"
              "  network   0\n"
              "  protocol  any\n"
              "  status    disabled\n"
              "  nd6       down\n"
              "  agent     down\n"
              "  eff_agent 0\n"
              "kvn# ");
    // 2049 is one past the highest target index.
    EXPECT_EQ(run_line("show target 2049"), error("target index out of range"));
}

// The JSON forms of `show targets` and `show target <n>`: the same cells
// and lines, the numbers as numbers and the empty cells as null.
TEST_F(TargetCommands, ShowTargetsJson)
{
    // The JSON checks run through Python; without python3 the test is skipped.
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    run_line("target 1 ipaddr 192.0.2.11");
    run_line("target 1 port 80");
    run_line("target 1 name web1");
    run_line("target 2 ipaddr6 2001:db8::12");
    run_line("target 2 agent 3333,10,5");
    cfg.targets[1].registered = 1;
    cfg.targets[1].enabled = 1;
    cfg.targets[1].operational = 1;
    // A single server reference shows as a number in JSON, "*" as a string.
    cfg.targets[1].server = 4;
    cfg.targets[2].registered = 1;
    cfg.targets[2].server = SERVERREF_SEVERAL;
    std::string out = run_output("show targets json");
    // Each row must carry these keys with these types; "|" allows either type, and
    // sticky_interface is the JSON key for the si column.
    EXPECT_EQ(json_schema_errors(out, R"([{"no": "int", "ipaddr": "str|null", "ipaddr6": "str|null",
        "sticky_interface": "int|null", "port": "int|str", "protocol": "str", "network": "int",
        "network6": "int", "server": "int|str", "sessions": "int", "status": "str", "info": "str|null",
        "name": "str|null"}])"),
              "")
        << out;
    // Keys appear sorted; "-" cells become null, "any" and "*" stay strings, and ports that are
    // set stay numbers.
    EXPECT_EQ(json_python_value(out),
              R"([{"info": "arp:down", "ipaddr": "192.0.2.11", "ipaddr6": null, "name": "web1", "network": 0, )"
              R"("network6": 0, "no": 1, "port": 80, "protocol": "any", "server": 4, "sessions": 0, )"
              R"("status": "operational", "sticky_interface": null}, )"
              R"({"info": "nd6:down,agent:down", "ipaddr": null, "ipaddr6": "2001:db8::12", "name": null, )"
              R"("network": 0, "network6": 0, "no": 2, "port": "any", "protocol": "any", "server": "*", )"
              R"("sessions": 0, "status": "disabled", "sticky_interface": null}])");

    // Keys ending in "?" may be absent; as in the text form, only the lines that apply appear:
    // target 2 has nd6, agent and eff_agent, target 1 only arp and no ipaddr6.
    const char *one_schema = R"({"target": "int", "ipaddr": "str", "ipaddr6?": "str", "port": "int|str",
        "network": "int", "protocol": "str", "status": "str", "arp?": "str", "nd6?": "str", "ping?": "str",
        "ping6?": "str", "agent?": "int|str", "eff_agent?": "int", "ascript?": "int|str", "tcpopen?": "str",
        "agent6?": "int|str", "tcpopen6?": "str", "script?": "str", "script6?": "str"})";
    out = run_output("show target 2 json");
    EXPECT_EQ(json_schema_errors(out, one_schema), "") << out;
    EXPECT_EQ(json_python_value(out),
              R"({"agent": "down", "eff_agent": 0, "ipaddr": "0.0.0.0", "ipaddr6": "2001:db8::12", "nd6": "down", )"
              R"("network": 0, "port": "any", "protocol": "any", "status": "disabled", "target": 2})");
    out = run_output("show target 1 json");
    EXPECT_EQ(json_schema_errors(out, one_schema), "") << out;
    EXPECT_EQ(json_python_value(out), R"({"arp": "down", "ipaddr": "192.0.2.11", "network": 0, "port": 80, )"
                                      R"("protocol": "any", "status": "operational", "target": 1})");
    // A bad index gives the same error with or without the json word.
    EXPECT_EQ(run_line("show target 2049 json"), error("target index out of range"));
    // The text forms are untouched by the word's existence.
    EXPECT_EQ(run_line("show target 2").rfind("target 2\n  ipaddr    0.0.0.0\n", 0), 0u);
}

}  // namespace
