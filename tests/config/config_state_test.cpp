// The object model's state record: a reset starts the reload rebuild
// counter again and keeps the generations going, so that a lookup cached
// before the reset never answers for a registry changed after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>

#include "config/config_state.h"
#include "config/index_registry.h"
#include "support/support.h"

namespace {

TEST(ConfigState, ResetStartsTheRebuildCounterAndKeepsLookupsTrue)
{
    kvn_test_reset();
    reload_rebuild_advance();
    ASSERT_EQ(reload_rebuild_count() % 2, 1u);

    // A lookup answered (and cached by this thread) before the reset.
    INDEXREGISTRY *ir = ir_new();
    const uint8_t addr4[4] = {192, 0, 2, 7};
    ir_insert4(ir, addr4, htons(80), 7);
    ASSERT_EQ(ir_lookup4(ir, addr4, htons(80)), 7);

    config_state_reset();

    // A fresh daemon's counter: even, nothing being rebuilt.
    EXPECT_EQ(reload_rebuild_count(), 0u);
    // The registry changes after the reset; the cached row is not taken
    // for its answer.
    ir_clear(ir);
    EXPECT_EQ(ir_lookup4(ir, addr4, htons(80)), 0);
    ir_insert4(ir, addr4, htons(80), 9);
    EXPECT_EQ(ir_lookup4(ir, addr4, htons(80)), 9);
    ir_clear(ir);
}

}  // namespace
