// The packet subsystem's state reset: what the interfaces, the test wire,
// the SNAT pool, the TNAT rules and the ARP module's routed entries hold
// after use reads as a freshly started daemon's after packet_state_reset,
// and the subsystem works from there as it does from a fresh start.
#include <gtest/gtest.h>

#include <string>

#include "config/addr.h"
#include "packet/arp.h"
#include "packet/interface_io.h"
#include "packet/packet_state.h"
#include "packet/snat.h"
#include "packet/tnat.h"
#include "packet_fixture.h"

namespace {

IFCOUNTS counts(int slot)
{
    IFCOUNTS c;
    interface_counts(slot, &c);
    return c;
}

bool all_zero(const IFCOUNTS &c)
{
    return c.recv_packets == 0 && c.recv_bytes == 0 && c.sent_packets == 0 && c.sent_bytes == 0 && c.dropped == 0;
}

Frame probe(const char *payload)
{
    return FrameBuilder().eth(WIRE_MAC[2], "02:00:00:00:00:09").ethertype(0x88b5).payload(payload).build();
}

} // namespace

TEST_F(PacketTest, StateResetLeavesAFreshSubsystem)
{
    // Use: a frame in and out, a pool address given out, a TNAT rule, an
    // unresolved routed destination, sends discarded.
    Frame f = probe("used before the reset");
    receive(2, f);
    interface_send(2, f.data(), (int)f.size());
    ASSERT_EQ(counts(2).recv_packets, 1u);
    ASSERT_EQ(counts(2).sent_packets, 1u);
    ASSERT_TRUE(snat_set_range(0xc6336401u, 0xc6336405u));  // 198.51.100.1 - .5
    ASSERT_EQ(snat_allocate(), 0xc6336401u);
    int r = 0;
    run_line("tnat 198.51.100.20 203.0.113.50 tcp any", &r);
    ASSERT_EQ(r, 1);  // accepted
    ASSERT_EQ(tnat_rule_count(), 1);
    uint8_t far4[4], far[16];
    ASSERT_TRUE(parse_ipv4("203.0.113.77", far4));
    ipv4_mapped(far, far4);
    arp_route_unresolved(far, 1);
    ASSERT_EQ(arp_routed_pending(), 1);
    tw_discard_sends(true);
    ASSERT_GT(packet_state.io.open.count, 0);

    packet_state_reset();

    for (int s = 1; s <= 3; s++) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(tw_backed(s));
        EXPECT_TRUE(all_zero(counts(s)));
    }
    EXPECT_EQ(packet_state.io.open.count, 0);
    EXPECT_EQ(packet_state.io.rebuild.load(), 0);
    EXPECT_EQ(tw_sent_count(), 0);
    EXPECT_FALSE(snat_active());
    EXPECT_EQ(snat_allocate(), 0u);
    EXPECT_EQ(tnat_rule_count(), 0);
    EXPECT_EQ(arp_routed_pending(), 0);

    // From here as from a start: sends are logged again, the counters
    // count from zero, and the routed count starts anew.
    ah_clear(arp_table);
    ASSERT_TRUE(tw_attach(2, "eth2", mac_bytes(WIRE_MAC[2]).data()));
    Frame g = probe("sent after the reset");
    interface_send(2, g.data(), (int)g.size());
    ASSERT_EQ(tw_sent_count(), 1);
    EXPECT_EQ(Frame(tw_sent(0)->data, tw_sent(0)->data + tw_sent(0)->len), g);
    EXPECT_EQ(counts(2).sent_packets, 1u);
    EXPECT_EQ(counts(2).sent_bytes, g.size());
    EXPECT_EQ(counts(2).recv_packets, 0u);
    arp_route_unresolved(far, 1);
    EXPECT_EQ(arp_routed_pending(), 1);
    ASSERT_TRUE(snat_set_range(0xc6336401u, 0xc6336405u));
    EXPECT_EQ(snat_allocate(), 0xc6336401u);
    snat_clear();
}
