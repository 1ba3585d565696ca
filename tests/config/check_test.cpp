// The configuration check: every finding, the silence rule while a file
// loads, and the values it computes (networks, referencing server, the
// proxy-in-use flag, the session-group lists).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <string>
#include <vector>

#include "balance/session_id.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "config/addr.h"
#include "admin/check.h"
#include "config/config_state.h"
#include "support/support.h"

namespace {

// Fixture for the check tests: each test starts from the state kvn_test_reset leaves.
class Check : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
    // interp.loading is global; tests that set it to 1 to imitate a file load would otherwise keep
    // later checks in the quieter loading mode.
    void TearDown() override { interp.loading = 0; }
};

// ASSERT_TRUE inside a void helper returns only from the helper, so a bad address literal fails
// the test while the caller carries on.
void ip4(uint8_t out[4], const char *text) { ASSERT_TRUE(parse_ipv4(text, out)) << text; }
void ip6(uint8_t out[16], const char *text) { ASSERT_TRUE(parse_ipv6(text, out)) << text; }

// Fills network slot n of the global cfg and marks it registered and enabled. A null real leaves
// the real address as the reset left it, which the "network without a real address" case needs.
// The reference lets a case change one more field, as ComputedNetworks does with mask6.
NETWORK &net(int n, const char *addr, const char *mask, const char *real)
{
    NETWORK &x = cfg.networks[n];
    ip4(x.addr, addr);
    ip4(x.mask, mask);
    if (real != nullptr)
        ip4(x.real, real);
    x.registered = x.enabled = 1;
    return x;
}

// Registers and enables server n. A null ip leaves the address untouched; in the cases below such
// a server draws no "matching network" finding.
SERVER &srv(int n, const char *ip)
{
    SERVER &s = cfg.servers[n];
    if (ip != nullptr)
        ip4(s.ipaddr, ip);
    s.registered = s.enabled = 1;
    return s;
}

// An enabled target with a ping check, so that only the finding under test shows.
TARGET &tgt(int n, const char *ip)
{
    TARGET &t = cfg.targets[n];
    if (ip != nullptr)
        ip4(t.ipaddr, ip);
    // A ping interval and timeout give the target a health check, so the "no associated health
    // check" finding stays out of cases about something else.
    t.ping.interval = 5;
    t.ping.timeout = 3;
    t.registered = t.enabled = 1;
    return t;
}

// Appends target and backup numbers to the server's lists and bumps ntargets and nbackups.
// Duplicates are kept as given; the session-identifier case lists target 4 twice on purpose.
void list(SERVER &s, std::initializer_list<int> targets, std::initializer_list<int> backups = {})
{
    for (int t : targets)
        s.targets[s.ntargets++] = t;
    for (int t : backups)
        s.backups[s.nbackups++] = t;
}

// One check scenario: setup changes cfg after a fresh reset, present holds whole printed lines
// that must appear, absent holds substrings that must not appear anywhere in the output.
struct Case {
    const char *name;
    std::function<void()> setup;
    std::vector<std::string> present;  // lines that must be printed
    std::vector<std::string> absent;   // texts that must not appear
};

// Each case resets the configuration, builds a small one and runs the check command; findings
// print as "  ERROR: WARNING: ..." lines.
TEST_F(Check, Findings)
{
    const Case cases[] = {
        {"server outside every network", [] { srv(1, "192.0.2.10"); },
         {"  ERROR: WARNING: server 1 has no matching network\n"}, {}},
        {"server inside a network", [] { net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2"); srv(1, "192.0.2.10"); },
         {}, {"WARNING"}},
        {"server on any address", [] { srv(1, "255.255.255.255"); }, {}, {"WARNING"}},
        {"disabled server is not looked at", [] { srv(1, "192.0.2.10").enabled = 0; }, {}, {"WARNING"}},
        {"gslb server without a name",
         [] {
             // The address lies outside every network, yet the absent "matching network" shows
             // that a gslb server is not matched against networks; only the missing name is
             // reported.
             srv(1, "192.0.2.10").gslb = GSLB_ENABLE;
         },
         {"  ERROR: WARNING: server 1 has no name with gslb enabled (FQDN required)\n"}, {"matching network"}},
        {"two ports with portrel",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             SERVER &s = srv(1, "192.0.2.10");
             // Ports are stored in network byte order, hence htons on every port the cases set.
             s.port = htons(80);
             s.port2 = htons(443);
             s.portrel = 1;
         },
         {"  ERROR: WARNING: server 1 not functional with 2 ports and portrel\n"}, {}},
        {"ipdb with a plugin and round robin",
         [] {
             SERVER &s = srv(2, nullptr);
             s.ipdb = 1;
             // A plugin and the default method give two separate IPDB findings; absent "HASH"
             // shows that the default method is reported as ROUND-ROBIN.
             snprintf(s.plugin, sizeof s.plugin, "/opt/plugin");
         },
         {"  ERROR: WARNING: server 2 IPDB not functional because of server plugin\n",
          "  ERROR: WARNING: server 2 IPDB not functional with method ROUND-ROBIN\n"},
         {"HASH"}},
        {"ipdb with hash",
         [] {
             SERVER &s = srv(2, nullptr);
             s.ipdb = 1;
             s.method = METHOD_HASH;
         },
         {"  ERROR: WARNING: server 2 IPDB not functional with method HASH\n"}, {"ROUND-ROBIN", "plugin"}},
        {"unregistered target and backup", [] { list(srv(3, nullptr), {7}, {8}); },
         {"  ERROR: WARNING: server 3 references unregistered target 7\n",
          "  ERROR: WARNING: server 3 references unregistered backup 8\n"},
         {}},
        {"two ports and a port-specific target",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             SERVER &s = srv(1, "192.0.2.10");
             s.port = htons(80);
             s.port2 = htons(443);
             // Port 8080 differs from both server ports, which is what makes the target port
             // specific.
             tgt(4, "192.0.2.40").port = htons(8080);
             list(s, {4});
         },
         {"  ERROR: WARNING: server 1 not functional with 2 ports and port specific target 4\n"}, {}},
        {"port translation with dsr",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             SERVER &s = srv(1, "192.0.2.10");
             s.port = htons(80);
             TARGET &t = tgt(4, "192.0.2.40");
             t.port = htons(8080);
             t.dsr = 1;
             list(s, {4});
         },
         {"  ERROR: WARNING: port translation from server 1 to target 4 not working with DSR enabled\n"}, {}},
        {"dsr on the same port",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             SERVER &s = srv(1, "192.0.2.10");
             s.port = htons(80);
             TARGET &t = tgt(4, "192.0.2.40");
             // Target and server share port 80, so no translation happens and DSR raises nothing.
             t.port = htons(80);
             t.dsr = 1;
             list(s, {4});
         },
         {}, {"WARNING"}},
        {"gslb server skips the port findings",
         [] {
             SERVER &s = srv(1, nullptr);
             // A gslb server with a name: the two-port, port-specific-target and DSR settings
             // below would each warn on a plain server, and here none of them does.
             snprintf(s.name, sizeof s.name, "www.example.test");
             s.gslb = GSLB_ENABLE;
             s.port = htons(80);
             s.port2 = htons(443);
             TARGET &t = tgt(4, nullptr);
             t.port = htons(8080);
             t.dsr = 1;
             list(s, {4});
         },
         {}, {"WARNING"}},
        {"targets keep dst under a src+port server",
         [] {
             SERVER &s = srv(1, nullptr);
             // Only target 5 carries the key src+port needs. Target 4 keeps the key the reset left
             // and is listed twice, target 6 has a near miss and backup 7 is also unset; the
             // finding names 4, 6 and 7 once each, in list order, and the backup is checked like a
             // target.
             s.sid = sid_src_port;
             tgt(4, nullptr);
             tgt(5, nullptr).sid = sid_dst_port;
             tgt(6, nullptr).sid = sid_dst_srcport;
             tgt(7, nullptr);
             list(s, {4, 5, 6, 4}, {7});
         },
         {"  ERROR: WARNING: server 1 sessionid src+port needs sessionid dst+port on targets 4,6,7\n"},
         {}},
        {"one target with the wrong key",
         [] {
             SERVER &s = srv(1, nullptr);
             s.sid = sid_dst_src;
             // dst+src on the server needs the mirrored src+dst on the target, so the same key on
             // both is a finding.
             tgt(4, nullptr).sid = sid_dst_src;
             list(s, {4});
         },
         {"  ERROR: WARNING: server 1 sessionid dst+src needs sessionid src+dst on target 4\n"},
         {}},
        {"every server key with its mate",
         [] {
             // Each server key with the target key the check accepts for it; sid_sip is the one
             // key that pairs with itself.
             const std::pair<SIDHANDLER, SIDHANDLER> pairs[] = {
                 {sid_src, sid_dst},         {sid_src_port, sid_dst_port}, {sid_src_dstport, sid_dst_srcport},
                 {sid_src_ports, sid_dst_ports}, {sid_src_dst, sid_dst_src}, {sid_dst_src, sid_src_dst},
                 {sid_sip, sid_sip}};
             // Server n and target n, for n from 1 to 7, hold one pair each, so a mismatch in any
             // pair would print a "sessionid" line.
             int n = 1;
             for (const auto &[server, target] : pairs) {
                 SERVER &s = srv(n, nullptr);
                 s.sid = server;
                 tgt(n, nullptr).sid = target;
                 list(s, {n});
                 n++;
             }
         },
         {}, {"sessionid"}},
        {"link server's replies come back through the nat",
         [] {
             // A server on the all-ones address (the "any address" case above) takes no
             // session-key finding even though its target keeps the unset key.
             SERVER &s = srv(1, "255.255.255.255");
             s.sid = sid_src_port;
             tgt(4, nullptr);
             list(s, {4});
         },
         {}, {"sessionid"}},
        {"gslb server forwards nothing",
         [] {
             SERVER &s = srv(1, nullptr);
             snprintf(s.name, sizeof s.name, "www.example.test");
             s.gslb = GSLB_ENABLE;
             s.sid = sid_src_port;
             tgt(4, nullptr);
             list(s, {4});
         },
         {}, {"sessionid"}},
        {"enabled target nobody references", [] { net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2"); tgt(4, "192.0.2.40"); },
         {"  ERROR: WARNING: target 4 in enabled state but not referenced\n"}, {}},
        {"pseudo target needs no reference",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             // A pseudo target needs no server reference; marking it pseudo lets the remaining
             // cases look at network and health-check findings alone.
             tgt(4, "192.0.2.40").pseudo = 1;
         },
         {}, {"WARNING"}},
        {"target outside every network", [] { tgt(4, "203.0.113.9").pseudo = 1; },
         {"  ERROR: WARNING: target 4 has no matching network\n"}, {}},
        {"target behind a router in a network",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
             TARGET &t = tgt(4, "203.0.113.9");
             // The target address is outside network 1, but a router inside it is enough for the
             // target to count as reachable.
             ip4(t.router, "192.0.2.1");
             t.pseudo = 1;
         },
         {}, {"WARNING"}},
        {"network without a real address",
         [] {
             net(1, "192.0.2.0", "255.255.255.0", nullptr);
             tgt(4, "192.0.2.40").pseudo = 1;
         },
         {"  ERROR: WARNING: network 1 needs a \"real\" address to reach target 4\n"}, {}},
        {"target without health check", [] { tgt(4, nullptr).ping.interval = 0; cfg.targets[4].pseudo = 1; },
         {"  ERROR: WARNING: target 4 has no associated health check\n"}, {}},
        {"a script with interval 0 is no health check",
         [] {
             // The script command is set but its interval stays 0, so it does not count as a
             // health check.
             TARGET &t = tgt(4, nullptr);
             t.pseudo = 1;
             t.ping.interval = 0;
             snprintf(t.script.cmd, sizeof t.script.cmd, "/opt/check");
         },
         {"  ERROR: WARNING: target 4 has no associated health check\n"}, {}},
        {"a script with an interval is a health check",
         [] {
             TARGET &t = tgt(4, nullptr);
             t.pseudo = 1;
             t.ping.interval = 0;
             snprintf(t.ascript.cmd, sizeof t.ascript.cmd, "/opt/load");
             t.ascript.interval = 10;
         },
         {}, {"WARNING"}},
        {"tcpopen6 alone is a health check",
         [] {
             TARGET &t = tgt(4, nullptr);
             t.pseudo = 1;
             t.ping.interval = 0;
             // An IPv6 TCP-open check with an interval counts as a health check even with ping
             // turned off.
             t.tcpopen6.interval = 5;
         },
         {}, {"WARNING"}},
    };
    for (const Case &c : cases) {
        // Cases share the global cfg, so each one starts from a reset before its setup runs.
        kvn_test_reset();
        c.setup();
        int result = 0;
        std::string out = run_line("check", &result);
        // The check command returns 1 in every case, findings or not; findings show only in the
        // output.
        EXPECT_EQ(result, 1) << c.name;
        for (const std::string &p : c.present)
            EXPECT_NE(out.find(p), std::string::npos) << c.name << "\nmissing: " << p << "\nin:\n" << out;
        for (const std::string &a : c.absent)
            EXPECT_EQ(out.find(a), std::string::npos) << c.name << "\nunexpected: " << a << "\nin:\n" << out;
    }
}

TEST_F(Check, UnregisteredTargetsAreNoFindingWhileAFileLoads)
{
    // Server 3 references targets 7 and 8 that no line has registered yet, as happens when a file
    // defines servers before their targets.
    SERVER &s = srv(3, nullptr);
    list(s, {7}, {8});
    // Nor is their session identifier, which the file sets further down.
    s.sid = sid_src_port;
    // With loading set, config_check leaves out findings about references that later lines of the
    // file may still satisfy.
    interp.loading = 1;
    Capture c;
    EXPECT_EQ(config_check(c.f), 1);
    EXPECT_EQ(c.str().find("unregistered"), std::string::npos) << c.str();
    EXPECT_EQ(c.str().find("sessionid"), std::string::npos) << c.str();
    // The reference is still recorded for the targets defined later.
    EXPECT_EQ(cfg.targets[7].server, 3);
    // The backup reference is recorded the same way as the target reference.
    EXPECT_EQ(cfg.targets[8].server, 3);
}

TEST_F(Check, FindingLeavesErrorBufferAndIsLoggedWhileLoading)
{
    srv(1, "192.0.2.10");
    interp.loading = 1;
    // The line number given here is the one the logged message reports.
    interp.config_line = 5;
    // Clearing errbuf first makes sure the text checked below comes from this check alone.
    errbuf[0] = '\0';
    Capture c;
    config_check(c.f);
    // errbuf keeps the finding text itself, without the "ERROR:" prefix the console adds, but with
    // its newline.
    EXPECT_STREQ(errbuf, "WARNING: server 1 has no matching network\n");
    Capture log;
    show_log(0, nullptr, log.f);
    // While loading, the finding is also logged with the file name and the line counter.
    EXPECT_NE(log.str().find("ERROR /etc/kvn.conf line 5: WARNING: server 1 has no matching network"),
              std::string::npos)
        << log.str();
}

// The check recomputes each target's referencing server from the enabled servers' target and
// backup lists.
TEST_F(Check, ReferencingServer)
{
    net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
    tgt(3, "192.0.2.30");
    tgt(4, "192.0.2.40");
    tgt(5, "192.0.2.50");
    // Target 4 appears twice on server 1 yet stays referenced by server 1 alone; target 3, also on
    // server 2, becomes SERVERREF_SEVERAL.
    list(srv(1, "192.0.2.10"), {3, 4, 4});
    list(srv(2, "192.0.2.11"), {3}, {5});
    srv(6, "192.0.2.12").enabled = 0;  // a disabled server references nothing
    // Target 5 is on the disabled server 6 and is a backup of server 2, so only server 2 counts
    // and its server is 2.
    list(cfg.servers[6], {5});
    cfg.targets[9].server = 2;  // stale value from an earlier check
    Capture c;
    config_check(c.f);
    EXPECT_EQ(cfg.targets[3].server, SERVERREF_SEVERAL);
    EXPECT_EQ(cfg.targets[4].server, 1);
    EXPECT_EQ(cfg.targets[5].server, 2);
    EXPECT_EQ(cfg.targets[9].server, 0);
    // Targets 3, 4 and 5 all have a referencing server, so none of them is reported as
    // unreferenced.
    EXPECT_EQ(c.str().find("not referenced"), std::string::npos) << c.str();
}

// The check assigns each server and target the network that holds its address, separately for IPv4
// and IPv6, and 0 when none does.
TEST_F(Check, ComputedNetworks)
{
    net(1, "192.0.2.0", "255.255.255.0", "192.0.2.2");
    net(2, "198.51.100.0", "255.255.255.0", "198.51.100.2");
    NETWORK &v6 = net(3, "203.0.113.0", "255.255.255.0", "203.0.113.2");
    // mask6 64 with real6 2001:db8:1::1 makes network 3 hold the 2001:db8:1::/64 range as well.
    v6.mask6 = 64;
    ip6(v6.real6, "2001:db8:1::1");
    cfg.networks[2].enabled = 0;  // a disabled network takes nobody

    srv(1, "192.0.2.10");
    srv(2, "198.51.100.10");
    TARGET &a = tgt(4, "192.0.2.40");
    TARGET &b = tgt(5, "203.0.113.50");
    ip6(b.ipaddr6, "2001:db8:1::50");
    TARGET &c6 = tgt(6, nullptr);
    ip6(c6.ipaddr6, "2001:db8:2::60");
    TARGET &routed = tgt(7, "198.51.100.70");
    ip4(routed.router, "192.0.2.1");
    a.network6 = 9;  // stale values are recomputed
    Capture c;
    config_check(c.f);
    EXPECT_EQ(cfg.servers[1].network, 1);
    // Server 2 lies in network 2, which is disabled, so it ends with network 0.
    EXPECT_EQ(cfg.servers[2].network, 0);
    EXPECT_EQ(a.network, 1);
    // Network 1 has no IPv6 part, so target 4 gets no IPv6 network and the stale 9 is cleared.
    EXPECT_EQ(a.network6, 0);
    EXPECT_EQ(b.network, 3);
    EXPECT_EQ(b.network6, 3);
    EXPECT_EQ(c6.network, 0);
    // 2001:db8:2::60 is outside network 3's /64, and the target has no IPv4 address, so both
    // results are 0.
    EXPECT_EQ(c6.network6, 0);
    EXPECT_EQ(routed.network, 1);
}

// proxy_in_use is worked out again on each check: set while an enabled server has proxy on,
// cleared once that server is disabled.
TEST_F(Check, ProxyInUse)
{
    srv(1, "255.255.255.255").proxy = 1;
    Capture c;
    config_check(c.f);
    EXPECT_EQ(cfg.proxy_in_use, 1);
    cfg.servers[1].enabled = 0;
    config_check(c.f);
    EXPECT_EQ(cfg.proxy_in_use, 0);
}

TEST_F(Check, SessionGroupsAreRebuilt)
{
    // Targets 2, 5, 6 and 8 go into session group 3 before the exceptions below change 6 and 8.
    for (int n : {2, 5, 6, 8}) {
        cfg.targets[n].registered = 1;
        cfg.targets[n].sessiongroup = 3;
    }
    cfg.targets[6].registered = 0;        // unregistered: in no group
    cfg.targets[8].sessiongroup = 100;    // the last group
    cfg.targets[9].registered = 1;        // group 0
    cfg.targets[10].registered = 1;
    cfg.targets[10].sessiongroup = 101;   // out of range: in no group
    Capture c;
    config_check(c.f);
    // If a second run added to the lists instead of rebuilding them, group 3 would count 4 here.
    config_check(c.f);  // a second run starts from scratch
    const SESSIONGROUP &g3 = cfg.sessiongroups[3];
    // ASSERT on the count stops the test before members are read past a wrong count.
    ASSERT_EQ(g3.count, 2);
    EXPECT_EQ(g3.members[0], 2);
    EXPECT_EQ(g3.members[1], 5);
    // Group 100 exists and holds target 8, while target 10's group 101 puts it in no group at all.
    ASSERT_EQ(cfg.sessiongroups[100].count, 1);
    EXPECT_EQ(cfg.sessiongroups[100].members[0], 8);
    ASSERT_EQ(cfg.sessiongroups[0].count, 1);
    // A registered target with no session group set lands in group 0.
    EXPECT_EQ(cfg.sessiongroups[0].members[0], 9);
}

}  // namespace
