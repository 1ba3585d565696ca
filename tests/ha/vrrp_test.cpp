// VRRP over the test wire, on the NAT router (support/nat_wire.h: network 1
// is the VRRP network, vrid 7, priority 100, real 192.0.2.10, interfaces 1
// and 2): the advertisement as sent, byte for byte; what a received frame
// does in each state (a table of cases); the effective priority with
// tracking; preemption; the timer, start, stop and resignation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "ha/vrrp.h"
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

const char *const REAL = "192.0.2.10";
const char *const PEER = "192.0.2.11";      // the other node's real address (higher)
const char *const LOWER = "192.0.2.9";      // a node with a lower real address
const char *const PEER_MAC = "02:00:00:00:00:0b";

uint16_t sum16(const std::vector<uint8_t> &b, size_t off, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i += 2)
        s += (uint32_t)(b[off + i] << 8 | (i + 1 < n ? b[off + i + 1] : 0));
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// A VRRP frame as another node would send it: type, vrid, priority and the
// addresses given; both checksums right unless told otherwise.
Frame vrrp_frame(uint8_t type, int vrid, int prio, const char *src, std::vector<std::string> addrs = {},
                 int ttl = 255, bool good_csum = true)
{
    Frame f;
    auto put = [&](const std::vector<uint8_t> &b) { f.insert(f.end(), b.begin(), b.end()); };
    put(mac_bytes("01:00:5e:00:00:12"));
    put(mac_bytes("00:00:5e:00:01:07"));
    put({0x08, 0x00});
    size_t vlen = 8 + 4 * addrs.size() + 8;
    put({0x45, 0, (uint8_t)((20 + vlen) >> 8), (uint8_t)(20 + vlen), 0, 0, 0x40, 0, (uint8_t)ttl, 112, 0, 0});
    put(ip4_bytes(src));
    put(ip4_bytes("224.0.0.18"));
    uint16_t c = sum16(f, 14, 20);
    f[24] = (uint8_t)(c >> 8);
    f[25] = (uint8_t)c;
    put({type, (uint8_t)vrid, (uint8_t)prio, (uint8_t)addrs.size(), 0, 1, 0, 0});
    for (const std::string &a : addrs)
        put(ip4_bytes(a.c_str()));
    put({0, 0, 0, 0, 0, 0, 0, 0});
    c = sum16(f, 34, vlen);
    if (!good_csum)
        c ^= 0x0101;
    f[40] = (uint8_t)(c >> 8);
    f[41] = (uint8_t)c;
    return f;
}

class VrrpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nat_wire_init());
        set_uptime(5000);
        tw_clear();
    }
    void TearDown() override { tw_detach_all(); }

    static int receive(int slot, Frame f)
    {
        FRAMEINFO fi;
        frame_parse(f.data(), (int)f.size(), &fi);
        return mod_vrrp(slot, (int)f.size(), f.data(), &fi);
    }
    static int adverts_sent()
    {
        int n = 0;
        for (int i = 0; i < tw_sent_count(); i++)
            if (tw_sent(i)->len >= 35 && tw_sent(i)->data[34] == 0x21)
                n++;
        return n;
    }
};

// The IPv4 addresses whose entries carry the virtual MAC (the shared ones).
std::set<std::string> shared_addresses()
{
    std::set<std::string> out;
    arp_walk_vips(cfg.vrrp.vmac, [](const uint8_t a[16], void *arg) {
        if (!is_ipv4_mapped(a))
            return;
        char t[16];
        snprintf(t, sizeof t, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
        static_cast<std::set<std::string> *>(arg)->insert(t);
    }, &out);
    return out;
}

TEST_F(VrrpTest, AdvertisementByteForByte)
{
    uint8_t buf[vrrp_framelen(VRRP_MAXADDRS)];
    int len = vrrp_build_advertisement(buf, 100);
    Frame got(buf, buf + len);
    std::set<std::string> shared = shared_addresses();
    ASSERT_FALSE(shared.empty());
    EXPECT_TRUE(shared.count("192.0.2.100"));
    ASSERT_EQ(len, 50 + 4 * (int)shared.size());
    // The addresses in the frame's order, then the whole frame against one
    // built independently from them.
    std::vector<std::string> order;
    for (size_t i = 0; i < shared.size(); i++) {
        char t[16];
        snprintf(t, sizeof t, "%d.%d.%d.%d", buf[42 + 4 * i], buf[43 + 4 * i], buf[44 + 4 * i], buf[45 + 4 * i]);
        order.push_back(t);
    }
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), shared);
    EXPECT_EQ(hex(got), hex(vrrp_frame(0x21, 7, 100, REAL, order)));
    // Priority 0 for a resignation.
    len = vrrp_build_advertisement(buf, 0);
    EXPECT_EQ(buf[36], 0);
    EXPECT_EQ(checksum_errors(Frame(buf, buf + len)), "");
    // No advertisement without a real address.
    memset(cfg.networks[1].real, 0, 4);
    EXPECT_EQ(vrrp_build_advertisement(buf, 100), 0);
}

// advertise network: the advertisement lists the VRRP network's virt
// address alone, though the server addresses carry the virtual MAC too.
TEST_F(VrrpTest, AdvertisingTheNetworksAddressOnly)
{
    ASSERT_GT(shared_addresses().size(), 1u);
    ASSERT_EQ(run_line("vrrp advertise network").find("ERROR"), std::string::npos);
    uint8_t buf[vrrp_framelen(VRRP_MAXADDRS)];
    int len = vrrp_build_advertisement(buf, 100);
    EXPECT_EQ(hex(Frame(buf, buf + len)), hex(vrrp_frame(0x21, 7, 100, REAL, {"192.0.2.100"})));
    run_line("vrrp advertise all");
    EXPECT_EQ(vrrp_build_advertisement(buf, 100), 50 + 4 * (int)shared_addresses().size());
}

// With a peer list, an advertisement from any other address counts for
// nothing (it is counted and logged): priority 200 neither takes a
// master's place nor keeps a backup from taking over; the listed peer's
// does, and so does anyone's without a list.
TEST_F(VrrpTest, PeerListIgnoresOtherSenders)
{
    struct ROW {
        const char *name;
        const char *list;   // nullptr: no list
        int32_t state;
        const char *src;
        int32_t state_after;
        uint32_t last_after;
        uint32_t dropped;
    };
    const ROW rows[] = {
        {"master, foreign sender", "192.0.2.11", VRRP_MASTER, LOWER, VRRP_MASTER, 1, 1},
        {"backup, foreign sender", "192.0.2.11", VRRP_BACKUP, LOWER, VRRP_BACKUP, 1, 1},
        {"master, the listed peer", "192.0.2.12,192.0.2.11", VRRP_MASTER, PEER, VRRP_BACKUP, 5000, 0},
        {"backup, the listed peer", "192.0.2.11", VRRP_BACKUP, PEER, VRRP_BACKUP, 5000, 0},
        {"master, no list", nullptr, VRRP_MASTER, LOWER, VRRP_BACKUP, 5000, 0},
    };
    for (const ROW &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.list != nullptr) {
            ASSERT_EQ(run_line(std::string("vrrp peer ") + r.list).find("ERROR"), std::string::npos);
        }
        cfg.vrrp.state = r.state;
        cfg.vrrp.last_advert = 1;
        EXPECT_EQ(receive(1, vrrp_frame(0x21, 7, 200, r.src)), 1);
        EXPECT_EQ(cfg.vrrp.state, r.state_after);
        EXPECT_EQ(cfg.vrrp.last_advert, r.last_after);
        EXPECT_EQ(cfg.vrrp.dropped[VRRP_DROP_NOT_LISTED], r.dropped);
        EXPECT_EQ(log_count("sender not in the peer list"), (int)r.dropped);
        // Only an advertisement that counts makes its sender the peer.
        EXPECT_EQ(cfg.vrrp.peer_heard, r.dropped == 0 ? 1 : 0);
        EXPECT_EQ(tw_sent_count(), 0);
    }
    // The peer is announced once, not for each advertisement.
    SetUp();
    cfg.vrrp.state = VRRP_BACKUP;
    for (int i = 0; i < 3; i++)
        receive(1, vrrp_frame(0x21, 7, 200, PEER));
    EXPECT_EQ(log_count("VRRP peer is 192.0.2.11 (00:00:5e:00:01:07)"), 1);
}

struct RXCASE {
    const char *name;
    int32_t state;      // the node's state before
    int slot;           // receiving interface
    Frame frame;
    int32_t state_after;
    uint32_t last_after; // last advertisement time afterwards (5000 = restarted, 1 = untouched)
    int adverts;        // advertisements sent in answer (one per member interface)
};

TEST_F(VrrpTest, ReceiveTableByStateAndType)
{
    const std::vector<RXCASE> cases = {
        {"INITIALIZE ignores everything", VRRP_INITIALIZE, 1, vrrp_frame(0x21, 7, 200, PEER), VRRP_INITIALIZE, 1, 0},
        {"MASTER answers a resignation", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 0, PEER), VRRP_MASTER, 1, 2},
        {"MASTER outranked by priority", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 101, LOWER), VRRP_BACKUP, 5000, 0},
        {"MASTER, equal priority, higher address", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 100, PEER), VRRP_BACKUP, 5000,
         0},
        {"MASTER, equal priority, lower address", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 100, LOWER), VRRP_MASTER, 1, 0},
        {"MASTER, lower priority", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 50, PEER), VRRP_MASTER, 1, 0},
        {"BACKUP, master resigns: takes over at once", VRRP_BACKUP, 1, vrrp_frame(0x21, 7, 0, PEER), VRRP_MASTER, 0, 2},
        {"BACKUP restarts its timer", VRRP_BACKUP, 2, vrrp_frame(0x21, 7, 50, PEER), VRRP_BACKUP, 5000, 0},
        {"BACKUP, session frame", VRRP_BACKUP, 1, vrrp_frame(0x24, 7, 100, PEER, std::vector<std::string>(20, "0.0.0.0")),
         VRRP_BACKUP, 1, 0},
        {"MASTER, acknowledgement", VRRP_MASTER, 1,
         vrrp_frame(0x26, 7, 100, PEER, std::vector<std::string>(20, "0.0.0.0")), VRRP_MASTER, 1, 0},
        {"another VRID", VRRP_BACKUP, 1, vrrp_frame(0x21, 8, 50, PEER), VRRP_BACKUP, 1, 0},
        {"routed (TTL 254)", VRRP_BACKUP, 1, vrrp_frame(0x21, 7, 50, PEER, {}, 254), VRRP_BACKUP, 1, 0},
        {"own frame back", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 200, REAL), VRRP_MASTER, 1, 0},
        {"bad VRRP checksum", VRRP_MASTER, 1, vrrp_frame(0x21, 7, 200, PEER, {}, 255, false), VRRP_MASTER, 1, 0},
        {"not on the VRRP network's interfaces", VRRP_MASTER, 3, vrrp_frame(0x21, 7, 200, PEER), VRRP_MASTER, 1, 0},
        {"type out of range", VRRP_MASTER, 1, vrrp_frame(0x2A, 7, 200, PEER), VRRP_MASTER, 1, 0},
    };
    for (const RXCASE &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.vrrp.state = c.state;
        cfg.vrrp.last_advert = 1;
        tw_clear();
        EXPECT_EQ(receive(c.slot, c.frame), 1);
        EXPECT_EQ(cfg.vrrp.state, c.state_after);
        EXPECT_EQ(cfg.vrrp.last_advert, c.last_after);
        EXPECT_EQ(adverts_sent(), c.adverts);
    }
    // Another VRID's sender is learnt on its interface.
    Frame other = vrrp_frame(0x21, 8, 50, PEER);
    memcpy(other.data() + 6, mac_bytes(PEER_MAC).data(), 6);
    receive(2, other);
    EXPECT_EQ(mh_interface_of(mac_table, mac_bytes(PEER_MAC).data()), 2);
    // Not VRRP: passed on; VRRP while VRRP is off: consumed.
    EXPECT_EQ(receive(1, FrameBuilder().eth("02:00:00:00:00:01", PEER_MAC).ipv4(PEER, REAL).udp(1, 2).build()), 0);
    cfg.vrrp.vrid = 0;
    EXPECT_EQ(receive(1, vrrp_frame(0x21, 7, 50, PEER)), 1);
}

TEST_F(VrrpTest, ShortFramesAreDroppedBeforeTheyAreRead)
{
    cfg.vrrp.state = VRRP_BACKUP;
    cfg.vrrp.last_advert = 1;
    // An advertisement claiming 20 addresses in a frame of 50 bytes.
    Frame f = vrrp_frame(0x21, 7, 50, PEER);
    f[37] = 20;
    EXPECT_EQ(receive(1, f), 1);
    EXPECT_EQ(cfg.vrrp.last_advert, 1u);
    // Cut inside the header.
    Frame g = vrrp_frame(0x21, 7, 50, PEER);
    g.resize(40);
    EXPECT_EQ(receive(1, g), 1);
    EXPECT_EQ(cfg.vrrp.last_advert, 1u);
    // Synchronisation types shorter than their layout.
    for (uint8_t type : {0x23, 0x24, 0x25, 0x26}) {
        Frame s = vrrp_frame(type, 7, 50, PEER);
        EXPECT_EQ(receive(1, s), 1);
    }
}

struct PRIOCASE {
    const char *name;
    int priority, tracking;
    int t1_trackval, t2_trackval;   // targets 1 and 2 (both down)
    int gw_trackval;                // gateway down
    int expect;
};

TEST_F(VrrpTest, EffectivePriority)
{
    const PRIOCASE cases[] = {
        {"tracking off", 100, 0, 60, 50, 0, 100},
        {"two failed targets 60 and 50", 100, 1, 60, 50, 0, 1},
        {"one failed target", 100, 1, 30, 0, 0, 70},
        {"gateway down", 100, 1, 0, 0, 40, 60},
        {"priority 255 is never lowered", 255, 1, 60, 50, 40, 255},
        {"priority 1 stays 1", 1, 1, 60, 0, 0, 1},
        {"nothing failed", 100, 1, 0, 0, 0, 100},
    };
    for (const PRIOCASE &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.vrrp.priority = c.priority;
        cfg.vrrp.tracking = c.tracking;
        cfg.targets[1].trackval = c.t1_trackval;
        cfg.targets[2].trackval = c.t2_trackval;
        cfg.targets[1].operational = cfg.targets[2].operational = 0;
        cfg.gateway.configured = c.gw_trackval != 0;
        cfg.gateway.trackval = c.gw_trackval;
        cfg.gateway.state = 0;
        EXPECT_EQ(vrrp_effective_priority(), c.expect);
    }
    // A disabled target counts as failed, an operational one does not.
    cfg.vrrp.priority = 100;
    cfg.gateway.configured = 0;
    cfg.targets[1].trackval = 30;
    cfg.targets[2].trackval = 0;
    cfg.targets[1].operational = 1;
    EXPECT_EQ(vrrp_effective_priority(), 100);
    cfg.targets[1].enabled = 0;
    EXPECT_EQ(vrrp_effective_priority(), 70);
}

struct PREEMPTCASE {
    const char *name;
    int own, master, preempt, margin;
    bool restarted;     // the advertisement restarts the backup's timer (no takeover)
};

TEST_F(VrrpTest, PreemptionDecidesWhetherTheTimerRestarts)
{
    const PREEMPTCASE cases[] = {
        {"no preemption: a 200 backup waits", 200, 100, 0, 0, true},
        {"preemption, margin 0: takes over", 200, 100, 1, 0, false},
        {"preemption, margin 100: waits", 200, 100, 1, 100, true},
        {"margin above the own priority: waits for a better master", 50, 100, 1, 100, true},
        {"margin above the own priority: waits for a worse one too", 50, 10, 1, 100, true},
        {"preemption against a better master: waits", 100, 200, 1, 0, true},
    };
    for (const PREEMPTCASE &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.vrrp.priority = c.own;
        run_line("set vrrppreempt " + std::to_string(c.preempt));
        run_line("set vrrppreemptts " + std::to_string(c.margin));
        cfg.vrrp.state = VRRP_BACKUP;
        cfg.vrrp.last_advert = 1;
        receive(1, vrrp_frame(0x21, 7, c.master, PEER));
        EXPECT_EQ(cfg.vrrp.last_advert, c.restarted ? 5000u : 1u);
    }
}

TEST_F(VrrpTest, TimerStartStopAndResignation)
{
    // Start with priority 100: BACKUP, the shared addresses on the virtual MAC.
    run_line("set vrrpmasterdown 3");
    int backups = log_count("this VRRP node is now BACKUP"), masters = log_count("this VRRP node is now MASTER");
    cfg.vrrp.state = VRRP_INITIALIZE;
    arp_switch_vip_macs(0);
    vrrp_startup();
    EXPECT_EQ(cfg.vrrp.state, VRRP_BACKUP);
    EXPECT_EQ(cfg.vrrp.last_advert, 5000u);
    EXPECT_TRUE(shared_addresses().count("192.0.2.100"));
    EXPECT_EQ(log_count("this VRRP node is now BACKUP"), backups + 1);
    // The timer: still backup at 3 seconds, master past them, with an
    // advertisement and gratuitous ARPs.
    set_uptime(5003);
    vrrp_callback();
    EXPECT_EQ(cfg.vrrp.state, VRRP_BACKUP);
    tw_clear();
    set_uptime(5004);
    vrrp_callback();
    EXPECT_EQ(cfg.vrrp.state, VRRP_MASTER);
    EXPECT_EQ(log_count("this VRRP node is now MASTER"), masters + 1);
    EXPECT_GE(adverts_sent(), 2);   // on both member interfaces
    bool garp = false;
    for (int i = 0; i < tw_sent_count(); i++)
        garp |= tw_sent(i)->len >= 14 && rd16(tw_sent(i)->data + 12) == ETHTYPE_ARP;
    EXPECT_TRUE(garp);
    // A master advertises every second.
    tw_clear();
    vrrp_callback();
    EXPECT_EQ(adverts_sent(), 2);
    // Resignation: priority 0.
    tw_clear();
    vrrp_resign_if_master();
    ASSERT_EQ(adverts_sent(), 2);
    EXPECT_EQ(tw_sent(0)->data[36], 0);
    // Stop: a priority-0 advertisement, own MACs back (IPv4 and IPv6), INITIALIZE.
    tw_clear();
    vrrp_shutdown();
    EXPECT_EQ(cfg.vrrp.state, VRRP_INITIALIZE);
    EXPECT_EQ(tw_sent(0)->data[36], 0);
    EXPECT_TRUE(shared_addresses().empty());
    AHHOP hop;
    ASSERT_TRUE(ah_resolve(arp_table, ip16_bytes("192.0.2.100").data(), &hop));
    EXPECT_EQ(hex(Frame(hop.mac, hop.mac + 6)), hex(mac_bytes("06:00:c0:00:02:64")));
    ASSERT_TRUE(ah_resolve(arp_table, ip16_bytes("2001:db8::64").data(), &hop));
    EXPECT_EQ(hex(Frame(hop.mac, hop.mac + 6)), hex(Frame(dmn.own_hwaddr, dmn.own_hwaddr + 6)));
    EXPECT_EQ(log_count("vrrp off and in state INITIALIZE"), 1);
    // Priority 255 starts as master at once.
    cfg.vrrp.priority = 255;
    vrrp_startup();
    EXPECT_EQ(cfg.vrrp.state, VRRP_MASTER);
}

} // namespace
