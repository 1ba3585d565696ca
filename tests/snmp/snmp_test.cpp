// The SNMP bridge: the client's OID parsing and the requests it makes, the
// daemon's request reading, every answer form, the get-next walk across
// the table boundaries to its end (every object a get answers on the way),
// the 512-character rule and the warning about oversized requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "command/process.h"
#include "admin/config_files.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "snmp/snmp.h"
#include "snmp/snmp_state.h"
#include "support/support.h"

namespace {

// ---------------------------------------------------------------------------
// Client side

std::set<int> running_set;
int fake_running(int i)
{
    return running_set.count(i) ? 1 : 0;
}

// The request text the client makes for an OID and the instance it asks,
// or "-" when it asks nothing.
std::string client(const char *oid, bool next)
{
    SNMPOID o;
    snmp_parse_oid(oid, &o);
    int instance = -1;
    SNMPREQ req;
    if (!snmp_client_request(&o, next, fake_running, &instance, &req))
        return "-";
    char text[32];
    snmp_request_text(&req, text, sizeof text);
    return std::to_string(instance) + " " + text;
}

TEST(SnmpClient, ParsesOids)
{
    SNMPOID o;
    snmp_parse_oid(".1.3.6.1.4.1.32473.2.3.70.2.3", &o);
    EXPECT_EQ(o.count, 12);
    EXPECT_EQ(o.n[6], 32473u);
    EXPECT_EQ(o.n[11], 3u);
    snmp_parse_oid("1.3.6", &o);   // the leading dot is optional
    EXPECT_EQ(o.count, 3);
    snmp_parse_oid(".1.3.99999999999.7", &o);   // too big for 32 bits: kept as the largest
    EXPECT_EQ(o.count, 4);
    EXPECT_EQ(o.n[2], 0xFFFFFFFFul);
    snmp_parse_oid(".1.3.x.7", &o);   // parsing stops at what is not a number
    EXPECT_EQ(o.count, 2);
    snmp_parse_oid(".1.-3", &o);
    EXPECT_EQ(o.count, 1);
    snmp_parse_oid("", &o);
    EXPECT_EQ(o.count, 0);
    snmp_parse_oid(".1.3.6.1.4.1.32473.1.70.1.2.3.4.5.6.7", &o);
    EXPECT_EQ(o.count, 16);
}

TEST(SnmpClient, Requests)
{
    struct CASE {
        const char *oid;
        bool next;
        const char *want;
    } cases[] = {
        // get, single-instance form: x, y, z
        {".1.3.6.1.4.1.32473.1.6", false, "0 g0006:0000:0000:0000"},
        {".1.3.6.1.4.1.32473.1.6.0", false, "0 g0006:0000:0000:0000"},
        {"1.3.6.1.4.1.32473.1.40.2.3", false, "0 g0040:0002:0003:0000"},
        {".1.3.6.1.4.1.32473.1.70.2.3.4", false, "-"},        // too many numbers
        {".1.3.6.1.4.1.32473.1.4294967296", false, "0 g9999:0000:0000:0000"},   // out of range: no object
        // get, multi-instance form: instance, x, y, z
        {".1.3.6.1.4.1.32473.2.3.70.2.3", false, "3 g0070:0002:0003:0004"},
        {".1.3.6.1.4.1.32473.2.0.6", false, "0 g0006:0000:0000:0001"},
        {".1.3.6.1.4.1.32473.2.3.70.2.3.1", false, "-"},
        {".1.3.6.1.4.1.32473.2.129.6", false, "-"},
        // outside the subtree
        {".1.3.6.1.4.1.32474.1.6", false, "-"},
        {".1.3.6.1.4.1.32473.3.1", false, "-"},
        {".1.3.6.1.4.1.32473", false, "-"},
        {".2.3.6.1.4.1.32473.1.6", false, "-"},
        // get-next with instances 0 and 3 running
        {".1.3.6.1.4.1.32473.1.25", true, "0 n0025:0000:0000:0000"},
        {".1.3.6.1.4.1.32473.1.70.2.3.4.5", true, "0 n0070:0002:0003:0000"},   // extra numbers change nothing
        {".1.3.6.1.4.1.32473", true, "0 n0000:0000:0000:0000"},               // the subtree itself
        {".1", true, "0 n0000:0000:0000:0000"},
        {".1.3.6.1.4.1.1000", true, "0 n0000:0000:0000:0000"},                // before the subtree
        {".1.3.6.1.4.1.32473.0.5", true, "0 n0000:0000:0000:0000"},
        {".1.3.6.1.4.1.40000", true, "-"},                                   // after it
        {".1.3.6.1.4.1.32473.3", true, "-"},
        {".1.3.6.1.4.1.32473.2", true, "0 n0000:0000:0000:0001"},
        {".1.3.6.1.4.1.32473.2.1.5", true, "3 n0000:0000:0000:0004"},          // 1 stopped: on to 3
        {".1.3.6.1.4.1.32473.2.3.80.5.51", true, "3 n0080:0005:0051:0004"},
        {".1.3.6.1.4.1.32473.2.4", true, "-"},                                // nothing runs after 3
        {".1.3.6.1.4.1.32473.2.4294967295.1", true, "-"},
    };
    running_set = {0, 3};
    for (const CASE &c : cases)
        EXPECT_EQ(client(c.oid, c.next), c.want) << c.oid << (c.next ? " next" : " get");

    // Instance 0 stopped: the single-instance form goes on with the first
    // running instance's tree.
    running_set = {3};
    EXPECT_EQ(client(".1.3.6.1.4.1.32473.1.5", true), "3 n0000:0000:0000:0004");
    EXPECT_EQ(client(".1.3.6.1.4.1.32473", true), "3 n0000:0000:0000:0004");
    running_set = {};
    EXPECT_EQ(client(".1.3.6.1.4.1.32473", true), "-");

    // After the last object of an instance's tree: the next running one.
    running_set = {0, 3, 7};
    int instance;
    SNMPREQ req;
    ASSERT_TRUE(snmp_client_next_instance(-1, fake_running, &instance, &req));
    EXPECT_EQ(instance, 0);
    ASSERT_TRUE(snmp_client_next_instance(3, fake_running, &instance, &req));
    EXPECT_EQ(instance, 7);
    EXPECT_EQ(req.inst, 8);
    EXPECT_FALSE(snmp_client_next_instance(7, fake_running, &instance, &req));
}

// ---------------------------------------------------------------------------
// Daemon side

class SnmpDaemon : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kvn_test_reset();
        set_uptime(42);
        // Two networks, a server and two targets registered.
        for (int n : {2, 5}) {
            cfg.networks[n].registered = 1;
            snprintf(cfg.networks[n].name, sizeof cfg.networks[n].name, "net%d", n);
        }
        cfg.networks[2].enabled = 1;
        cfg.networks[2].member[1] = cfg.networks[2].member[3] = 1;
        snprintf(cfg.interfaces[1].name, sizeof cfg.interfaces[1].name, "eth1");
        snprintf(cfg.interfaces[3].name, sizeof cfg.interfaces[3].name, "eth3");
        inet_pton(AF_INET, "198.51.100.0", cfg.networks[2].addr);
        SERVER &s = cfg.servers[7];
        s.registered = s.enabled = 1;
        inet_pton(AF_INET, "198.51.100.7", s.ipaddr);
        s.port = htons(80);
        s.protocol = PROTO_TCP;
        s.method = METHOD_RANDOM;
        s.targets[0] = 3;
        s.targets[1] = 9;
        s.ntargets = 2;
        s.backups[0] = 3;
        s.nbackups = 1;
        for (int t : {3, 9}) {
            cfg.targets[t].registered = 1;
            inet_pton(AF_INET, "203.0.113.3", cfg.targets[t].ipaddr);
        }
        cfg.targets[3].enabled = 1;
        cfg.targets[3].operational = 1;
        cfg.targets[9].enabled = 1;
    }
    static std::string ask(const std::string &request)
    {
        char out[SNMP_READ_SIZE + 64];
        int n = snmp_answer(request.data(), (int)request.size(), out, (int)sizeof out);
        EXPECT_EQ(n, (int)strlen(out));
        return out;
    }
    static std::string get(int x, int y, int z, int inst = 0)
    {
        char out[SNMP_READ_SIZE + 64];
        snmp_get(x, y, z, inst, out, (int)sizeof out);
        return out;
    }
    static std::string next(int x, int y, int z, int inst = 0)
    {
        char out[SNMP_READ_SIZE + 64];
        snmp_get_next(x, y, z, inst, out, (int)sizeof out);
        return out;
    }
    // The OID line of an answer.
    static std::string oid_of(const std::string &answer) { return answer.substr(0, answer.find('\n')); }
};

TEST_F(SnmpDaemon, AnswerForms)
{
    EXPECT_EQ(ask("g0006:0000:0000:0000"), ".1.3.6.1.4.1.32473.1.6\ntimeticks\n4200\n");
    // Instance 3 in the multi-instance form.
    EXPECT_EQ(ask("g0006:0000:0000:0004"), ".1.3.6.1.4.1.32473.2.3.6\ntimeticks\n4200\n");
    EXPECT_EQ(ask("g0080:0001:0001:0000"), ".1.3.6.1.4.1.32473.1.80.1.1\nstring\narplookup\n");
    EXPECT_EQ(ask("g0080:0001:0001:0001"), ".1.3.6.1.4.1.32473.2.0.80.1.1\nstring\narplookup\n");
    EXPECT_EQ(ask("n0025:0000:0000:0000"), ".1.3.6.1.4.1.32473.1.26\ninteger\n0\n");
    EXPECT_EQ(ask("n0026:0000:0000:0000").rfind(".1.3.6.1.4.1.32473.1.40.1.1\ninteger\n1\n", 0), 0u);
    // The scalars and the cells as the daemon holds them.
    EXPECT_EQ(get(1, 0, 0), ".1.3.6.1.4.1.32473.1.1\nstring\n" + std::to_string(dmn.release_major) + "." +
                                 (dmn.release_minor < 100 ? (dmn.release_minor < 10 ? "00" : "0") : "") +
                                 std::to_string(dmn.release_minor) + "\n");
    EXPECT_EQ(get(10, 0, 0), ".1.3.6.1.4.1.32473.1.10\nipaddress\n0.0.0.0\n");
    EXPECT_EQ(get(21, 0, 0), ".1.3.6.1.4.1.32473.1.21\ninteger\n0\n");
    EXPECT_EQ(get(26, 0, 0), ".1.3.6.1.4.1.32473.1.26\ninteger\n0\n");
    EXPECT_EQ(get(50, 8, 2), ".1.3.6.1.4.1.32473.1.50.8.2\nstring\neth1,eth3\n");
    EXPECT_EQ(get(50, 4, 2), ".1.3.6.1.4.1.32473.1.50.4.2\nipaddress\n198.51.100.0\n");
    EXPECT_EQ(get(60, 5, 7), ".1.3.6.1.4.1.32473.1.60.5.7\ninteger\n80\n");
    EXPECT_EQ(get(60, 8, 7), ".1.3.6.1.4.1.32473.1.60.8.7\ninteger\n2\n");
    EXPECT_EQ(get(60, 11, 7), ".1.3.6.1.4.1.32473.1.60.11.7\nstring\n3,9\n");
    EXPECT_EQ(get(60, 12, 7), ".1.3.6.1.4.1.32473.1.60.12.7\nstring\n3\n");
    EXPECT_EQ(get(60, 18, 7), ".1.3.6.1.4.1.32473.1.60.18.7\ninteger\n" +
                                  std::to_string(param_value(P_SESSIONTIMEOUT)) + "\n");
    EXPECT_EQ(get(60, 19, 7), ".1.3.6.1.4.1.32473.1.60.19.7\ngauge\n0\n");
    EXPECT_EQ(get(70, 2, 3), ".1.3.6.1.4.1.32473.1.70.2.3\ninteger\n2\n");
    EXPECT_EQ(get(70, 2, 9), ".1.3.6.1.4.1.32473.1.70.2.9\ninteger\n1\n");
    EXPECT_EQ(get(80, 5, 1), ".1.3.6.1.4.1.32473.1.80.5.1\ninteger\n" + std::to_string(params[0].current) + "\n");
    // A timetick count past 2^31 is printed unsigned.
    set_uptime(30000000);
    EXPECT_EQ(get(6, 0, 0), ".1.3.6.1.4.1.32473.1.6\ntimeticks\n3000000000\n");
}

TEST_F(SnmpDaemon, NoSuchObject)
{
    for (const char *r : {"g0006:0000:0000",          // fewer than four numbers
                          "g6:0:0",                   //
                          "x0006:0000:0000:0000",     // neither g nor n
                          "",                         //
                          "g",                        //
                          "g0006:0000:0000:0131",     // no such instance form
                          "g0006;0000:0000:0000",     //
                          "g0000:0000:0000:0000",     // no object 0
                          "g0027:0000:0000:0000",     // no scalar 27
                          "g0006:0001:0000:0000",     // a scalar has no column
                          "g0040:0001:0030:0000",     // interface rows 1 to 29
                          "g0040:0009:0001:0000",     // interface columns 1 to 8
                          "g0040:0001:0000:0000",     // a table cell needs a row
                          "g0050:0001:0001:0000",     // network 1 is not registered
                          "g0060:0020:0007:0000",     //
                          "g0070:0001:2049:0000",     //
                          "g0080:0006:0001:0000",     //
                          "g0080:0001:0055:0000",     //
                          "g-001:0000:0000:0000",     //
                          "g0090:0001:0001:0000"}) {
        EXPECT_EQ(ask(r), "\n") << r;
    }
    // An oversized request, and one with a zero byte, answer a newline too.
    EXPECT_EQ(ask(std::string(600, 'g')), "\n");
    EXPECT_EQ(ask(std::string("g0006\0:0000:0000:0000", 20)), "\n");
    // A get-next before everything starts at the first object.
    EXPECT_EQ(oid_of(ask("n-001:0000:0000:0000")), ".1.3.6.1.4.1.32473.1.1");
}

// Get-next across every boundary: the scalars, each table's columns and
// rows (unregistered rows skipped), and the end.
TEST_F(SnmpDaemon, GetNextBoundaries)
{
    struct CASE {
        int x, y, z;
        const char *next;
    } cases[] = {
        {0, 0, 0, ".1.3.6.1.4.1.32473.1.1"},
        {1, 0, 0, ".1.3.6.1.4.1.32473.1.2"},
        {5, 3, 4, ".1.3.6.1.4.1.32473.1.6"},
        {24, 0, 0, ".1.3.6.1.4.1.32473.1.25"},
        {25, 0, 0, ".1.3.6.1.4.1.32473.1.26"},
        {25, 9, 9, ".1.3.6.1.4.1.32473.1.26"},
        {26, 0, 0, ".1.3.6.1.4.1.32473.1.40.1.1"},
        {27, 0, 0, ".1.3.6.1.4.1.32473.1.40.1.1"},
        {39, 9, 9, ".1.3.6.1.4.1.32473.1.40.1.1"},
        {40, 0, 0, ".1.3.6.1.4.1.32473.1.40.1.1"},
        {40, 1, 1, ".1.3.6.1.4.1.32473.1.40.1.2"},
        {40, 1, 29, ".1.3.6.1.4.1.32473.1.40.2.1"},
        {40, 1, 9999, ".1.3.6.1.4.1.32473.1.40.2.1"},
        {40, 8, 29, ".1.3.6.1.4.1.32473.1.50.1.2"},
        {40, 9, 0, ".1.3.6.1.4.1.32473.1.50.1.2"},
        {50, 1, 2, ".1.3.6.1.4.1.32473.1.50.1.5"},
        {50, 1, 5, ".1.3.6.1.4.1.32473.1.50.2.2"},
        {50, 8, 5, ".1.3.6.1.4.1.32473.1.60.1.7"},
        {60, 18, 7, ".1.3.6.1.4.1.32473.1.60.19.7"},
        {60, 19, 0, ".1.3.6.1.4.1.32473.1.60.19.7"},
        {60, 19, 7, ".1.3.6.1.4.1.32473.1.70.1.3"},
        {60, 20, 0, ".1.3.6.1.4.1.32473.1.70.1.3"},
        {70, 1, 3, ".1.3.6.1.4.1.32473.1.70.1.9"},
        {70, 36, 9, ".1.3.6.1.4.1.32473.1.80.1.1"},
        {80, 1, 54, ".1.3.6.1.4.1.32473.1.80.2.1"},
        {80, 5, 53, ".1.3.6.1.4.1.32473.1.80.5.54"},
        {80, 5, 54, ""},
        {80, 6, 0, ""},
        {81, 0, 0, ""},
        {9999, 9999, 9999, ""},
    };
    for (const CASE &c : cases)
        EXPECT_EQ(oid_of(next(c.x, c.y, c.z)), c.next) << c.x << "." << c.y << "." << c.z;

    // Without networks and servers the walk goes from the interfaces to
    // the targets.
    cfg.networks[2].registered = cfg.networks[5].registered = 0;
    cfg.servers[7].registered = 0;
    EXPECT_EQ(oid_of(next(40, 8, 29)), ".1.3.6.1.4.1.32473.1.70.1.3");
}

// The numbers (x, y, z) of an answer's OID in the multi-instance form of
// instance 3.
std::vector<int> numbers_of(const std::string &oid)
{
    const std::string prefix = ".1.3.6.1.4.1.32473.2.3.";
    EXPECT_EQ(oid.rfind(prefix, 0), 0u) << oid;
    std::vector<int> v = {0, 0, 0};
    size_t p = prefix.size();
    for (int k = 0; k < 3 && p <= oid.size(); k++) {
        v[(size_t)k] = atoi(oid.c_str() + p);
        p = oid.find('.', p);
        if (p == std::string::npos)
            break;
        p++;
    }
    return v;
}

// The whole walk of instance 3's tree, from the start to the single
// newline that ends it, as (x, y, z) triples.
std::vector<std::vector<int>> walk(std::string (*next)(int, int, int, int))
{
    std::vector<std::vector<int>> oids;
    int x = 0, y = 0, z = 0;
    for (int guard = 0; guard < 5000; guard++) {
        std::string a = next(x, y, z, 4);
        if (a == "\n")
            break;
        std::vector<int> v = numbers_of(a.substr(0, a.find('\n')));
        oids.push_back(v);
        x = v[0], y = v[1], z = v[2];
    }
    return oids;
}

// A whole walk: every object once, in increasing OID order, and as many as
// the tables hold.
TEST_F(SnmpDaemon, WholeWalk)
{
    std::vector<std::vector<int>> oids = walk(next);
    for (size_t i = 1; i < oids.size(); i++)
        ASSERT_LT(oids[i - 1], oids[i]) << i;
    int networks = 2, servers = 1, targets = 2;
    EXPECT_EQ((int)oids.size(), 26 + 29 * 8 + networks * 8 + servers * 19 + targets * 36 + P_COUNT * 5);
}

// Every object a get answers is one the walk reaches, and the walk
// reaches nothing else: a get of every (x, y, z) in reach, in OID order,
// gives the walk's list. Scalars 26 and the servers' column 19 included.
TEST_F(SnmpDaemon, WalkReachesEveryObjectAGetAnswers)
{
    std::vector<std::vector<int>> answered;
    char out[SNMP_READ_SIZE + 64];
    for (int x = 0; x <= 100; x++) {
        bool table = x == 40 || x == 50 || x == 60 || x == 70 || x == 80;
        for (int y = 0; y <= (table ? 40 : 2); y++)
            for (int z = 0; z <= (table ? MAXTARGET + 1 : 2); z++)
                if (snmp_get(x, y, z, 4, out, (int)sizeof out)) {
                    std::string a = out;
                    std::vector<int> v = numbers_of(a.substr(0, a.find('\n')));
                    EXPECT_EQ(v, (std::vector<int>{x, y, z}));   // answered under the OID asked for
                    answered.push_back(v);
                }
    }
    std::vector<std::vector<int>> walked = walk(next);
    ASSERT_EQ(answered.size(), walked.size());
    EXPECT_EQ(answered, walked);
    EXPECT_NE(std::find(walked.begin(), walked.end(), std::vector<int>{26, 0, 0}), walked.end());
    EXPECT_NE(std::find(walked.begin(), walked.end(), std::vector<int>{60, 19, 7}), walked.end());
}

// The warning about oversized requests: the first at once, then at most
// one a minute, each with the requests discarded since the one before.
TEST(SnmpDiscard, WarningIsRateLimited)
{
    snmp_state_reset();
    const struct {
        unsigned now;
        bool due;
        unsigned count;   // when due
    } steps[] = {
        {100, true, 1},  {100, false, 0}, {130, false, 0}, {159, false, 0}, {160, true, 4},
        {160, false, 0}, {300, true, 2},  {301, false, 0}, {4000, true, 2},
    };
    for (const auto &s : steps) {
        unsigned count = 0;
        EXPECT_EQ(snmp_discard_due(s.now, &count), s.due) << s.now;
        if (s.due) {
            EXPECT_EQ(count, s.count) << s.now;
        }
    }
    // After a reset the next one is warned about at once, even at an
    // uptime before the last warning's.
    snmp_state_reset();
    unsigned count = 0;
    EXPECT_TRUE(snmp_discard_due(5, &count));
    EXPECT_EQ(count, 1u);
    snmp_state_reset();
}

// Type and value together longer than 512 characters: a single newline.
TEST_F(SnmpDaemon, LongValues)
{
    INTERFACE &i = cfg.interfaces[2];
    std::string dir(506, 'd');   // "string" and 506 characters: 512
    snprintf(i.dumpdir, sizeof i.dumpdir, "%s", dir.c_str());
    EXPECT_EQ(get(40, 3, 2), ".1.3.6.1.4.1.32473.1.40.3.2\nstring\n" + dir + "\n");
    dir += "d";
    snprintf(i.dumpdir, sizeof i.dumpdir, "%s", dir.c_str());
    EXPECT_EQ(get(40, 3, 2), "\n");
    // A walk goes on past it instead of ending there.
    EXPECT_EQ(oid_of(next(40, 3, 1)), ".1.3.6.1.4.1.32473.1.40.3.3");
    // The interfaces' names joined can be long too.
    for (int k = 1; k <= MAXINTERFACE; k++) {
        snprintf(cfg.interfaces[k].name, sizeof cfg.interfaces[k].name, "interface-with-a-long-name-%02d", k);
        cfg.networks[2].member[k] = 1;
    }
    EXPECT_EQ(get(50, 8, 2), "\n");
    EXPECT_EQ(oid_of(next(50, 8, 1)), ".1.3.6.1.4.1.32473.1.50.8.5");
}

}  // namespace
