// Health probes over the test wire: the probe frames byte for byte against
// independently built ones, the sender's addressing and counters, the hc
// module's acceptance (one case per condition that passes a frame on), and
// the target and gateway evaluation with a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/index_registry.h"
#include "config/parameters.h"
#include "daemon/regular_callback.h"
#include "health/health.h"
#include "health/health_state.h"
#include "health/probe_frames.h"
#include "health/probes.h"
#include "packet/arp.h"
#include "packet/arphash.h"
#include "packet/frame.h"
#include "packet/machash.h"
#include "packet/module.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"
#include "support/frames.h"
#include "support/nat_wire.h"
#include "support/support.h"

namespace {

const char *const REAL4 = "192.0.2.10";          // network 1's real address
const char *const REAL_MAC = "06:00:c0:00:02:0a";
const char *const REAL6 = "2001:db8::a";
const char *const GW4 = "192.0.2.1";
const char *const GW6 = "2001:db8::1";
const char *const GW_MAC = "02:00:00:00:00:01";

// Builds the 56-byte echo payload the probes carry. It starts with eight fixed bytes, which differ
// between IPv4 and IPv6, followed by the byte values 0x08 through 0x37 in order. The expected
// frames below use it so they match the built ones byte for byte.
std::string ping_data(bool v6)
{
    const uint8_t head4[8] = {0x62, 0xa9, 0x14, 0x42, 0x36, 0xf4, 0x03, 0x00};
    const uint8_t head6[8] = {0x9f, 0xaa, 0x66, 0x4c, 0x3c, 0x0e, 0x0b, 0x00};
    std::string d(reinterpret_cast<const char *>(v6 ? head6 : head4), 8);
    for (int i = 0x08; i <= 0x37; i++)
        d.push_back((char)i);
    return d;
}

// The SYN's 20 option bytes are fixed except tsval. tsval is written most significant byte first
// at offsets 8 to 11, and the echoed timestamp at offsets 12 to 15 stays zero.
Frame syn_options(uint32_t tsval)
{
    return {2, 4, 0x05, 0xb4, 4, 2, 8, 10, (uint8_t)(tsval >> 24), (uint8_t)(tsval >> 16), (uint8_t)(tsval >> 8),
            (uint8_t)tsval, 0, 0, 0, 0, 1, 3, 3, 0};
}

// Holds two one-byte padding options, then the timestamp option with tsval and tsecr, each most
// significant byte first: 12 bytes in all, as the completion ACK carries them.
Frame ts_options(uint32_t tsval, uint32_t tsecr)
{
    return {1, 1, 8, 10, (uint8_t)(tsval >> 24), (uint8_t)(tsval >> 16), (uint8_t)(tsval >> 8), (uint8_t)tsval,
            (uint8_t)(tsecr >> 24), (uint8_t)(tsecr >> 16), (uint8_t)(tsecr >> 8), (uint8_t)tsecr};
}

// The MAC the daemon sends IPv6 probes from: its real6 address's own entry.
std::string real6_mac()
{
    AHHOP hop;
    // Resolving real6 must succeed, since the formatted MAC becomes the expected source of every
    // IPv6 probe and the destination of every IPv6 reply.
    EXPECT_TRUE(ah_resolve(arp_table, ip16_bytes(REAL6).data(), &hop));
    // 18 bytes hold six two-digit groups, five colons and the terminating NUL.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", hop.mac[0], hop.mac[1], hop.mac[2], hop.mac[3],
             hop.mac[4], hop.mac[5]);
    return text;
}

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The node's own hardware address, which real6 answers with.
        memcpy(dmn.own_hwaddr, mac_bytes("06:01:00:0a:0b:0c").data(), 6);
        // nat_wire_init rebuilds the configuration and tables each test reads through cfg,
        // arp_table and mac_table. Some tests call it again mid-test to start from the same state.
        ASSERT_TRUE(nat_wire_init());
        // Both targets answered their neighbour lookups a moment ago.
        for (const char *ip : {NW_T1_4, NW_T1_6, NW_T2_4, NW_T2_6})
            ah_find(arp_table, ip16_bytes(ip).data())->last_answer = 999;
    }
    // Detaches the test-wire slots after each test so its attachments do not carry into the next
    // test.
    void TearDown() override { tw_detach_all(); }

    // Copies the frames sent so far on one interface slot, in send order, so tests can count them
    // per slot and compare each as hex.
    static std::vector<Frame> sent_on(int slot)
    {
        std::vector<Frame> v;
        for (int i = 0; i < tw_sent_count_slot(slot); i++) {
            const TWFRAME *f = tw_sent_slot(slot, i);
            v.emplace_back(f->data, f->data + f->len);
        }
        return v;
    }

    // Runs the hc module on a frame as a reader would; 1 consumed, 0 passed on.
    static int hc(int slot, Frame f)
    {
        FRAMEINFO fi;
        // A frame the parser rejects yields -1, which matches neither expected result. A badly
        // built test frame therefore fails its case instead of reading as passed on.
        if (!frame_parse(f.data(), (int)f.size(), &fi))
            return -1;
        return mod_hc(slot, (int)f.size(), f.data(), &fi);
    }
};

// ---------------------------------------------------------------------------
// Probe frames

struct FRAMECASE {
    // Labels the case in SCOPED_TRACE output.
    const char *name;
    // The length constant that the probe builder's return value must equal.
    int len;
    // Frame produced by the daemon's probe builder.
    Frame built;
    // Frame built independently with FrameBuilder, field by field.
    Frame expected;
};

TEST(ProbeFrames, MatchTheWireFormatByteForByte)
{
    auto dmac = mac_bytes("02:00:00:00:00:3d"), smac = mac_bytes(REAL_MAC);
    auto s4 = ip4_bytes("192.0.2.10"), d4 = ip4_bytes("192.0.2.61");
    auto s6 = ip6_bytes("2001:db8::a"), d6 = ip6_bytes("2001:db8::61");
    PROBEADDR a4{dmac.data(), smac.data(), s4.data(), d4.data(), false};
    PROBEADDR a6{dmac.data(), smac.data(), s6.data(), d6.data(), true};
    // The probe builders are called through a plain function pointer, so the lambdas below cannot
    // capture. They reach the addresses through the static copies A4 and A6 assigned just after.
    auto build = [](int (*fn)(uint8_t *)) {
        // PROBE_FRAMEMAX bounds every probe; only the n bytes the builder reports become the
        // frame.
        uint8_t buf[PROBE_FRAMEMAX];
        int n = fn(buf);
        return Frame(buf, buf + n);
    };
    static PROBEADDR A4, A6;
    A4 = a4;
    A6 = a6;
    const char *dm = "02:00:00:00:00:3d";
    // In every case 12 is the number the builder encodes. It appears as echo sequence 12 (id 7),
    // as the two-byte agent payload 0x000c, and as 12 in the top 16 bits of the SYN sequence. The
    // completion and reset carry that sequence plus one and acknowledge 501.
    std::vector<FRAMECASE> cases = {
        {"ping", PING_FRAMELEN, build([](uint8_t *b) { return probe_build_ping(b, A4, 7, 12); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv4("192.0.2.10", "192.0.2.61").ipid(0)
             .icmp_echo(ICMP_ECHO, 7, 12, ping_data(false)).build()},
        {"ping6", PING6_FRAMELEN, build([](uint8_t *b) { return probe_build_ping(b, A6, 7, 12); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv6("2001:db8::a", "2001:db8::61")
             .icmp6_echo(ICMP6_ECHO, 7, 12, ping_data(true)).build()},
        {"agent", AGENT_FRAMELEN, build([](uint8_t *b) { return probe_build_agent(b, A4, 30012, 8888, 12); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv4("192.0.2.10", "192.0.2.61").ipid(0).udp(30012, 8888)
             .payload(std::string("\x00\x0c", 2)).build()},
        {"agent6", AGENT6_FRAMELEN, build([](uint8_t *b) { return probe_build_agent(b, A6, 30012, 8888, 12); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv6("2001:db8::a", "2001:db8::61").udp(30012, 8888)
             .payload(std::string("\x00\x0c", 2)).build()},
        {"tcpopen", SYN_FRAMELEN,
         build([](uint8_t *b) { return probe_build_syn(b, A4, 30000, 8080, 12u << 16, 1234); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv4("192.0.2.10", "192.0.2.61").ipid(0).tos(0x10)
             .tcp(30000, 8080, TCP_SYN, 12u << 16, 0).tcp_window(5840).tcp_options(syn_options(1234)).build()},
        {"tcpopen6", SYN6_FRAMELEN,
         build([](uint8_t *b) { return probe_build_syn(b, A6, 30000, 8080, 12u << 16, 1234); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv6("2001:db8::a", "2001:db8::61")
             .tcp(30000, 8080, TCP_SYN, 12u << 16, 0).tcp_window(5840).tcp_options(syn_options(1234)).build()},
        {"completion", COMPLETION_FRAMELEN,
         build([](uint8_t *b) { return probe_build_completion(b, A4, 30000, 8080, (12u << 16) + 1, 501, 77, 88); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv4("192.0.2.10", "192.0.2.61").ipid(0).tos(0x10)
             .tcp(30000, 8080, TCP_ACKF, (12u << 16) + 1, 501).tcp_window(5840).tcp_options(ts_options(77, 88))
             .build()},
        {"completion6", COMPLETION6_FRAMELEN,
         build([](uint8_t *b) { return probe_build_completion(b, A6, 30000, 8080, (12u << 16) + 1, 501, 77, 88); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv6("2001:db8::a", "2001:db8::61")
             .tcp(30000, 8080, TCP_ACKF, (12u << 16) + 1, 501).tcp_window(5840).tcp_options(ts_options(77, 88))
             .build()},
        {"reset", RESET_FRAMELEN,
         build([](uint8_t *b) { return probe_build_reset(b, A4, 30000, 8080, (12u << 16) + 1, 501); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv4("192.0.2.10", "192.0.2.61").ipid(0).tos(0x10)
             .tcp(30000, 8080, TCP_RST | TCP_ACKF, (12u << 16) + 1, 501).tcp_window(0).build()},
        {"reset6", RESET6_FRAMELEN,
         build([](uint8_t *b) { return probe_build_reset(b, A6, 30000, 8080, (12u << 16) + 1, 501); }),
         FrameBuilder().eth(dm, REAL_MAC).ipv6("2001:db8::a", "2001:db8::61")
             .tcp(30000, 8080, TCP_RST | TCP_ACKF, (12u << 16) + 1, 501).tcp_window(0).build()},
    };
    // Length, bytes and checksums are checked separately. A checksum error then reports on its own
    // instead of hiding in a differing hex string.
    for (const FRAMECASE &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((int)c.built.size(), c.len);
        EXPECT_EQ(hex(c.built), hex(c.expected));
        EXPECT_EQ(checksum_errors(c.built), "");
    }
}

// ---------------------------------------------------------------------------
// Sender

TEST_F(HealthTest, SenderSendsDueChecksFromTheRealAddressOnTheLearntInterface)
{
    TARGET &t = cfg.targets[1];
    t.ping.interval = 2;
    t.ping.timeout = 5;
    t.agent.interval = 3;
    t.agent.timeout = 6;
    t.agent.port = 8888;
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 8080;
    // Uptime 2000 becomes the timestamp value in every expected SYN below.
    set_uptime(2000);
    // Six calls stand for six seconds. A check with interval n sends on every nth call, starting
    // with the nth, so ping goes on calls 2, 4 and 6, agent on 3 and 6, and tcpopen on all six.
    for (int s = 0; s < 6; s++)
        probe_target(1);
    std::vector<Frame> out = sent_on(2);
    ASSERT_EQ(out.size(), 3u + 2u + 6u);   // ping every 2 s, agent every 3 s, tcpopen every second
    EXPECT_EQ(tw_sent_count(), (int)out.size()) << "probes go only where the target's MAC was learnt";
    // In each second: ping, agent, tcpopen, in that order.
    const char *tm = NW_T1_MAC;
    std::vector<Frame> expected;
    // Each SYN takes the next source port from PROBE_PORT_FIRST, and each ping takes the next id
    // from 0.
    uint16_t port = PROBE_PORT_FIRST;
    uint16_t ping_id = 0;
    for (int s = 1; s <= 6; s++) {
        // Within one second the expected order is ping, then agent, then tcpopen, matching the
        // order of the frames on slot 2.
        if (s % 2 == 0)
            expected.push_back(FrameBuilder().eth(tm, REAL_MAC).ipv4(REAL4, NW_T1_4).ipid(0)
                                   .icmp_echo(ICMP_ECHO, ping_id++, 1, ping_data(false)).build());
        if (s % 3 == 0)
            expected.push_back(FrameBuilder().eth(tm, REAL_MAC).ipv4(REAL4, NW_T1_4).ipid(0)
                                   .udp((uint16_t)(1 + 30000), 8888).payload(std::string("\x00\x01", 2)).build());
        // The SYN sequence is target 1 in the top 16 bits. IPv4 TCP probes set TOS 0x10 and IP id
        // 0.
        expected.push_back(FrameBuilder().eth(tm, REAL_MAC).ipv4(REAL4, NW_T1_4).ipid(0).tos(0x10)
                               .tcp(port++, 8080, TCP_SYN, 1u << 16, 0).tcp_window(5840)
                               .tcp_options(syn_options(2000)).build());
    }
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ(hex(out[i]), hex(expected[i])) << "frame " << i;
}

TEST_F(HealthTest, SenderIpv6ChecksGoFromReal6)
{
    TARGET &t = cfg.targets[2];
    t.ping6.interval = 1;
    t.ping6.timeout = 3;
    t.agent6.interval = 1;
    t.agent6.timeout = 3;
    t.agent6.port = 9999;
    t.tcpopen6.interval = 1;
    t.tcpopen6.timeout = 3;
    t.tcpopen6.port = 443;
    // One call with interval 1 sends each IPv6 check once, on slot 2. Each carries target number
    // 2: as echo sequence 2, as agent source port 30002 with payload 0x0002, and in the top 16
    // bits of the SYN sequence.
    set_uptime(3000);
    probe_target(2);
    std::vector<Frame> out = sent_on(2);
    // IPv6 probes leave from the MAC that real6 resolves to, not from REAL_MAC.
    std::string smac = real6_mac();
    const char *s = smac.c_str();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(hex(out[0]), hex(FrameBuilder().eth(NW_T2_MAC, s).ipv6(REAL6, NW_T2_6)
                                   .icmp6_echo(ICMP6_ECHO, 0, 2, ping_data(true)).build()));
    EXPECT_EQ(hex(out[1]), hex(FrameBuilder().eth(NW_T2_MAC, s).ipv6(REAL6, NW_T2_6).udp(30002, 9999)
                                   .payload(std::string("\x00\x02", 2)).build()));
    EXPECT_EQ(hex(out[2]), hex(FrameBuilder().eth(NW_T2_MAC, s).ipv6(REAL6, NW_T2_6)
                                   .tcp(PROBE_PORT_FIRST, 443, TCP_SYN, 2u << 16, 0).tcp_window(5840)
                                   .tcp_options(syn_options(3000)).build()));
}

TEST_F(HealthTest, SynSourcePortRollsOverAfter40000AndPingIdAfter65534)
{
    TARGET &t = cfg.targets[1];
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 8080;
    t.ping.interval = 1;
    t.ping.timeout = 3;
    // Starting two below wraparound shows that id 65534 is followed by 0; 65535 is never used.
    t.ping_id = 65534;
    std::vector<uint16_t> ports, ids;
    // There are 10002 calls. The first 10001 SYNs use ports 30000 through 40000, and the next one
    // wraps back to 30000.
    for (int i = 0; i < 10002; i++) {
        // Clearing per call keeps this call's ping at index 0 and its SYN at index 1.
        tw_clear();
        probe_target(1);
        ASSERT_EQ(tw_sent_count(), 2);
        // Offset 34 skips the 14-byte Ethernet header and the 20-byte IPv4 header, reaching the
        // ICMP and TCP headers.
        ids.push_back(rd16(tw_sent(0)->data + 34 + ICMP_ID));
        ports.push_back(rd16(tw_sent(1)->data + 34 + TCP_SPORT));
    }
    EXPECT_EQ(ids[0], 65534);
    EXPECT_EQ(ids[1], 0);
    EXPECT_EQ(ids[2], 1);
    EXPECT_EQ(ports[0], 30000);
    EXPECT_EQ(ports[10000], 40000);
    EXPECT_EQ(ports[10001], 30000);
}

TEST_F(HealthTest, DualStackTargetIsProbedOncePerSecondByTheRegistryWalk)
{
    tw_discard_sends(false);
    TARGET &t = cfg.targets[1];
    t.ping.interval = 2;
    t.ping.timeout = 5;
    // Two walks at the same uptime with a 2 s ping interval must yield one ping for this
    // dual-stack target, not one per registry entry.
    probe_send_due();
    probe_send_due();
    EXPECT_EQ(tw_sent_count_slot(2), 1) << "the interval counts seconds, not registry entries";
}

// The record's reset gives a fresh sender: the walks that follow probe
// the target each time, and the connect check's SYNs start at
// PROBE_PORT_FIRST again, as in the first walks of a started daemon.
TEST_F(HealthTest, StateResetStartsPortsAndWalksAfresh)
{
    tw_discard_sends(false);
    TARGET &t = cfg.targets[1];
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 8080;
    // SYN source ports of three walks; every walk sends target 1's SYN.
    auto walks = [] {
        std::vector<uint16_t> ports;
        for (int i = 0; i < 3; i++) {
            tw_clear();
            probe_send_due();
            // A walk that sent no SYN on slot 2 records 0, which makes the comparison fail.
            ports.push_back(tw_sent_count_slot(2) == 1 ? rd16(tw_sent_slot(2, 0)->data + 34 + TCP_SPORT) : 0);
        }
        return ports;
    };
    EXPECT_EQ(walks(), (std::vector<uint16_t>{30000, 30001, 30002}));
    // After the reset, the same three walks must repeat the port sequence from 30000, not continue
    // from 30003.
    health_state_reset();
    EXPECT_EQ(walks(), (std::vector<uint16_t>{30000, 30001, 30002}));
}

TEST_F(HealthTest, NoProbeWithoutMacOrOffTheNetworkOrForDisabledTargets)
{
    TARGET &t = cfg.targets[1];
    t.ping.interval = 1;
    t.ping.timeout = 3;
    // The probe address has no ARP entry.
    memcpy(t.ping.addr, ip4_bytes("192.0.2.77").data(), 4);
    probe_target(1);
    EXPECT_EQ(tw_sent_count(), 0);
    // Clearing the probe address again lets the later sends reach the target.
    memset(t.ping.addr, 0, 4);
    // The MAC moves to interface 3, which does not carry network 1.
    mh_set_interface(mac_table, mac_bytes(NW_T1_MAC).data(), 3);
    probe_target(1);
    EXPECT_EQ(tw_sent_count(), 0);
    mh_set_interface(mac_table, mac_bytes(NW_T1_MAC).data(), 2);
    // Interface restored; now only the disabled flag stops the probe.
    t.enabled = 0;
    probe_target(1);
    EXPECT_EQ(tw_sent_count(), 0);
    t.enabled = 1;
    probe_target(1);
    // With the MAC back on interface 2 and the target enabled, exactly one ping goes.
    EXPECT_EQ(tw_sent_count(), 1);
}

TEST_F(HealthTest, PseudoTargetIsPingedFromVirtWithTheVirtualMacOnlyByTheMaster)
{
    TARGET &t = cfg.targets[1];
    t.pseudo = 1;
    t.ping.interval = 1;
    t.ping.timeout = 3;
    // A pseudo target is pinged only while the VRRP state is master; a backup sends nothing.
    cfg.vrrp.state = VRRP_BACKUP;
    probe_target(1);
    EXPECT_EQ(tw_sent_count(), 0);
    cfg.vrrp.state = VRRP_MASTER;
    probe_target(1);
    std::vector<Frame> out = sent_on(2);
    ASSERT_EQ(out.size(), 1u);
    // The probe goes from the network's virt address with NW_VMAC as source, not from REAL4 and
    // REAL_MAC.
    EXPECT_EQ(hex(out[0]), hex(FrameBuilder().eth(NW_T1_MAC, NW_VMAC).ipv4("192.0.2.100", NW_T1_4).ipid(0)
                                   .icmp_echo(ICMP_ECHO, 0, 1, ping_data(false)).build()));
    // Its reply comes to the virtual MAC and is accepted for a pseudo target only.
    set_uptime(1500);
    Frame reply = FrameBuilder().eth(NW_VMAC, NW_T1_MAC).ipv4(NW_T1_4, "192.0.2.100")
                      .icmp_echo(ICMP_ECHOREPLY, 0, 1, ping_data(false)).build();
    EXPECT_EQ(hc(2, reply), 1);
    EXPECT_EQ(t.ping.lastok, 1500u);
    t.pseudo = 0;
    t.ping.lastok = 0;
    // The same reply for a target that is not pseudo is passed on, and lastok stays untouched.
    EXPECT_EQ(hc(2, reply), 0);
    EXPECT_EQ(t.ping.lastok, 0u);
    // Without a virt address a pseudo target gets no probes at all.
    t.pseudo = 1;
    memset(cfg.networks[1].virt, 0, 4);
    memset(cfg.networks[1].virt6, 0, 16);
    tw_clear();
    t.ping6.interval = 1;
    t.ping6.timeout = 3;
    // Even with ping6 turned on as well, clearing both virt addresses leaves nothing to send from.
    probe_target(1);
    EXPECT_EQ(tw_sent_count(), 0);
}

TEST_F(HealthTest, GatewayProberSendsPingArpAndNd6)
{
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ipaddr6 2001:db8::1");
    run_line("gateway ping 1,3");
    run_line("gateway arp 1,3");
    run_line("gateway ping6 1,3");
    run_line("gateway nd6 1,3");
    run_line("gateway enable");
    ASSERT_TRUE(cfg.gateway.configured);
    arp_make_entry(ip16_bytes(GW4).data(), mac_bytes(GW_MAC).data(), 0, 0, 0, 1, 0, nullptr);
    arp_make_entry(ip16_bytes(GW6).data(), mac_bytes(GW_MAC).data(), 0, 0, 0, 1, 0, nullptr);
    // Learning the gateway MAC on interface 1 makes slot 1 the only slot that carries the pings,
    // while ARP and ND requests also go out on slot 2.
    mh_insert(mac_table, mac_bytes(GW_MAC).data(), 1);
    tw_clear();
    // The IPv4 ping takes id 5 and the IPv6 ping the next one, 6, so both families share one
    // counter. Both use sequence 9999.
    cfg.gateway.ping_id = 5;
    gateway_probes();
    std::vector<Frame> on1 = sent_on(1), on2 = sent_on(2);
    // ping on the learnt interface; ARP request and solicitation on every member.
    ASSERT_EQ(on1.size(), 4u);
    ASSERT_EQ(on2.size(), 2u);
    EXPECT_EQ(hex(on1[0]), hex(FrameBuilder().eth(GW_MAC, REAL_MAC).ipv4(REAL4, GW4).ipid(0)
                                   .icmp_echo(ICMP_ECHO, 5, 9999, ping_data(false)).build()));
    // 42 bytes: a 14-byte Ethernet header and a 28-byte ARP packet.
    EXPECT_EQ(on1[1].size(), 42u);
    EXPECT_EQ(rd16(on1[1].data() + ETH_TYPE), ETHTYPE_ARP);
    std::string s6 = real6_mac();
    EXPECT_EQ(hex(on1[2]), hex(FrameBuilder().eth(GW_MAC, s6.c_str()).ipv6(REAL6, GW6)
                                   .icmp6_echo(ICMP6_ECHO, 6, 9999, ping_data(true)).build()));
    // 86 bytes: Ethernet 14, IPv6 header 40 and 32 bytes of ICMPv6 neighbour solicitation.
    EXPECT_EQ(on1[3].size(), 86u);
    // Byte 54 is the first byte after the Ethernet and IPv6 headers, which is the ICMPv6 type.
    EXPECT_EQ(on1[3][14 + 40], ICMP6_NS);
}

// ---------------------------------------------------------------------------
// hc acceptance

struct HCCASE {
    const char *name;
    // Interface slot the frame arrives on; slot 3 does not carry network 1.
    int slot;
    // Frame handed to the hc module.
    Frame frame;
    int result;          // 1 consumed, 0 passed on
    uint32_t lastok;     // the check's lastok afterwards
};

TEST_F(HealthTest, EchoReplyAcceptance)
{
    TARGET &t = cfg.targets[1];
    t.ping.interval = 2;
    t.ping.timeout = 5;
    // The gateway is configured so that a sequence-9999 reply from GW4 has an owner at the end of
    // the test.
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ping 1,3");
    run_line("gateway enable");
    // Uptime 1200 is the lastok that an accepted reply records.
    set_uptime(1200);
    auto reply = [](const char *dmac, const char *src, const char *dst, uint16_t seq) {
        // Every reply uses id 3, which no probe was sent with, and the good case still passes.
        // Acceptance goes by the MACs, the addresses and the sequence, which names the target.
        return FrameBuilder().eth(dmac, NW_T1_MAC).ipv4(src, dst).icmp_echo(ICMP_ECHOREPLY, 3, seq, "x").build();
    };
    // Cases run in order against one target. Each rejected case must leave lastok at 0, so only
    // the final good case sets it. An answer arriving on slot 3 is still consumed but records
    // nothing.
    std::vector<HCCASE> cases = {
        {"to another MAC", 2, reply("02:00:00:00:99:99", NW_T1_4, REAL4, 1), 0, 0},
        {"sequence 0", 2, reply(REAL_MAC, NW_T1_4, REAL4, 0), 0, 0},
        {"sequence above 2048", 2, reply(REAL_MAC, NW_T1_4, REAL4, 2049), 0, 0},
        {"unregistered target", 2, reply(REAL_MAC, NW_T1_4, REAL4, 7), 0, 0},
        {"from another host", 2, reply(REAL_MAC, NW_T2_4, REAL4, 1), 0, 0},
        {"to another address", 2, reply(REAL_MAC, NW_T1_4, "192.0.2.100", 1), 0, 0},
        {"9999 not from the gateway", 2, reply(REAL_MAC, NW_T1_4, REAL4, 9999), 0, 0},
        {"echo request", 2,
         FrameBuilder().eth(REAL_MAC, NW_T1_MAC).ipv4(NW_T1_4, REAL4).icmp_echo(ICMP_ECHO, 3, 1, "x").build(), 0,
         0},
        {"on an interface off the network", 3, reply(REAL_MAC, NW_T1_4, REAL4, 1), 1, 0},
        {"good", 2, reply(REAL_MAC, NW_T1_4, REAL4, 1), 1, 1200},
    };
    for (const HCCASE &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc(c.slot, c.frame), c.result);
        EXPECT_EQ(t.ping.lastok, c.lastok);
    }
    // Sequence 9999 from the gateway's own address is the gateway's ping reply and sets its
    // lastok.
    EXPECT_EQ(hc(2, reply(REAL_MAC, GW4, REAL4, 9999)), 1);
    EXPECT_EQ(cfg.gateway.ping.lastok, 1200u);
    // A check that is off records nothing but the answer is still its own.
    t.ping.interval = 0;
    t.ping.lastok = 0;
    EXPECT_EQ(hc(2, reply(REAL_MAC, NW_T1_4, REAL4, 1)), 1);
    EXPECT_EQ(t.ping.lastok, 0u);
    // An answer to the nat outside address belongs to the translation.
    EXPECT_EQ(hc(3, FrameBuilder().eth("06:00:cb:00:71:01", NW_CLIENT_MAC).ipv4(NW_CLIENT4, NW_OUTSIDE4)
                        .icmp_echo(ICMP_ECHOREPLY, 3, 1, "x").build()),
              0);
}

TEST_F(HealthTest, AgentReplyAcceptance)
{
    TARGET &t = cfg.targets[1];
    t.agent.interval = 3;
    t.agent.timeout = 6;
    t.agent.port = 8888;
    set_uptime(1300);
    // Replies go to port 30001, which is 30000 plus target 1, the port the agent probe left from.
    auto reply = [](const char *src, const char *dst, uint16_t sport, const std::string &data) {
        return FrameBuilder().eth(REAL_MAC, NW_T1_MAC).ipv4(src, dst).udp(sport, 30001).payload(data).build();
    };
    // The first two payload bytes are the target number. The next four are the value, most
    // significant byte first, giving 42 here.
    const std::string v42("\x00\x01\x00\x00\x00\x2a", 6);
    // Unlike echo replies, agent replies from off the network are passed on, not consumed. A value
    // of 0 is consumed but records no success.
    std::vector<HCCASE> cases = {
        {"number out of range", 2, reply(NW_T1_4, REAL4, 8888, std::string("\x09\x00\x00\x00\x00\x2a", 6)), 0, 0},
        {"from another port", 2, reply(NW_T1_4, REAL4, 8889, v42), 0, 0},
        {"from another host", 2, reply(NW_T2_4, REAL4, 8888, v42), 0, 0},
        {"to another address", 2, reply(NW_T1_4, "192.0.2.100", 8888, v42), 0, 0},
        {"off the network", 3, reply(NW_T1_4, REAL4, 8888, v42), 0, 0},
        {"no value", 2, reply(NW_T1_4, REAL4, 8888, std::string("\x00\x01\x00\x00", 4)), 0, 0},
        {"good", 2, reply(NW_T1_4, REAL4, 8888, v42), 1, 1300},
        {"value 0", 2, reply(NW_T1_4, REAL4, 8888, std::string("\x00\x01\x00\x00\x00\x00", 6)), 1, 0},
    };
    for (const HCCASE &c : cases) {
        SCOPED_TRACE(c.name);
        // agent_value is cleared before the good case, so reading 42 afterwards proves that this
        // reply stored it.
        if (c.lastok == 1300)
            t.agent_value = 0;
        EXPECT_EQ(hc(c.slot, c.frame), c.result);
        EXPECT_EQ(t.agent.lastok, c.lastok);
        if (c.lastok == 1300) {
            EXPECT_EQ(t.agent_value, 42u);
        }
    }
    // With the check off, an agent reply is passed on, whereas an echo reply for an off check is
    // consumed.
    t.agent.interval = 0;
    EXPECT_EQ(hc(2, reply(NW_T1_4, REAL4, 8888, v42)), 0) << "the check is off";
}

TEST_F(HealthTest, SynAckIsCompletedAndResetOtherSegmentsAsTheFlagsSay)
{
    TARGET &t = cfg.targets[1];
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 8080;
    set_uptime(1400);
    // Target 1 in the top 16 bits plus one: the acknowledgement a SYN-ACK to target 1's SYN
    // carries.
    const uint32_t ours = (1u << 16) + 1;
    // The target's segments use sequence 7000 and arrive at port 30005, the source port of the SYN
    // they answer.
    auto seg = [&](uint8_t flags, uint16_t sport, uint32_t ack, const Frame &opts) {
        FrameBuilder b;
        b.eth(REAL_MAC, NW_T1_MAC).ipv4(NW_T1_4, REAL4).tcp(sport, 30005, flags, 7000, ack);
        if (!opts.empty())
            b.tcp_options(opts);
        return b.build();
    };
    // Two padding bytes and a timestamp option whose value 0x1234 the completion must echo.
    Frame ts = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x07, 0xd0};
    // An ack of 0x7fff0001 names target 0x7fff, which is not configured. Only the reset and the
    // SYN-ACK are consumed, and only the SYN-ACK records success.
    std::vector<HCCASE> cases = {
        {"ack names no target", 2, seg(TCP_SYN | TCP_ACKF, 8080, 0x7fff0001, ts), 0, 0},
        {"from another port", 2, seg(TCP_SYN | TCP_ACKF, 8081, ours, ts), 0, 0},
        {"off the network", 3, seg(TCP_SYN | TCP_ACKF, 8080, ours, ts), 0, 0},
        {"reset", 2, seg(TCP_RST | TCP_ACKF, 8080, ours, {}), 1, 0},
        {"syn-ack", 2, seg(TCP_SYN | TCP_ACKF, 8080, ours, ts), 1, 1400},
    };
    for (const HCCASE &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc(c.slot, c.frame), c.result);
        EXPECT_EQ(t.tcpopen.lastok, c.lastok);
    }
    // Only the SYN-ACK produced frames: first the completing ACK, then the reset. Both acknowledge
    // 7001, their sequence 7000 plus one, and carry our sequence.
    std::vector<Frame> out = sent_on(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex(out[0]), hex(FrameBuilder().eth(NW_T1_MAC, REAL_MAC).ipv4(REAL4, NW_T1_4).ipid(0).tos(0x10)
                                   .tcp(30005, 8080, TCP_ACKF, ours, 7001).tcp_window(5840)
                                   .tcp_options(ts_options(1400, 0x1234)).build()));
    EXPECT_EQ(hex(out[1]), hex(FrameBuilder().eth(NW_T1_MAC, REAL_MAC).ipv4(REAL4, NW_T1_4).ipid(0).tos(0x10)
                                   .tcp(30005, 8080, TCP_RST | TCP_ACKF, ours, 7001).tcp_window(0).build()));
    // A later reset leaves lastok as it was; a segment without ACK clears it.
    set_uptime(1401);
    // A reset with RST alone, arriving later, is consumed and keeps the earlier 1400.
    EXPECT_EQ(hc(2, seg(TCP_RST, 8080, ours, {})), 1);
    EXPECT_EQ(t.tcpopen.lastok, 1400u);
    EXPECT_EQ(hc(2, seg(TCP_SYN, 8080, ours, {})), 1);
    EXPECT_EQ(t.tcpopen.lastok, 0u);
}

TEST_F(HealthTest, MalformedTcpOptionsEndTheWalkAndOnlyTheResetGoes)
{
    TARGET &t = cfg.targets[1];
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 8080;
    const uint32_t ours = (1u << 16) + 1;
    const std::vector<Frame> bad = {
        {8, 0, 0, 0},                                  // length 0
        {8, 1, 0, 0},                                  // length 1
        {3, 40, 1, 1},                                 // runs past the header
        {1, 1, 1, 8},                                  // kind in the last byte, no length
        {0, 8, 10, 0},                                 // end of options before it
    };
    // For each malformed option list the SYN-ACK is still consumed, but no completion is sent.
    // Exactly one frame goes out, and its flags byte, at 14 + 20 + 13 = 47, holds RST|ACK.
    for (const Frame &opts : bad) {
        tw_clear();
        Frame f = FrameBuilder().eth(REAL_MAC, NW_T1_MAC).ipv4(NW_T1_4, REAL4).tcp(8080, 30000, TCP_SYN | TCP_ACKF, 1, ours)
                      .tcp_options(opts).build();
        EXPECT_EQ(hc(2, f), 1);
        ASSERT_EQ(tw_sent_count(), 1);
        EXPECT_EQ(tw_sent(0)->data[47], TCP_RST | TCP_ACKF);
    }
    // A data offset claiming more than the frame holds: the walk stops at
    // the frame's end.
    Frame f = FrameBuilder().eth(REAL_MAC, NW_T1_MAC).ipv4(NW_T1_4, REAL4).tcp(8080, 30000, TCP_SYN | TCP_ACKF, 1, ours)
                  .tcp_options({1, 1, 1, 1}).build();
    // 0xf0 puts 15 in the data-offset nibble, a 60-byte header. The frame holds only 24 bytes of
    // TCP header and options.
    f[14 + 20 + TCP_OFF] = 0xf0;
    tw_clear();
    EXPECT_EQ(hc(2, f), 1);
    EXPECT_EQ(tw_sent_count(), 1);
}

TEST_F(HealthTest, Ipv6AnswersAreAcceptedFromTheTargetToReal6)
{
    TARGET &t = cfg.targets[2];
    t.ping6.interval = 1;
    t.ping6.timeout = 3;
    t.agent6.interval = 1;
    t.agent6.timeout = 3;
    t.agent6.port = 9999;
    t.tcpopen6.interval = 1;
    t.tcpopen6.timeout = 3;
    t.tcpopen6.port = 443;
    set_uptime(1600);
    std::string s6 = real6_mac();
    const char *m = s6.c_str();
    // Target 2's ping6 reply carries sequence 2 and arrives at real6's MAC from target 2's
    // address.
    EXPECT_EQ(hc(2, FrameBuilder().eth(m, NW_T2_MAC).ipv6(NW_T2_6, REAL6).icmp6_echo(ICMP6_ECHOREPLY, 0, 2, "x").build()), 1);
    EXPECT_EQ(t.ping6.lastok, 1600u);
    // The same reply from target 1's IPv6 address does not match target 2 and is passed on.
    EXPECT_EQ(hc(2, FrameBuilder().eth(m, NW_T2_MAC).ipv6(NW_T1_6, REAL6).icmp6_echo(ICMP6_ECHOREPLY, 0, 2, "x").build()), 0);
    // Payload target number 2 and value bytes 00 00 01 00, read as 256.
    EXPECT_EQ(hc(2, FrameBuilder().eth(m, NW_T2_MAC).ipv6(NW_T2_6, REAL6).udp(9999, 30002)
                        .payload(std::string("\x00\x02\x00\x00\x01\x00", 6)).build()),
              1);
    EXPECT_EQ(t.agent6.lastok, 1600u);
    EXPECT_EQ(t.agent_value, 256u);
    // The acknowledgement (2 << 16) + 1 names target 2, and the option bytes hold a timestamp
    // value of 5.
    EXPECT_EQ(hc(2, FrameBuilder().eth(m, NW_T2_MAC).ipv6(NW_T2_6, REAL6).tcp(443, 30000, TCP_SYN | TCP_ACKF, 9, (2u << 16) + 1)
                        .tcp_options({1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0}).build()),
              1);
    EXPECT_EQ(t.tcpopen6.lastok, 1600u);
    // The SYN-ACK alone produced the IPv6 completion and reset, with checksums valid over the IPv6
    // pseudo-header.
    std::vector<Frame> out = sent_on(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), (size_t)COMPLETION6_FRAMELEN);
    EXPECT_EQ(out[1].size(), (size_t)RESET6_FRAMELEN);
    EXPECT_EQ(checksum_errors(out[0]), "");
    EXPECT_EQ(checksum_errors(out[1]), "");
}

// ---------------------------------------------------------------------------
// Evaluation

class EvaluationTest : public HealthTest {
protected:
    // Runs the once-a-second callback from one uptime second to another
    // (inclusive), answering target 1's pings while `answer` says so.
    void run_seconds(unsigned from, unsigned to, bool (*answer)(unsigned now))
    {
        // Each second runs the callback first and records the answer afterwards. An answer in
        // second s is therefore first seen by the evaluation of second s + 1.
        for (unsigned s = from; s <= to; s++) {
            set_uptime(s);
            // Clearing per second keeps sends from piling up over long runs.
            tw_clear();
            regular_callback();
            if (answer != nullptr && answer(s))
                cfg.targets[1].ping.lastok = s;
            // Keep the neighbour entries answered, as the refresh would.
            for (const char *ip : {NW_T1_4, NW_T1_6, NW_T2_4, NW_T2_6})
                ah_find(arp_table, ip16_bytes(ip).data())->last_answer = s;
        }
    }
};

TEST_F(EvaluationTest, DownWithinASecondOfTheTimeoutAndBackWithinASecondOfTheAnswer)
{
    TARGET &t = cfg.targets[1];
    t.ping.interval = 2;
    t.ping.timeout = 5;
    // lastok 1099 makes the first evaluated second see a recent answer.
    t.ping.lastok = 1099;
    // Autodisable on, far from its count: a per-second evaluation that
    // counted every second instead of every transition would reach it.
    t.autodisable = 1;
    t.autodisablecount = 10;
    cfg.targets[2].operational = 1;
    // Replies until 1112, then none: ping fails from 1117 on (5 seconds
    // without a reply), and the evaluation of that second finds it.
    run_seconds(1100, 1116, [](unsigned s) { return s <= 1112; });
    EXPECT_EQ(t.operational, 1);
    EXPECT_EQ(log_count("target 1 down"), 0);
    // 1117 - 1112 = 5 equals the timeout, so ping is down. At 1116 the gap of 4 still counted as
    // up.
    run_seconds(1117, 1117, nullptr);
    EXPECT_EQ(t.operational, 0);
    EXPECT_EQ(log_count("target 1 down (arp:up,nd6:up,ping:down)"), 1);
    // The down transition raises alert_pending. It is cleared next so that a second alert would
    // show.
    EXPECT_EQ(t.alert_pending, 1);
    EXPECT_STREQ(t.status_down, "arp:up,nd6:up,ping:down");
    EXPECT_FALSE(target_operational(1));
    // Down across a minute's start: said once, counted once.
    t.alert_pending = 0;
    run_seconds(1118, 1190, nullptr);
    EXPECT_EQ(log_count("target 1 down"), 1);
    EXPECT_EQ(t.alert_pending, 0);
    // failures counts transitions, so 73 seconds down add one failure, not 73.
    EXPECT_EQ(t.failures, 1);
    // A reply within 1191: operational at the evaluation of 1192.
    run_seconds(1191, 1191, [](unsigned) { return true; });
    EXPECT_EQ(t.operational, 0);
    run_seconds(1192, 1192, [](unsigned) { return true; });
    EXPECT_EQ(t.operational, 1);
    EXPECT_EQ(log_count("target 1 operational (arp:up,nd6:up,ping:up)"), 1);
    EXPECT_EQ(t.upalert_pending, 1);
    t.upalert_pending = 0;
    run_seconds(1193, 1300, [](unsigned) { return true; });
    EXPECT_EQ(log_count("target 1 operational"), 1);
    EXPECT_EQ(log_count("target 1 down"), 1);
    EXPECT_EQ(t.upalert_pending, 0);
    EXPECT_EQ(t.failures, 1);
    // One failure is far below autodisablecount 10, so the target stays enabled.
    EXPECT_EQ(t.enabled, 1);
}

// The gateway too is judged every second, its messages only on a change.
TEST_F(EvaluationTest, GatewayIsDownWithinASecondOfItsTimeout)
{
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ping 1,3");
    run_line("gateway enable");
    arp_make_entry(ip16_bytes(GW4).data(), mac_bytes(GW_MAC).data(), 0, 0, 0, 1, 0, nullptr);
    cfg.gateway.ping.lastok = 1099;
    // Answered until 1110: down at 1113, said once however long it stays;
    // answered again from 1150: operational at 1151.
    for (unsigned s = 1100; s <= 1170; s++) {
        set_uptime(s);
        regular_callback();
        if (s <= 1110 || s >= 1150)
            cfg.gateway.ping.lastok = s;
        // At 1112 the gateway has gone 2 s since 1110 and is still up. At 1113 the gap of 3
        // reaches the timeout. At 1151 the answer from 1150 is seen.
        if (s == 1112 || s == 1113 || s == 1151) {
            SCOPED_TRACE(s);
            EXPECT_EQ(cfg.gateway.state, s == 1113 ? 0 : 1);
        }
    }
    EXPECT_EQ(log_count("gateway down"), 1);
    // Two operational messages: one when the first evaluation finds it up, and one at 1151.
    EXPECT_EQ(log_count("gateway operational"), 2);
}

TEST_F(EvaluationTest, StatusTextListsEveryCheckThatIsOnInOrder)
{
    TARGET &t = cfg.targets[1];
    set_uptime(5000);
    // Chained assignments turn on the four address checks with the same interval and timeout.
    t.ping.interval = t.ping6.interval = t.tcpopen.interval = t.tcpopen6.interval = 1;
    t.ping.timeout = t.ping6.timeout = t.tcpopen.timeout = t.tcpopen6.timeout = 10;
    t.agent.interval = 1;
    t.agent.timeout = 10;
    strcpy(t.script.cmd, "true");
    t.script.interval = 1;
    t.script.timeout = 10;
    strcpy(t.script6.cmd, "true");
    t.script6.interval = 1;
    t.script6.timeout = 10;
    // 5000 - 4995 = 5 is under the timeout of 10, so up.
    t.ping.lastok = 4995;
    t.ping6.lastok = 4990;    // exactly the timeout: down
    // A lastok of 0 means never answered: down.
    t.tcpopen.lastok = 0;
    t.tcpopen6.lastok = 4999;
    t.agent.lastok = 4999;
    // An agent that is up shows its last value instead of "up".
    t.agent_value = 17;
    t.script.lastok = 4999;
    t.script6.lastok = 0;
    char text[STATUSLEN];
    target_status_text(1, text, sizeof text);
    // The order is neighbour checks first, then ping, tcpopen, agent and scripts, each v4 before
    // v6.
    EXPECT_STREQ(text, "arp:up,nd6:up,ping:up,ping6:down,tcpopen:down,tcpopen6:up,agent:17,script:up,script6:down");
    // A target without an IPv6 address, whose neighbour never answered.
    TARGET &u = cfg.targets[2];
    // With the IPv6 address cleared, nd6 and the IPv6 checks drop out of the text.
    memset(u.ipaddr6, 0, 16);
    ah_find(arp_table, ip16_bytes(NW_T2_4).data())->last_answer = 0;
    u.agent.interval = 1;
    u.agent.timeout = 10;
    target_status_text(2, text, sizeof text);
    // The agent never answered, so it reads down rather than showing a value.
    EXPECT_STREQ(text, "arp:down,agent:down");
}

struct RULECASE {
    // Labels the case in SCOPED_TRACE output.
    const char *name;
    // The single change made before evaluating; a captureless lambda.
    void (*apply)();
    // Whether target 1 must be operational after that change.
    bool operational;
};

TEST_F(EvaluationTest, EachRuleCanMakeTheTargetDown)
{
    const RULECASE cases[] = {
        {"all checks pass", [] {}, true},
        {"disabled", [] { cfg.targets[1].enabled = 0; }, false},
        {"IPv4 address without entry", [] { ah_delete(arp_table, ip16_bytes(NW_T1_4).data()); }, false},
        {"IPv6 address without entry", [] { ah_delete(arp_table, ip16_bytes(NW_T1_6).data()); }, false},
        {"neighbour never answered", [] { ah_find(arp_table, ip16_bytes(NW_T1_6).data())->last_answer = 0; }, false},
        {"neighbour answer older than arptimeout",
         [] {
             // Last answer at 4000, 1000 s before uptime 5000, exceeds arptimeout 600.
             ah_find(arp_table, ip16_bytes(NW_T1_6).data())->last_answer = 4000;
             run_line("set arptimeout 600");
         },
         false},
        {"loc entry needs no answer",
         [] {
             AHENTRY *e = ah_find(arp_table, ip16_bytes(NW_T1_6).data());
             e->last_answer = 0;
             // A loc entry counts as up without any neighbour answer.
             e->loc = 1;
         },
         true},
        {"agent value 0", [] {
             TARGET &t = cfg.targets[1];
             t.agent.interval = 2;
             t.agent.timeout = 6;
             t.agent.lastok = 0;
             // A value of 0 leaves the agent down.
             t.agent_value = 0;
         }, false},
        {"ascript never succeeded", [] {
             TARGET &t = cfg.targets[1];
             // The script check never ran, so it has no success and holds the target down.
             strcpy(t.ascript.cmd, "echo 5");
             t.ascript.interval = 2;
             t.ascript.timeout = 6;
         }, false},
        {"tcpopen answered recently", [] {
             TARGET &t = cfg.targets[1];
             t.tcpopen.interval = 2;
             t.tcpopen.timeout = 6;
             // 5 s since the answer is under the timeout of 6, so up.
             t.tcpopen.lastok = 4995;
         }, true},
    };
    for (const RULECASE &c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding per case keeps one case's change from reaching the next.
        ASSERT_TRUE(nat_wire_init());
        for (const char *ip : {NW_T1_4, NW_T1_6})
            ah_find(arp_table, ip16_bytes(ip).data())->last_answer = 4999;
        set_uptime(5000);
        // Cleared first, so the result reflects this evaluation alone.
        cfg.targets[1].operational = 0;
        c.apply();
        evaluate_targets();
        EXPECT_EQ(cfg.targets[1].operational != 0, c.operational);
    }
}

TEST_F(EvaluationTest, AutodisableOnTheSecondTransitionWithTheNamedForms)
{
    TARGET &t = cfg.targets[1];
    strcpy(t.name, "web one");
    t.autodisable = 1;
    t.autodisablecount = 2;
    t.ping.interval = 1;
    t.ping.timeout = 3;
    t.operational = 0;
    // The registry's enabled count must drop by exactly one when the target disables itself.
    int enabled_before = target_registry->enabled;
    for (int round = 1; round <= 2; round++) {
        // Round r is up at 6000 + 100r and down 10 s later, a gap past the 3 s timeout. Each round
        // gives one down transition, and the second one reaches autodisablecount 2.
        set_uptime(6000 + round * 100);
        t.ping.lastok = get_uptime();
        evaluate_targets();
        EXPECT_EQ(t.operational, 1);
        set_uptime(6000 + round * 100 + 10);
        evaluate_targets();
        EXPECT_EQ(t.operational, 0);
    }
    EXPECT_EQ(log_count("target 1 (web one) operational (arp:up,nd6:up,ping:up)"), 2);
    EXPECT_EQ(log_count("target 1 (web one) down (arp:up,nd6:up,ping:down)"), 2);
    EXPECT_EQ(log_count("target 1 (web one) automatically disabled (autodisable=on, failed 2 times)"), 1);
    EXPECT_EQ(t.enabled, 0);
    EXPECT_EQ(target_registry->enabled, enabled_before - 1);
    // The other target is up, so the server still has one.
    EXPECT_EQ(log_count("all enabled targets of server 1 down"), 0);
}

// Each change of the operational flag counts once, with its wall-clock
// time; an evaluation that changes nothing leaves both.
TEST_F(EvaluationTest, TransitionsCountedWithTheirTime)
{
    TARGET &t = cfg.targets[1];
    t.ping.interval = 1;
    t.ping.timeout = 3;
    t.operational = 0;
    ASSERT_EQ(t.transitions, 0u);
    ASSERT_EQ(t.changed_at, 0);
    struct STEP {
        uint32_t lastok_ago;  // seconds since the last good answer; 0 = none
        int operational;
        uint32_t transitions;
    };
    // Each step gives lastok age, expected state and transition count. An age of 1 brings the
    // target up (1). The same again changes nothing. No answer brings it down (2), and again
    // changes nothing. An age of 2, under the 3 s timeout, brings it up (3).
    const STEP steps[] = {{1, 1, 1}, {1, 1, 1}, {0, 0, 2}, {0, 0, 2}, {2, 1, 3}};
    uint32_t now = 8000;
    for (const STEP &s : steps) {
        set_uptime(++now);
        t.ping.lastok = s.lastok_ago != 0 ? now - s.lastok_ago : 0;
        // Wall-clock bounds around the evaluation. changed_at must fall within them on a
        // transition and keep its prior value otherwise.
        int64_t before = (int64_t)time(nullptr), kept = t.changed_at;
        uint32_t had = t.transitions;
        evaluate_targets();
        int64_t after = (int64_t)time(nullptr);
        EXPECT_EQ(t.operational, s.operational) << now;
        EXPECT_EQ(t.transitions, s.transitions) << now;
        if (t.transitions != had) {
            EXPECT_GE(t.changed_at, before);
            EXPECT_LE(t.changed_at, after);
        } else {
            EXPECT_EQ(t.changed_at, kept);
        }
    }
}

TEST_F(EvaluationTest, LastTargetOfAServerDownIsReportedWithTheShortForms)
{
    set_uptime(7000);
    for (int n : {1, 2}) {
        cfg.targets[n].ping.interval = 1;
        cfg.targets[n].ping.timeout = 3;
        // An answer at 6999 is one second old at uptime 7000, so both targets start up.
        cfg.targets[n].ping.lastok = 6999;
    }
    evaluate_targets();
    // Target 1 goes down while target 2 stays up, so no server message yet.
    cfg.targets[1].ping.lastok = 0;
    evaluate_targets();
    EXPECT_EQ(log_count("target 1 down (arp:up,nd6:up,ping:down)"), 1);
    EXPECT_EQ(log_count("all enabled targets of server 1 down"), 0);
    cfg.targets[2].ping.lastok = 0;
    evaluate_targets();
    EXPECT_EQ(log_count("target 2 down (arp:up,nd6:up,ping:down)"), 1);
    // Only when the last enabled target of server 1 goes down is the server reported.
    EXPECT_EQ(log_count("all enabled targets of server 1 down"), 1);
}

TEST_F(EvaluationTest, GatewayDownAndOperational)
{
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ping 2,5");
    run_line("gateway arp 2,5");
    run_line("gateway enable");
    arp_make_entry(ip16_bytes(GW4).data(), mac_bytes(GW_MAC).data(), 0, 0, 0, 1, 0, nullptr);
    set_uptime(8000);
    cfg.gateway.ping.lastok = 7999;
    // Both checks are configured, and both answered one second ago.
    cfg.gateway.arp.lastok = 7999;
    evaluate_gateway();
    EXPECT_EQ(cfg.gateway.state, 1);
    EXPECT_EQ(log_count("gateway operational"), 1);
    std::string shown = run_line("show gateway");
    EXPECT_NE(shown.find("ping"), std::string::npos);
    set_uptime(8010);
    // ARP answered, but ping is 11 s old, past its timeout of 5. One failing check makes the
    // gateway down.
    cfg.gateway.arp.lastok = 8009;
    evaluate_gateway();
    EXPECT_EQ(cfg.gateway.state, 0);
    EXPECT_EQ(log_count("gateway down"), 1);
    // A gateway that never answered is not operational, however young the clock.
    ASSERT_TRUE(nat_wire_init());
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ping 2,5");
    run_line("gateway enable");
    arp_make_entry(ip16_bytes(GW4).data(), mac_bytes(GW_MAC).data(), 0, 0, 0, 1, 0, nullptr);
    // Uptime 2 is less than the timeout of 5, yet lastok 0 counts as never answered, not as 2
    // seconds ago.
    set_uptime(2);
    evaluate_gateway();
    EXPECT_EQ(cfg.gateway.state, 0);
}

TEST_F(EvaluationTest, ShowTargetAndTargetsCarryTheHealthColumns)
{
    TARGET &t = cfg.targets[1];
    set_uptime(9000);
    t.ping.interval = 1;
    t.ping.timeout = 3;
    t.ping.lastok = 8999;
    t.tcpopen.interval = 1;
    t.tcpopen.timeout = 3;
    t.tcpopen.port = 80;
    // 1000 s old against a timeout of 3, so tcpopen shows down.
    t.tcpopen.lastok = 8000;
    std::string one = run_line("show target 1");
    // Each check name is indented two spaces and left-justified in a 10-column field before its
    // state.
    EXPECT_NE(one.find("  arp       up\n"), std::string::npos) << one;
    EXPECT_NE(one.find("  ping      up\n"), std::string::npos) << one;
    EXPECT_NE(one.find("  tcpopen   down\n"), std::string::npos) << one;
    std::string all = run_line("show targets");
    // The targets list carries the same comma-joined status text as target_status_text.
    EXPECT_NE(all.find("arp:up,nd6:up,ping:up,tcpopen:down"), std::string::npos) << all;
}

} // namespace
