// Replays the seed corpus of the location database fuzz target through the
// harness it shares with the fuzzer, and checks what the seeds that load
// or define groups leave behind.
#include <gtest/gtest.h>

#include <string>

#include "ipdb/ipdb.h"
#include "support/ipdb_harness.h"
#include "support/support.h"

namespace {

bool run(const std::string &text)
{
    return ipdb_harness_run((const uint8_t *)text.data(), text.size());
}

TEST(IpdbCorpus, ReplaysEverySeed)
{
    TempRoot root;
    auto files = corpus_files("ipdb_corpus");
    ASSERT_GE(files.size(), 10u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(run(read_file(f)));
    }
}

// The seeds do what their names say: the formats seeds load whole, the
// broken ones leave the table they found.
TEST(IpdbCorpus, SeedsLoad)
{
    TempRoot root;
    const std::string dir = std::string(KVN_SOURCE_DIR) + "/fuzz/ipdb_corpus/";
    kvn_test_reset();
    ASSERT_TRUE(run(read_file(dir + "v4_formats")));
    EXPECT_EQ(ipdb_view()->n4, 6);
    ASSERT_TRUE(run(read_file(dir + "v6_formats")));
    EXPECT_EQ(ipdb_view()->n6, 4);
    for (const char *seed : {"v4_bad_first_char", "v4_bad_number", "v4_four_fields", "v6_bad_address", "v6_short_line"}) {
        ASSERT_TRUE(run(read_file(dir + seed))) << seed;
        EXPECT_EQ(ipdb_view()->n4, 6) << seed;
        EXPECT_EQ(ipdb_view()->n6, 4) << seed;
    }
    ASSERT_TRUE(run(read_file(dir + "v4_long_fields")));
    EXPECT_EQ(ipdb_view()->n4, 2);
    EXPECT_EQ(log_count("self referencing lgrp"), 0);
    ASSERT_TRUE(run(read_file(dir + "groups_self_reference")));
    EXPECT_EQ(log_count("self referencing lgrp A not allowed"), 1);
    EXPECT_EQ(log_count("self referencing lgrp C not allowed"), 1);
}

}  // namespace
