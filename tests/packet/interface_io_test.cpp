// Sending with outmtu and its failure warnings, the multi-interface send
// operations, receive counters, link detection and "show ifstat".
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <thread>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "packet/arp.h"
#include "packet/interface_io.h"
#include "packet/packet_state.h"
#include "packet/regular_callback.h"
#include "packet_fixture.h"
#include "support/json_check.h"

namespace {

std::string log_text() { return run_line("show log"); }

IFCOUNTS counts(int slot)
{
    IFCOUNTS c;
    interface_counts(slot, &c);
    return c;
}

Frame sized(size_t n)
{
    return FrameBuilder().eth("02:00:00:00:00:01", "02:00:00:00:00:02").ethertype(0x88b5).payload(std::string(n - 14, 'x')).build();
}

TEST_F(PacketTest, OutmtuCutsFrames)
{
    run_line("set outmtu 100");
    Frame f = sized(1514);
    interface_send(1, f.data(), (int)f.size());
    ASSERT_EQ(tw_sent_count(), 1);
    EXPECT_EQ(tw_sent(0)->len, 100);
    EXPECT_EQ(counts(1).sent_bytes, 100u);
    EXPECT_EQ(counts(1).sent_packets, 1u);
}

struct FAILROW {
    size_t len;           // frame length
    int err;              // planted errno
    const char *message;  // start of the expected log line
};

TEST_F(PacketTest, SlotWithoutDeviceSendsNothing)
{
    // An enabled vpn slot has no descriptor; its frames must not reach
    // descriptor 0. A pipe stands in for standard input to see them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[1], 0), 0);
    INTERFACE &i = cfg.interfaces[5];
    i.access = ACCESS_VPN;
    i.enabled = 1;
    i.fd = 0;
    Frame f = sized(60);
    interface_send(5, f.data(), (int)f.size());
    dup2(saved, 0);
    close(saved);
    close(fds[1]);
    char buf[64];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    EXPECT_EQ(counts(5).sent_packets, 0u);
    i.enabled = 0;
}

TEST_F(PacketTest, SendFailuresWarnAndCountNothing)
{
    const FAILROW rows[] = {
        {1600, EMSGSIZE, "WARNING: failed to write JUMBO frame of len 1600 to eth1, please check MTU"},
        {1500, EMSGSIZE, "WARNING: failed to write frame of len 1500 to eth1, errno = 90"},
        {1600, ENOBUFS, "WARNING: failed to write frame of len 1600 to eth1, errno = 105"},
    };
    unsigned now = 2000;
    for (const FAILROW &r : rows) {
        SCOPED_TRACE(r.message);
        set_uptime(now += 10);   // one line a second at most: each row in a second of its own
        Frame f = sized(r.len);
        tw_fail_next_send(1, r.err);
        interface_send(1, f.data(), (int)f.size());
        EXPECT_NE(log_text().find(r.message), std::string::npos) << log_text();
        EXPECT_EQ(counts(1).sent_packets, 0u);
        EXPECT_EQ(counts(1).sent_bytes, 0u);
        EXPECT_EQ(tw_sent_count(), 0);
    }
    // A flood of failures in one second writes one line; the next second's
    // line tells how many were left out.
    set_uptime(now += 10);
    Frame f = sized(1000);
    for (int n = 0; n < 50; n++) {
        tw_fail_next_send(1, ENOBUFS);
        interface_send(1, f.data(), (int)f.size());
    }
    set_uptime(now + 1);
    tw_fail_next_send(1, ENOBUFS);
    interface_send(1, f.data(), (int)f.size());
    const std::string text = log_text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("failed to write frame of len 1000", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("failed to write frame of len 1000 to eth1, errno = 105 (49 more like it left out)"),
              std::string::npos)
        << text;
}

TEST_F(PacketTest, SendSetsSkipDisabledInterfaces)
{
    Frame f = sized(60);
    cfg.interfaces[2].enabled = 0;
    interface_send_all(f.data(), (int)f.size());
    ASSERT_EQ(tw_sent_count(), 2);
    EXPECT_EQ(tw_sent(0)->slot, 1);
    EXPECT_EQ(tw_sent(1)->slot, 3);
    tw_clear();
    int32_t flags[IFSLOTS] = {};
    flags[2] = flags[3] = 1;
    interface_send_set(f.data(), (int)f.size(), flags);
    ASSERT_EQ(tw_sent_count(), 1);
    EXPECT_EQ(tw_sent(0)->slot, 3);
    tw_clear();
    interface_send_others(3, f.data(), (int)f.size());
    ASSERT_EQ(tw_sent_count(), 1);
    EXPECT_EQ(tw_sent(0)->slot, 1);
}

TEST_F(PacketTest, ReceiveCountsEvenWithoutChain)
{
    Frame f = sized(64);
    EXPECT_EQ(receive(2, f), 0);
    EXPECT_EQ(receive(2, Frame()), 0);  // a 0-byte read is counted too
    EXPECT_EQ(counts(2).recv_packets, 2u);
    EXPECT_EQ(counts(2).recv_bytes, 64u);
}

TEST_F(PacketTest, Lookups)
{
    EXPECT_EQ(interface_slot_by_name("eth2"), 2);
    EXPECT_EQ(interface_slot_by_name("eth"), -1);
    EXPECT_EQ(interface_by_name("eth3"), &cfg.interfaces[3]);
    EXPECT_EQ(interface_by_name("nope"), nullptr);
    // Unused slots (slot 0 included) have empty names; "" names none.
    EXPECT_EQ(interface_slot_by_name(""), -1);
    EXPECT_EQ(interface_by_name(""), nullptr);
    EXPECT_STREQ(interface_name(1), "eth1");
    EXPECT_STREQ(interface_name(30), "");
}

class LinkTest : public PacketTest {
protected:
    TempRoot root;
    std::string sysfs;
    void SetUp() override
    {
        PacketTest::SetUp();
        sysfs = root.path;
        packet_state.link.sysfs_root = sysfs.c_str();
    }
    void TearDown() override
    {
        packet_state.link.sysfs_root = "";
        PacketTest::TearDown();
    }
    void carrier(const char *ifname, const char *text)
    {
        std::string dir = root.path + "/sys";
        mkdir(dir.c_str(), 0755);
        dir += "/class";
        mkdir(dir.c_str(), 0755);
        dir += "/net";
        mkdir(dir.c_str(), 0755);
        dir += std::string("/") + ifname;
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/carrier", text);
    }
};

TEST_F(LinkTest, CarrierFile)
{
    struct {
        const char *name;     // interface name
        const char *content;  // carrier file text, nullptr = no file
        int fd;               // descriptor to give the slot
        int up;               // expected link state
    } rows[] = {
        {"veth0", "1\n", 5, 1},
        {"veth1", "0\n", 5, 0},
        {"veth2", "1", 5, 0},
        {"veth3", nullptr, 5, 0},
        {"veth4", "1\nextra\n", 5, 1},
        {"kvn7", "1\n", 0, 0},     // four-character kvn name: no file is read
        {"kvn7", nullptr, 9, 1},
        {"kvnab", nullptr, 9, 0},  // five characters: the carrier file decides
        {"kvnab", "1\n", 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.content ? r.content : "(none)"));
        if (r.content != nullptr)
            carrier(r.name, r.content);
        INTERFACE &i = cfg.interfaces[10];
        snprintf(i.name, sizeof i.name, "%s", r.name);
        i.fd = r.fd;
        EXPECT_EQ(interface_link_state(10), r.up);
        i.fd = 0;
    }
}

TEST_F(LinkTest, DetectionLogsChanges)
{
    carrier("eth1", "1\n");
    link_detection_step(1);
    EXPECT_EQ(cfg.interfaces[1].link_state, 1);
    EXPECT_NE(log_text().find("link detected on interface 1 (eth1)"), std::string::npos);
    log_reset();
    link_detection_step(1);
    EXPECT_EQ(log_text(), "kvn# ");  // no change, no message
    carrier("eth1", "0\n");
    link_detection_step(1);
    EXPECT_EQ(cfg.interfaces[1].link_state, 0);
    EXPECT_NE(log_text().find("link lost on interface 1 (eth1)"), std::string::npos);
}

TEST_F(PacketTest, ShowIfstat)
{
    Frame f = sized(100);
    receive(1, f);
    interface_send(3, f.data(), 60);
    cfg.interfaces[3].link_state = 1;
    std::string out = run_line("show ifstat");
    std::string expected = "\nindex 0 (eth1)\nindex 1 (eth2)\nindex 2 (eth3)\n\n";
    const char *macs[] = {"02:00:00:00:01:01", "02:00:00:00:02:02", "02:00:00:00:03:03"};
    const char *counts[] = {"  received:\n    packets 1\n    bytes   100\n  sent:\n    packets 0\n    bytes   0\n",
                            "  received:\n    packets 0\n    bytes   0\n  sent:\n    packets 0\n    bytes   0\n",
                            "  received:\n    packets 0\n    bytes   0\n  sent:\n    packets 1\n    bytes   60\n"};
    for (int s = 1; s <= 3; s++) {
        expected += "interface " + std::to_string(s) + " (eth" + std::to_string(s) + ")\n";
        expected += s == 3 ? "  link detection: TRUE\n" : "  link detection: FALSE\n";
        expected += std::string("  address:\n    ") + macs[s - 1] + "\n";
        expected += counts[s - 1];
        expected += "  dumped:\n    bytes   0\n\n";
    }
    EXPECT_EQ(out, expected + "kvn# ");
    // The older item name gives the same listing.
    EXPECT_EQ(run_line("show interfaces"), out);
}

// The JSON form of `show ifstat`: the open order and every open
// interface with its counters as numbers.
TEST_F(PacketTest, ShowIfstatJson)
{
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    Frame f = sized(100);
    receive(1, f);
    interface_send(3, f.data(), 60);
    cfg.interfaces[3].link_state = 1;
    std::string out = run_output("show ifstat json");
    EXPECT_EQ(json_schema_errors(out, R"({"open": [{"index": "int", "name": "str"}], "interfaces": [{
        "interface": "int", "name": "str", "link_detection": "str", "address": "str",
        "received_packets": "int", "received_bytes": "int", "sent_packets": "int", "sent_bytes": "int",
        "dumped_bytes": "int", "dropped_packets": "int", "tp_packets?": "int", "tp_drops?": "int"}]})"),
              "")
        << out;
    std::string expected = R"({"interfaces": [)";
    const char *macs[] = {"02:00:00:00:01:01", "02:00:00:00:02:02", "02:00:00:00:03:03"};
    const char *counts[] = {R"("received_bytes": 100, "received_packets": 1, "sent_bytes": 0, "sent_packets": 0})",
                            R"("received_bytes": 0, "received_packets": 0, "sent_bytes": 0, "sent_packets": 0})",
                            R"("received_bytes": 0, "received_packets": 0, "sent_bytes": 60, "sent_packets": 1})"};
    for (int s = 1; s <= 3; s++) {
        if (s > 1)
            expected += ", ";
        expected += std::string(R"({"address": ")") + macs[s - 1] + R"(", "dropped_packets": 0, "dumped_bytes": 0, )";
        expected += R"("interface": )" + std::to_string(s) + R"(, "link_detection": ")" + (s == 3 ? "TRUE" : "FALSE");
        expected += R"(", "name": "eth)" + std::to_string(s) + R"(", )" + counts[s - 1];
    }
    expected += R"(], "open": [{"index": 0, "name": "eth1"}, {"index": 1, "name": "eth2"}, {"index": 2, "name": "eth3"}]})";
    EXPECT_EQ(json_python_value(out), expected);
    // The older item name has the same JSON form.
    EXPECT_EQ(run_output("show interfaces json"), out);
}

// Frames dropped on receipt get a section of their own, only on the
// interfaces that dropped any, so the listing is unchanged until then.
TEST_F(PacketTest, ShowIfstatListsDropsOnceThereAreAny)
{
    Frame group = FrameBuilder().eth("02:00:00:00:00:01", "01:00:5e:00:00:01").ethertype(0x88b5).payload("x").build();
    EXPECT_EQ(receive(2, group), 0);
    EXPECT_EQ(receive(2, group), 0);
    std::string out = run_line("show ifstat");
    EXPECT_NE(out.find("interface 2 (eth2)\n  link detection: FALSE\n  address:\n    02:00:00:00:02:02\n"
                       "  received:\n    packets 2\n    bytes   30\n  sent:\n    packets 0\n    bytes   0\n"
                       "  dumped:\n    bytes   0\n  dropped:\n    packets 2\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dropped:"), out.rfind("dropped:")) << out;
    interface_counts_clear(2);
    EXPECT_EQ(run_line("show ifstat").find("dropped:"), std::string::npos);
}

// Frames no station sends as they are: dropped before the chain, each
// counted under its reason (a cut packet whose header sum no longer fits
// is counted as cut, the first rule it breaks).
TEST_F(PacketTest, DropsBeforeTheChainByReason)
{
    Frame udp = FrameBuilder().eth("02:00:00:00:00:02", "02:00:00:00:00:01").ipv4("192.0.2.1", "192.0.2.2")
                    .udp(1024, 53).payload("query").build();
    Frame group = udp, cut = udp, sum = udp;
    group[6] = 0x01;                                   // a group source MAC
    cut[17] = (uint8_t)(cut[17] + 40);                 // IP total length beyond the frame
    sum[14 + 10] ^= 0x10;                              // header checksum wrong
    struct ROW {
        const char *name;
        Frame frame;
        int reason;
    } rows[] = {{"group source", group, DROP_GROUP_SOURCE}, {"cut", cut, DROP_TRUNCATED},
                {"header checksum", sum, DROP_IP_CHECKSUM}};
    for (const ROW &r : rows) {
        SCOPED_TRACE(r.name);
        IFCOUNTS before = counts(3);
        EXPECT_EQ(receive(3, r.frame), 0);
        IFCOUNTS after = counts(3);
        EXPECT_EQ(after.dropped, before.dropped + 1);
        for (int why = 0; why < DROP_REASONS; why++)
            EXPECT_EQ(after.dropped_by[why], before.dropped_by[why] + (why == r.reason ? 1u : 0u))
                << drop_reason_name(why);
    }
    EXPECT_STREQ(drop_reason_name(DROP_ECHO_CHECKSUM), "echo_checksum");
    EXPECT_STREQ(drop_reason_name(DROP_REASONS), "");
    interface_counts_clear(3);
    EXPECT_EQ(counts(3).dropped_by[DROP_TRUNCATED], 0u);
}

// A closed interface keeps its descriptor number, held by an inert socket,
// so a thread still holding the number can never reach a file opened
// later; opening the interface again puts its new socket at the same
// number. Runs in a child with a network namespace of its own (its lo is
// the device), so it needs the rights to make one.
TEST_F(PacketTest, ClosedInterfaceKeepsItsDescriptorNumber)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        auto domain = [](int fd) {
            int d = -1;
            socklen_t l = sizeof d;
            return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &d, &l) == 0 ? d : -1;
        };
        INTERFACE &i = cfg.interfaces[7];
        snprintf(i.name, IFNAMELEN, "lo");
        i.access = ACCESS_RAW;
        if (interface_open(7) != 1)
            _exit(1);
        int number = interface_fd(7);
        if (number <= 0 || domain(number) != AF_PACKET)
            _exit(2);
        interface_close(7);
        if (interface_fd(7) != 0 || domain(number) != AF_UNIX)
            _exit(3);
        char byte = 0;
        if (write(number, &byte, 1) >= 0)
            _exit(4);  // the inert socket refuses frames
        int other = open("/dev/null", O_RDONLY);
        if (other < 0 || other == number)
            _exit(5);
        if (interface_open(7) != 1 || interface_fd(7) != number || domain(number) != AF_PACKET)
            _exit(6);
        interface_close(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

// The kernel's statistics come as what happened since the last read:
// added up, the totals never lose a read.
TEST(RingStats, AddsEveryRead)
{
    struct ROW {
        unsigned packets, drops;  // one read
        uint64_t total_packets, total_drops;  // the totals after it
    };
    const ROW rows[] = {
        {10, 2, 10, 2},
        {0, 0, 10, 2},
        {5, 5, 15, 7},
        // Each read holds 32 bits; the totals go on past them.
        {0xffffffffu, 0xfffffff0u, 15 + 0xffffffffull, 7 + 0xfffffff0ull},
        {0xffffffffu, 0x20u, 15 + 2 * 0xffffffffull, 0x100000017ull},
    };
    RINGSTATS total = {};
    for (const ROW &r : rows) {
        struct tpacket_stats read = {r.packets, r.drops};
        ring_stats_add(&total, read);
        EXPECT_EQ(total.packets, r.total_packets) << r.packets;
        EXPECT_EQ(total.drops, r.total_drops) << r.drops;
    }
}

// A real packet socket on the lo of a network namespace of the child's
// own, whose ring nobody reads: each listing reads (and so resets) the
// kernel's counts, yet the drops listed only grow, through the
// once-a-second step and the close of the socket too. Needs the rights to
// make a namespace.
TEST_F(PacketTest, KernelDropsAccumulateAcrossListings)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr = {};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
            _exit(10);
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0)
            _exit(11);
        INTERFACE &i = cfg.interfaces[7];
        snprintf(i.name, IFNAMELEN, "lo");
        i.access = ACCESS_RAW;
        if (interface_open(7) != 1)
            _exit(12);
        int tx = socket(AF_PACKET, SOCK_RAW, 0);
        struct sockaddr_ll to = {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = (int)if_nametoindex("lo");
        to.sll_halen = 6;
        if (tx < 0 || to.sll_ifindex == 0)
            _exit(13);
        Frame f = sized(60);
        auto send = [&](int n) {
            for (int k = 0; k < n; k++)
                if (sendto(tx, f.data(), f.size(), 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)f.size())
                    return false;
            return true;
        };
        // Enough to fill the ring (or the receive buffer) and then some.
        uint32_t slots = packet_state.io.ifio[7].ring_frame_count.load();
        int fill = (int)(slots != 0 ? slots : 4096) * 2 + 100;
        if (!send(fill))
            _exit(14);
        RINGSTATS first, second;
        if (!interface_ring_stats(7, &first) || first.drops == 0)
            _exit(15);
        // Few more frames: all dropped, as the ring is still full. The
        // kernel's next read alone would give only these.
        const int more = 20;
        if (!send(more))
            _exit(16);
        interface_ring_stats_collect();
        if (!send(more))
            _exit(17);
        if (!interface_ring_stats(7, &second) || second.drops < first.drops + 2 * more)
            _exit(18);
        std::string listed = run_line("show ifstat");
        char want[64];
        snprintf(want, sizeof want, "    tp_drops %llu\n", (unsigned long long)second.drops);
        if (listed.find(want) == std::string::npos) {
            // The listing read the sockets again: at least what was counted.
            size_t at = listed.find("    tp_drops ");
            if (at == std::string::npos || strtoull(listed.c_str() + at + 13, nullptr, 10) < second.drops)
                _exit(19);
        }
        if (!send(more))
            _exit(20);
        uint64_t listed_before_close = packet_state.io.ring_totals[7].drops;
        interface_close(7);
        if (packet_state.io.ring_totals[7].drops < listed_before_close + more)
            _exit(21);
        interface_counts_clear(7);
        if (packet_state.io.ring_totals[7].drops != 0)
            _exit(22);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of its own (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

TEST_F(PacketTest, ShowIfstatSkipsClosedSlots)
{
    tw_detach_all();
    EXPECT_EQ(run_line("show ifstat"), "\nkvn# ");
    cfg.interfaces[4].access = ACCESS_VPN;  // a vpn interface gets no descriptor
    snprintf(cfg.interfaces[4].name, IFNAMELEN, "kvn4");
    EXPECT_EQ(interface_open(4), 1);
    EXPECT_EQ(cfg.interfaces[4].fd, 0);
    EXPECT_EQ(run_line("show ifstat"), "\nkvn# ");
}

TEST_F(PacketTest, OpenFailures)
{
    INTERFACE &i = cfg.interfaces[5];
    snprintf(i.name, IFNAMELEN, "kvnnosuch%d", (int)getpid() % 1000);
    i.access = 7;
    EXPECT_EQ(interface_open(5), -1);
    EXPECT_NE(log_text().find("unknown access method interface"), std::string::npos);
    EXPECT_EQ(i.fd, 0);
    i.access = ACCESS_RAW;
    EXPECT_EQ(interface_open(5), -1);
    EXPECT_EQ(i.fd, 0);
    EXPECT_NE(log_text().find("cannot create socket for kvnnosuch"), std::string::npos) << log_text();
}

TEST_F(PacketTest, ShowThreads)
{
    packet_state.io.thread_count = 1;
    packet_state.io.threads[0].number = 1;
    packet_state.io.threads[0].slot = 2;
    packet_state.io.threads[0].packets = 1;
    receive(2, sized(60));
    receive(2, sized(60));
    receive(2, sized(60));
    EXPECT_EQ(run_line("show threads"), " thread no 1\n   interface 2 (eth2)\n   packets processed 1 (33.3%)\nkvn# ");
    packet_state.io.thread_count = 0;
}

// Two reader threads of one interface answer echo requests concurrently,
// each counting on counters of its own, while the listings sum them: the
// sums only grow while the readers run, and at the end "show threads" and
// "show ifstat" give the totals of both threads plus a frame another
// thread sent. Clearing starts the interface's counts from zero again.
TEST_F(PacketTest, ReaderThreadCountsAreSummed)
{
    NETWORK &n = cfg.networks[1];
    n.registered = n.enabled = 1;
    n.member[1] = 1;
    uint8_t key[16];
    ipv4_mapped(key, ip4_bytes("192.0.2.10").data());
    arp_make_entry(key, mac_bytes("06:00:c0:00:02:0a").data(), 1, 0, 1, 1, 0, nullptr);
    ASSERT_EQ(chain_set("ping"), 1);
    const Frame echo = FrameBuilder()
                           .eth("06:00:c0:00:02:0a", "02:00:00:00:00:c1")
                           .ipv4("192.0.2.50", "192.0.2.10")
                           .icmp_echo(8, 7, 1, std::string(18, 'e'))
                           .build();
    const int per_thread = 3000;
    packet_state.io.thread_count = 2;
    for (int k = 0; k < 2; k++) {
        packet_state.io.threads[k].number = k + 1;
        packet_state.io.threads[k].slot = 1;
        packet_state.io.threads[k].packets = 0;
    }
    std::atomic<int> answered{0};
    auto reader = [&](int k) {
        uint8_t buf[FRAMEBUF];
        for (int i = 0; i < per_thread; i++) {
            memcpy(buf, echo.data(), echo.size());
            answered += interface_frame_in(1, buf, (int)echo.size(), false, &packet_state.io.threads[k]);
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    uint64_t last = 0;
    bool shrank = false;
    for (int polls = 0; polls < 100000 && answered.load() < 2 * per_thread; polls++) {
        uint64_t now = counts(1).recv_packets;
        shrank = shrank || now < last;
        last = now;
        run_line("show threads");
    }
    a.join();
    b.join();
    EXPECT_FALSE(shrank);
    EXPECT_EQ(answered.load(), 2 * per_thread);
    interface_send(1, echo.data(), (int)echo.size());

    const std::string per = "   interface 1 (eth1)\n   packets processed " + std::to_string(per_thread) + " (50.0%)\n";
    EXPECT_EQ(run_line("show threads"), " thread no 1\n" + per + " thread no 2\n" + per + "kvn# ");
    const uint64_t total = 2 * per_thread, bytes = total * echo.size();
    const std::string listed = "  received:\n    packets " + std::to_string(total) + "\n    bytes   " +
                               std::to_string(bytes) + "\n  sent:\n    packets " + std::to_string(total + 1) +
                               "\n    bytes   " + std::to_string(bytes + echo.size()) + "\n";
    EXPECT_NE(run_line("show ifstat").find("interface 1 (eth1)\n  link detection: FALSE\n  address:\n    "
                                           "02:00:00:00:01:01\n" + listed),
              std::string::npos)
        << run_line("show ifstat");

    interface_counts_clear(1);
    EXPECT_EQ(counts(1).recv_packets, 0u);
    EXPECT_EQ(counts(1).sent_bytes, 0u);
    EXPECT_EQ(receive(1, echo), 1);
    EXPECT_EQ(counts(1).recv_packets, 1u);
    EXPECT_EQ(counts(1).recv_bytes, echo.size());
    EXPECT_EQ(counts(1).sent_packets, 1u);
    packet_state.io.thread_count = 0;
}

} // namespace
