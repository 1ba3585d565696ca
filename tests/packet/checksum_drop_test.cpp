// Frames that cannot be trusted are dropped and counted, over the test
// wire: an IPv4 header whose checksum is wrong never reaches a module (so
// nothing forwards, translates or answers it), and an echo request to one
// of the daemon's addresses whose ICMP or ICMPv6 checksum is wrong is not
// answered. Each row is run as sent and with one byte spoilt, and the
// interface's dropped counter tells what happened.
#include <cstring>

#include "config/addr.h"
#include "config/config_state.h"
#include "packet/arp.h"
#include "packet/frame.h"
#include "packet/interface_io.h"
#include "packet_fixture.h"

namespace {

const char *const CLIENT_MAC = "02:00:00:00:00:c1";
const char *const OTHER_MAC = "02:00:00:00:00:c2";
const char *const VIP_MAC = "06:00:c0:00:02:0a";

// Network 1 on interface 1 holds the VIPs 192.0.2.10 and 2001:db8::10.
void vip_network()
{
    NETWORK &n = cfg.networks[1];
    n.registered = n.enabled = 1;
    n.member[1] = 1;
    for (const char *ip : {"192.0.2.10", "2001:db8::10"}) {
        uint8_t key[16];
        if (strchr(ip, ':') != nullptr)
            parse_ipv6(ip, key);
        else
            ipv4_mapped(key, ip4_bytes(ip).data());
        arp_make_entry(key, mac_bytes(VIP_MAC).data(), 1, 0, 1, 1, 0, nullptr);
    }
}

Frame udp4() { return FrameBuilder().eth(OTHER_MAC, CLIENT_MAC).ipv4("192.0.2.1", "192.0.2.20").udp(1024, 53).payload("query").build(); }

// The UDP frame with 4 bytes of IP options (NOPs, IHL 6).
Frame udp4_options()
{
    Frame f = udp4();
    f.insert(f.begin() + 34, {1, 1, 1, 1});
    f[14] = 0x46;
    wr16(&f[16], (uint16_t)(rd16(&f[16]) + 4));
    ip4_set_checksum(&f[14], 24);
    return f;
}

// A later fragment (offset 8 bytes) of a UDP datagram.
Frame udp4_fragment()
{
    Frame f = udp4();
    wr16(&f[20], 1);
    ip4_set_checksum(&f[14], 20);
    return f;
}

Frame echo4() { return FrameBuilder().eth(VIP_MAC, CLIENT_MAC).ipv4("192.0.2.1", "192.0.2.10").icmp_echo(8, 0x1234, 7, "ping!").build(); }
Frame echo6() { return FrameBuilder().eth(VIP_MAC, CLIENT_MAC).ipv6("2001:db8::1", "2001:db8::10").icmp6_echo(128, 0x99, 3, "six").build(); }

struct ROW {
    const char *desc;
    const char *chain;
    Frame frame;
    int spoil;          // offset of the byte spoilt in the second run
    int sent_whole;     // frames sent for the frame as built
    int sent_spoilt;    // and for the spoilt one
    int dropped;        // dropped count of the spoilt one
    int reason;         // the DROPREASON it is counted under (when dropped)
};

std::vector<ROW> rows()
{
    return {
        // A byte of the header (the TTL) or of the checksum itself.
        {"IPv4 header, TTL spoilt, through crossover", "crossover", udp4(), 14 + 8, 2, 0, 1, DROP_IP_CHECKSUM},
        {"IPv4 header checksum spoilt", "crossover", udp4(), 14 + 10, 2, 0, 1, DROP_IP_CHECKSUM},
        {"IPv4 header with options, an option byte spoilt", "crossover", udp4_options(), 34 + 2, 2, 0, 1, DROP_IP_CHECKSUM},
        {"IPv4 later fragment, address spoilt", "crossover", udp4_fragment(), 14 + 19, 2, 0, 1, DROP_IP_CHECKSUM},
        {"IPv4 echo request to a VIP, header spoilt", "ping", echo4(), 14 + 8, 1, 0, 1, DROP_IP_CHECKSUM},
        // Layer 4 is the end host's to judge when the frame only passes.
        {"UDP payload spoilt: forwarded as it is", "crossover", udp4(), 42 + 1, 2, 2, 0, -1},
        // An answer is ours to give: a damaged request gets none.
        {"ICMP echo request to a VIP, data spoilt", "ping", echo4(), 42 + 2, 1, 0, 1, DROP_ECHO_CHECKSUM},
        {"ICMP echo request to a VIP, checksum spoilt", "ping", echo4(), 34 + 2, 1, 0, 1, DROP_ECHO_CHECKSUM},
        {"ICMPv6 echo request to a VIP, data spoilt", "ping", echo6(), 62 + 1, 1, 0, 1, DROP_ECHO_CHECKSUM},
    };
}

class ChecksumDrop : public PacketTest, public ::testing::WithParamInterface<int> {};

uint64_t dropped_on(int slot, int reason = -1)
{
    IFCOUNTS c;
    interface_counts(slot, &c);
    return reason < 0 ? c.dropped : c.dropped_by[reason];
}

TEST_P(ChecksumDrop, Row)
{
    ROW r = rows()[(size_t)GetParam()];
    SCOPED_TRACE(r.desc);
    ASSERT_EQ(chain_set(r.chain), 1);
    vip_network();
    ASSERT_EQ(checksum_errors(r.frame), "");
    ASSERT_LT((size_t)r.spoil, r.frame.size());

    uint64_t d0 = dropped_on(1);
    uint64_t why0 = r.reason >= 0 ? dropped_on(1, r.reason) : 0;
    receive(1, r.frame);
    EXPECT_EQ(tw_sent_count(), r.sent_whole);
    for (int i = 0; i < tw_sent_count(); i++) {
        const TWFRAME *o = tw_sent(i);
        EXPECT_EQ(checksum_errors(Frame(o->data, o->data + o->len)), "") << "frame " << i;
    }
    EXPECT_EQ(dropped_on(1), d0);

    tw_clear();
    Frame bad = r.frame;
    bad[(size_t)r.spoil] ^= 0x10;
    receive(1, bad);
    EXPECT_EQ(tw_sent_count(), r.sent_spoilt);
    EXPECT_EQ(dropped_on(1), d0 + (uint64_t)r.dropped);
    if (r.reason >= 0) {
        EXPECT_EQ(dropped_on(1, r.reason), why0 + (uint64_t)r.dropped);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ChecksumDrop, ::testing::Range(0, (int)rows().size()));

// The reader's word-wise header test agrees with the full computation,
// for every header length, for headers that verify and for each single
// bit spoilt in them.
TEST(Ip4HeaderOk, AgreesWithTheFullChecksum)
{
    uint32_t seed = 12345;
    auto next = [&seed] { return (uint8_t)((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int ihl = 5; ihl <= 15; ihl++) {
        for (int round = 0; round < 50; round++) {
            uint8_t h[60];
            for (uint8_t &b : h)
                b = next();
            h[0] = (uint8_t)(0x40 | ihl);
            ip4_set_checksum(h, ihl * 4);
            ASSERT_TRUE(ip4_header_ok(h, ihl * 4)) << "ihl " << ihl;
            int bit = next() % (ihl * 32);
            h[bit / 8] ^= (uint8_t)(1 << (bit % 8));
            ASSERT_EQ(ip4_header_ok(h, ihl * 4), inet_checksum(h, ihl * 4) == 0) << "ihl " << ihl;
            ASSERT_FALSE(ip4_header_ok(h, ihl * 4)) << "ihl " << ihl << " bit " << bit;
        }
    }
}

} // namespace
