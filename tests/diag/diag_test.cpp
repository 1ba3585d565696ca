// Diagnostics on the test wire: the traffic dump (files, what they hold,
// rotation, a failed write, the errors), packet injection (the listing,
// the verdicts, the packet range, the errors) and the loopback benchmark
// (the module's accounting and `show benchmark` on a test clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <pcap/pcap.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "command/process.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "diag/benchmark.h"
#include "diag/diag_state.h"
#include "diag/dump.h"
#include "packet/chain.h"
#include "packet/interface_io.h"
#include "packet/test_wire.h"
#include "support/support.h"

namespace {

const uint8_t HW1[6] = {0x02, 0xaa, 0, 0, 0, 1};
const uint8_t HW2[6] = {0x02, 0xaa, 0, 0, 0, 2};

// A frame of len bytes, its bytes numbered by `mark` so frames differ.
std::vector<uint8_t> frame_of(int len, int mark)
{
    std::vector<uint8_t> f((size_t)len);
    for (int k = 0; k < len; k++)
        f[(size_t)k] = (uint8_t)(mark + k);
    memcpy(f.data(), "\x02\xbb\x00\x00\x00\x01\x02\xcc\x00\x00\x00\x02\x88\xb5", 14);   // a local ethertype
    return f;
}

// The records of a capture file; *ok is false when libpcap reports an error.
std::vector<std::vector<uint8_t>> read_capture(const std::string &path, bool *ok)
{
    std::vector<std::vector<uint8_t>> frames;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_open_offline(path.c_str(), err);
    *ok = p != nullptr;
    if (p == nullptr)
        return frames;
    struct pcap_pkthdr *h;
    const u_char *data;
    int r;
    while ((r = pcap_next_ex(p, &h, &data)) == 1) {
        if (h->caplen != h->len)
            *ok = false;
        frames.emplace_back(data, data + h->caplen);
    }
    if (r != PCAP_ERROR_BREAK)
        *ok = false;
    *ok = *ok && pcap_datalink(p) == DLT_EN10MB;
    pcap_close(p);
    return frames;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Diag : public ::testing::Test {
  protected:
    TempRoot root;
    std::string dir;
    void SetUp() override
    {
        tw_detach_all();
        kvn_test_reset();
        ASSERT_TRUE(tw_attach(1, "eth1", HW1));
        ASSERT_TRUE(tw_attach(2, "eth2", HW2));
        dir = root.file("/dumps");
        mkdir(dir.c_str(), 0755);
    }
    void TearDown() override
    {
        dump_close(1);
        dump_close(2);
        tw_detach_all();
    }
};

// ---------------------------------------------------------------------------
// Dump

TEST_F(Diag, DumpFileName)
{
    char name[256];
    setenv("TZ", "UTC", 1);
    tzset();
    dump_file_name(name, sizeof name, "/var/tmp/d", "eth1", 1797186905L);   // 2026-12-13 18:35:05 UTC
    EXPECT_STREQ(name, "/var/tmp/d/eth1.20261213183505");
    dump_file_name(name, sizeof name, "x", "lb2", 0);
    EXPECT_STREQ(name, "x/lb2.19700101000000");
}

// Received and sent frames are recorded as they are read and written, a
// sent one cut to outmtu as it was written.
TEST_F(Diag, DumpRecordsBothDirections)
{
    ASSERT_EQ(chain_set("rt"), 1);
    int r = 0;
    EXPECT_EQ(run_output("dump eth1 " + dir, &r), "");
    ASSERT_EQ(r, 1);
    EXPECT_STREQ(cfg.interfaces[1].dumpdir, dir.c_str());
    auto in1 = frame_of(60, 1), out1 = frame_of(200, 2), in2 = frame_of(1514, 3);
    tw_receive(1, in1.data(), (int)in1.size());
    interface_send(1, out1.data(), (int)out1.size());
    params[P_OUTMTU].current = 100;
    interface_send(1, out1.data(), (int)out1.size());
    params[P_OUTMTU].current = 0;
    tw_receive(1, in2.data(), (int)in2.size());
    tw_receive(2, in1.data(), (int)in1.size());   // another interface: not recorded
    EXPECT_EQ(cfg.interfaces[1].dumped_bytes, 60u + 200 + 100 + 1514);
    EXPECT_EQ(run_output("no dump eth1", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(cfg.interfaces[1].dumpdir, "");

    auto names = files_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("eth1.20", 0), 0u) << names[0];
    bool ok;
    auto frames = read_capture(dir + "/" + names[0], &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], in1);
    EXPECT_EQ(frames[1], out1);
    EXPECT_EQ(frames[2], std::vector<uint8_t>(out1.begin(), out1.begin() + 100));
    EXPECT_EQ(frames[3], in2);
    // The sends reached the wire all the same.
    EXPECT_EQ(tw_sent_count_slot(1), 2);
}

TEST_F(Diag, DumpErrors)
{
    write_file(root.file("/plain"), "x");
    struct CASE {
        std::string line;
        std::string out;
    } cases[] = {
        {"dump eth9 " + dir, "  ERROR: invalid interface specifier\n"},
        {"dump eth1 " + root.file("/missing"), "  ERROR: cannot stat " + root.file("/missing") + "\n"},
        {"dump eth1 " + root.file("/plain"), "  ERROR: " + root.file("/plain") + " not a directory\n"},
        {"no dump eth1", "  ERROR: not open\n"},
        {"no dump eth9", "  ERROR: invalid interface specifier\n"},
    };
    for (const CASE &c : cases) {
        int r = 1;
        EXPECT_EQ(run_output(c.line, &r), c.out) << c.line;
        EXPECT_EQ(r, 0) << c.line;
    }
    params[P_MULTITHREADING].current = 1;
    for (const std::string &line : {"dump eth1 " + dir, std::string("no dump eth1")}) {
        int r = 1;
        EXPECT_EQ(run_output(line, &r), "  ERROR: dump not available with multithreading scheduler\n") << line;
        EXPECT_EQ(r, 0);
    }
    params[P_MULTITHREADING].current = 0;
    EXPECT_TRUE(files_in(dir).empty());
}

// A second dump on a dumping interface ends the first (its file complete)
// and starts the next; `disable`'s dump_close ends it as well.
TEST_F(Diag, SecondDumpEndsTheFirst)
{
    std::string dir2 = root.file("/dumps2");
    mkdir(dir2.c_str(), 0755);
    auto f = frame_of(100, 7);
    run_output("dump eth1 " + dir);
    tw_receive(1, f.data(), (int)f.size());
    run_output("dump eth1 " + dir2);
    tw_receive(1, f.data(), (int)f.size());
    tw_receive(1, f.data(), (int)f.size());
    dump_close(1);
    EXPECT_EQ(cfg.interfaces[1].dumper, nullptr);
    bool ok1, ok2;
    EXPECT_EQ(read_capture(dir + "/" + files_in(dir).at(0), &ok1).size(), 1u);
    EXPECT_EQ(read_capture(dir2 + "/" + files_in(dir2).at(0), &ok2).size(), 2u);
    EXPECT_TRUE(ok1 && ok2);
}

// dumprotation 1: a new file after each MiB. Within one second the names
// would be the same; none is overwritten, each file is whole.
TEST_F(Diag, RotationNeverOverwrites)
{
    params[P_DUMPROTATION].current = 1;
    run_output("dump eth1 " + dir);
    auto f = frame_of(1500, 9);
    const int count = 3000;   // about 4.3 MiB
    for (int k = 0; k < count; k++) {
        f[20] = (uint8_t)k;
        f[21] = (uint8_t)(k >> 8);
        tw_receive(1, f.data(), (int)f.size());
    }
    run_output("no dump eth1");
    auto names = files_in(dir);
    ASSERT_GE(names.size(), 4u);
    std::set<int> seen;
    size_t total = 0;
    for (const std::string &n : names) {
        bool ok;
        auto frames = read_capture(dir + "/" + n, &ok);
        EXPECT_TRUE(ok) << n;
        total += frames.size();
        for (const auto &fr : frames)
            seen.insert(fr[20] | fr[21] << 8);
    }
    EXPECT_EQ(total, (size_t)count);
    EXPECT_EQ(seen.size(), (size_t)count);
    // A file per MiB: 700 frames of 1500 bytes reach it.
    bool ok;
    EXPECT_EQ(read_capture(dir + "/" + names[0], &ok).size(), 700u);
}

// A write that fails (the file size limit stands for a full disk) stops
// dumping with a log line; the file keeps every whole record and stays
// readable, and frames are still sent.
TEST_F(Diag, FailedWriteStopsDumping)
{
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    run_output("dump eth1 " + dir);
    struct rlimit small = {300 * 1024, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto f = frame_of(1400, 5);
    int k = 0;
    for (; k < 2000 && cfg.interfaces[1].dumper != nullptr; k++)
        interface_send(1, f.data(), (int)f.size());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(cfg.interfaces[1].dumper, nullptr) << "dumping did not stop";
    EXPECT_EQ(log_count("write error on the dump file of eth1, dumping stopped"), 1);
    EXPECT_STREQ(cfg.interfaces[1].dumpdir, "");
    auto names = files_in(dir);
    ASSERT_EQ(names.size(), 1u);
    bool ok;
    auto frames = read_capture(dir + "/" + names[0], &ok);
    EXPECT_TRUE(ok);
    EXPECT_GT(frames.size(), 100u);
    EXPECT_LT(frames.size(), (size_t)k);
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, 24 + frames.size() * (16 + 1400));
    // Forwarding went on: the wire saw every frame sent.
    EXPECT_EQ(tw_sent_count_slot(1) + tw_overflow(), k);
    // More frames: no dump, no error.
    interface_send(1, f.data(), (int)f.size());
}

// ---------------------------------------------------------------------------
// Inject

class Inject : public Diag {
  protected:
    std::string pcap;
    std::vector<std::vector<uint8_t>> sent;
    void SetUp() override
    {
        Diag::SetUp();
        // Five frames received on the wire, written as a capture file.
        for (int k = 1; k <= 5; k++) {
            auto f = frame_of(k == 2 ? 20 : 40 + k, k * 16);
            sent.push_back(f);
            tw_receive(2, f.data(), (int)f.size());
        }
        pcap = root.file("/five.pcap");
        ASSERT_TRUE(tw_write_pcap(pcap.c_str()));
        tw_clear();
    }
    static std::string hex(const std::vector<uint8_t> &f)
    {
        std::string s;
        char b[4];
        for (size_t k = 0; k < f.size(); k++) {
            snprintf(b, sizeof b, "%02X ", f[k]);
            s += b;
            if (k % 16 == 15)
                s += "\n";
        }
        if (f.size() % 16 != 0)
            s += "\n";
        return s;
    }
};

TEST_F(Inject, ListingAndVerdicts)
{
    ASSERT_EQ(chain_set("vrrp,arp,ping"), 1);
    int r = 0;
    std::string out = run_output("inject 1 " + pcap + " 3", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "no:      3 len:     43\n" + hex(sent[2]) +
                       "      vrrp ... continue\n       arp ... continue\n      ping ... continue\n");
    EXPECT_EQ(log_count("test inject_interface=1"), 1);
    // A module that consumes the frame ends its chain: a benchmark test
    // frame during a run.
    params[P_BMWSIZE].current = 1;
    run_output("benchmark eth1 eth2");
    std::vector<uint8_t> bm(64);
    benchmark_frame(bm.data(), 64, 1);
    tw_clear();
    tw_receive(2, bm.data(), (int)bm.size());
    std::string one = root.file("/bm.pcap");
    ASSERT_TRUE(tw_write_pcap(one.c_str()));
    ASSERT_EQ(chain_set("vrrp,benchmark,arp"), 1);
    out = run_output("inject 2 " + one + " 1 1", &r);
    EXPECT_NE(out.find("      vrrp ... continue\n benchmark ... done.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("arp ..."), std::string::npos) << out;
}

// First packet 3 without a last one runs exactly the third: reading stops
// at the fourth, so a broken fifth record is never reached.
TEST_F(Inject, Ranges)
{
    ASSERT_EQ(chain_set("rt"), 1);
    std::string cut = root.file("/cut.pcap");
    std::string text = read_file(pcap);
    write_file(cut, text.substr(0, text.size() - 10));   // the fifth record cut short
    int r = 0;
    std::string out = run_output("inject 1 " + cut + " 3", &r);
    EXPECT_EQ(out.find("no:      1"), std::string::npos);
    EXPECT_NE(out.find("no:      3 len:     43\n"), std::string::npos);
    EXPECT_EQ(out.find("no:      4"), std::string::npos);
    EXPECT_EQ(out.find("error during pcap_loop()"), std::string::npos) << out;
    out = run_output("inject 1 " + cut + " 2 5", &r);
    EXPECT_NE(out.find("no:      2 len:     20\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no:      4 len:     44\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error during pcap_loop(), return code -1\n"), std::string::npos) << out;
    EXPECT_EQ(r, 1);
    // Beyond the last packet of the file: nothing.
    EXPECT_EQ(run_output("inject 1 " + pcap + " 9 12", &r), "");
}

TEST_F(Inject, Errors)
{
    struct CASE {
        std::string args;
        std::string out;
        int result;
    } cases[] = {
        {"0 " + pcap + " 1", "  ERROR: invalid interface index\n", 0},
        {"-1 " + pcap + " 1", "  ERROR: invalid interface index\n", 0},
        {"30 " + pcap + " 1", "  ERROR: invalid interface index\n", 0},
        {"x " + pcap + " 1", "  ERROR: invalid interface index\n", 0},
        {"5 " + pcap + " 1", "  ERROR: interface 5 not registered\n", 0},
        {"1 " + pcap + " 0", "  ERROR: invalid packet numbers or range error\n", 0},
        {"1 " + pcap + " 3 2", "  ERROR: invalid packet numbers or range error\n", 0},
        {"1 " + pcap + " a", "  ERROR: invalid packet numbers or range error\n", 0},
        {"1 " + pcap + " 1 0", "  ERROR: invalid packet numbers or range error\n", 0},
    };
    for (const CASE &c : cases) {
        int r = -1;
        EXPECT_EQ(run_output("inject " + c.args, &r), c.out) << c.args;
        EXPECT_EQ(r, c.result) << c.args;
    }
    cfg.interfaces[3].registered = 1;
    int r = 1;
    EXPECT_EQ(run_output("inject 3 " + pcap + " 1", &r), "  ERROR: interface 3 not enabled\n");
    EXPECT_EQ(r, 0);

    // The file: missing, of another link type, a frame too long; the
    // command reports and succeeds.
    std::string missing = root.file("/missing.pcap");
    std::string out = run_output("inject 1 " + missing + " 1", &r);
    EXPECT_EQ(out.rfind("  ERROR: cannot open pcap file \"" + missing, 0), 0u) << out;
    EXPECT_EQ(r, 1);
    // Nor a pipe, which would keep the command waiting.
    std::string fifo = root.file("/fifo.pcap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(run_output("inject 1 " + fifo + " 1", &r), "  ERROR: cannot open pcap file \"" + fifo + ": not a regular file\"\n");
    std::string raw = root.file("/raw.pcap");
    pcap_t *dead = pcap_open_dead(DLT_RAW, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, raw.c_str());
    pcap_dump_close(d);
    pcap_close(dead);
    EXPECT_EQ(run_output("inject 1 " + raw + " 1", &r),
              "  ERROR: pcap file \"" + raw + "\" has link type RAW, only Ethernet (EN10MB) can be injected\n");
    EXPECT_EQ(r, 1);
    std::string big = root.file("/big.pcap");
    dead = pcap_open_dead(DLT_EN10MB, 65535);
    d = pcap_dump_open(dead, big.c_str());
    std::vector<uint8_t> huge(12000, 0xab);
    struct pcap_pkthdr h = {};
    h.caplen = h.len = (bpf_u_int32)huge.size();
    pcap_dump((u_char *)d, &h, huge.data());
    pcap_dump((u_char *)d, &h, huge.data());
    pcap_dump_close(d);
    pcap_close(dead);
    EXPECT_EQ(run_output("inject 1 " + big + " 1 2", &r),
              "no:      1 len:  12000\nerror: hdr->caplen 12000 exceeds max MTU, calling pcap_breakloop()\n");
}

// ---------------------------------------------------------------------------
// Benchmark

class Benchmark : public Diag {
  protected:
    void SetUp() override
    {
        Diag::SetUp();
        ASSERT_EQ(chain_set("benchmark"), 1);
        params[P_BMPSIZE].current = 64;
        params[P_BMWSIZE].current = 4;
        params[P_BMDURATION].current = 10;
        set_uptime(100);
    }
    // Sends test frame seq back on eth2, as the loop would.
    static int back(uint32_t seq)
    {
        uint8_t f[64];
        benchmark_frame(f, 64, seq);
        return tw_receive(2, f, 64);
    }
    static uint32_t seq_of(const TWFRAME *f)
    {
        return (uint32_t)f->data[16] << 24 | (uint32_t)f->data[17] << 16 | (uint32_t)f->data[18] << 8 | f->data[19];
    }
};

TEST_F(Benchmark, RunAndShow)
{
    EXPECT_EQ(run_output("show benchmark"), "  no benchmark data available\n");
    int r = 0;
    EXPECT_EQ(run_output("benchmark eth1 eth2", &r), "");
    EXPECT_EQ(r, 1);
    // The announce frame on the receiving side, the window on the sending.
    ASSERT_EQ(tw_sent_count_slot(2), 1);
    const TWFRAME *a = tw_sent_slot(2, 0);
    EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + a->len),
              (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 6, 2, 2, 2, 2, 2, 0x8b, 0x00}));
    ASSERT_EQ(tw_sent_count_slot(1), 4);
    for (int k = 0; k < 4; k++) {
        const TWFRAME *t = tw_sent_slot(1, k);
        EXPECT_EQ(t->len, 64);
        EXPECT_EQ(seq_of(t), (uint32_t)k + 1);
        EXPECT_EQ(memcmp(t->data, "\x06\x02\x02\x02\x02\x02\x06\x01\x01\x01\x01\x01\x8b\x00", 14), 0);
    }
    // 1 back in order, 2 lost, 3 and 4 back: each answered with the frame
    // a window further on; in order are 1 and 4 only.
    EXPECT_EQ(back(1), 1);
    EXPECT_EQ(back(3), 1);
    EXPECT_EQ(back(4), 1);
    ASSERT_EQ(tw_sent_count_slot(1), 7);
    EXPECT_EQ(seq_of(tw_sent_slot(1, 4)), 5u);
    EXPECT_EQ(seq_of(tw_sent_slot(1, 5)), 7u);
    EXPECT_EQ(seq_of(tw_sent_slot(1, 6)), 8u);
    // Another destination passes on.
    auto other = frame_of(64, 1);
    EXPECT_EQ(tw_receive(2, other.data(), 64), 0);
    BMSTATE b = benchmark_state();
    EXPECT_EQ(b.received, 3u);
    EXPECT_EQ(b.in_order, 2u);
    EXPECT_EQ(b.next_expected, 5u);

    set_uptime(104);
    EXPECT_EQ(run_output("show benchmark"), "  benchmark active and running:\n"
                                            "    duration (seconds) : 10\n"
                                            "    packetsize         : 64\n"
                                            "    window size        : 4\n"
                                            "    packets sent       : 7\n"
                                            "    packets received   : 3\n"
                                            "    seconds remaining  : 6\n");
    // A second start leaves the run as it is.
    EXPECT_EQ(run_output("benchmark eth1 eth2", &r), "  ERROR: benchmark already active and running\n");
    EXPECT_EQ(tw_sent_count_slot(1), 7);
    // The duration is the one taken at the start.
    params[P_BMDURATION].current = 1000;
    set_uptime(110);
    EXPECT_EQ(back(5), 0);   // the run is over: frames pass on
    EXPECT_EQ(run_output("show benchmark"), "  benchmark finished with the following results:\n"
                                            "    duration (seconds)        : 10\n"
                                            "    packetsize                : 64\n"
                                            "    window size               : 4\n"
                                            "    packets sent              : 7\n"
                                            "    packets received total    : 3\n"
                                            "    packets received in order : 2\n"
                                            "    packets per second        : 0\n"
                                            "    bytes per second          : 19\n"
                                            "    Mbit/s                    : 0\n");
    EXPECT_EQ(run_output("benchmark eth9 eth2", &r), "  ERROR: invalid interface specifier \"eth9\"\n");
    EXPECT_EQ(r, 0);
}

// A run whose window was lost ends when its duration has passed, without
// a frame or `show benchmark` to end it: the I/O loop asks.
TEST_F(Benchmark, LostWindowEndsOnTime)
{
    run_output("benchmark eth1 eth2");
    EXPECT_TRUE(benchmark_holds_callback(100));
    EXPECT_TRUE(benchmark_holds_callback(109));
    EXPECT_FALSE(benchmark_holds_callback(110));
    EXPECT_FALSE(benchmark_state().running);
    EXPECT_EQ(run_output("show benchmark").rfind("  benchmark finished", 0), 0u);
    // A new run may start now.
    int r = 0;
    run_output("benchmark eth1 eth2", &r);
    EXPECT_EQ(r, 1);
}

// v3benchmark: the window goes out from a thread of its own.
TEST_F(Benchmark, SenderThread)
{
    params[P_BMWSIZE].current = 50;
    int r = 0;
    run_output("v3benchmark eth1 eth2", &r);
    EXPECT_EQ(r, 1);
    for (int k = 0; k < 500 && benchmark_state().sent < 50; k++)
        usleep(10000);
    EXPECT_EQ(benchmark_state().sent, 50u);
    EXPECT_EQ(tw_sent_count_slot(1) + tw_overflow(), 50);
    set_uptime(200);
    EXPECT_FALSE(benchmark_holds_callback(200));   // ends the run and the thread with it
}

// ---------------------------------------------------------------------------
// State reset

// diag_state_reset in the middle of a benchmark run with a dump open: no
// run is remembered and a new one may start, the dump is closed with
// every frame it recorded readable, and nothing is left open.
TEST_F(Benchmark, StateResetEndsTheRunAndClosesTheDump)
{
    int r = 0;
    run_output("dump eth1 " + dir, &r);
    ASSERT_EQ(r, 1);
    run_output("benchmark eth1 eth2", &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(back(1), 1);
    auto in = frame_of(100, 7);
    tw_receive(1, in.data(), (int)in.size());
    uint64_t dumped = cfg.interfaces[1].dumped_bytes;
    ASSERT_GT(dumped, 0u);

    diag_state_reset();
    EXPECT_FALSE(benchmark_holds_callback(101));
    EXPECT_EQ(run_output("show benchmark"), "  no benchmark data available\n");
    EXPECT_EQ(cfg.interfaces[1].dumper, nullptr);
    EXPECT_STREQ(cfg.interfaces[1].dumpdir, "");
    EXPECT_EQ(run_output("no dump eth1", &r), "  ERROR: not open\n");
    auto names = files_in(dir);
    ASSERT_EQ(names.size(), 1u);
    bool ok = false;
    uint64_t recorded = 0;
    for (const auto &f : read_capture(dir + "/" + names[0], &ok))
        recorded += f.size();
    EXPECT_TRUE(ok);
    EXPECT_EQ(recorded, dumped);

    run_output("benchmark eth1 eth2", &r);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(benchmark_state().running);
}

}  // namespace
