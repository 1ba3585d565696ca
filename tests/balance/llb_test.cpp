// The `llb` module over the test wire, on the NAT router (support/nat_wire.h)
// with a link server on top: server 3 on `any` with two uplinks, targets 3
// and 4, routers of the outside network learnt on interface 3. The inside
// host on interface 1 opens connections to a host beyond the uplinks;
// frames go in, and what leaves is compared byte for byte with frames built
// independently.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "balance/session_table.h"
#include "balance/slb.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "packet/arp.h"
#include "packet/arphash.h"
#include "packet/frame.h"
#include "packet/gnat.h"
#include "packet/machash.h"
#include "packet/module.h"
#include "packet/test_wire.h"
#include "support/frames.h"
#include "support/nat_wire.h"
#include "support/support.h"

namespace {

const char *const UP1 = "203.0.113.61";   // uplink routers of the outside network
const char *const UP2 = "203.0.113.62";
// The MACs the uplinks' ARP entries resolve to; a frame leaving for an uplink carries one of them
// as its destination.
const char *const UP1_MAC = "02:00:00:00:00:61";
const char *const UP2_MAC = "02:00:00:00:00:62";
const char *const FAR4 = "198.51.100.7";  // a host beyond the uplinks
const char *const FAR6 = "2001:db8:9::7";

class LlbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // nat_wire_init builds the NAT router; the lines below add targets 3 and 4 as uplinks and
        // link server 3 over them.
        ASSERT_TRUE(nat_wire_init());
        for (const char *line : {"target 3 ipaddr 203.0.113.61", "target 3 ipaddr6 2001:db8:2::61",
                                 "target 4 ipaddr 203.0.113.62", "target 4 ipaddr6 2001:db8:2::62",
                                 "commit target 3,4", "server 3 ipaddr any", "server 3 sessionid src+port",
                                 "server 3 targets 3,4", "commit server 3"}) {
            // run_line sets r to 1 on success; on anything else its output is printed with the
            // line that failed.
            int r = 0;
            std::string out = run_line(line, &r);
            ASSERT_EQ(r, 1) << line << ": " << out;
        }
        uplink(3, UP1, "2001:db8:2::61", UP1_MAC);
        uplink(4, UP2, "2001:db8:2::62", UP2_MAC);
        // Marked operational so that the balancer may choose them.
        cfg.targets[3].operational = 1;
        cfg.targets[4].operational = 1;
        // Frames sent while setting up are cleared, so each test counts only its own.
        tw_clear();
    }
    void TearDown() override { tw_detach_all(); }

    // An uplink's addresses resolved to its MAC, learnt on interface 3 and
    // marked as the target's, as its ARP answers leave them.
    static void uplink(int n, const char *ip4, const char *ip6, const char *mac)
    {
        for (const char *ip : {ip4, ip6}) {
            // The entry must already exist for the target's address; ah_insert then gives it the
            // uplink's MAC.
            AHENTRY *e = ah_find(arp_table, ip16_bytes(ip).data());
            ASSERT_NE(e, nullptr) << ip;
            ah_insert(arp_table, ip16_bytes(ip).data(), mac_bytes(mac).data());
        }
        // Learnt on interface 3 and marked as target n's, so a frame from this MAC counts as
        // coming from that uplink.
        mh_insert(mac_table, mac_bytes(mac).data(), 3);
        mh_mark_target(mac_table, mac_bytes(mac).data(), n);
    }

    static int llb(int slot, Frame f)
    {
        FRAMEINFO fi;
        frame_parse(f.data(), (int)f.size(), &fi);   // a frame that is not IP goes in as the reader gives it
        return mod_llb(slot, (int)f.size(), f.data(), &fi);
    }

    static Frame host_tcp(uint16_t sport, uint8_t flags = TCP_SYN)
    {
        // A TCP frame from the inside host to port 80 on FAR4, addressed to the router's virtual
        // MAC; SYN by default.
        return FrameBuilder().eth(NW_VMAC, NW_HOST_MAC).ipv4(NW_HOST4, FAR4).tcp(sport, 80, flags, 100, 0).build();
    }

    static Frame last_sent()
    {
        // Only valid after at least one frame was sent.
        const TWFRAME *f = tw_sent(tw_sent_count() - 1);
        return Frame(f->data, f->data + f->len);
    }

    // The outside port the association of (inside host, type, port) got.
    static uint16_t outside_port(const char *host, uint16_t type, uint16_t port)
    {
        // Zero-initialized so that every byte the three fields leave unset compares equal; the
        // host goes in as its 16-byte form.
        GNATKEY k{};
        memcpy(k.addr, ip16_bytes(host).data(), 16);
        k.type = type;
        k.port = port;
        GNATPAIR p;
        EXPECT_TRUE(gnat_find_left(gnat_table, k, &p));
        return p.right.port;
    }
};

TEST_F(LlbTest, ConnectionsSpreadOverTheUplinksOntoTheOutsideAddress)
{
    // Destination MAC expected for each new connection: uplink 1, then 2, then 1 again.
    const char *macs[] = {UP1_MAC, UP2_MAC, UP1_MAC};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        tw_clear();
        uint16_t sport = (uint16_t)(41000 + i);
        ASSERT_EQ(llb(1, host_tcp(sport)), 1);
        ASSERT_EQ(tw_sent_count(), 1);
        EXPECT_EQ(tw_sent(0)->slot, 3);
        uint16_t port = outside_port(NW_HOST4, GNAT_TCP4, sport);
        EXPECT_EQ(hex(last_sent()), hex(FrameBuilder().eth(macs[i], NW_VMAC).ipv4(NW_OUTSIDE4, FAR4)
                                            .tcp(port, 80, TCP_SYN, 100, 0).build()));
    }
    // Two of the three connections went to target 3 and one to target 4.
    EXPECT_EQ(cfg.targets[3].cur_sessions, 2);
    EXPECT_EQ(cfg.targets[4].cur_sessions, 1);
    // The same connection stays on its uplink.
    tw_clear();
    // An ACK on the second connection's port goes to uplink 2 again rather than to the next uplink
    // in turn.
    ASSERT_EQ(llb(1, host_tcp(41001, TCP_ACKF)), 1);
    EXPECT_EQ(hex(Frame(tw_sent(0)->data, tw_sent(0)->data + 6)), hex(mac_bytes(UP2_MAC)));
}

TEST_F(LlbTest, AnswersFromAnUplinkAreTranslatedBackAndCountedNeverBalanced)
{
    ASSERT_EQ(llb(1, host_tcp(41000)), 1);
    uint16_t port = outside_port(NW_HOST4, GNAT_TCP4, 41000);
    TARGETTRAFFIC before;
    target_traffic(3, &before);
    tw_clear();
    // An answer to the outside address and the port the association got.
    Frame answer = FrameBuilder().eth(NW_VMAC, UP1_MAC).ipv4(FAR4, NW_OUTSIDE4)
                       .tcp(80, port, TCP_SYN | TCP_ACKF, 500, 101).build();
    ASSERT_EQ(llb(3, answer), 1);
    ASSERT_EQ(tw_sent_count(), 1);
    // Slot 1 is the inside host's interface.
    EXPECT_EQ(tw_sent(0)->slot, 1);
    // Routed to the inside host: its MAC, from the inside network's.
    Frame out = last_sent();
    Frame want = FrameBuilder().eth(NW_HOST_MAC, NW_VMAC).ipv4(FAR4, NW_HOST4)
                     .tcp(80, 41000, TCP_SYN | TCP_ACKF, 500, 101).build();
    // Everything after the destination MAC must match the untranslated frame, and the destination
    // MAC must be the inside host's.
    EXPECT_EQ(hex(Frame(out.begin() + 6, out.end())), hex(Frame(want.begin() + 6, want.end())));
    EXPECT_EQ(hex(Frame(out.begin(), out.begin() + 6)), hex(mac_bytes(NW_HOST_MAC)));
    EXPECT_EQ(ah_find(arp_table, ip16_bytes(FAR4).data()), nullptr) << "a host beyond the uplinks gets no entry";
    TARGETTRAFFIC after;
    target_traffic(3, &after);
    EXPECT_EQ(after.packets_from, before.packets_from + 1);
    // From an uplink's MAC to somewhere else: never balanced, passed on.
    int sessions = cfg.servers[3].cur_sessions;
    tw_clear();
    // The destination is the inside host's own address, not the outside one, so no association
    // applies and llb returns 0.
    EXPECT_EQ(llb(3, FrameBuilder().eth(NW_VMAC, UP1_MAC).ipv4(FAR4, NW_HOST4).tcp(80, 41000, TCP_SYN, 1, 0).build()),
              0);
    EXPECT_EQ(cfg.servers[3].cur_sessions, sessions);
    EXPECT_EQ(tw_sent_count(), 0);
}

TEST_F(LlbTest, EchoAndIpv6AreTranslated)
{
    ASSERT_EQ(llb(1, FrameBuilder().eth(NW_VMAC, NW_HOST_MAC).ipv4(NW_HOST4, FAR4)
                         .icmp_echo(ICMP_ECHO, 0x4321, 1, "ping").build()),
              1);
    // For echo, the identifier takes the part of the port in the association.
    uint16_t id = outside_port(NW_HOST4, GNAT_ECH4, 0x4321);
    EXPECT_EQ(hex(last_sent()), hex(FrameBuilder().eth(UP1_MAC, NW_VMAC).ipv4(NW_OUTSIDE4, FAR4)
                                        .icmp_echo(ICMP_ECHO, id, 1, "ping").build()));
    tw_clear();
    ASSERT_EQ(llb(3, FrameBuilder().eth(NW_VMAC, UP1_MAC).ipv4(FAR4, NW_OUTSIDE4)
                         .icmp_echo(ICMP_ECHOREPLY, id, 1, "ping").build()),
              1);
    ASSERT_EQ(tw_sent_count(), 1);
    Frame back = last_sent();
    // 34 is the 14-byte Ethernet header plus the 20-byte IPv4 header, so this reads the echo
    // identifier, which must be restored to 0x4321.
    EXPECT_EQ(rd16(back.data() + 34 + ICMP_ID), 0x4321);
    EXPECT_EQ(checksum_errors(back), "");

    tw_clear();
    // The next new association goes to uplink 2.
    ASSERT_EQ(llb(1, FrameBuilder().eth(NW_VMAC, NW_HOST_MAC).ipv6(NW_HOST6, FAR6).udp(5353, 53).payload("q").build()),
              1);
    uint16_t port = outside_port(NW_HOST6, GNAT_UDP6, 5353);
    ASSERT_EQ(tw_sent_count(), 1);
    EXPECT_EQ(hex(last_sent()), hex(FrameBuilder().eth(UP2_MAC, NW_VMAC).ipv6(NW_OUTSIDE6, FAR6)
                                        .udp(port, 53).payload("q").build()));
}

// A case: its setup applied after a fresh SetUp, the frame, llb's expected result and the number
// of frames that should be sent.
struct PASSCASE {
    const char *name;
    void (*apply)();
    Frame frame;
    int result;
    int sent;
};

TEST_F(LlbTest, EdgeCases)
{
    const std::vector<PASSCASE> cases = {
        {"no link server", [] { run_line("disable server 3"); run_line("unregister server 3"); },
         host_tcp(42000), 0, 0},
        {"link server disabled", [] { run_line("disable server 3"); }, host_tcp(42001), 0, 0},
        {"not to an own MAC", [] { run_line("set strictrouting 0"); },
         FrameBuilder().eth("02:00:00:00:99:99", NW_HOST_MAC).ipv4(NW_HOST4, FAR4).tcp(42002, 80, TCP_SYN).build(),
         0, 0},
        {"other EtherType", [] {}, FrameBuilder().eth(NW_VMAC, NW_HOST_MAC).ethertype(0x88b5).payload("x").build(),
         0, 0},
        {"to another MAC under strict routing", [] {},
         FrameBuilder().eth("02:00:00:00:99:99", NW_HOST_MAC).ipv4(NW_HOST4, FAR4).tcp(42003, 80, TCP_SYN).build(),
         1, 0},
        {"ipforwarding 0", [] { run_line("set ipforwarding 0"); }, host_tcp(42004), 0, 0},
        {"all uplinks down", [] { cfg.targets[3].operational = cfg.targets[4].operational = 0; }, host_tcp(42005), 1,
         0},
        {"uplink unresolved",
         [] {
             // With target 4 disabled and uplink 1's MAC zeroed, no uplink has a usable address.
             run_line("disable target 4");
             ah_find(arp_table, ip16_bytes(UP1).data())->mac[0] = 0;
             memset(ah_find(arp_table, ip16_bytes(UP1).data())->mac, 0, 6);
         },
         host_tcp(42006), 1, 0},
    };
    for (const PASSCASE &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again, so each case starts from the fixture's state and not from the previous
        // case's changes.
        SetUp();
        c.apply();
        EXPECT_EQ(llb(1, c.frame), c.result);
        EXPECT_EQ(tw_sent_count(), c.sent);
    }
    // ipforwarding 0: the session was made and the destination MAC set all the same.
    SetUp();
    run_line("set ipforwarding 0");
    Frame f = host_tcp(42010);
    FRAMEINFO fi;
    ASSERT_TRUE(frame_parse(f.data(), (int)f.size(), &fi));
    // With forwarding off, llb returns 0, yet it has already rewritten the destination MAC of the
    // frame in place and counted a session.
    EXPECT_EQ(mod_llb(1, (int)f.size(), f.data(), &fi), 0);
    EXPECT_EQ(hex(Frame(f.begin(), f.begin() + 6)), hex(mac_bytes(UP1_MAC)));
    EXPECT_EQ(cfg.servers[3].cur_sessions, 1);
}

TEST_F(LlbTest, WithoutVrrpNothingIsTranslated)
{
    run_line("set strictrouting 0");
    // vrid 0 means no VRRP, so even a frame to the VRRP-style MAC below is not translated.
    cfg.vrrp.vrid = 0;
    EXPECT_EQ(llb(1, FrameBuilder().eth("06:00:c0:00:02:64", NW_HOST_MAC).ipv4(NW_HOST4, FAR4).tcp(42100, 80, TCP_SYN)
                         .build()),
              0);
    EXPECT_EQ(tw_sent_count(), 0);
}

TEST_F(LlbTest, SessionsOnTheRemainingUplinkGoOnWhileTheOtherIsDown)
{
    ASSERT_EQ(llb(1, host_tcp(43000)), 1);   // uplink 1
    ASSERT_EQ(llb(1, host_tcp(43001)), 1);   // uplink 2
    // Uplink 1 goes down after both connections are made.
    cfg.targets[3].operational = 0;
    tw_clear();
    // Uplink 2's connection goes on; uplink 1's moves to uplink 2 and keeps its outside port.
    uint16_t port = outside_port(NW_HOST4, GNAT_TCP4, 43000);
    ASSERT_EQ(llb(1, host_tcp(43001, TCP_ACKF)), 1);
    ASSERT_EQ(llb(1, host_tcp(43000, TCP_ACKF)), 1);
    ASSERT_EQ(tw_sent_count(), 2);
    EXPECT_EQ(hex(Frame(tw_sent(0)->data, tw_sent(0)->data + 6)), hex(mac_bytes(UP2_MAC)));
    EXPECT_EQ(hex(Frame(tw_sent(1)->data, tw_sent(1)->data + 6)), hex(mac_bytes(UP2_MAC)));
    // The moved connection keeps its outside source port; 34 is the Ethernet and IPv4 header
    // length.
    EXPECT_EQ(rd16(tw_sent(1)->data + 34 + TCP_SPORT), port);
    // New connections go to uplink 2 only; all down: dropped, nothing sent.
    tw_clear();
    ASSERT_EQ(llb(1, host_tcp(43002)), 1);
    EXPECT_EQ(hex(Frame(tw_sent(0)->data, tw_sent(0)->data + 6)), hex(mac_bytes(UP2_MAC)));
    cfg.targets[4].operational = 0;
    tw_clear();
    // With both uplinks down, llb still returns 1, but nothing is sent: the frame is dropped.
    EXPECT_EQ(llb(1, host_tcp(43003)), 1);
    EXPECT_EQ(tw_sent_count(), 0);
}

} // namespace
