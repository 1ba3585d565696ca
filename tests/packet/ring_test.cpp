// Receive rings and batched sends on the test wire: the test plays the
// kernel's part on a ring over its own memory (slot headers and frames as
// a TPACKET_V2 ring holds them), the readers' serving takes the frames
// through the chain, and the frames the chain sends leave in a batch.
#include <cerrno>
#include <linux/if_packet.h>
#include <string>
#include <vector>

#include "config/config_state.h"
#include "packet/interface_io.h"
#include "packet/machash.h"
#include "packet/ring.h"
#include "packet/tx_batch.h"
#include "packet_fixture.h"
#include "support/ring_kernel.h"

namespace {

IFCOUNTS counts(int slot)
{
    IFCOUNTS c;
    interface_counts(slot, &c);
    return c;
}

const uint32_t MACOFF = ring_kernel_macoff();

// A ring over test memory, and the kernel's side of it.
struct TestRing {
    RINGGEOM g;
    std::vector<uint8_t> mem;
    RXRING r;
    uint32_t head = 0;  // the slot the "kernel" writes next

    explicit TestRing(RINGGEOM geom) : g(geom), mem(ring_bytes(geom) + 64)
    {
        ring_over(&r, mem.data(), g);
    }

    tpacket2_hdr *slot(uint32_t k) { return reinterpret_cast<tpacket2_hdr *>(ring_slot(&r, k)); }

    void put(const Frame &f, uint32_t flags = 0, int tci = -1, int snap = -1)
    {
        ASSERT_TRUE(ring_kernel_put(&r, head, f.data(), (int)f.size(), flags, tci, snap))
            << "slot " << head << " still held by the reader";
        head = (head + 1) % r.frame_count;
    }
};

Frame numbered(int k, size_t payload = 50)
{
    std::string data = "frame-" + std::to_string(k);
    data.resize(payload, '.');
    return FrameBuilder()
        .eth("02:00:00:00:00:99", "02:00:00:00:00:0a")
        .ipv4("192.0.2.10", "192.0.2.99")
        .udp((uint16_t)(40000 + k), 9)
        .payload(data)
        .build();
}

// The frame with an 802.1Q tag (TPID 0x8100, this TCI) behind its source MAC.
Frame tagged(const Frame &f, uint16_t tci)
{
    Frame t(f.begin(), f.begin() + 12);
    t.insert(t.end(), {0x81, 0x00, (uint8_t)(tci >> 8), (uint8_t)tci});
    t.insert(t.end(), f.begin() + 12, f.end());
    return t;
}

class RingTest : public PacketTest {
protected:
    TXBATCH *batch = new TXBATCH();

    void SetUp() override
    {
        PacketTest::SetUp();
        // Frames from slot 1 to an unknown MAC are flooded to slots 2 and 3.
        ASSERT_EQ(chain_set("switch"), 1);
    }
    void TearDown() override
    {
        PacketTest::TearDown();
        delete batch;
    }

    int serve(TestRing &ring) { return interface_serve_ring(1, &ring.r, batch, nullptr); }

    // The frames sent on a slot, in order.
    static std::vector<Frame> out(int slot)
    {
        std::vector<Frame> v;
        for (int i = 0; i < tw_sent_count_slot(slot); i++) {
            const TWFRAME *f = tw_sent_slot(slot, i);
            v.emplace_back(f->data, f->data + f->len);
        }
        return v;
    }
};

TEST(RingGeometry, SlotsHoldTheMtuAndTheRingTakesBursts)
{
    struct ROW {
        int mtu;
        int longest;  // the longest frame a slot must hold whole
    };
    const ROW rows[] = {{576, 576 + 18}, {1500, 1518}, {9000, 9018}, {16000, FRAMEBUF - 1}, {65535, FRAMEBUF - 1}};
    for (const ROW &row : rows) {
        SCOPED_TRACE(row.mtu);
        RINGGEOM g;
        ASSERT_TRUE(ring_geometry(row.mtu, &g));
        EXPECT_GE(ring_frame_limit(g), row.longest);
        EXPECT_LE(ring_frame_limit(g), 2 * FRAMEBUF) << "slots need not hold more than the reader's buffer";
        EXPECT_EQ(g.frame_size % TPACKET_ALIGNMENT, 0u);
        EXPECT_EQ(g.block_size % 4096, 0u);
        ASSERT_GE(g.block_size, g.frame_size);
        EXPECT_EQ(g.frame_count % (g.block_size / g.frame_size), 0u) << "whole blocks";
        EXPECT_GE(ring_bytes(g), 4u << 20);
        EXPECT_GE(g.frame_count, 400u);
    }
    RINGGEOM g;
    EXPECT_FALSE(ring_geometry(0, &g));
    EXPECT_EQ(g.frame_size, 0u);
    RINGGEOM std1500;
    ASSERT_TRUE(ring_geometry(1500, &std1500));
    EXPECT_EQ(std1500.frame_size, 2048u);
    EXPECT_GE(std1500.frame_count, 2048u);
}

// Frames as the kernel hands them over: plain, with the VLAN tag taken
// off, and with the UDP checksum left to offload. They leave as they were
// on the wire, with real checksums, every slot goes back to the kernel,
// and the sends of the whole batch go out after it, per interface in order.
TEST_F(RingTest, FramesLeaveAsTheyCameAndSendsGoOutBatched)
{
    TestRing ring({2048, 4, 4096});  // two slots a block, two blocks
    Frame plain = numbered(1), vlan = numbered(2), csum = numbered(3);
    ring.put(plain);
    ring.put(vlan, 0, 0xa064);
    ring.put(offloaded(csum), TP_STATUS_CSUMNOTREADY);
    EXPECT_EQ(serve(ring), 3);
    EXPECT_EQ(ring.r.next, 3u);
    for (uint32_t k = 0; k < 4; k++)
        EXPECT_EQ(ring.slot(k)->tp_status, (uint32_t)TP_STATUS_KERNEL) << "slot " << k;
    const std::vector<Frame> want = {plain, tagged(vlan, 0xa064), csum};
    for (int slot : {2, 3}) {
        SCOPED_TRACE(slot);
        std::vector<Frame> got = out(slot);
        ASSERT_EQ(got.size(), 3u);
        for (size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(hex(got[k]), hex(want[k])) << "frame " << k;
            EXPECT_EQ(checksum_errors(got[k]), "") << "frame " << k;
        }
    }
    // Sent one at a time, the floods would alternate between slots 2 and 3.
    ASSERT_EQ(tw_sent_count(), 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(tw_sent(i)->slot, i < 3 ? 2 : 3) << "send " << i;
    EXPECT_EQ(counts(1).recv_packets, 3u);
    EXPECT_EQ(counts(2).sent_packets, 3u);
    EXPECT_EQ(counts(3).sent_bytes, plain.size() + vlan.size() + 4 + csum.size());

    // The ring wraps: the next frames are in slots 3, 0 and 1.
    tw_clear();
    for (int k = 4; k <= 6; k++)
        ring.put(numbered(k));
    EXPECT_EQ(serve(ring), 3);
    EXPECT_EQ(ring.r.next, 2u);
    std::vector<Frame> got = out(2);
    ASSERT_EQ(got.size(), 3u);
    for (int k = 4; k <= 6; k++)
        EXPECT_EQ(hex(got[(size_t)k - 4]), hex(numbered(k)));
    EXPECT_EQ(serve(ring), 0) << "nothing waits";
}

// A frame whose slot held only its beginning is dropped, counted and
// warned about with the slot's limit; the frames around it go on.
TEST_F(RingTest, FrameLongerThanItsSlotIsDroppedNotCut)
{
    TestRing ring({2048, 4, 4096});
    Frame big = numbered(2, 3000);
    ring.put(numbered(1));
    ring.put(big, 0, -1, 2048 - (int)MACOFF);
    ring.put(numbered(3));
    EXPECT_EQ(serve(ring), 3);
    std::vector<Frame> got = out(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]), hex(numbered(1)));
    EXPECT_EQ(hex(got[1]), hex(numbered(3)));
    EXPECT_EQ(counts(1).dropped, 1u);
    EXPECT_EQ(counts(1).dropped_by[DROP_TOO_LONG], 1u);
    EXPECT_EQ(counts(1).recv_packets, 3u);
    std::string log = run_line("show log");
    std::string warning = "WARNING: dropped frame of len " + std::to_string(big.size()) + " on eth1, longer than " +
                          std::to_string(2048 - MACOFF) + " bytes";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    for (uint32_t k = 0; k < 3; k++)
        EXPECT_EQ(ring.slot(k)->tp_status, (uint32_t)TP_STATUS_KERNEL) << "slot " << k;
}

// More sends than a batch holds: the batch goes out whenever it is full,
// and every interface still gets its frames in the order they came.
TEST_F(RingTest, FullBatchesGoOutInOrder)
{
    // Each frame is flooded twice and takes 4 KiB of a batch, so a batch
    // is full after half as many frames as its bytes would suggest; the
    // wire's log keeps all of the sends.
    const int per_batch = TXBATCH_BYTES / 4096 / 2;
    const int n = per_batch * 2 - 1;
    ASSERT_LE(2 * n, TW_MAXFRAMES);
    TestRing ring({8192, 64, 8192});
    for (int k = 0; k < n; k++)
        ring.put(numbered(k, 4000));
    EXPECT_EQ(serve(ring), n);
    for (int slot : {2, 3}) {
        SCOPED_TRACE(slot);
        std::vector<Frame> got = out(slot);
        ASSERT_EQ(got.size(), (size_t)n);
        for (int k = 0; k < n; k++)
            ASSERT_EQ(hex(got[(size_t)k]), hex(numbered(k, 4000))) << "frame " << k;
    }
    // The first full batch left before the last frames were read.
    EXPECT_EQ(tw_sent(per_batch)->slot, 3);
    EXPECT_EQ(tw_sent(2 * per_batch)->slot, 2);
    EXPECT_EQ(counts(2).sent_packets, (uint64_t)n);
}

// A frame forwarded as the last thing done with it is sent from the
// reader's buffer itself, and the next frame is received into a spare
// one; any other send is copied. Every buffer is spare again once the
// batch has gone out.
TEST_F(RingTest, ForwardedFrameIsLentNotCopied)
{
    tx_batch_begin(batch);
    uint8_t *first = tx_batch_reader_buffer(batch);
    Frame a = numbered(1, 300), b = numbered(2, 300);
    memcpy(first, a.data(), a.size());
    interface_send_last(2, first, (int)a.size());
    EXPECT_EQ(batch->count, 1);
    EXPECT_EQ(batch->used, 0u) << "nothing copied";
    uint8_t *second = tx_batch_reader_buffer(batch);
    EXPECT_NE(second, first);
    memcpy(second, b.data(), b.size());
    interface_send(3, second, (int)b.size());  // not the last use: copied
    EXPECT_GT(batch->used, 0u);
    EXPECT_EQ(tx_batch_reader_buffer(batch), second);
    memset(second, 0, b.size());  // the copy went out as it was sent
    Frame c = numbered(3, 40);
    interface_send_last(2, c.data(), (int)c.size());  // not the reader's buffer: copied
    tx_batch_end();
    std::vector<Frame> two = out(2), three = out(3);
    ASSERT_EQ(two.size(), 2u);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(hex(two[0]), hex(a));
    EXPECT_EQ(hex(two[1]), hex(c));
    EXPECT_EQ(hex(three[0]), hex(b));
    EXPECT_EQ(batch->spare_count, TXBATCH_FRAMES);
}

// Frames switched to a learnt MAC are lent to the batch: more of them than
// the batch holds go out in order while the reader's buffers go round,
// however long each is (the wire keeps the first TW_MAXFRAMES and counts
// the rest).
TEST_F(RingTest, LentFramesGoOutWholeAcrossFullBatches)
{
    mh_insert(mac_table, mac_bytes("02:00:00:00:00:99").data(), 2);
    const int n = TXBATCH_FRAMES * 2 + 7;
    TestRing ring({8192, 256, 8192});
    auto frame = [](int k) { return numbered(k, k % 3 == 0 ? 4000 : 60 + k); };
    for (int k = 0; k < n; k++)
        ring.put(frame(k));
    EXPECT_EQ(serve(ring), n);
    EXPECT_EQ(counts(2).sent_packets, (uint64_t)n);
    EXPECT_EQ(counts(3).sent_packets, 0u);
    std::vector<Frame> got = out(2);
    ASSERT_EQ(got.size(), (size_t)TW_MAXFRAMES);
    for (int k = 0; k < TW_MAXFRAMES; k++)
        ASSERT_EQ(hex(got[(size_t)k]), hex(frame(k))) << "frame " << k;
    EXPECT_EQ(batch->spare_count, TXBATCH_FRAMES);

    // The buffers that went round serve the next frames as well.
    tw_clear();
    ring.put(frame(1000));
    EXPECT_EQ(serve(ring), 1);
    got = out(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0]), hex(frame(1000)));
}

// What interface_send does to a frame holds in a batch too: the outmtu
// cut, and a failed write that is logged, counts nothing and leaves the
// frames behind it to go out.
TEST_F(RingTest, BatchedSendsAreCutAndFailuresLogged)
{
    run_line("set outmtu 100");
    TestRing ring({2048, 4, 4096});
    ring.put(numbered(1, 400));
    ring.put(numbered(2, 400));
    tw_fail_next_send(2, ENOBUFS);
    EXPECT_EQ(serve(ring), 2);
    std::vector<Frame> two = out(2), three = out(3);
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(three.size(), 2u);
    Frame second = numbered(2, 400);
    EXPECT_EQ(hex(two[0]), hex(Frame(second.begin(), second.begin() + 100)));
    for (const Frame &f : three)
        EXPECT_EQ(f.size(), 100u);
    EXPECT_EQ(counts(2).sent_packets, 1u);
    EXPECT_EQ(counts(2).sent_bytes, 100u);
    EXPECT_EQ(counts(3).sent_bytes, 200u);
    std::string log = run_line("show log");
    EXPECT_NE(log.find("WARNING: failed to write frame of len 100 to eth2, errno = 105"), std::string::npos) << log;
}

// Outside a served batch (commands, probes, tests) a send is written at
// once; a frame larger than a whole batch sends what is queued first.
TEST_F(RingTest, SendsOutsideABatchAndHugeFramesGoAtOnce)
{
    Frame f = numbered(1);
    interface_send(2, f.data(), (int)f.size());
    EXPECT_EQ(tw_sent_count(), 1) << "no batch: written at once";
    tw_clear();
    tx_batch_begin(batch);
    interface_send(2, f.data(), (int)f.size());
    EXPECT_EQ(tw_sent_count(), 0) << "queued";
    static uint8_t huge[TXBATCH_BYTES + 1];
    EXPECT_FALSE(tx_batch_queue(2, huge, TXBATCH_BYTES + 1));
    EXPECT_EQ(tw_sent_count(), 1) << "what was queued went out before the huge frame";
    tx_batch_end();
    EXPECT_EQ(tw_sent_count(), 1);
    EXPECT_FALSE(tx_batch_queue(2, f.data(), (int)f.size())) << "the batch ended";
}

} // namespace
