// The `nat` module and IPv4 fragments over the test wire. A datagram
// larger than the MTU leaves as fragments that all carry the outside
// address, and the fragments put back together are byte for byte the
// datagram an independent builder makes for the translated flow (so the
// transport checksum in the first fragment covers the whole); the answer,
// fragmented too, reaches the inside host whole in the same way. A later
// fragment without its first (before it, after its entry expired, or with
// another identification) is dropped and counted, never sent on with the
// inside address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat_fixture.h"
#include "packet/chain.h"
#include "packet/fragtable.h"
#include "packet/interface_io.h"

namespace {

constexpr int MTU = 1500;
constexpr uint16_t ID_OUT = 0x4242;   // the inside host's identification
constexpr uint16_t ID_IN = 0x0707;    // the server's

struct FLOW {
    const char *name;
    uint8_t proto;
    size_t bytes;   // payload of the datagram
};
const FLOW FLOWS[] = {
    {"UDP, 3 fragments", IPPROTO_UDP_, 4000},
    {"UDP, 2 fragments", IPPROTO_UDP_, 1500},
    {"ICMP echo, 3 fragments", IPPROTO_ICMP_, 3000},
};

// Payload bytes that are not all alike, so that a fragment in the wrong
// place shows.
std::string data(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The whole datagram of the flow; for echo, sport is the request's
// identifier and dport the reply's.
Frame datagram(const FLOW &f, bool request, const char *dmac, const char *smac, const char *src, const char *dst,
               uint16_t sport, uint16_t dport, uint16_t id)
{
    FrameBuilder b;
    b.eth(dmac, smac).ipv4(src, dst).ipid(id);
    if (f.proto == IPPROTO_UDP_)
        b.udp(sport, dport).payload(data(f.bytes));
    else
        b.icmp_echo(request ? ICMP_ECHO : ICMP_ECHOREPLY, request ? sport : dport, 9, data(f.bytes));
    return b.build();
}

uint64_t dropped_on(int slot, int reason = -1)
{
    IFCOUNTS c;
    interface_counts(slot, &c);
    return reason < 0 ? c.dropped : c.dropped_by[reason];
}

class NatFragments : public NatTest {
protected:
    // Receives the fragments in order on `from`; returns what went out on
    // `to`, or fails when a fragment is not consumed or not sent there.
    static std::vector<Frame> pass(int from, const std::vector<Frame> &in, int to)
    {
        std::vector<Frame> out;
        for (const Frame &f : in) {
            tw_clear();
            EXPECT_EQ(receive(from, f), 1);
            Frame o = only_sent(to);
            EXPECT_FALSE(o.empty()) << "fragment not sent on " << to;
            if (!o.empty())
                out.push_back(o);
        }
        return out;
    }
};

TEST_F(NatFragments, DatagramOutAndAnswerBackWhole)
{
    ASSERT_EQ(chain_set("nat"), 1);
    for (const FLOW &f : FLOWS) {
        SCOPED_TRACE(f.name);
        SetUp();
        ASSERT_EQ(chain_set("nat"), 1);
        std::vector<Frame> out_frags = ip4_fragments(datagram(f, true, VMAC, HOST_MAC, HOST4, SERVER4, 40000, 53, ID_OUT), MTU);
        ASSERT_GE(out_frags.size(), 2u);
        std::vector<Frame> sent_out = pass(1, out_frags, 2);
        ASSERT_EQ(sent_out.size(), out_frags.size());
        for (const Frame &o : sent_out) {
            // Every fragment leaves from the outside address, no inside
            // address anywhere in its header, a header checksum that holds.
            EXPECT_EQ(Frame(o.begin() + 26, o.begin() + 30), ip4_bytes(OUTSIDE4)) << hex(o);
            EXPECT_EQ(Frame(o.begin() + 30, o.begin() + 34), ip4_bytes(SERVER4));
            EXPECT_EQ(rd16(&o[18]), ID_OUT);
            EXPECT_EQ(o.size(), out_frags[&o - &sent_out[0]].size());
            EXPECT_TRUE(ip4_header_ok(&o[14], 20));
        }
        Frame whole_out = ip4_reassemble(sent_out);
        Frame want_out = datagram(f, true, SERVER_MAC, VMAC, OUTSIDE4, SERVER4, 20000, 53, ID_OUT);
        EXPECT_EQ(hex(whole_out), hex(want_out));
        EXPECT_EQ(checksum_mismatch(whole_out), "");

        std::vector<Frame> in_frags = ip4_fragments(datagram(f, false, VMAC, SERVER_MAC, SERVER4, OUTSIDE4, 53, 20000, ID_IN), MTU);
        std::vector<Frame> sent_in = pass(2, in_frags, 1);
        ASSERT_EQ(sent_in.size(), in_frags.size());
        Frame whole_in = ip4_reassemble(sent_in);
        Frame want_in = datagram(f, false, HOST_MAC, VMAC, SERVER4, HOST4, 53, 40000, ID_IN);
        EXPECT_EQ(hex(whole_in), hex(want_in));
        EXPECT_EQ(checksum_mismatch(whole_in), "");

        FRAGSTATS st;
        frag_stats(frag_table, &st);
        EXPECT_EQ(st.live, 2);   // one datagram each way
        EXPECT_EQ(st.unmatched, 0u);
    }
}

// Later fragments without their first, each way: dropped (consumed, not
// sent), counted on the interface and in the table. A later fragment that
// came too early is dropped for good: when the first fragment comes after
// it, the rest of the datagram passes, but the dropped part stays lost.
TEST_F(NatFragments, LaterFragmentWithoutItsFirstDropped)
{
    ASSERT_EQ(chain_set("nat"), 1);
    const FLOW &udp = FLOWS[0];
    std::vector<Frame> out = ip4_fragments(datagram(udp, true, VMAC, HOST_MAC, HOST4, SERVER4, 40000, 53, ID_OUT), MTU);
    std::vector<Frame> in = ip4_fragments(datagram(udp, false, VMAC, SERVER_MAC, SERVER4, OUTSIDE4, 53, 20000, ID_IN), MTU);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(in.size(), 3u);
    auto other_id = [](Frame f) {
        wr16(&f[18], (uint16_t)(rd16(&f[18]) + 1));
        ip4_set_checksum(&f[14], 20);
        return f;
    };
    struct ROW {
        const char *name;
        std::function<void()> before;   // what happens first
        int slot;
        Frame fragment;
    };
    const ROW rows[] = {
        {"outbound, before its first", [] {}, 1, out[1]},
        {"outbound, last before its first", [] {}, 1, out[2]},
        {"inbound, before its first", [] {}, 2, in[1]},
        {"outbound, first long expired",
         [&] {
             receive(1, out[0]);
             set_uptime(1000 + FRAG_LIFETIME);
         },
         1, out[1]},
        {"inbound, first long expired",
         [&] {
             receive(1, out[0]);
             receive(2, in[0]);
             set_uptime(1000 + FRAG_LIFETIME);
         },
         2, in[1]},
        {"outbound, another datagram's first", [&] { receive(1, out[0]); }, 1, other_id(out[1])},
        {"inbound, another datagram's first",
         [&] {
             receive(1, out[0]);
             receive(2, in[0]);
         },
         2, other_id(in[1])},
    };
    for (const ROW &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        ASSERT_EQ(chain_set("nat"), 1);
        r.before();
        FRAGSTATS st0;
        frag_stats(frag_table, &st0);
        uint64_t d0 = dropped_on(r.slot), why0 = dropped_on(r.slot, DROP_NO_FIRST_FRAGMENT);
        tw_clear();
        EXPECT_EQ(receive(r.slot, r.fragment), 1);
        EXPECT_EQ(tw_sent_count(), 0);
        EXPECT_EQ(dropped_on(r.slot), d0 + 1);
        EXPECT_EQ(dropped_on(r.slot, DROP_NO_FIRST_FRAGMENT), why0 + 1);
        FRAGSTATS st;
        frag_stats(frag_table, &st);
        EXPECT_EQ(st.unmatched, st0.unmatched + 1);
    }

    // Out of order: the second fragment first is lost; the first and
    // third still pass, translated.
    SetUp();
    ASSERT_EQ(chain_set("nat"), 1);
    EXPECT_EQ(receive(1, out[1]), 1);
    EXPECT_EQ(tw_sent_count(), 0);
    std::vector<Frame> rest = pass(1, {out[0], out[2]}, 2);
    ASSERT_EQ(rest.size(), 2u);
    for (const Frame &o : rest)
        EXPECT_EQ(Frame(o.begin() + 26, o.begin() + 30), ip4_bytes(OUTSIDE4));
}

// A datagram that fits in one frame leaves nothing in the table; a first
// fragment of a flow the module drops (no port free) leaves nothing either.
TEST_F(NatFragments, OnlyTranslatedFirstFragmentsAreRemembered)
{
    ASSERT_EQ(chain_set("nat"), 1);
    const FLOW small = {"UDP small", IPPROTO_UDP_, 100};
    ASSERT_EQ(receive(1, datagram(small, true, VMAC, HOST_MAC, HOST4, SERVER4, 40000, 53, ID_OUT)), 1);
    ASSERT_EQ(receive(2, datagram(small, false, VMAC, SERVER_MAC, SERVER4, OUTSIDE4, 53, 20000, ID_IN)), 1);
    FRAGSTATS st;
    frag_stats(frag_table, &st);
    EXPECT_EQ(st.remembered, 0u);
    // An answer's first fragment to a port nobody holds is dropped, and
    // its later fragments have nothing to follow.
    std::vector<Frame> in = ip4_fragments(datagram(FLOWS[0], false, VMAC, SERVER_MAC, SERVER4, OUTSIDE4, 53, 20999, ID_IN), MTU);
    tw_clear();
    for (const Frame &f : in)
        EXPECT_EQ(receive(2, f), 1);
    EXPECT_EQ(tw_sent_count(), 0);
    frag_stats(frag_table, &st);
    EXPECT_EQ(st.remembered, 0u);
    EXPECT_EQ(st.unmatched, in.size() - 1);
}

} // namespace
