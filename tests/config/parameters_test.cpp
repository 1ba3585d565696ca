// The `set` command: names, bounds, defaults and its messages; the text
// parameter snmpgroup with its resolution, listing and saving.
#include <gtest/gtest.h>
#include <grp.h>
#include <string>
#include <unistd.h>

#include "config/parameters.h"
#include "support/support.h"

namespace {

std::string err(const std::string &msg) { return "  ERROR: " + msg + "\nkvn# "; }
const std::string OK = "kvn# ";

struct Params : ::testing::Test {
    void SetUp() override { kvn_test_reset(); }
};

TEST_F(Params, SetValuesAndMessages)
{
    const struct {
        const char *line;
        std::string out;
        PARAM_INDEX param;
        int value;  // current value afterwards
    } cases[] = {
        {"set sessiontimeout 9", err("value 9 out of bounds"), P_SESSIONTIMEOUT, 600},
        {"set sessiontimeout 10", OK, P_SESSIONTIMEOUT, 10},
        {"set sessiontimeout 172801", err("value 172801 out of bounds"), P_SESSIONTIMEOUT, 10},
        {"set sessiontimeout -5", err("value -5 out of bounds"), P_SESSIONTIMEOUT, 10},
        {"set sessiontimeout def", OK, P_SESSIONTIMEOUT, 600},
        // Beyond 32 bits the number must not wrap into the bounds.
        {"set natscan 4294967306", err("value 4294967306 out of bounds"), P_NATSCAN, 10},
        {"set natscan 3000000000", err("value 3000000000 out of bounds"), P_NATSCAN, 10},
        {"set natscan -4294967291", err("value -4294967291 out of bounds"), P_NATSCAN, 10},
        {"set localdsr 1", OK, P_LOCALDSR, 1},
        // A word that is not wholly a number changes nothing.
        {"set localdsr abc", err("value abc is not a number"), P_LOCALDSR, 1},
        {"set localdsr 0x", err("value 0x is not a number"), P_LOCALDSR, 1},
        {"set natscan 20s", err("value 20s is not a number"), P_NATSCAN, 10},
        {"set natscan +20", OK, P_NATSCAN, 20},
        {"set natscan 10", OK, P_NATSCAN, 10},
        {"set arptimeout 30", OK, P_ARPTIMEOUT, 30},
        {"set arptimeout default", OK, P_ARPTIMEOUT, 0},
        {"set nosuch 1", err("parameter nosuch unknown"), P_NATSCAN, 10},
        {"set natsca 5", err("parameter natsca unknown"), P_NATSCAN, 10},
        {"set x", err("argument error"), P_NATSCAN, 10},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_line(c.line), c.out) << c.line;
        EXPECT_EQ(param_value(c.param), c.value) << c.line;
    }
}

int changes = 0;
void count_change()
{
    changes++;
}

// A group this host has other than the default's, or nullptr.
const char *other_group(gid_t dflt)
{
    for (const char *name : {"daemon", "nogroup", "adm", "bin", "sys", "root"}) {
        struct group *g = getgrnam(name);
        if (g != nullptr && g->gr_gid != dflt)
            return name;
    }
    return nullptr;
}

// `snmpgroup`, the text parameter: the default resolves to Debian-snmp or
// this process's group; a known group is taken, shown, saved and reported
// to the handler registered for it; an unknown one or a word that cannot
// be a group name is refused; `default` only in full puts it back.
TEST_F(Params, Snmpgroup)
{
    gid_t gid;
    char name[64];
    struct group *deb = getgrnam("Debian-snmp");
    EXPECT_TRUE(param_snmpgroup(false, &gid, name, sizeof name));
    EXPECT_EQ(gid, deb != nullptr ? deb->gr_gid : getegid());
    if (deb != nullptr) {
        EXPECT_STREQ(name, "Debian-snmp");
    }
    const char *other = other_group(gid);
    if (other == nullptr)
        GTEST_SKIP() << "no second group on this host";
    const gid_t dflt = gid;

    changes = 0;
    param_on_change(PT_SNMPGROUP, count_change);
    const struct {
        std::string line;
        std::string out;
        std::string current;   // text_params' value afterwards
    } cases[] = {
        {std::string("set snmpgroup ") + other, OK, other},
        {"set snmpgroup kvn-no-such-group", err("group kvn-no-such-group unknown"), other},
        {"set snmpgroup a/b", err("a/b is not a group name"), other},
        {"set snmpgroup -x", err("-x is not a group name"), other},
        {"set snmpgroup " + std::string(40, 'g'), err(std::string(40, 'g') + " is not a group name"), other},
        {"set snmpgroup def", err("group def unknown"), other},
        {"set snmpgroup default", OK, ""},
        // In a block as in a line.
        {"set {", "kvn+ ", ""},
        {std::string("snmpgroup ") + other, "kvn+ ", other},
        {"}", OK, other},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_line(c.line), c.out) << c.line;
        EXPECT_EQ(text_params[PT_SNMPGROUP].current, c.current) << c.line;
    }
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(param_snmpgroup(false, &gid, name, sizeof name));
    EXPECT_STREQ(name, other);
    EXPECT_EQ(gid, getgrnam(other)->gr_gid);
    // The default whatever is set.
    EXPECT_TRUE(param_snmpgroup(true, &gid, name, sizeof name));
    EXPECT_EQ(gid, dflt);

    // Shown after the numbers with its default and the group in force, and
    // saved as a set line.
    std::string shown = run_output("show parameters");
    size_t at = shown.find("snmpgroup");
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_GT(at, shown.find("vrrpstateplugin"));
    std::string row = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_NE(row.find(std::string(" ") + other + " "), std::string::npos) << row;
    Capture conf;
    write_parameters(conf.f, "%-10s");
    EXPECT_EQ(conf.str(), std::string("set       snmpgroup ") + other + "\n");
    run_line("set arptimeout 30");
    Capture two;
    write_parameters(two.f, "%-10s");
    EXPECT_EQ(two.str(), std::string("set       {\n          arptimeout 30\n          snmpgroup ") + other +
                             "\n}         \n");

    // A group that went away after it was set: the daemon's own group, and
    // false.
    snprintf(text_params[PT_SNMPGROUP].current, TEXTPARAM_SIZE, "kvn-gone-group");
    EXPECT_FALSE(param_snmpgroup(false, &gid, name, sizeof name));
    EXPECT_EQ(gid, getegid());
    // The reset empties it and keeps the handler.
    kvn_test_reset();
    EXPECT_STREQ(text_params[PT_SNMPGROUP].current, "");
    EXPECT_EQ(text_params[PT_SNMPGROUP].changed, count_change);
    param_on_change(PT_SNMPGROUP, nullptr);
}

TEST_F(Params, UnknownShowItem)
{
    EXPECT_EQ(run_line("show xyz"), err("item xyz unknown, type show ? for list"));
}

}  // namespace
