// The admin subsystem's state record: a reset forgets the remark and the
// test's rename step, so the next save writes a fresh configuration for real.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "admin/admin_state.h"
#include "support/support.h"

namespace {

int refusing_rename(const char *, const char *)
{
    errno = EXDEV;
    return -1;
}

TEST(AdminState, ResetForgetsTheRemarkAndSavesForReal)
{
    TempRoot root;
    kvn_test_reset();
    const std::string conf = root.file("/etc/kvn.conf");
    run_line("remark \"before the reset\"");
    admin_state.save_rename = refusing_rename;
    int result = 1;
    run_line("save", &result);
    ASSERT_EQ(result, 0);

    admin_state_reset();

    result = 0;
    run_line("save", &result);
    EXPECT_EQ(result, 1);
    std::string saved = read_file(conf);
    EXPECT_NE(saved.find("end of configuration"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("before the reset"), std::string::npos) << saved;
    EXPECT_EQ(run_output("show conf").find("remark"), std::string::npos);
}

}  // namespace
