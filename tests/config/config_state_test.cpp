// The object model's state record: a reset starts the reload rebuild
// counter again and keeps the generations going, so that a lookup cached
// before the reset never answers for a registry changed after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <poll.h>
#include <thread>

#include "config/config_state.h"
#include "config/index_registry.h"
#include "support/support.h"

namespace {

TEST(ConfigState, ResetStartsTheRebuildCounterAndKeepsLookupsTrue)
{
    kvn_test_reset();
    reload_rebuild_begin();
    ASSERT_EQ(reload_rebuild_count() % 2, 1u);
    reload_rebuild_end();
    ASSERT_EQ(reload_rebuild_count(), 2u);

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

// Waits up to ten seconds for a flag.
bool becomes_true(const std::atomic<bool> &flag)
{
    for (int i = 0; i < 1000 && !flag.load(); i++) {
        struct pollfd none {};
        poll(&none, 0, 10);
    }
    return flag.load();
}

// Reload pass 2 and the frames' hold on servers and targets exclude each
// other: a frame arriving during the rebuild waits for its end, and the
// rebuild waits for a frame in flight.
TEST(ConfigState, RebuildAndFramesExcludeEachOther)
{
    kvn_test_reset();
    std::atomic<bool> entered{false};
    reload_rebuild_begin();
    std::thread frame([&entered] {
        model_frame_begin();
        entered = true;
        model_frame_end();
    });
    poll(nullptr, 0, 50);  // time for a frame that wrongly went ahead to show
    EXPECT_FALSE(entered.load()) << "a frame ran beside the rebuild";
    reload_rebuild_end();
    frame.join();
    EXPECT_TRUE(entered.load());

    std::atomic<bool> holding{false}, go{false}, rebuilding{false};
    std::thread in_flight([&] {
        model_frame_begin();
        holding = true;
        becomes_true(go);
        model_frame_end();
    });
    ASSERT_TRUE(becomes_true(holding));
    std::thread reload([&rebuilding] {
        reload_rebuild_begin();
        rebuilding = true;
        reload_rebuild_end();
    });
    poll(nullptr, 0, 50);  // time for a rebuild that wrongly went ahead to show
    EXPECT_FALSE(rebuilding.load()) << "the rebuild began beside a frame in flight";
    go = true;
    in_flight.join();
    reload.join();
    EXPECT_TRUE(rebuilding.load());
    EXPECT_EQ(reload_rebuild_count() % 2, 0u);
}

}  // namespace
