// The daemon log: the two rings, the entry form, the message cut and the
// debug scope list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "support/support.h"

namespace {

class Log : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
};

// The lines of a show output without the trailing prompt.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The message part of a shown entry: after "  date time level ".
std::string message_of(const std::string &line)
{
    static const std::regex entry(R"(^  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d) (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, entry))
        return "<bad entry: " + line + ">";
    return m[1].str() + "|" + m[2].str();
}

TEST_F(Log, StartupLogKeepsFirstFortyRecentShowsLatestThirtyNine)
{
    for (int i = 0; i < 45; i++)
        log_message(6, "entry %d", i);

    std::vector<std::string> startup = lines_of(run_line("show startuplog"));
    ASSERT_EQ(startup.size(), 40u);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(message_of(startup[i]), "6|entry " + std::to_string(i));

    std::vector<std::string> recent = lines_of(run_line("show log"));
    ASSERT_EQ(recent.size(), 39u);
    for (int i = 0; i < 39; i++)
        EXPECT_EQ(message_of(recent[i]), "6|entry " + std::to_string(i + 6));
}

TEST_F(Log, FewEntriesShowInOrderInBothRings)
{
    log_message(3, "first");
    log_message(4, "second");
    const std::vector<std::string> want = {"3|first", "4|second"};
    for (const char *item : {"show log", "show startuplog"}) {
        std::vector<std::string> lines = lines_of(run_line(item));
        ASSERT_EQ(lines.size(), 2u) << item;
        EXPECT_EQ(message_of(lines[0]), want[0]) << item;
        EXPECT_EQ(message_of(lines[1]), want[1]) << item;
    }
}

TEST_F(Log, LongMessageIsCutTo125Characters)
{
    std::string longmsg(200, 'x');
    longmsg.replace(120, 10, "0123456789");  // marks where the cut falls
    log_message(6, "%s", longmsg.c_str());
    std::vector<std::string> lines = lines_of(run_line("show log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "6|" + longmsg.substr(0, 125));
    EXPECT_EQ(lines[0].substr(lines[0].size() - 5), "01234");
}

TEST_F(Log, EveryLevelDigitAndFormatting)
{
    for (int level : {0, 2, 3, 4, 5, 6, 7})
        log_message(level, "level %d value %s", level, "v");
    std::vector<std::string> lines = lines_of(run_line("show log"));
    ASSERT_EQ(lines.size(), 7u);
    int i = 0;
    for (int level : {0, 2, 3, 4, 5, 6, 7}) {
        std::string d = std::to_string(level);
        EXPECT_EQ(message_of(lines[i++]), d + "|level " + d + " value v");
    }
}

TEST_F(Log, DebugScopesList)
{
    EXPECT_EQ(run_line("show debugscopes"),
              "  0 off\n"
              "  1 target script debugging\n"
              "  2 target ascript debugging\n"
              "  3 server plugin debugging\n"
              "  4 DNS library debugging\n"
              "  5 location group (LGRP) debugging\n"
              "  6 special session table (portrel) debugging\n"
              "  7 debugging of session table syncing\n"
              "  8 debugging of gratuitous ARP requests\n"
              "kvn# ");
}

// `show log` while another thread logs: every line shown is one whole
// entry, never the start of a new message over the end of an old one.
// (The thread-sanitizer build also checks the ring is read under its lock.)
TEST_F(Log, ShowLogWhileLoggingShowsWholeEntries)
{
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 20000; n++) {
            std::string body(100, (char)('a' + n % 26));
            log_message(6, "entry %s", body.c_str());
        }
        done = true;
    });
    int shown = 0, torn = 0;
    for (int round = 0; round < 100000 && !done.load(); round++) {
        for (const std::string &line : lines_of(run_line("show log"))) {
            if (line.rfind("  ", 0) != 0)
                continue;  // the prompt
            std::string m = message_of(line);
            shown++;
            if (m.size() != 2 + 6 + 100 || m.compare(0, 8, "6|entry ") != 0 ||
                m.find_first_not_of(m[8], 8) != std::string::npos)
                torn++;
        }
    }
    writer.join();
    EXPECT_GT(shown, 0);
    EXPECT_EQ(torn, 0);
}

// A rate-limited site writes one line a second, from any number of
// threads; the next line written tells how many were left out, and
// another site has a limit of its own.
TEST_F(Log, LimitedSiteWritesOneLineASecondAndCountsTheRest)
{
    static LOGRATE site, other;
    set_uptime(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int n = 0; n < 2500; n++)
                log_limited(site, 4, "failed to write frame %d of thread %d", n, t);
        });
    for (std::thread &t : threads)
        t.join();
    log_limited(other, 3, "another site");
    set_uptime(1001);
    log_limited(site, 4, "failed to write frame once more");
    log_limited(site, 4, "left out");
    set_uptime(1005);
    log_limited(site, 4, "after a quiet spell");

    std::vector<std::string> lines = lines_of(run_line("show log"));
    ASSERT_EQ(lines.size(), 4u) << run_line("show log");
    EXPECT_EQ(message_of(lines[0]).rfind("4|failed to write frame 0 of thread ", 0), 0u) << lines[0];
    EXPECT_EQ(message_of(lines[1]), "3|another site");
    EXPECT_EQ(message_of(lines[2]), "4|failed to write frame once more (9999 more like it left out)");
    EXPECT_EQ(message_of(lines[3]), "4|after a quiet spell (1 more like it left out)");
}

// The system log: lines as syslog(3) writes them reach /dev/log under
// KVN_ROOT; a system log that reads nothing loses lines (counted) and no
// thread waits for it; once it reads again, lines arrive again.
TEST_F(Log, SystemLogLinesAndAReaderThatFallsBehind)
{
    TempRoot root;
    ASSERT_EQ(mkdir(root.file("/dev").c_str(), 0755), 0);
    int reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reader, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::string path = root.file("/dev/log");
    memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(reader, (struct sockaddr *)&a, sizeof a), 0);

    log_open_system("Korvane");
    log_message(3, "first line");
    char buf[2048];
    ssize_t n = recv(reader, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    static const std::regex line(R"(^<27>[A-Z][a-z]{2} [ 0-9]\d \d{2}:\d{2}:\d{2} Korvane\[\d+\]: first line$)");
    EXPECT_TRUE(std::regex_match(std::string(buf), line)) << buf;

    // A frame thread's lines never wait: with nothing read, the socket's
    // queue fills and later lines are lost.
    log_never_wait();
    const uint64_t before = log_system_dropped();
    for (int i = 0; i < 5000; i++)
        log_message(6, "line %d", i);
    const uint64_t lost = log_system_dropped() - before;
    printf("    5000 lines to a system log that reads nothing: %llu lost\n", (unsigned long long)lost);
    EXPECT_GT(lost, 0u);
    int queued = 0;
    while (recv(reader, buf, sizeof buf, MSG_DONTWAIT) > 0)
        queued++;
    EXPECT_EQ((uint64_t)queued + lost, 5000u);
    log_message(3, "after the queue drained");
    n = recv(reader, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_NE(strstr(buf, "after the queue drained"), nullptr) << buf;

    // Another thread (start-up, commands) waits for room: with the queue
    // full again, its line is not lost once the reader reads.
    for (int i = 0; i < 100; i++)
        log_message(6, "filler %d", i);
    const uint64_t full = log_system_dropped();
    std::thread waiting([] { log_message(3, "a line that waited"); });
    bool seen = false;
    for (int round = 0; round < 20000 && !seen; round++) {
        n = recv(reader, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n > 0) {
            buf[n] = '\0';
            seen = strstr(buf, "a line that waited") != nullptr;
        } else {
            struct pollfd p = {reader, POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    waiting.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(log_system_dropped(), full);

    log_close_system();
    log_open_system("");
    close(reader);
}

} // namespace
