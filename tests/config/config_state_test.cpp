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

// Runs `step` in a thread of its own while the caller holds what it
// waits for: true when the step had not finished 50 ms later and did
// finish once `release` ran (in the caller's thread, which holds it).
bool waits_until_released(void (*step)(), void (*release)())
{
    std::atomic<bool> done{false};
    std::thread t([&done, step] {
        step();
        done = true;
    });
    poll(nullptr, 0, 50);  // time for a step that wrongly went ahead to show
    bool waited = !done.load();
    release();
    t.join();
    return waited && done.load();
}

// Reload pass 2 and the frames' hold on servers and targets exclude each
// other: a frame arriving during the rebuild waits for its end, and the
// rebuild waits for a frame in flight.
TEST(ConfigState, RebuildAndFramesExcludeEachOther)
{
    kvn_test_reset();
    reload_rebuild_begin();
    EXPECT_TRUE(waits_until_released(
        [] {
            model_frame_begin();
            model_frame_end();
        },
        reload_rebuild_end))
        << "a frame ran beside the rebuild";

    model_frame_begin();
    EXPECT_TRUE(waits_until_released(
        [] {
            reload_rebuild_begin();
            reload_rebuild_end();
        },
        model_frame_end))
        << "the rebuild began beside a frame in flight";
    EXPECT_EQ(reload_rebuild_count() % 2, 0u);
}

}  // namespace
