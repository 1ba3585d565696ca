// The balancer's state reset: the random draws start over as on a daemon
// that was never seeded, and the targets' traffic totals restart from
// zero while the threads that counted before go on counting on their own
// blocks.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "balance/balance_state.h"
#include "balance/slb.h"
#include "select_fixture.h"

namespace {

std::vector<int> draws(int count)
{
    std::vector<int> out;
    for (int i = 0; i < count; i++)
        out.push_back(select_random(1, -1));
    return out;
}

TEST(BalanceState, RandomDrawsStartOver)
{
    kvn_test_reset();
    for (int t = 1; t <= 8; t++)
        up_target(t);
    list_server(1, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<int> fresh = draws(32);

    select_seed(0x5eed);
    EXPECT_NE(draws(32), fresh);
    balance_state_reset();
    EXPECT_EQ(draws(32), fresh);
}

TEST(BalanceState, TrafficTotalsRestartFromZero)
{
    kvn_test_reset();
    up_target(5);
    count_frame(5, true, 100);
    count_frame(5, false, 60);
    std::thread([] { count_frame(5, true, 40); }).join();
    TARGETTRAFFIC t;
    target_traffic(5, &t);
    EXPECT_EQ(t.packets_to, 2u);
    EXPECT_EQ(t.bytes_to, 140u);
    EXPECT_EQ(t.packets_from, 1u);
    EXPECT_EQ(t.bytes_from, 60u);

    balance_state_reset();
    target_traffic(5, &t);
    EXPECT_EQ(t.packets_to + t.bytes_to + t.packets_from + t.bytes_from, 0u);
    // This thread counts on the block it took before the reset.
    count_frame(5, true, 70);
    target_traffic(5, &t);
    EXPECT_EQ(t.packets_to, 1u);
    EXPECT_EQ(t.bytes_to, 70u);
    EXPECT_EQ(t.packets_from, 0u);
}

}  // namespace
