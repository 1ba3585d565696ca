// The agent's logic called directly: the command line, the load value fed
// through the reader seam, the command value, and the datagrams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "agent_harness.h"

namespace {

// Parses the words (after the program name) into *s; returns the result.
int parse(std::vector<std::string> words, AGENTSETTINGS *s)
{
    // The settings keep pointers into these strings, so they live in static storage and stay valid
    // until the next call to parse replaces them. A settings record is therefore only good until
    // the next parse.
    static std::vector<std::string> keep;  // the settings point into argv
    keep = words;
    keep.insert(keep.begin(), "kvnagent");
    // Static for the same reason as keep: the argument array itself must outlive the call.
    static std::vector<char *> argv;
    argv.clear();
    for (std::string &w : keep)
        argv.push_back(w.data());
    // A null entry ends the array the way main's argv is ended. It is not counted in the argument
    // count passed below.
    argv.push_back(nullptr);
    // The count includes the program name, so parse({"5000"}) passes 2.
    return agent_parse_options((int)keep.size(), argv.data(), s);
}

// What a FILE* received, through a memory stream.
struct Text {
    // buf and len are declared before f so that they exist before open_memstream is given their
    // addresses.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ~Text()
    {
        // The stream is closed before buf is freed, because the stream may still grow or rewrite
        // buf until fclose.
        if (f != nullptr)
            fclose(f);
        free(buf);
    }
    std::string str()
    {
        // fflush brings buf and len up to date with what has been written so far.
        fflush(f);
        return std::string(buf, len);
    }
};

// The averages the fake reader gives, and how many it says it filled.
double fake_loads[3];
int fake_count;

// The fake reader copies at most three averages and returns fake_count whatever it copied. A test
// can therefore report fewer averages, or a failure (-1), while the array still holds values.
int fake_reader(double loads[], int n)
{
    for (int i = 0; i < n && i < 3; i++)
        loads[i] = fake_loads[i];
    return fake_count;
}

// Sets all three fake averages and the count, then asks for the average at index with no debug
// stream.
uint32_t load_of(double one, double five, double fifteen, int index, int count = 3)
{
    fake_loads[0] = one;
    fake_loads[1] = five;
    fake_loads[2] = fifteen;
    fake_count = count;
    return agent_load_value(fake_reader, index, nullptr);
}

TEST(AgentOptions, ServerDefaults)
{
    AGENTSETTINGS s;
    // A lone word with no options is the port, and every option keeps its default.
    ASSERT_EQ(parse({"5000"}, &s), 0);
    EXPECT_EQ(s.load_index, 0);
    EXPECT_EQ(s.ipv6, 0);
    EXPECT_EQ(s.foreground, 0);
    EXPECT_EQ(s.debug, 0);
    EXPECT_EQ(s.request_mode, 0);
    EXPECT_EQ(s.command, nullptr);
    EXPECT_EQ(s.target_id, 1);
    EXPECT_STREQ(s.port, "5000");
    EXPECT_EQ(s.address, nullptr);
}

TEST(AgentOptions, EveryServerOption)
{
    AGENTSETTINGS s;
    ASSERT_EQ(parse({"-6", "-f", "-c", "echo 42", "-1", "agent"}, &s), 0);
    EXPECT_EQ(s.ipv6, 1);
    EXPECT_EQ(s.foreground, 1);
    EXPECT_EQ(s.debug, 0);
    EXPECT_STREQ(s.command, "echo 42");
    EXPECT_EQ(s.load_index, 1);
    EXPECT_STREQ(s.port, "agent");
}

TEST(AgentOptions, DebugImpliesForeground)
{
    AGENTSETTINGS s;
    ASSERT_EQ(parse({"-d", "5000"}, &s), 0);
    EXPECT_EQ(s.debug, 1);
    EXPECT_EQ(s.foreground, 1);
}

// Each digit option overrides the ones before it, including digits packed into one word. "-120"
// ends on 0 and "-021" ends on 1.
TEST(AgentOptions, LaterLoadChoiceOverridesEarlier)
{
    struct Case {
        std::vector<std::string> words;
        int index;
    } cases[] = {
        {{"-0", "5000"}, 0},  {{"-1", "5000"}, 1},       {{"-2", "5000"}, 2},
        {{"-2", "-1", "5000"}, 1}, {{"-1", "-0", "5000"}, 0}, {{"-0", "-2", "5000"}, 2},
        {{"-120", "5000"}, 0}, {{"-021", "5000"}, 1},
    };
    for (const Case &c : cases) {
        AGENTSETTINGS s;
        ASSERT_EQ(parse(c.words, &s), 0) << c.words[0];
        EXPECT_EQ(s.load_index, c.index) << c.words[0];
    }
}

TEST(AgentOptions, RequestMode)
{
    AGENTSETTINGS s;
    ASSERT_EQ(parse({"-r", "-t", "300", "agent.example", "5000"}, &s), 0);
    EXPECT_EQ(s.request_mode, 1);
    EXPECT_EQ(s.target_id, 300);
    EXPECT_STREQ(s.address, "agent.example");
    EXPECT_STREQ(s.port, "5000");

    // The same record is parsed into again. target_id coming back as 1 shows that a parse resets
    // fields rather than keeping earlier values.
    ASSERT_EQ(parse({"-6", "-d", "-r", "::1", "5000"}, &s), 0);
    EXPECT_EQ(s.ipv6, 1);
    EXPECT_EQ(s.debug, 1);
    EXPECT_EQ(s.target_id, 1);  // the default
    EXPECT_STREQ(s.address, "::1");
}

TEST(AgentOptions, TargetIdIsADecimalNumberUpTo65535)
{
    struct Case {
        const char *text;
        int id;  // -1: a usage error
    } cases[] = {
        {"0", 0},      {"1", 1},       {"2048", 2048}, {"65535", 65535}, {"0065535", 65535},
        {"65536", -1}, {"99999999999", -1}, {"", -1}, {"abc", -1},       {"12x", -1},
        {"-1", -1},    {"+5", -1},     {" 5", -1},     {"0x10", -1},
    };
    // Only plain decimal digits are accepted, and leading zeros are allowed. A sign, a blank, hex,
    // an empty word, or any value above 65535 (including one too large for a long) is a usage
    // error.
    for (const Case &c : cases) {
        AGENTSETTINGS s;
        int rc = parse({"-r", "-t", c.text, "127.0.0.1", "5000"}, &s);
        if (c.id < 0) {
            EXPECT_EQ(rc, AGENT_EX_USAGE) << c.text;
        } else {
            ASSERT_EQ(rc, 0) << c.text;
            EXPECT_EQ(s.target_id, c.id) << c.text;
        }
    }
}

TEST(AgentOptions, UsageErrors)
{
    // Usage errors come from a missing or surplus port, a request with no address or port, an
    // option missing its argument at the end, an unknown option, and -3, which is not a load
    // choice.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"5000", "6000"},
        {"-f"},
        {"-r", "127.0.0.1"},
        {"-r", "127.0.0.1", "5000", "6000"},
        {"-r"},
        {"-x", "5000"},
        {"-c"},
        {"5000", "-c"},
        {"-r", "127.0.0.1", "5000", "-t"},
        {"-3", "5000"},
    };
    for (const std::vector<std::string> &words : cases) {
        AGENTSETTINGS s;
        std::string joined;
        for (const std::string &w : words)
            joined += w + " ";
        EXPECT_EQ(parse(words, &s), AGENT_EX_USAGE) << joined;
    }
}

// A failed parse must leave nothing behind that changes the next one. Scanning restarts from the
// first word, and the command stays unset.
TEST(AgentOptions, ParsesAgainAfterAnError)
{
    AGENTSETTINGS s;
    EXPECT_EQ(parse({"-x"}, &s), AGENT_EX_USAGE);
    ASSERT_EQ(parse({"-2", "5000"}, &s), 0);
    EXPECT_EQ(s.load_index, 2);
    EXPECT_EQ(s.command, nullptr);
}

TEST(AgentOptions, UsageText)
{
    Text t;
    agent_usage(t.f);
    EXPECT_EQ(t.str(), expected_usage);
}

TEST(AgentLoad, HundredthsAreExact)
{
    // 0.004 gives 0.4, which truncates to 0, and a zero is reported as 1.
    EXPECT_EQ(load_of(0.004, 0, 0, 0), 1u);  // 0 is sent as 1
    EXPECT_EQ(load_of(1.57, 0, 0, 0), 157u);
    EXPECT_EQ(load_of(0.29, 0, 0, 0), 29u);
    EXPECT_EQ(load_of(0.0, 0, 0, 0), 1u);
    EXPECT_EQ(load_of(0.01, 0, 0, 0), 1u);
    EXPECT_EQ(load_of(0.02, 0, 0, 0), 2u);
    EXPECT_EQ(load_of(0.999, 0, 0, 0), 99u);  // truncated, not rounded
    // 1.005 as a double times 100 is just under 100.5, so it gives 100.
    EXPECT_EQ(load_of(1.005, 0, 0, 0), 100u);
    EXPECT_EQ(load_of(2.5, 0, 0, 0), 250u);
    EXPECT_EQ(load_of(123.456789, 0, 0, 0), 12345u);
    // Every average with two decimals up to 100.
    for (int i = 0; i <= 10000; i++)
        ASSERT_EQ(load_of(i / 100.0, 0, 0, 0), i == 0 ? 1u : (uint32_t)i) << i;
    // The two loops reach the same averages by differently rounded doubles. For example, 0.29 as a
    // double times 100 comes out just under 29, yet 29 is expected, so a bare truncation of the
    // product would fail here.
    for (int i = 0; i <= 10000; i++)
        ASSERT_EQ(load_of(0.01 * i, 0, 0, 0), i == 0 ? 1u : (uint32_t)i) << i;
}

// Negative values and NaN are reported as 1. A count below three, or -1, makes all three averages
// 0 (so the result is 1), even for an index the reader did fill.
TEST(AgentLoad, NegativeAndMissingAveragesAreReportedAsOne)
{
    EXPECT_EQ(load_of(-0.5, 0, 0, 0), 1u);
    EXPECT_EQ(load_of(-1e9, 0, 0, 0), 1u);
    EXPECT_EQ(load_of(__builtin_nan(""), 0, 0, 0), 1u);
    // Fewer than three, or a failure: all three taken as 0.
    EXPECT_EQ(load_of(1.57, 2.0, 3.0, 0, 2), 1u);
    EXPECT_EQ(load_of(1.57, 2.0, 3.0, 1, 2), 1u);
    EXPECT_EQ(load_of(1.57, 2.0, 3.0, 0, 1), 1u);
    EXPECT_EQ(load_of(1.57, 2.0, 3.0, 0, 0), 1u);
    EXPECT_EQ(load_of(1.57, 2.0, 3.0, 2, -1), 1u);
}

TEST(AgentLoad, HugeAveragesAreCapped)
{
    // 42949672.94 times 100 is 4294967294. From 42949672.95 upward, including infinity, the value
    // is held at 4294967295, the largest uint32_t.
    EXPECT_EQ(load_of(42949672.94, 0, 0, 0), 4294967294u);
    EXPECT_EQ(load_of(42949672.95, 0, 0, 0), 4294967295u);
    EXPECT_EQ(load_of(1e12, 0, 0, 0), 4294967295u);
    EXPECT_EQ(load_of(__builtin_inf(), 0, 0, 0), 4294967295u);
}

TEST(AgentLoad, IndexChoosesTheAverage)
{
    EXPECT_EQ(load_of(1.11, 2.22, 3.33, 0), 111u);
    EXPECT_EQ(load_of(1.11, 2.22, 3.33, 1), 222u);
    EXPECT_EQ(load_of(1.11, 2.22, 3.33, 2), 333u);
}

// Indices 0, 1 and 2 name the 1-, 5- and 15-minute averages. The average is printed with six
// decimals.
TEST(AgentLoad, DebugLineNamesTheChosenAverage)
{
    const char *expected[3] = {
        "1-minute system-load: 1.110000\n",
        "5-minute system-load: 2.220000\n",
        "15-minute system-load: 3.330000\n",
    };
    fake_loads[0] = 1.11;
    fake_loads[1] = 2.22;
    fake_loads[2] = 3.33;
    fake_count = 3;
    for (int i = 0; i < 3; i++) {
        Text t;
        agent_load_value(fake_reader, i, t.f);
        EXPECT_EQ(t.str(), expected[i]);
    }
}

TEST(AgentLoad, ValueThroughTheSettings)
{
    AGENTSETTINGS s;
    ASSERT_EQ(parse({"-2", "5000"}, &s), 0);
    fake_loads[0] = 0.5;
    fake_loads[1] = 0.6;
    fake_loads[2] = 0.29;
    fake_count = 3;
    // With no command, agent_value takes the average chosen by the settings. -2 picks 0.29, giving
    // 29, and -1 picks 0.6, giving 60.
    EXPECT_EQ(agent_value(&s, fake_reader, nullptr), 29u);
    ASSERT_EQ(parse({"-1", "5000"}, &s), 0);
    EXPECT_EQ(agent_value(&s, fake_reader, nullptr), 60u);
}

TEST(AgentCommand, LeadingNumber)
{
    struct Case {
        const char *line;
        uint32_t value;
    } cases[] = {
        {"42\n", 42},          {"0\n", 0},           {"  17 apples\n", 17}, {"\t+8\n", 8},
        {"250", 250},          {"abc\n", 0},         {"\n", 0},             {"", 0},
        {"-5\n", 0},           {"12.75\n", 12},      {"4294967295\n", 4294967295u},
        {"4294967296\n", 4294967295u}, {"99999999999999999999999\n", 4294967295u},
        {"x42\n", 0},
    };
    // Leading blanks and a '+' are skipped, and reading stops at the first non-digit. A '-' or any
    // other leading character gives 0. Values past 4294967295 are held there.
    for (const Case &c : cases)
        EXPECT_EQ(agent_leading_number(c.line), c.value) << c.line;
}

TEST(AgentCommand, FirstNumberPrinted)
{
    AGENTCOMMANDFAILURE failure;
    // The value is the first number on the first line of the command's output. Output with no
    // number gives 0 and still counts as success.
    EXPECT_EQ(agent_command_value("echo 42", nullptr, &failure), 42u);
    EXPECT_EQ(failure, AGENT_COMMAND_OK);
    EXPECT_EQ(agent_command_value("echo 0", nullptr, &failure), 0u);
    EXPECT_EQ(failure, AGENT_COMMAND_OK);
    EXPECT_EQ(agent_command_value("echo 250; echo 7", nullptr, &failure), 250u);
    EXPECT_EQ(agent_command_value("echo text", nullptr, &failure), 0u);
    EXPECT_EQ(failure, AGENT_COMMAND_OK);
    EXPECT_EQ(agent_command_value("printf ' 33 of 100'", nullptr, &failure), 33u);
}

TEST(AgentCommand, FirstLineUpTo63Characters)
{
    AGENTCOMMANDFAILURE failure;
    // 61 blanks then "123": the 63 characters read end after "12".
    EXPECT_EQ(agent_command_value("printf '%61s123\\n' ''", nullptr, &failure), 12u);
    // With 60 blanks, the 63 characters read include all three digits.
    EXPECT_EQ(agent_command_value("printf '%60s123\\n' ''", nullptr, &failure), 123u);
}

TEST(AgentCommand, NothingPrintedAnswersZero)
{
    AGENTCOMMANDFAILURE failure;
    // A command that prints nothing gives 0 with AGENT_COMMAND_NO_OUTPUT. Success has an empty
    // failure text.
    EXPECT_EQ(agent_command_value("true", nullptr, &failure), 0u);
    EXPECT_EQ(failure, AGENT_COMMAND_NO_OUTPUT);
    EXPECT_STREQ(agent_command_failure_text(failure), "error fgets()");
    EXPECT_STREQ(agent_command_failure_text(AGENT_COMMAND_NOT_STARTED), "error popen()");
    EXPECT_STREQ(agent_command_failure_text(AGENT_COMMAND_OK), "");
    // And the next run is a run like any other.
    EXPECT_EQ(agent_command_value("echo 9", nullptr, &failure), 9u);
    EXPECT_EQ(failure, AGENT_COMMAND_OK);
}

TEST(AgentCommand, DebugLines)
{
    AGENTSETTINGS s;
    ASSERT_EQ(parse({"-d", "-c", "echo 42", "5000"}, &s), 0);
    Text ok;
    // The command takes the place of the reader: the fake averages left by earlier tests are
    // ignored, and 42 comes from echo.
    EXPECT_EQ(agent_value(&s, fake_reader, ok.f), 42u);
    EXPECT_EQ(ok.str(), "executing script or command [echo 42]\n");

    ASSERT_EQ(parse({"-d", "-c", "true", "5000"}, &s), 0);
    Text none;
    EXPECT_EQ(agent_value(&s, fake_reader, none.f), 0u);
    // In debug mode the failure text follows the line that names the command.
    EXPECT_EQ(none.str(), "executing script or command [true]\nerror fgets()\n");
}

TEST(AgentWire, ReplyEchoesTheTwoBytes)
{
    const unsigned char request[2] = {0xab, 0xcd};
    unsigned char reply[AGENT_REPLY_LEN];
    // The reply is the two request bytes echoed, then the value as four bytes, most significant
    // first.
    agent_build_reply(request, 0x01020304u, reply);
    const unsigned char expected[6] = {0xab, 0xcd, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(memcmp(reply, expected, 6), 0);

    uint16_t id;
    uint32_t value;
    ASSERT_TRUE(agent_parse_reply(reply, 6, &id, &value));
    EXPECT_EQ(id, 0xabcd);
    EXPECT_EQ(value, 0x01020304u);
    // Only a reply of exactly six bytes is accepted.
    EXPECT_FALSE(agent_parse_reply(reply, 5, &id, &value));
    EXPECT_FALSE(agent_parse_reply(reply, 7, &id, &value));
    EXPECT_FALSE(agent_parse_reply(reply, 0, &id, &value));
}

TEST(AgentWire, RequestIsTheTargetIdBigEndian)
{
    unsigned char request[AGENT_REQUEST_LEN];
    // 300 is 0x012c, so the request bytes are 0x01 then 0x2c.
    agent_build_request(300, request);
    EXPECT_EQ(request[0], 0x01);
    EXPECT_EQ(request[1], 0x2c);
    agent_build_request(65535, request);
    EXPECT_EQ(request[0], 0xff);
    EXPECT_EQ(request[1], 0xff);
}

}  // namespace
