// Session and NAT synchronisation over the test wire, on the NAT router
// (support/nat_wire.h: network 1 is the VRRP network, vrid 7, real
// 192.0.2.10 on interfaces 1 and 2; synchronisation switched on again):
// every frame type byte for byte, the backup's handling of what it
// receives, the master's acknowledged mode (window, syncackmaxps, resend),
// `resync`, and the autoresync handshake on the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "balance/session_table.h"
#include "command/process.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "ha/ha_state.h"
#include "ha/sync.h"
#include "ha/vrrp.h"
#include "packet/frame.h"
#include "packet/gnat.h"
#include "packet/module.h"
#include "packet/chain.h"
#include "packet/nattable.h"
#include "packet/regular_callback.h"
#include "packet/test_wire.h"
#include "support/frames.h"
#include "support/nat_wire.h"
#include "support/support.h"

namespace {

const char *const PEER = "192.0.2.11";
const char *const PEER_MAC = "06:00:c0:00:02:0b";   // the own MAC of PEER's address, which its 0x26..0x28 carry

uint16_t fold(const Frame &b, size_t off, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i += 2)
        s += (uint32_t)(b[off + i] << 8 | (i + 1 < n ? b[off + i + 1] : 0));
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

// A synchronisation frame built independently: header as the
// advertisement's, count words claimed, the payload (or the 8 zero bytes of
// the autoresync types) after the VRRP header, and zero bytes up to the
// IP total length; the short form older peers send stops after the
// payload, 8 bytes before that length.
Frame sync_frame(uint8_t type, int count, const Frame &payload, const char *smac, const char *src, int prio = 100,
                 uint16_t etype = 0x0800, bool short_form = false)
{
    Frame f = mac_bytes("01:00:5e:00:00:12");
    Frame s = mac_bytes(smac);
    f.insert(f.end(), s.begin(), s.end());
    f.push_back((uint8_t)(etype >> 8));
    f.push_back((uint8_t)etype);
    int totlen = 20 + 8 + 4 * count + 8;
    Frame ip = {0x45, 0, (uint8_t)(totlen >> 8), (uint8_t)totlen, 0, 0, 0x40, 0, 255, 112, 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
    Frame a = ip4_bytes(src), d = ip4_bytes("224.0.0.18");
    f.insert(f.end(), a.begin(), a.end());
    f.insert(f.end(), d.begin(), d.end());
    uint16_t c = fold(f, 14, 20);
    f[24] = (uint8_t)(c >> 8);
    f[25] = (uint8_t)c;
    Frame v = {type, 7, (uint8_t)prio, (uint8_t)count, 0, 1, 0, 0};
    f.insert(f.end(), v.begin(), v.end());
    f.insert(f.end(), payload.begin(), payload.end());
    if (!short_form && f.size() < (size_t)(14 + totlen))
        f.resize((size_t)(14 + totlen), 0);
    c = fold(f, 34, f.size() - 34);
    f[40] = (uint8_t)(c >> 8);
    f[41] = (uint8_t)c;
    return f;
}

Frame session_payload(int server, int target, uint32_t timeout, const std::string &id, bool resync = false)
{
    Frame p = {(uint8_t)(server >> 8), (uint8_t)server, (uint8_t)(target >> 8), (uint8_t)target,
               (uint8_t)(timeout >> 24), (uint8_t)(timeout >> 16), (uint8_t)(timeout >> 8), (uint8_t)timeout};
    Frame idb(64, 0);
    memcpy(idb.data(), id.data(), std::min<size_t>(id.size(), 64));
    p.insert(p.end(), idb.begin(), idb.end());
    p.insert(p.end(), 8, 0);
    p[72] = resync ? 1 : 0;   // the mark of a resync's session
    return p;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nat_wire_init());
        run_line("set sessionsync 1");
        run_line("set natsync 1");
        st_clear(session_table);
        set_uptime(5000);
        hear_peer();
        tw_clear();
    }
    void TearDown() override { tw_detach_all(); }

    // An advertisement of the peer below the own priority: this node (the
    // master) stays master and knows its peer from then on.
    static void hear_peer() { receive(1, sync_frame(0x21, 0, Frame(8, 0), NW_VMAC, PEER, 50)); }
    static uint32_t dropped(int reason) { return cfg.vrrp.dropped[reason]; }

    static int receive(int slot, Frame f)
    {
        FRAMEINFO fi;
        frame_parse(f.data(), (int)f.size(), &fi);
        return mod_vrrp(slot, (int)f.size(), f.data(), &fi);
    }
    static std::vector<Frame> sent_types(uint8_t type)
    {
        std::vector<Frame> v;
        for (int i = 0; i < tw_sent_count(); i++) {
            const TWFRAME *t = tw_sent(i);
            if (t->slot == 1 && t->len > 34 && t->data[34] == type)
                v.emplace_back(t->data, t->data + t->len);
        }
        return v;
    }
    static SESSION *session(const char *id, int server)
    {
        st_rdlock(session_table);
        SESSION *s = st_peek(session_table, id, server);
        st_rdunlock(session_table);
        return s;
    }
};

TEST_F(SyncTest, EveryFrameTypeByteForByte)
{
    // Master side: a session, a NAT entry and a GNAT association.
    sync_announce_session("203.0.113.20:40000", 1, 2, 300);
    std::vector<Frame> s = sent_types(0x24);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].size(), 130u);
    EXPECT_EQ(hex(s[0]), hex(sync_frame(0x24, 20, session_payload(1, 2, 300, "203.0.113.20:40000"), NW_VMAC,
                                        "192.0.2.10")));
    NATPAIR n{};
    memcpy(n.addr, ip4_bytes("192.0.2.50").data(), 4);
    n.iport = 0x1234;
    n.oport = 0x5678;
    n.table = NAT_UDP;
    sync_announce_nat(n);
    s = sent_types(0x23);
    ASSERT_EQ(s.size(), 1u);
    Frame np = ip4_bytes("192.0.2.50");
    Frame rest(20, 0);
    memcpy(rest.data(), &n.iport, 2);
    memcpy(rest.data() + 4, &n.oport, 2);
    rest[8] = 1;
    np.insert(np.end(), rest.begin(), rest.end());
    EXPECT_EQ(hex(s[0]), hex(sync_frame(0x23, 6, np, NW_VMAC, "192.0.2.10")));
    EXPECT_EQ(s[0].size(), 74u);
    GNATPAIR g{};
    memcpy(g.left.addr, ip16_bytes("192.0.2.50").data(), 16);
    g.left.type = GNAT_TCP4;
    g.left.port = 40000;
    memcpy(g.right.addr, ip16_bytes("203.0.113.1").data(), 16);
    g.right.type = GNAT_TCP4;
    g.right.port = 20001;
    sync_announce_gnat(g);
    s = sent_types(0x25);
    ASSERT_EQ(s.size(), 1u);
    Frame gp = ip16_bytes("192.0.2.50");
    Frame t1 = {0, 1, 0x9c, 0x40};
    gp.insert(gp.end(), t1.begin(), t1.end());
    Frame r = ip16_bytes("203.0.113.1");
    gp.insert(gp.end(), r.begin(), r.end());
    Frame t2 = {0, 1, 0x4e, 0x21};
    gp.insert(gp.end(), t2.begin(), t2.end());
    EXPECT_EQ(hex(s[0]), hex(sync_frame(0x25, 10, gp, NW_VMAC, "192.0.2.10")));
    EXPECT_EQ(s[0].size(), 90u);
    // Nothing while this node is no master.
    cfg.vrrp.state = VRRP_BACKUP;
    tw_clear();
    sync_announce_session("x", 1, 2, 300);
    EXPECT_EQ(tw_sent_count(), 0);
}

// Every frame this node sends is as long as its IP total length says (a
// bridge that checks IPv4 lengths drops anything else), and the backup
// takes both that form and the short one of older peers through the whole
// reader path; a long frame whose added bytes are not zero is damaged.
TEST_F(SyncTest, FramesAsLongAsTheirIpLengthAndTheShortFormStillTaken)
{
    run_line("set sessionsyncack 1");
    run_line("set sessionautoresync 1");
    sync_announce_session("203.0.113.20:40001", 1, 2, 300);
    NATPAIR n{};
    sync_announce_nat(n);
    GNATPAIR g{};
    g.left.type = g.right.type = GNAT_UDP4;
    sync_announce_gnat(g);
    receive(1, sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER));   // answered with 0x28
    cfg.vrrp.state = VRRP_BACKUP;
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "ack me"), NW_VMAC, PEER));   // answered with 0x26
    set_uptime(20);
    ha_state_reset();
    receive(1, sync_frame(0x21, 1, Frame{192, 0, 2, 100, 0, 0, 0, 0, 0, 0, 0, 0}, NW_VMAC, PEER));   // 0x27
    std::vector<int> seen;
    for (int i = 0; i < tw_sent_count(); i++) {
        const TWFRAME *t = tw_sent(i);
        ASSERT_GT(t->len, 34);
        seen.push_back(t->data[34]);
        EXPECT_EQ(t->len, 14 + rd16(t->data + 16)) << "type " << (int)t->data[34];
        EXPECT_EQ(checksum_errors(Frame(t->data, t->data + t->len)), "") << "type " << (int)t->data[34];
    }
    for (int type : {0x23, 0x24, 0x25, 0x26, 0x27, 0x28})
        EXPECT_NE(std::find(seen.begin(), seen.end(), type), seen.end()) << "type " << type << " not sent";

    set_uptime(5000);
    ASSERT_EQ(chain_set("vrrp"), 1);
    Frame np = ip4_bytes("192.0.2.53");
    np.resize(24, 0);
    uint16_t nat_iport = 0x3333, nat_oport = 0x5656;   // bytes as stored; an outside port of the range
    memcpy(&np[4], &nat_iport, 2);
    memcpy(&np[8], &nat_oport, 2);
    np[12] = 1;   // the UDP table
    Frame gp = ip16_bytes("192.0.2.78");
    Frame t1 = {0, 2, 0x9c, 0x42};
    gp.insert(gp.end(), t1.begin(), t1.end());
    Frame r = ip16_bytes(NW_OUTSIDE4);
    gp.insert(gp.end(), r.begin(), r.end());
    Frame t2 = {0, 2, 0x4e, 0x30};
    gp.insert(gp.end(), t2.begin(), t2.end());
    struct ROW {
        const char *name;
        bool short_form;
        bool spoil_padding;
        bool taken;
    } rows[] = {
        {"long form", false, false, true},
        {"short form of older peers", true, false, true},
        {"long form with damaged padding", false, true, false},
    };
    for (const ROW &row : rows) {
        SCOPED_TRACE(row.name);
        st_clear(session_table);
        gnat_clear(gnat_table);
        nat_clear(nat_tables[NAT_UDP]);
        std::vector<Frame> frames = {
            sync_frame(0x24, 20, session_payload(1, 2, 300, "both forms"), NW_VMAC, PEER, 100, 0x0800, row.short_form),
            sync_frame(0x23, 6, np, NW_VMAC, PEER, 100, 0x0800, row.short_form),
            sync_frame(0x25, 10, gp, NW_VMAC, PEER, 100, 0x0800, row.short_form),
        };
        for (Frame &f : frames) {
            if (row.spoil_padding)
                f.back() = 1;   // the checksum no longer sums to zero over the frame
            EXPECT_EQ(tw_receive(1, f.data(), (int)f.size()), 1);
        }
        EXPECT_EQ(session("both forms", 1) != nullptr, row.taken);
        NATPAIR out;
        EXPECT_EQ(nat_find(nat_tables[NAT_UDP], ip4_bytes("192.0.2.53").data(), nat_iport, &out), row.taken);
        GNATKEY left{};
        memcpy(left.addr, ip16_bytes("192.0.2.78").data(), 16);
        left.type = GNAT_UDP4;
        left.port = 40002;
        GNATPAIR found;
        EXPECT_EQ(gnat_find_left(gnat_table, left, &found), row.taken);
    }
}

TEST_F(SyncTest, BackupStoresSessionsAcknowledgesAndIgnoresTheStartAndBadNumbers)
{
    cfg.vrrp.state = VRRP_BACKUP;
    run_line("set sessionsyncack 1");
    Frame upd = sync_frame(0x24, 20, session_payload(1, 2, 300, "198.51.100.9:1234"), NW_VMAC, PEER);
    // Within syncackbdelay of its start: ignored.
    set_uptime(5);
    EXPECT_EQ(receive(1, upd), 1);
    EXPECT_EQ(session("198.51.100.9:1234", 1), nullptr);
    set_uptime(5000);
    EXPECT_EQ(receive(1, upd), 1);
    SESSION *ss = session("198.51.100.9:1234", 1);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->target, 2);
    EXPECT_EQ(ss->timeout, 300u);
    std::vector<Frame> acks = sent_types(0x26);
    ASSERT_EQ(acks.size(), 1u);
    char mac[18];
    uint8_t rm[6];
    network_real_mac(rm, 1);
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", rm[0], rm[1], rm[2], rm[3], rm[4], rm[5]);
    EXPECT_EQ(hex(acks[0]), hex(sync_frame(0x26, 20, session_payload(1, 2, 300, "198.51.100.9:1234"), mac,
                                           "192.0.2.10")));
    // Numbers outside the tables: dropped, not acknowledged.
    tw_clear();
    receive(1, sync_frame(0x24, 20, session_payload(0, 2, 300, "a"), NW_VMAC, PEER));
    receive(1, sync_frame(0x24, 20, session_payload(1, 3000, 300, "b"), NW_VMAC, PEER));
    EXPECT_EQ(session("a", 0), nullptr);
    EXPECT_EQ(session("b", 1), nullptr);
    EXPECT_TRUE(sent_types(0x26).empty());
    // A 64-character id, unterminated in the frame, is kept cut to 63.
    std::string id64(64, 'k');
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, id64), NW_VMAC, PEER));
    EXPECT_NE(session(id64.substr(0, 63).c_str(), 1), nullptr);
    // A bad checksum or a short frame: nothing.
    Frame bad = sync_frame(0x24, 20, session_payload(1, 2, 300, "c"), NW_VMAC, PEER);
    bad[60] ^= 1;
    receive(1, bad);
    EXPECT_EQ(session("c", 1), nullptr);
    Frame cut = sync_frame(0x24, 20, session_payload(1, 2, 300, "d"), NW_VMAC, PEER);
    cut.resize(100);
    receive(1, cut);
    EXPECT_EQ(session("d", 1), nullptr);
    // The same from another network's interface: not taken.
    receive(3, sync_frame(0x24, 20, session_payload(1, 2, 300, "e"), NW_VMAC, PEER));
    EXPECT_EQ(session("e", 1), nullptr);
}

TEST_F(SyncTest, BackupTakesNatEntriesAndReplacesStaleAssociations)
{
    cfg.vrrp.state = VRRP_BACKUP;
    // A NAT entry with selector 1, and one with selector 2 that is ignored.
    Frame np = ip4_bytes("192.0.2.51");
    Frame rest(20, 0);
    uint16_t ip = 0x2222, op = 0x5555;   // an outside port of the NAT range
    memcpy(rest.data(), &ip, 2);
    memcpy(rest.data() + 4, &op, 2);
    rest[8] = 1;
    np.insert(np.end(), rest.begin(), rest.end());
    receive(1, sync_frame(0x23, 6, np, NW_VMAC, PEER));
    NATPAIR out;
    EXPECT_TRUE(nat_find(nat_tables[NAT_UDP], ip4_bytes("192.0.2.51").data(), 0x2222, &out));
    np[12] = 2;
    Frame np2 = np;
    memcpy(np2.data(), ip4_bytes("192.0.2.52").data(), 4);
    np2[12] = 2;
    receive(1, sync_frame(0x23, 6, np2, NW_VMAC, PEER));
    EXPECT_FALSE(nat_find(nat_tables[NAT_UDP], ip4_bytes("192.0.2.52").data(), 0x2222, &out));
    EXPECT_FALSE(nat_find(nat_tables[NAT_TCP], ip4_bytes("192.0.2.52").data(), 0x2222, &out));
    // The host's TCP association on port 20000 (the fixture's) is replaced
    // by the master's, which gives that outside port to another host.
    Frame gp = ip16_bytes("192.0.2.77");
    Frame t1 = {0, 1, 0x9c, 0x41};
    gp.insert(gp.end(), t1.begin(), t1.end());
    Frame r = ip16_bytes(NW_OUTSIDE4);
    gp.insert(gp.end(), r.begin(), r.end());
    Frame t2 = {0, 1, 0x4e, 0x20};
    gp.insert(gp.end(), t2.begin(), t2.end());
    receive(1, sync_frame(0x25, 10, gp, NW_VMAC, PEER));
    GNATKEY right{};
    memcpy(right.addr, ip16_bytes(NW_OUTSIDE4).data(), 16);
    right.type = GNAT_TCP4;
    right.port = 20000;
    GNATPAIR g;
    ASSERT_TRUE(gnat_find_right(gnat_table, right, &g));
    EXPECT_EQ(hex(Frame(g.left.addr, g.left.addr + 16)), hex(ip16_bytes("192.0.2.77")));
    EXPECT_EQ(g.left.port, 40001);
}

TEST_F(SyncTest, AcknowledgedModeWindowMaxpsAndResend)
{
    run_line("set sessionsyncack 1");
    run_line("set syncackwsize 3");
    run_line("set syncackmaxps 2");
    run_line("set syncackresend 5");
    for (int i = 0; i < 10; i++)
        st_update(session_table, ("s" + std::to_string(i)).c_str(), 1, 2, 300);
    ASSERT_EQ(session_table->list_count[ST_LIST_NEW], 10);
    // No acknowledgement yet: one session a second.
    tw_clear();
    sync_second();
    EXPECT_EQ(sent_types(0x24).size(), 1u);
    EXPECT_EQ(session_table->list_count[ST_LIST_WAITACK], 1);
    // Its acknowledgement moves it to ACKED without using it, and releases
    // one more.
    SESSION *s0 = nullptr;
    st_rdlock(session_table);
    s0 = st_first(session_table, ST_LIST_WAITACK);
    st_rdunlock(session_table);
    ASSERT_NE(s0, nullptr);
    std::string id = s0->id;
    uint32_t used = s0->last_used;
    set_uptime(5100);
    tw_clear();
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, id), PEER_MAC, PEER));
    EXPECT_EQ(session_table->list_count[ST_LIST_ACKED], 1);
    EXPECT_EQ(s0->last_used, used) << "an acknowledgement is no use of the session";
    EXPECT_EQ(sent_types(0x24).size(), 1u);
    // The second acknowledgement of the second reaches syncackmaxps 2: it
    // releases nothing.
    st_rdlock(session_table);
    SESSION *s1 = st_first(session_table, ST_LIST_WAITACK);
    st_rdunlock(session_table);
    ASSERT_NE(s1, nullptr);
    tw_clear();
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, s1->id), PEER_MAC, PEER));
    EXPECT_TRUE(sent_types(0x24).empty());
    // Acknowledgements flowed: the next second sends a window of 3.
    set_uptime(5101);
    tw_clear();
    sync_second();
    EXPECT_EQ(sent_types(0x24).size(), 3u);
    // Unacknowledged for syncackresend seconds: back to NEW and sent again.
    set_uptime(5107);
    tw_clear();
    sync_second();
    // (the window of one went out first and waits)
    EXPECT_EQ(session_table->list_count[ST_LIST_WAITACK], 1);
    EXPECT_EQ(session_table->list_count[ST_LIST_NEW], 7);
    // Acknowledgements stopped: back to one a second.
    tw_clear();
    sync_second();
    EXPECT_EQ(sent_types(0x24).size(), 1u);
    // An unknown acknowledgement is logged and changes nothing.
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, "nobody"), PEER_MAC, PEER));
    EXPECT_EQ(log_count("ACK received for unknown entry: session_id=[nobody] server=1 target=2 stimeout=300"), 1);
}

TEST_F(SyncTest, ResyncRefusalsAndScheduling)
{
    struct ROW {
        const char *name;
        int ack;
        int32_t state;
        int vrid;
        const char *answer;
    } rows[] = {
        {"no acknowledged mode", 0, VRRP_MASTER, 7, "resync refused: parameter sessionsyncack not set to 1"},
        {"no VRRP", 1, VRRP_MASTER, 0, "resync refused: VRRP not activated"},
        {"backup", 1, VRRP_BACKUP, 7, "resync refused: This node is not VRRP MASTER"},
    };
    st_update(session_table, "x", 1, 2, 300);
    for (const ROW &r : rows) {
        SCOPED_TRACE(r.name);
        run_line("set sessionsyncack " + std::to_string(r.ack));
        cfg.vrrp.state = r.state;
        cfg.vrrp.vrid = r.vrid;
        EXPECT_NE(run_line("resync").find(r.answer), std::string::npos);
        EXPECT_EQ(log_count(r.answer), 1);
    }
    cfg.vrrp.vrid = 7;
    cfg.vrrp.state = VRRP_MASTER;
    run_line("set sessionsyncack 1");
    sync_second();
    ASSERT_EQ(session_table->list_count[ST_LIST_WAITACK], 1);
    EXPECT_NE(run_line("resync").find("ok, 1 entries scheduled for resync"), std::string::npos);
    EXPECT_EQ(session_table->list_count[ST_LIST_NEW], 1);
    tw_clear();
    sync_second();
    // Sent with the resync's mark; NEW is empty, but the resync is not
    // complete while its session waits for the acknowledgement.
    std::vector<Frame> sent = sent_types(0x24);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), hex(sync_frame(0x24, 20, session_payload(1, 2, 300, "x", true), NW_VMAC, "192.0.2.10")));
    sync_second();
    EXPECT_EQ(session_table->list_count[ST_LIST_NEW], 0);
    EXPECT_EQ(log_count("RESYNC COMPLETE"), 0);
    EXPECT_TRUE(sent_types(0x29).empty());
    // Acknowledged: complete, and the backup is told how many it covered.
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, "x"), PEER_MAC, PEER));
    tw_clear();
    sync_second();
    EXPECT_EQ(log_count("RESYNC COMPLETE"), 1);
    std::vector<Frame> done = sent_types(0x29);
    ASSERT_EQ(done.size(), 1u);
    uint8_t rm[6];
    network_real_mac(rm, 1);
    char mac[18];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", rm[0], rm[1], rm[2], rm[3], rm[4], rm[5]);
    EXPECT_EQ(hex(done[0]), hex(sync_frame(0x29, 0, Frame{0, 0, 0, 1, 0, 0, 0, 0}, mac, "192.0.2.10")));
    tw_clear();
    sync_second();
    EXPECT_TRUE(sent_types(0x29).empty());
}

// Without the acknowledged mode: a master answers a backup's request with
// its whole table, which the backup acknowledges session by session (only
// the marked ones), and ends it with 0x29; a backup that may preempt asks
// for the table once its updates are accepted, and does not preempt
// before it holds all of it.
TEST_F(SyncTest, TableRequestWithoutTheAcknowledgedMode)
{
    run_line("set sessionsyncack 0");
    // Master: two sessions; the request schedules both and is answered.
    cfg.vrrp.state = VRRP_MASTER;
    st_update(session_table, "m1", 1, 2, 300);
    st_update(session_table, "m2", 1, 2, 300);
    sync_second();
    EXPECT_TRUE(sent_types(0x24).empty());   // nothing to do outside a resync
    receive(1, sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER));
    EXPECT_EQ(sent_types(0x28).size(), 1u);
    EXPECT_EQ(log_count("RESYNC OF 2 ENTRIES SCHEDULED"), 1);
    // A repeated request while it runs is answered (at most once a second),
    // not scheduled again.
    receive(1, sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER));
    EXPECT_EQ(sent_types(0x28).size(), 1u);
    set_uptime(5001);
    receive(1, sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER));
    EXPECT_EQ(sent_types(0x28).size(), 2u);
    EXPECT_EQ(log_count("RESYNC OF 2 ENTRIES SCHEDULED"), 1);
    tw_clear();
    sync_second();
    std::vector<Frame> sent = sent_types(0x24);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][114], 1);
    // Its acknowledgement releases the other.
    std::string first((const char *)sent[0].data() + 50);
    tw_clear();
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, first), PEER_MAC, PEER));
    sent = sent_types(0x24);
    ASSERT_EQ(sent.size(), 1u);
    std::string second((const char *)sent[0].data() + 50);
    EXPECT_NE(first, second);
    sync_second();
    EXPECT_TRUE(sent_types(0x29).empty());
    receive(1, sync_frame(0x26, 20, session_payload(1, 2, 300, second), PEER_MAC, PEER));
    tw_clear();
    sync_second();
    ASSERT_EQ(sent_types(0x29).size(), 1u);
    EXPECT_EQ(rd32(sent_types(0x29)[0].data() + 42), 2u);
    // A session made afterwards is not sent: the mode announces it itself.
    st_update(session_table, "m3", 1, 2, 300);
    tw_clear();
    sync_second();
    EXPECT_TRUE(sent_types(0x24).empty());

    // Backup with preemption and syncackbdelay 20: asks from uptime 21.
    st_clear(session_table);
    ha_state_reset();
    run_line("set vrrppreempt 1");
    run_line("set syncackbdelay 20");
    cfg.vrrp.state = VRRP_BACKUP;
    Frame advert = sync_frame(0x21, 1, Frame{192, 0, 2, 100, 0, 0, 0, 0, 0, 0, 0, 0}, NW_VMAC, PEER);
    tw_clear();
    set_uptime(20);
    receive(1, advert);
    EXPECT_TRUE(sent_types(0x27).empty());
    EXPECT_FALSE(sync_may_preempt());
    set_uptime(21);
    receive(1, advert);
    ASSERT_EQ(sent_types(0x27).size(), 1u);
    receive(1, sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER));
    // An unmarked update is kept but not acknowledged; a marked one is both.
    tw_clear();
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "live"), NW_VMAC, PEER));
    EXPECT_NE(session("live", 1), nullptr);
    EXPECT_TRUE(sent_types(0x26).empty());
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "r1", true), NW_VMAC, PEER));
    EXPECT_EQ(sent_types(0x26).size(), 1u);
    // Each session counts once, whichever frame brought it.
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "r1", true), NW_VMAC, PEER));
    // The master says 3: one is missing, so the backup asks again.
    receive(1, sync_frame(0x29, 0, Frame{0, 0, 0, 3, 0, 0, 0, 0}, PEER_MAC, PEER));
    EXPECT_EQ(log_count("SESSION TABLE INCOMPLETE: 2 OF 3 RESYNC ENTRIES RECEIVED, ASKING AGAIN"), 1);
    EXPECT_FALSE(sync_may_preempt());
    tw_clear();
    set_uptime(22);
    receive(1, advert);
    ASSERT_EQ(sent_types(0x27).size(), 1u);
    receive(1, sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER));
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "r1", true), NW_VMAC, PEER));
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "r2", true), NW_VMAC, PEER));
    EXPECT_FALSE(sync_may_preempt());
    receive(1, sync_frame(0x29, 0, Frame{0, 0, 0, 2, 0, 0, 0, 0}, PEER_MAC, PEER));
    EXPECT_EQ(log_count("SESSION TABLE COMPLETE: 2 OF 2 RESYNC ENTRIES RECEIVED"), 1);
    EXPECT_TRUE(sync_may_preempt());
    EXPECT_EQ(log_count("PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE"), 1);
    EXPECT_EQ(log_count("PREEMPTING WITH AN INCOMPLETE SESSION TABLE"), 0);
    // Nothing asked for any more.
    tw_clear();
    set_uptime(23);
    receive(1, advert);
    EXPECT_TRUE(sent_types(0x27).empty());

    // Neither preemption nor autoresync: no request, nothing held back.
    ha_state_reset();
    run_line("set vrrppreempt 0");
    receive(1, advert);
    EXPECT_TRUE(sent_types(0x27).empty());
    EXPECT_TRUE(sync_may_preempt());
}

// A table that never completes holds preemption back for SYNC_TABLE_WAIT
// seconds after the first request, then lets it go, saying so once; so
// does giving up asking after sessionarrtimeout.
TEST_F(SyncTest, PreemptionWaitsForTheTableOnlySoLong)
{
    run_line("set vrrppreempt 1");
    run_line("set sessionarrtimeout 0");
    cfg.vrrp.state = VRRP_BACKUP;
    Frame advert = sync_frame(0x21, 1, Frame{192, 0, 2, 100, 0, 0, 0, 0, 0, 0, 0, 0}, NW_VMAC, PEER);
    set_uptime(11);
    receive(1, advert);
    receive(1, sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER));
    set_uptime(11 + SYNC_TABLE_WAIT);
    EXPECT_FALSE(sync_may_preempt());
    set_uptime(12 + SYNC_TABLE_WAIT);
    EXPECT_TRUE(sync_may_preempt());
    EXPECT_TRUE(sync_may_preempt());
    EXPECT_EQ(log_count("SESSION TABLE STILL INCOMPLETE 301 SECONDS AFTER THE FIRST REQUEST"), 1);
    EXPECT_EQ(log_count("PREEMPTING WITH AN INCOMPLETE SESSION TABLE: 0 ENTRIES RECEIVED"), 1);
    // A late 0x29 changes nothing any more.
    receive(1, sync_frame(0x29, 0, Frame{0, 0, 0, 0, 0, 0, 0, 0}, PEER_MAC, PEER));
    EXPECT_EQ(log_count("SESSION TABLE COMPLETE"), 0);

    // No answer at all: the request gives up after sessionarrtimeout.
    ha_state_reset();
    run_line("set sessionarrtimeout 30");
    set_uptime(31);
    receive(1, advert);
    EXPECT_EQ(log_count("NO SESSION AUTORESYNC ACK FROM MASTER, GIVING UP"), 1);
    EXPECT_TRUE(sync_may_preempt());
    EXPECT_EQ(log_count("PREEMPTING WITH AN INCOMPLETE SESSION TABLE: 0 ENTRIES RECEIVED"), 2);
}

TEST_F(SyncTest, AutoresyncHandshakeOnTheTestClock)
{
    run_line("set sessionsyncack 1");
    run_line("set sessionautoresync 1");
    run_line("set sessionarrtimeout 30");
    cfg.vrrp.state = VRRP_BACKUP;
    Frame advert = sync_frame(0x21, 1, Frame{192, 0, 2, 100, 0, 0, 0, 0, 0, 0, 0, 0}, NW_VMAC, PEER);
    // Before uptime 11: no request; from 11 one per advertisement.
    set_uptime(10);
    receive(1, advert);
    EXPECT_TRUE(sent_types(0x27).empty());
    EXPECT_FALSE(sync_may_preempt());
    set_uptime(11);
    receive(1, advert);
    ASSERT_EQ(sent_types(0x27).size(), 1u);
    EXPECT_EQ(sent_types(0x27)[0].size(), 50u);
    // The master's acknowledgement, then a duplicate.
    receive(1, sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER));
    receive(1, sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER));
    EXPECT_EQ(log_count("SESSION AUTORESYNC ACK FROM MASTER RECEIVED"), 2);   // the duplicate's text holds it too
    EXPECT_EQ(log_count("DUPLICATE SESSION AUTORESYNC ACK FROM MASTER RECEIVED"), 1);
    // Answered is not complete: preemption waits for the master's 0x29.
    EXPECT_FALSE(sync_may_preempt());
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "r", true), NW_VMAC, PEER));
    receive(1, sync_frame(0x29, 0, Frame{0, 0, 0, 1, 0, 0, 0, 0}, PEER_MAC, PEER));
    EXPECT_TRUE(sync_may_preempt());
    tw_clear();
    set_uptime(12);
    receive(1, advert);
    EXPECT_TRUE(sent_types(0x27).empty());
    // Without an answer the backup gives up past sessionarrtimeout, once.
    ha_state_reset();
    set_uptime(31);
    receive(1, advert);
    receive(1, advert);
    EXPECT_EQ(log_count("NO SESSION AUTORESYNC ACK FROM MASTER, GIVING UP"), 1);
    // The master answers a request with a resync and 0x28.
    ha_state_reset();
    cfg.vrrp.state = VRRP_MASTER;
    tw_clear();
    receive(1, sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER));
    EXPECT_EQ(log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP"), 1);
    EXPECT_EQ(sent_types(0x28).size(), 1u);
    // With the NAT associations once more: the fixture's TCP and echo ones.
    EXPECT_EQ(sent_types(0x25).size(), 2u);
}

TEST_F(SyncTest, SessionFramesWithTheirOwnEthernetType)
{
    run_line("set sessionsyncetype 1");
    sync_announce_session("y", 1, 2, 300);
    std::vector<Frame> s = sent_types(0x24);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(rd16(s[0].data() + 12), 0x8B00);
    GNATPAIR g{};
    g.left.type = g.right.type = GNAT_TCP4;
    sync_announce_gnat(g);
    EXPECT_EQ(rd16(sent_types(0x25)[0].data() + 12), 0x0800);
    // The backup takes them.
    cfg.vrrp.state = VRRP_BACKUP;
    receive(1, sync_frame(0x24, 20, session_payload(1, 2, 300, "z"), NW_VMAC, PEER, 100, 0x8B00));
    EXPECT_NE(session("z", 1), nullptr);
}

// A frame that does not come from the peer changes nothing and sends
// nothing, whatever it carries; each is counted under its reason. Each row
// is sent to a node in the given state, after an optional change of the
// setting, and is then sent once more as the peer would, which is taken.
TEST_F(SyncTest, FramesNotFromThePeerChangeNothingAndSendNothing)
{
    struct ROW {
        const char *name;
        int32_t state;
        uint8_t type;
        const char *src;
        const char *mac;     // nullptr: the one the peer sends this type from
        int slot;
        int reason;
        std::function<void()> setup;
    };
    const std::vector<ROW> rows = {
        {"session from outside the VRRP network", VRRP_BACKUP, 0x24, "198.51.100.99", nullptr, 1, VRRP_DROP_OUTSIDE, {}},
        {"session from a wrong MAC", VRRP_BACKUP, 0x24, PEER, "02:00:00:00:00:99", 1, VRRP_DROP_MAC, {}},
        {"session from another host of the network", VRRP_BACKUP, 0x24, "192.0.2.99", nullptr, 1, VRRP_DROP_NOT_PEER, {}},
        {"session on another network's interface", VRRP_BACKUP, 0x24, PEER, nullptr, 3, VRRP_DROP_INTERFACE, {}},
        {"session on a member beside the sync interface", VRRP_BACKUP, 0x24, PEER, nullptr, 2, VRRP_DROP_INTERFACE,
         [] { cfg.networks[1].synciface = 1; }},
        {"session before the peer was heard", VRRP_BACKUP, 0x24, PEER, nullptr, 1, VRRP_DROP_UNHEARD,
         [] { cfg.vrrp.peer_heard = 0; }},
        {"session from a peer not listed", VRRP_BACKUP, 0x24, PEER, nullptr, 1, VRRP_DROP_NOT_LISTED,
         [] { run_line("vrrp peer 192.0.2.12"); }},
        {"NAT entry from outside", VRRP_BACKUP, 0x23, "198.51.100.99", nullptr, 1, VRRP_DROP_OUTSIDE, {}},
        {"GNAT association from a wrong MAC", VRRP_BACKUP, 0x25, PEER, PEER_MAC, 1, VRRP_DROP_MAC, {}},
        {"resync acknowledgement from outside", VRRP_BACKUP, 0x28, "198.51.100.99", nullptr, 1, VRRP_DROP_OUTSIDE, {}},
        {"acknowledgement from outside", VRRP_MASTER, 0x26, "198.51.100.99", nullptr, 1, VRRP_DROP_OUTSIDE, {}},
        {"acknowledgement from the virtual MAC", VRRP_MASTER, 0x26, PEER, NW_VMAC, 1, VRRP_DROP_MAC, {}},
        {"resync request from outside", VRRP_MASTER, 0x27, "198.51.100.99", nullptr, 1, VRRP_DROP_OUTSIDE, {}},
        {"resync request from a wrong MAC", VRRP_MASTER, 0x27, PEER, "02:00:00:00:00:99", 1, VRRP_DROP_MAC, {}},
        {"resync request on another network's interface", VRRP_MASTER, 0x27, PEER, nullptr, 3, VRRP_DROP_INTERFACE,
         {}},
    };
    for (const ROW &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        run_line("set sessionsyncack 1");
        run_line("set sessionautoresync 1");
        if (r.setup)
            r.setup();
        cfg.vrrp.state = r.state;
        // The master's session waits for its acknowledgement.
        st_update(session_table, "203.0.113.20:0", 1, 2, 300);
        set_uptime(5001);
        sync_second();
        ASSERT_EQ(session_table->list_count[ST_LIST_WAITACK], r.state == VRRP_MASTER ? 1 : 0);
        const char *peer_mac = (r.type == 0x23 || r.type == 0x24 || r.type == 0x25) ? NW_VMAC : PEER_MAC;
        Frame payload;
        int count = 0;
        switch (r.type) {
        case 0x24:
        case 0x26:
            payload = session_payload(1, 2, 300, r.type == 0x24 ? "198.51.100.9:1234" : "203.0.113.20:0");
            count = 20;
            break;
        case 0x23: {
            payload = ip4_bytes("192.0.2.53");
            Frame rest(20, 0);
            rest[0] = 0x22;
            rest[1] = 0x22;
            rest[4] = 0x55;
            rest[5] = 0x55;
            rest[8] = 1;
            payload.insert(payload.end(), rest.begin(), rest.end());
            count = 6;
            break;
        }
        case 0x25: {
            payload = ip16_bytes("192.0.2.77");
            Frame t1 = {0, 1, 0x9c, 0x41};
            payload.insert(payload.end(), t1.begin(), t1.end());
            Frame rr = ip16_bytes(NW_OUTSIDE4);
            payload.insert(payload.end(), rr.begin(), rr.end());
            Frame t2 = {0, 1, 0x4e, 0x20};
            payload.insert(payload.end(), t2.begin(), t2.end());
            count = 10;
            break;
        }
        default:
            payload = Frame(8, 0);
        }
        auto state_now = [] {
            STCOUNTS c;
            st_counts(session_table, &c);
            NATPAIR np;
            GNATKEY right{};
            memcpy(right.addr, ip16_bytes(NW_OUTSIDE4).data(), 16);
            right.type = GNAT_TCP4;
            right.port = 20000;
            GNATPAIR g{};
            gnat_find_right(gnat_table, right, &g);
            return std::to_string(c.total) + "/" + std::to_string(c.fresh) + "/" + std::to_string(c.waitack) + "/" +
                   std::to_string(c.acked) + " nat " +
                   std::to_string(nat_find(nat_tables[NAT_UDP], ip4_bytes("192.0.2.53").data(), 0x2222, &np)) +
                   " gnat " + std::to_string(g.left.port) + " autoresync " + std::to_string(sync_may_preempt());
        };
        std::string before = state_now();
        int logs = log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP") + log_count("AUTORESYNC ACK FROM MASTER");
        tw_clear();
        EXPECT_EQ(receive(r.slot, sync_frame(r.type, count, payload, r.mac ? r.mac : peer_mac, r.src)), 1);
        EXPECT_EQ(state_now(), before);
        EXPECT_EQ(tw_sent_count(), 0);
        EXPECT_EQ(log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP") + log_count("AUTORESYNC ACK FROM MASTER"), logs);
        EXPECT_EQ(dropped(r.reason), 1u);
        EXPECT_EQ(log_count("dropped VRRP frame"), 1);
        EXPECT_EQ(log_count(vrrp_drop_text(r.reason)), 1);
        // The peer's own frame of the same kind is taken (once it has been
        // heard, and on the sync interface, and listed).
        if (r.reason == VRRP_DROP_UNHEARD)
            hear_peer();
        if (r.reason == VRRP_DROP_NOT_LISTED)
            run_line("vrrp peer 192.0.2.12,192.0.2.11");
        int slot = r.reason == VRRP_DROP_INTERFACE ? 1 : r.slot;
        tw_clear();
        receive(slot, sync_frame(r.type, count, payload, peer_mac, PEER));
        if (r.type == 0x28)   // not asking: the backup only logs it
            EXPECT_GT(log_count("AUTORESYNC ACK FROM MASTER"), logs);
        else
            EXPECT_NE(state_now(), before);
        run_line("no vrrp peer");
        cfg.networks[1].synciface = SYNCIFACE_NONE;
    }
}

// A flood of resync requests from the peer: the first schedules the whole
// table and is answered; the others, while that resync runs, schedule
// nothing and are counted, with one log line in ten seconds, and are
// answered at most once a second (a backup whose answer was lost asks
// until it hears one). Once the resync is complete, a new request
// schedules the table again.
TEST_F(SyncTest, ResyncRequestsOneAtATime)
{
    run_line("set sessionsyncack 1");
    run_line("set sessionautoresync 1");
    for (int i = 0; i < 5; i++) {
        st_update(session_table, ("s" + std::to_string(i)).c_str(), 1, 2, 300);
        st_set_acked(session_table, session(("s" + std::to_string(i)).c_str(), 1));
    }
    Frame req = sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER);
    receive(1, req);
    EXPECT_EQ(sent_types(0x28).size(), 1u);
    EXPECT_EQ(log_count("RESYNC OF 5 ENTRIES SCHEDULED"), 1);
    tw_clear();
    for (int i = 0; i < 100; i++) {
        set_uptime(5000 + (uint32_t)i / 10);
        receive(1, req);
    }
    EXPECT_TRUE(sent_types(0x24).empty());
    EXPECT_EQ(sent_types(0x28).size(), 9u) << "one answer in each of the seconds 5001 to 5009";
    EXPECT_EQ(dropped(VRRP_DROP_RESYNC_BUSY), 100u);
    EXPECT_EQ(log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP"), 1);
    EXPECT_EQ(log_count("dropped VRRP frame"), 1) << "one message in the ten seconds of the flood";
    EXPECT_NE(run_line("show vrrp").find("dropped   100: a resync is already running"), std::string::npos);
    // The resync runs out (no acknowledgements: one session a second), then
    // a request is answered again.
    for (uint32_t t = 5010; t < 5030 && log_count("RESYNC COMPLETE") == 0; t++) {
        set_uptime(t);
        sync_second();
        st_rdlock(session_table);
        for (SESSION *s = st_first(session_table, ST_LIST_WAITACK); s != nullptr;) {
            SESSION *next = st_next(s);
            st_set_acked_unlocked(session_table, s);
            s = next;
        }
        st_rdunlock(session_table);
    }
    ASSERT_EQ(log_count("RESYNC COMPLETE"), 1);
    tw_clear();
    set_uptime(5030);
    receive(1, req);
    EXPECT_EQ(sent_types(0x28).size(), 1u);
    EXPECT_EQ(log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP"), 2);
    tw_clear();
    receive(1, req);
    EXPECT_EQ(tw_sent_count(), 0);
    EXPECT_EQ(log_count("dropped VRRP frame"), 2) << "the interval is over";
}

// What one node did in a round of StateResetGivesAFreshNodeAtBothEndsOfAResync.
struct SEEN {
    int scheduled;      // as master, it scheduled the request
    size_t requests;    // as backup, it sent 0x27
    bool may_preempt;
    int deferred_logs;  // as backup, it logged its wait
    bool operator==(const SEEN &) const = default;
    friend std::ostream &operator<<(std::ostream &o, const SEEN &s)
    {
        return o << "scheduled " << s.scheduled << ", requests " << s.requests << ", may preempt " << s.may_preempt
                 << ", deferred logs " << s.deferred_logs;
    }
};

// The record's reset gives a freshly started node at both ends of a
// resync, which one node holds apart: as master, with a resync running, it
// answers a new request without scheduling it; as backup, with its request
// answered, it asks no more and has logged its wait. After the reset it
// does what it did the first time.
TEST_F(SyncTest, StateResetGivesAFreshNodeAtBothEndsOfAResync)
{
    run_line("set vrrppreempt 1");
    run_line("set sessionarrtimeout 0");
    Frame req = sync_frame(0x27, 0, Frame(8, 0), PEER_MAC, PEER);
    Frame ack = sync_frame(0x28, 0, Frame(8, 0), PEER_MAC, PEER);
    Frame advert = sync_frame(0x21, 1, Frame{192, 0, 2, 100, 0, 0, 0, 0, 0, 0, 0, 0}, NW_VMAC, PEER);
    auto round = [&](uint32_t now) {
        int scheduled = log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP");
        int deferred = log_count("PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE");
        set_uptime(now);
        cfg.vrrp.state = VRRP_MASTER;
        receive(1, req);
        cfg.vrrp.state = VRRP_BACKUP;
        tw_clear();
        receive(1, advert);
        SEEN seen;
        seen.requests = sent_types(0x27).size();
        receive(1, ack);
        seen.may_preempt = sync_may_preempt();
        seen.scheduled = log_count("AUTORESYNC REQUEST RECEIVED FROM BACKUP") - scheduled;
        seen.deferred_logs = log_count("PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE") - deferred;
        return seen;
    };
    const SEEN fresh{1, 1, false, 1};
    EXPECT_EQ(round(5000), fresh);
    EXPECT_EQ(round(5001), (SEEN{0, 0, false, 0}));
    ha_state_reset();
    EXPECT_EQ(round(5002), fresh);
}

} // namespace
