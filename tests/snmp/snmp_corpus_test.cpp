// Replays the seed corpus of the SNMP bridge fuzz target through the
// harness it shares with the fuzzer.
#include <gtest/gtest.h>

#include <string>

#include "support/snmp_harness.h"
#include "support/support.h"

namespace {

TEST(SnmpCorpus, ReplaysEverySeed)
{
    TempRoot root;
    auto files = corpus_files("snmp_corpus");
    ASSERT_GE(files.size(), 10u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        std::string text = read_file(f);
        EXPECT_TRUE(snmp_harness_run((const uint8_t *)text.data(), text.size()));
    }
}

}  // namespace
