// The location database's state reset: after loaded files, a group and
// counted lookups, ipdb_state_reset leaves what a starting daemon has (no
// files, no locations, no groups, nothing saved, no counts), and the
// thread that counted before it goes on counting after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <thread>

#include "ipdb/ipdb.h"
#include "ipdb/ipdb_fixture.h"
#include "ipdb/ipdb_state.h"
#include "support/support.h"

namespace {

int locate4(const char *text)
{
    uint8_t a[4];
    inet_pton(AF_INET, text, a);
    return ipdb_locate4(a);
}

TEST(IpdbState, ResetLeavesTheStartUpDatabase)
{
    TempRoot root;
    kvn_test_reset();
    const std::string fresh_ipdb = run_output("show ipdb");
    const std::string fresh_locations = run_output("show locations");
    const std::string fresh_conf = run_output("show conf");
    ASSERT_EQ(fresh_ipdb, "  no IPDB entries available\n  no IPDB6 entries available\n");

    std::string f4 = root.file("/db4.csv"), f6 = root.file("/db6.csv");
    write_file(f4, generated_db4(20));
    write_file(f6, generated_db6(4));
    int r = 0;
    run_output("ipdb \"" + f4 + "\"", &r);
    ASSERT_EQ(r, 1);
    run_output("ipdb6 \"" + f6 + "\"", &r);
    ASSERT_EQ(r, 1);
    run_output("lgrp A DE", &r);
    ASSERT_EQ(r, 1);
    // Lookups in this thread and in another, each on a block of its own.
    EXPECT_STREQ(ipdb_location_code(locate4("1.0.0.1")), "DE");
    std::thread([] { locate4("1.0.1.1"); }).join();
    EXPECT_EQ(locate4("192.0.2.1"), LOCATION_NOTFOUND);
    EXPECT_EQ(ipdb_location_count(LOCATION_NOTFOUND), 1u);
    ASSERT_NE(run_output("show conf"), fresh_conf);

    ipdb_state_reset();
    EXPECT_EQ(ipdb_view(), &ipdb_state.initial_view);
    EXPECT_EQ(run_output("show ipdb"), fresh_ipdb);
    EXPECT_EQ(run_output("show locations"), fresh_locations);
    EXPECT_EQ(run_output("show lgrp"), "");
    EXPECT_EQ(run_output("show conf"), fresh_conf);
    EXPECT_EQ(ipdb_location_count(LOCATION_NOTFOUND), 0u);

    // This thread keeps its block: its next lookup counts from zero.
    EXPECT_EQ(locate4("1.0.0.1"), LOCATION_NOTFOUND);
    EXPECT_EQ(ipdb_location_count(LOCATION_NOTFOUND), 1u);
    // And a new load works as on a started daemon.
    run_output("ipdb \"" + f4 + "\"", &r);
    ASSERT_EQ(r, 1);
    EXPECT_STREQ(ipdb_location_code(locate4("1.0.0.1")), "DE");
}

}  // namespace
