// Number words across the command language: parse_number itself, and a
// line per command whose number word is not wholly a number, each refused
// with its message while the configuration stays as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "admin/config_files.h"
#include "command/interpreter.h"
#include "config/addr.h"
#include "config/config_writer.h"
#include "config/parameters.h"
#include "config/config_state.h"
#include "support/support.h"

namespace {

// Fixture for tests that run command lines: each test starts from the state kvn_test_reset leaves,
// so lines run in one test do not carry over into another.
class NumberWords : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
};

// Each case is a word, whether a sign may lead it, the expected result and value. Words beyond the
// range of long are accepted and clamped: "9223372036854775808" gives LONG_MAX, and
// "-99999999999999999999999" gives LONG_MIN when a sign is allowed.
TEST(ParseNumber, WholeWordsOnly)
{
    struct Case {
        const char *word;
        // Whether a leading '+' or '-' is accepted; without it, "-5" and "+5" are refused, so the
        // same word can pass or fail on this flag alone.
        bool sign;
        bool ok;
        long value;
    };
    const Case cases[] = {
        {"0", false, true, 0},
        {"80", false, true, 80},
        {"007", false, true, 7},
        {"-5", true, true, -5},
        {"+5", true, true, 5},
        {"-5", false, false, 0},
        {"+5", false, false, 0},
        {"", false, false, 0},
        {"-", true, false, 0},
        {"8o", false, false, 0},
        {"6x", false, false, 0},
        {"4,5", false, false, 0},
        {" 8", false, false, 0},
        {"8 ", false, false, 0},
        {"0x10", false, false, 0},
        {"1e3", false, false, 0},
        {"--1", true, false, 0},
        {"9223372036854775807", false, true, LONG_MAX},
        {"9223372036854775808", false, true, LONG_MAX},
        {"99999999999999999999999", true, true, LONG_MAX},
        {"-9223372036854775808", true, true, LONG_MIN},
        {"-99999999999999999999999", true, true, LONG_MIN},
    };
    for (const Case &c : cases) {
        // Seeded with 12345 so a refused word can be seen to leave the output untouched.
        long v = 12345;
        EXPECT_EQ(parse_number(c.word, c.sign, &v), c.ok) << c.word;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.word;
    }
    long v = 0;
    // Only the first 2 characters, "12", are read, so the trailing ",x" never counts against the
    // word; with length 0 the word is empty and refused, like "".
    EXPECT_TRUE(parse_number_n("12,x", 2, false, &v));
    EXPECT_EQ(v, 12);
    EXPECT_FALSE(parse_number_n("12,x", 0, false, &v));
}

// The numbers of an IPv4 address are read the same way.
TEST(ParseNumber, Ipv4AddressOctets)
{
    struct Case {
        const char *text;
        bool ok;
        // The expected octets, compared only when the case is accepted.
        uint8_t a[4];
    };
    // Octets follow the whole-word rule. A leading zero as in "010" still gives 10, but a sign, a
    // trailing letter, a value above 255, a missing, empty or extra part, or leading space is
    // refused.
    const Case cases[] = {
        {"192.0.2.10", true, {192, 0, 2, 10}},  {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}}, {"192.0.2.010", true, {192, 0, 2, 10}},
        {"192.0.2.256", false, {}}, {"192.0.2.+1", false, {}}, {"192.0.2.-0", false, {}},
        {"192.0.2.1x", false, {}},  {"192.0.2", false, {}},    {"192.0.2.1.5", false, {}},
        {"192..2.1", false, {}},    {"192.0.2.1.", false, {}}, {" 192.0.2.1", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        // Filled with 9 so a refused address can be seen not to have written the output; only a[0]
        // is checked for that.
        uint8_t a[4] = {9, 9, 9, 9};
        EXPECT_EQ(parse_ipv4(c.text, a), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(memcmp(a, c.a, 4), 0) << c.text;
        else
            EXPECT_EQ(a[0], 9) << c.text;
    }
}

// What the lines below could change, as the writers give it: the
// parameters, server 3 and target 4 with their registration, and the
// session count.
std::string configuration()
{
    // Collects what the writers print into one string, so two snapshots can be compared whole.
    Capture c;
    write_parameters(c.f, LINEFMT_FILE);
    write_server_block(c.f, LINEFMT_FILE, 3);
    write_target_block(c.f, LINEFMT_FILE, 4);
    // The registration flags and the session listing are appended to the written blocks. A refused
    // line that touched them would then also change the snapshot.
    fprintf(c.f, "registered %d %d, sessions %s", cfg.servers[3].registered, cfg.targets[4].registered,
            run_output("show stinfo").c_str());
    return c.str();
}

TEST_F(NumberWords, RefusedLinesChangeNothing)
{
    // Each setting the refused lines aim at first gets a value, and each of these lines must be
    // accepted with only the prompt. A refused line that still wrote something then shows up as a
    // difference.
    for (const char *line :
         {"set natscan 20", "server 3 ipaddr 192.0.2.10", "server 3 port 80", "server 3 targets 4,5", "server 3 backup 6",
          "server 3 stimeout 600", "server 3 ftimeout 30", "target 4 ipaddr 192.0.2.40", "target 4 port 8080",
          "target 4 ping 5,3", "target 4 tcpopen 8080,5,3", "target 4 script \"/bin/true\",10,5",
          "target 4 weight 5", "target 4 maxsessions 100", "target 4 trackval 2", "target 4 offset 1",
          "target 4 autodisablecount 3", "target 4 sessiongroup 1"})
        ASSERT_EQ(run_line(line), "kvn# ") << line;
    const std::string before = configuration();
    // Checks that the setup lines took effect; without port 8080 in the snapshot, an unchanged
    // snapshot would prove little.
    ASSERT_NE(before.find("port 8080"), std::string::npos) << before;

    struct Case {
        const char *line;
        const char *message;
    };
    // Each line carries a word that is only partly a number ("20s", "3x", "8o", "1o") or has a
    // sign where none is allowed ("+3", "+5", "-1"). The message expected is the one that command
    // gives, so commands parsing the same kind of word may word it differently.
    const Case cases[] = {
        {"set natscan 20s", "value 20s is not a number"},
        {"set natscan 0x20", "value 0x20 is not a number"},
        {"server 3x port 81", "server index out of range"},
        {"server +3 port 81", "server index out of range"},
        {"server 3 port 8o", "invalid port 8o"},
        {"server 3 ipaddr 192.0.2.1x", "invalid ip4-address 192.0.2.1x"},
        {"server 3 ipaddr 192.0.2.+1", "invalid ip4-address 192.0.2.+1"},
        {"server 3 ports 81,44x", "invalid port 44x"},
        {"server 3 targets 4,5,6x", "invalid target spec 6x"},
        {"server 3 targets 7,+5", "invalid target spec +5"},
        {"server 3 backups 6,7y", "invalid backup target spec 7y"},
        {"server 3 gslbttl 300s", "gslbttl out of range"},
        {"server 3 stimeout 60s", "stimeout value invalid or out of range: [60s]"},
        {"server 3 ftimeout 5m", "ftimeout value invalid or out of range (5-172800): [5m]"},
        {"target 4x port 81", "target index out of range"},
        {"target 4 port 8o", "invalid port 8o"},
        {"target 4 port -1", "invalid port -1"},
        {"target 4 weight 5x", "invalid weight"},
        {"target 4 weight +5", "invalid weight"},
        {"target 4 offset 1x", "invalid offset"},
        {"target 4 trackval 2x", "invalid trackval"},
        {"target 4 maxsessions 10k", "invalid maxsessions value"},
        {"target 4 sessiongroup 1x", "invalid sessiongroup value"},
        {"target 4 autodisablecount 3x", "invalid autodisablecount specifier 3x"},
        {"target 4 ping 5,3s", "syntax error in target subcommand"},
        {"target 4 ping 5x,3", "syntax error in target subcommand"},
        {"target 4 tcpopen 80,5x,3", "syntax error in target subcommand"},
        {"target 4 tcpopen 8o,5,3", "syntax error in target subcommand"},
        {"target 4 script \"/bin/false\",10,5x", "syntax error in script specification"},
        {"target 4 script \"/bin/false\",1o,5", "syntax error in script specification"},
        {"target 4 script \"/bin/false\",10,5,7", "syntax error in script specification"},
        {"register targets 4x,5", "invalid syntax"},
        {"enable target 4x", "invalid syntax"},
        {"rndtest 3x", "server index out of range"},
        {"bitwise_memcmp ::1 ::1 64x", "syntax error bitwise_memcmp"},
        {"stfill 10x", "invalid count 10x"},
    };
    for (const Case &c : cases) {
        // Seeded with 1 so the test sees run_line report 0 for a refused line.
        int result = 1;
        EXPECT_EQ(run_line(c.line, &result), "  ERROR: " + std::string(c.message) + "\nkvn# ") << c.line;
        EXPECT_EQ(result, 0) << c.line;
        // The snapshot is rebuilt after every case, so each refused line must leave everything as
        // it was, not only the field it names.
        EXPECT_EQ(configuration(), before) << c.line;
    }
}

}  // namespace
