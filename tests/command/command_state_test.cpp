// The command subsystem's state record: a reset gives the log and the word
// cursor back as a freshly started daemon has them.
#include <gtest/gtest.h>

#include <string>

#include "command/command_state.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "support/support.h"

namespace {

int lines_in(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

TEST(CommandState, ResetEmptiesTheLogAndForgetsTheWordCursor)
{
    kvn_test_reset();
    for (int i = 0; i < LOG_RING_SIZE + 5; i++)
        log_message(6, "before reset %d", i);
    ASSERT_EQ(lines_in(run_line("show startuplog"), "before reset"), LOG_RING_SIZE);
    char line[] = "alpha beta gamma";
    ASSERT_STREQ(next_word(line), "alpha");

    command_state_reset();

    // No saved position: the rest of the old line is not handed out.
    EXPECT_EQ(next_word(nullptr), nullptr);
    EXPECT_EQ(run_line("show log").find("before reset"), std::string::npos);
    EXPECT_EQ(run_line("show startuplog").find("before reset"), std::string::npos);
    // The start-up log fills from its first slot again.
    log_message(6, "after reset");
    std::string startup = run_output("show startuplog");
    EXPECT_EQ(lines_in(startup, "\n"), 1) << startup;
    EXPECT_EQ(lines_in(startup, " 6 after reset"), 1) << startup;
    std::string recent = run_output("show log");
    EXPECT_EQ(lines_in(recent, "\n"), 1) << recent;
}

}  // namespace
