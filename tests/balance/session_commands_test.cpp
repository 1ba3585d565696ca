// The session table's commands and displays: the listing and its display
// budget, stinfo with a second chunk, the removal commands, stfill, dump
// and load (round trip with SYNC markers, format errors and the count of
// lines, numbers outside the object tables), a dump through a symbolic
// link and dumps whose writes fail, and the dry run of a reload.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "balance/session_table.h"
#include "command/interpreter.h"
#include "command/process.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "support/json_check.h"
#include "support/support.h"

namespace {


// The unfiltered listing prints a count line and then these two heading lines; the ftimeout column
// sits between timeout and SYNC.
const std::string HEADER = "  srv tgt  age timeout ftimeout SYNC session-id\n"
                           "  --- --- ---- ------- -------- ---- ------------------\n";
// The filtered form prints these two heading lines in place of the count line and HEADER. When
// nothing matches, the output is these two lines alone.
const std::string FILTERED_HEADER = "  srv tgt  age timeout SYNC session-id\n"
                                    "  --- --- ---- ------- ---- ------------------\n";

// True when a session with exactly this id and server number is found. It is called outside any
// st_wrlock, unlike st_lookup. A session removed by rms or rmt is no longer found, although
// total() still counts it until garbage collection.
bool found(const char *id, int server)
{
    return st_lookup_locked(session_table, id, server) != nullptr;
}

// Counts every session the table holds, including sessions marked for removal that garbage
// collection has not yet reclaimed. In RemovalCommands it still gives 6 right after an rms.
int total()
{
    STCOUNTS c;
    st_counts(session_table, &c);
    return c.total;
}

// Counts newline characters, so a last line without one is not counted and empty text gives 0.
int count_lines(const std::string &text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// Names in a directory other than . and ..
int entries_in(const std::string &dir)
{
    // Gives 0 for a directory that cannot be opened. The dump tests use it to show that no extra
    // file was left beside the dump.
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}

// Each test starts from a reset state at uptime 1000, with an empty var/dumps under the temporary
// root. Command paths such as /var/dumps/s.txt resolve to files under that root.
struct SessionCommands : ::testing::Test {
    TempRoot root;
    void SetUp() override
    {
        kvn_test_reset();
        // Session ages are counted from here: a session made now shows age 7 once the uptime is
        // 1007.
        set_uptime(1000);
        mkdir(root.file("/var/dumps").c_str(), 0755);
    }
    // Resetting again keeps sessions, parameters and counts from reaching the next test.
    void TearDown() override { kvn_test_reset(); }
};

}  // namespace

TEST_F(SessionCommands, ShowSessionsLines)
{
    EXPECT_EQ(run_output("show sessions"), "  0 sessions\n");
    // A session given timeout 0 is listed with 600, and its age is 0 because the uptime has not
    // moved.
    st_update(session_table, "192.0.2.7:40000", 1, 2, 0);
    EXPECT_EQ(run_output("show sessions"), "  1 session\n" + HEADER + "    1   2    0     600        0      192.0.2.7:40000\n");

    st_update(session_table, "b", 12, 345, 30);
    // The ftimeout and addr fields are changed, and the session set acked, while the write lock is
    // held. st_set_acked_unlocked is the variant used when the lock is already taken.
    st_wrlock(session_table);
    SESSION *s = st_lookup(session_table, "b", 12);
    s->ftimeout = 5;
    s->addr = 0xC6336407;  // 198.51.100.7
    st_set_acked_unlocked(session_table, s);
    st_wrunlock(session_table);
    // Both sessions were made at 1000, so each now shows age 7.
    set_uptime(1007);
    // The later-made session comes first. An acked session shows SYNC, and a set addr is printed
    // after its id.
    EXPECT_EQ(run_output("show sessions"), "  2 sessions\n" + HEADER +
                                           "   12 345    7      30        5 SYNC b 198.51.100.7\n"
                                           "    1   2    7     600        0      192.0.2.7:40000\n");
    // The filtered form: the same lines under its own header.
    EXPECT_EQ(run_output("show sessions 192.0"), FILTERED_HEADER + "    1   2    7     600        0      192.0.2.7:40000\n");
    // With no match, no count line is printed, only the headings.
    EXPECT_EQ(run_output("show sessions nothing"), FILTERED_HEADER);
}

// The JSON forms of `show sessions` and `show stinfo`: the same lines as
// objects, bounded by the same budget, and the same counts.
TEST_F(SessionCommands, ShowSessionsAndStinfoJson)
{
    // The JSON checks below run through python3, so without it the test cannot judge the output.
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    const char *schema = R"({"total": "int", "truncated": "bool", "sessions": [{"server": "int",
        "target": "int", "age": "int", "timeout": "int", "ftimeout": "int", "sync": "bool",
        "session_id": "str", "addr": "str|null"}]})";
    // Even the empty table gives all three keys, in the order total, sessions, truncated.
    EXPECT_EQ(run_output("show sessions json"), "{\"total\":0,\"sessions\":[],\"truncated\":false}\n");
    st_update(session_table, "192.0.2.7:40000", 1, 2, 0);
    st_update(session_table, "b\x01\xff", 12, 345, 30);
    st_wrlock(session_table);
    SESSION *s = st_lookup(session_table, "b\x01\xff", 12);
    s->ftimeout = 5;
    s->addr = 0xC6336407;  // 198.51.100.7
    st_set_acked_unlocked(session_table, s);
    st_wrunlock(session_table);
    set_uptime(1007);
    std::string out = run_output("show sessions json");
    EXPECT_EQ(json_schema_errors(out, schema), "") << out;
    // json_python_value returns python's rendering with sorted keys, so key order here is not the
    // command's order.
    EXPECT_EQ(json_python_value(out),
              R"({"sessions": [{"addr": "198.51.100.7", "age": 7, "ftimeout": 5, "server": 12, )"
              R"("session_id": "b\u0001\ufffd", "sync": true, "target": 345, "timeout": 30}, )"
              R"({"addr": null, "age": 7, "ftimeout": 0, "server": 1, "session_id": "192.0.2.7:40000", )"
              R"("sync": false, "target": 2, "timeout": 600}], "total": 2, "truncated": false})");
    // The filtered form, the filter before the word.
    EXPECT_EQ(json_python_value(run_output("show sessions 192.0 json")),
              R"({"sessions": [{"addr": null, "age": 7, "ftimeout": 0, "server": 1, "session_id": "192.0.2.7:40000", )"
              R"("sync": false, "target": 2, "timeout": 600}], "total": 2, "truncated": false})");
    // The display budget: as many sessions as the text form has lines,
    // and the remark as truncated.
    run_line("stfill 12");
    // stfill adds 12 test sessions to the 2 already there, giving 14. That is more than the limit
    // of 10.
    run_line("set sessiondlimit 10");
    out = run_output("show sessions json");
    EXPECT_EQ(json_schema_errors(out, schema), "") << out;
    EXPECT_EQ(out.rfind("{\"total\":14,", 0), 0u) << out;
    EXPECT_NE(out.find("],\"truncated\":true}"), std::string::npos) << out;
    // Each session object starts with {"server":, so counting that prefix counts the objects in
    // the array.
    size_t objects = 0;
    for (size_t at = out.find("{\"server\":"); at != std::string::npos; at = out.find("{\"server\":", at + 1))
        objects++;
    // Eleven objects shown out of 14 matches the text form's budget: in ShowSessionsDisplayBudget
    // a limit of 10 with 12 sessions shows 11 lines.
    EXPECT_EQ(objects, 11u);
    EXPECT_NE(run_output("show sessions").find("  ... remaining sessions not shown\n"), std::string::npos);

    out = run_output("show stinfo json");
    EXPECT_EQ(json_schema_errors(out, R"({"bytes_per_session": "int", "chunks": "int", "chunk_entries": "int",
        "sessions_total": "int", "sessions_created": "int", "sessions_new": "int",
        "sessions_waiting_ack": "int", "sessions_acked": "int"})"),
              "")
        << out;
    EXPECT_NE(out.find("\"sessions_total\":14,"), std::string::npos) << out;
    // Only "b" was acked; the 12 stfill sessions and the first session are new.
    EXPECT_NE(out.find("\"sessions_acked\":1}"), std::string::npos) << out;
    EXPECT_NE(run_output("show stinfo").find("current number of TOTAL sessions ......... :         14\n"),
              std::string::npos);
}

TEST_F(SessionCommands, FirstSecondSessionAgeZero)
{
    // At uptime 0 a session made now still has age 0, not a negative or wrapped value.
    set_uptime(0);
    run_line("stfill 1");
    // stfill sessions get server 1, target 1 and the listed timeout 600. Their ids are TEST-DATA-
    // followed by a ten-digit, zero-padded index from 0.
    EXPECT_EQ(run_output("show sessions"), "  1 session\n" + HEADER + "    1   1    0     600        0      TEST-DATA-0000000000\n");
}

TEST_F(SessionCommands, ShowSessionsDisplayBudget)
{
    // Each case gives the limit, the sessions made, the session lines expected and whether the
    // remark ends the output. With limit 10: 12 sessions give 11 lines and the remark, 11 give 11
    // and the remark, 10 give 10 and none.
    struct Case {
        int limit, sessions, lines;
        bool remark;
    } cases[] = {
        {10, 12, 11, true},
        {10, 11, 11, true},
        {10, 10, 10, false},
        {20, 12, 12, false},
    };
    for (const Case &c : cases) {
        kvn_test_reset();
        // The parameter is set directly, without the set command.
        params[P_SESSIONDLIMIT].current = c.limit;
        run_line("stfill " + std::to_string(c.sessions));
        std::string out = run_output("show sessions");
        const std::string remark = "  ... remaining sessions not shown\n";
        // The remark must be the very last line, not just appear somewhere in the output.
        bool has_remark = out.size() >= remark.size() && out.compare(out.size() - remark.size(), remark.size(), remark) == 0;
        EXPECT_EQ(has_remark, c.remark) << c.sessions;
        // The count line and the two header lines come first.
        EXPECT_EQ(count_lines(out) - 3 - (has_remark ? 1 : 0), c.lines) << c.sessions;
    }
    // In the filtered form only matching sessions count.
    kvn_test_reset();
    run_line("stfill 30");
    // The filter matches as a substring, so of 30 ids only indexes 10 to 19 contain it.
    std::string out = run_output("show sessions TEST-DATA-000000001");   // TEST-DATA-0000000010 .. 19
    // The filtered form has two heading lines and no count line: 2 + 10 lines, within the budget.
    EXPECT_EQ(count_lines(out), 2 + 10);
    EXPECT_EQ(out.find("remaining"), std::string::npos);
}

TEST_F(SessionCommands, StinfoCountsChunks)
{
    // 65536 sessions fill exactly one chunk.
    run_line("stfill 65536");
    const std::string counts = "  current number of TOTAL sessions ......... :      65536\n"
                               "  sessions created since startup ........... :          0\n"
                               "  current number of NEW (unsynched) sessions :      65536\n"
                               "  current number of sessions waiting for ACK :          0\n"
                               "  current number of ACK'ed sessions ........ :          0\n";
    const std::string bytes = "  bytes/session: " + std::to_string(sizeof(SESSION)) + "\n";
    EXPECT_EQ(run_output("show stinfo"), bytes + "  allocated 1 chunks of 65536 entries\n" + counts);
    // stfill 65537 makes ids 0 to 65536. The first 65536 already exist and are not duplicated, so
    // only one session is added, and it needs a second chunk.
    run_line("stfill 65537");   // the first 65536 exist already: one new session
    std::string out = run_output("show stinfo");
    EXPECT_NE(out.find("  allocated 2 chunks of 65536 entries\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TOTAL sessions ......... :      65537\n"), std::string::npos) << out;
    // All 65537 sessions are still new, so all count here.
    EXPECT_EQ(run_output("show nous"), "65537\n");
    // Only the prefix is checked: the longest bucket depends on how the keyed buckets fall.
    EXPECT_EQ(run_output("show maxbucket").rfind("  length of longest session table bucket list: ", 0), 0u);
}

TEST_F(SessionCommands, SizesAndMaxbucket)
{
    // The table size shown includes a pointer for each of the 16777216 buckets besides the struct
    // itself. With 8-byte pointers that adds 134217728 bytes.
    EXPECT_EQ(run_output("show sizes"), "               STSIZE: 16777216\n sizeof(SESSIONTABLE): " +
                                        std::to_string(sizeof(SESSIONTABLE) + 16777216 * sizeof(void *)) +
                                        "\n      sizeof(SESSION): " + std::to_string(sizeof(SESSION)) + "\n");
    EXPECT_EQ(run_output("show maxbucket"), "  length of longest session table bucket list: 0\n");
    // Two ids of one bucket, found by trying ids until two meet (the
    // buckets are keyed, so no pair is known beforehand).
    std::unordered_map<uint32_t, std::string> first;
    // first maps each bucket to the first id seen in it. The first id whose bucket is already
    // taken completes the pair. The search stops after a million ids, and the ASSERT fails the
    // test if no pair was found.
    std::string a, b;
    for (int n = 0; a.empty() && n < 1000000; n++) {
        std::string id = "id" + std::to_string(n);
        auto [at, fresh] = first.emplace(st_bucket(id.data(), id.size()), id);
        if (!fresh) {
            a = at->second;
            b = id;
        }
    }
    ASSERT_FALSE(a.empty());
    st_update(session_table, a.c_str(), 1, 1, 0);
    st_update(session_table, b.c_str(), 1, 1, 0);
    // Both ids sit in one bucket's list, so the longest list is 2.
    EXPECT_EQ(run_output("show maxbucket"), "  length of longest session table bucket list: 2\n");
}

TEST_F(SessionCommands, NousCountsNewAndWaitack)
{
    run_line("stfill 3");
    st_set_waitack(session_table, st_lookup_locked(session_table, "TEST-DATA-0000000000", 1));
    st_set_acked(session_table, st_lookup_locked(session_table, "TEST-DATA-0000000001", 1));
    // Of the three sessions, one waits for ACK, one is acked and one is new. The acked one is not
    // counted, giving 2.
    EXPECT_EQ(run_output("show nous"), "2\n");
}

TEST_F(SessionCommands, RemovalCommands)
{
    // Besides the three test sessions, three sessions go to targets 4, 9 and 12 so that rmt can
    // pick among them.
    run_line("stfill 3");   // TEST-DATA-0000000000 .. 2, target 1
    st_update(session_table, "192.0.2.1:1000", 1, 4, 0);
    st_update(session_table, "192.0.2.2:1000", 1, 9, 0);
    st_update(session_table, "198.51.100.1:80", 1, 12, 0);

    EXPECT_EQ(run_output("rms TEST-DATA-000000000"), "");   // not an exact id
    EXPECT_TRUE(found("TEST-DATA-0000000000", 1));
    EXPECT_EQ(run_output("rms TEST-DATA-0000000000"), "");
    EXPECT_FALSE(found("TEST-DATA-0000000000", 1));
    // 3 test sessions plus 3 others: the removed one is still counted.
    EXPECT_EQ(total(), 6);   // marked, not reclaimed

    // rmsession matches part of an id. Among these three test ids only index 1 contains
    // DATA-0000000001.
    run_output("rmsession DATA-0000000001");
    EXPECT_FALSE(found("TEST-DATA-0000000001", 1));
    EXPECT_TRUE(found("TEST-DATA-0000000002", 1));

    // A list with an item that is not wholly a number removes nothing.
    for (const char *bad : {"4,x", "4x", "12,-9", "4,+12"}) {
        EXPECT_NE(run_output(std::string("rmt ") + bad).find("  ERROR: invalid target spec "), std::string::npos)
            << bad;
        EXPECT_TRUE(found("192.0.2.1:1000", 1)) << bad;
        EXPECT_TRUE(found("198.51.100.1:80", 1)) << bad;
    }
    // Empty items are skipped, and 0 matches no session here. Targets 4 and 12 lose theirs, and
    // target 9 keeps its session.
    run_output("rmt ,,4,0,,12,");
    EXPECT_FALSE(found("192.0.2.1:1000", 1));
    EXPECT_TRUE(found("192.0.2.2:1000", 1));
    EXPECT_FALSE(found("198.51.100.1:80", 1));
    EXPECT_EQ(cfg.targets[4].cur_sessions, 1);   // lowered by the garbage collection only

    for (int i = 0; i < 20; i++)
        st_gc_step_locked(session_table);
    EXPECT_EQ(total(), 2);
    EXPECT_EQ(cfg.targets[4].cur_sessions, 0);
}

TEST_F(SessionCommands, StfillCreatesTestSessions)
{
    EXPECT_EQ(run_output("stfill 0"), "");
    // A zero or negative count makes nothing and prints nothing.
    EXPECT_EQ(run_output("stfill -5"), "");
    EXPECT_EQ(total(), 0);
    EXPECT_EQ(run_output("stfill 2"), "");
    EXPECT_TRUE(found("TEST-DATA-0000000000", 1));
    EXPECT_TRUE(found("TEST-DATA-0000000001", 1));
    // stfill raises both the target's and the server's session counts for each session it makes.
    EXPECT_EQ(cfg.targets[1].cur_sessions, 2);
    EXPECT_EQ(cfg.servers[1].cur_sessions, 2);
}

TEST_F(SessionCommands, DumpAndLoadRoundTrip)
{
    st_update(session_table, "192.0.2.7:40000", 1, 2, 0);
    st_update(session_table, "acked", 3, 4, 120);
    st_update(session_table, "waiting", 5, 6, 30);
    st_set_acked(session_table, st_lookup_locked(session_table, "acked", 3));
    // The three sessions are left new, acked and waiting for ACK, to show how each is dumped.
    st_set_waitack(session_table, st_lookup_locked(session_table, "waiting", 5));
    set_uptime(1003);
    EXPECT_EQ(run_output("sessiondump /var/dumps/s.txt"), "dumping 3 sessions to /var/dumps/s.txt ...... done.\n");
    // Dump lines have the listing's layout, most recent first, with ages of 3 from uptime 1003.
    // Only the acked session is marked SYNC; the one waiting for ACK is not.
    EXPECT_EQ(read_file(root.file("/var/dumps/s.txt")), "    5   6    3      30        0      waiting\n"
                                                         "    3   4    3     120        0 SYNC acked\n"
                                                         "    1   2    3     600        0      192.0.2.7:40000\n");
    struct stat st;
    ASSERT_EQ(stat(root.file("/var/dumps/s.txt").c_str(), &st), 0);
    EXPECT_EQ(entries_in(root.file("/var/dumps")), 1);   // no temporary file left

    kvn_test_reset();
    // The reset empties the table, so everything found afterwards comes from the file.
    set_uptime(2000);
    EXPECT_EQ(run_output("sessionload /var/dumps/s.txt"), "ok, 3 entries loaded.\n");
    SESSION *s = st_lookup_locked(session_table, "acked", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target, 4);
    EXPECT_EQ(s->timeout, 120u);
    // last_used is set to the load time, not derived from the dumped age 3.
    EXPECT_EQ(s->last_used, 2000u);
    EXPECT_EQ(st_is_new(session_table, s), 1);   // a loaded session starts unsynchronised
    EXPECT_TRUE(found("waiting", 5));
    EXPECT_TRUE(found("192.0.2.7:40000", 1));
    // Loading raises the target's session count as a new session would.
    EXPECT_EQ(cfg.targets[4].cur_sessions, 1);

    // A relative name is taken from the root directory.
    EXPECT_EQ(run_output("sessiondump var/dumps/r.txt"), "dumping 3 sessions to var/dumps/r.txt ...... done.\n");
    EXPECT_EQ(count_lines(read_file(root.file("/var/dumps/r.txt"))), 3);
}

TEST_F(SessionCommands, DumpOfManySessionsInBatches)
{
    // The test assumes ST_BATCH is 4096. 3*4096+5 = 12293 sessions, indexes 0 to 12292, so the
    // dump crosses three batch boundaries and the expected last id is index 12292.
    const int n = 3 * ST_BATCH + 5;
    run_line("stfill " + std::to_string(n));
    // A marked session is left out of the dump, hence n - 1 lines.
    st_mark_id(session_table, "TEST-DATA-0000000007");
    run_output("sessiondump /var/dumps/many.txt");
    std::string text = read_file(root.file("/var/dumps/many.txt"));
    EXPECT_EQ(count_lines(text), n - 1);
    EXPECT_EQ(text.find("TEST-DATA-0000000007"), std::string::npos);
    EXPECT_NE(text.find("TEST-DATA-0000012292\n"), std::string::npos);
    // After the batched walk, the table's pin field is null again.
    EXPECT_EQ(session_table->pin, nullptr);
}

TEST_F(SessionCommands, LoadFormatErrors)
{
    struct Case {
        const char *text;
        const char *reply;
        int loaded;   // sessions in the table afterwards
    } cases[] = {
        {"1 1 0 600 0 a\n1 1 0 600 0 SYNC b\n\n1 1 0 600 0 c\n", "format error in line 3\nok, 3 entries loaded.\n", 2},
        {"1 1 0 600 0\n", "format error in line 1\nok, 1 entries loaded.\n", 0},
        {"1 1 0 600 0 SYNC\n", "format error in line 1\nok, 1 entries loaded.\n", 0},
        {"1 1 x 600 0 a\n", "format error in line 1\nok, 1 entries loaded.\n", 0},
        {"1 1 0 600\n", "format error in line 1\nok, 1 entries loaded.\n", 0},
        {"1\t1 0 600 0 a 192.0.2.1 more\r\n2 2 0 0 0 b\n", "ok, 2 entries loaded.\n", 2},
        {"", "ok, 0 entries loaded.\n", 0},
        {"1 1 0 600 0 a\n1 1 0 600 0 "
         "x234567890123456789012345678901234567890123456789012345678901234X\n",
         "format error (sessionid) in line 2\nok, 2 entries loaded.\n", 1},
        {"1 1 0 600 0 "
         "x234567890123456789012345678901234567890123456789012345678901234\n",
         "ok, 1 entries loaded.\n", 1},
    };
    for (const Case &c : cases) {
        kvn_test_reset();
        write_file(root.file("/var/dumps/in.txt"), c.text);
        EXPECT_EQ(run_output("sessionload /var/dumps/in.txt"), c.reply) << c.text;
        EXPECT_EQ(total(), c.loaded) << c.text;
    }
    // A 64-character id is kept as its first 63 characters.
    EXPECT_TRUE(found("x23456789012345678901234567890123456789012345678901234567890123", 1));
    // A missing file, a FIFO and a directory all give the same open error.
    EXPECT_EQ(run_output("sessionload /var/dumps/missing.txt"), "  ERROR: cannot open /var/dumps/missing.txt for reading\n");
    // Only regular files: a pipe with no writer would hold the command up.
    ASSERT_EQ(mkfifo(root.file("/var/dumps/fifo").c_str(), 0600), 0);
    EXPECT_EQ(run_output("sessionload /var/dumps/fifo"), "  ERROR: cannot open /var/dumps/fifo for reading\n");
    EXPECT_EQ(run_output("sessionload /var/dumps"), "  ERROR: cannot open /var/dumps for reading\n");
}

TEST_F(SessionCommands, LoadedNumbersOutsideTheTables)
{
    // Server 0 or 5000, or target -4 or 99999, lie outside the tables, yet each line still loads.
    // Line e is wholly inside them.
    write_file(root.file("/var/dumps/in.txt"), "0 1 0 600 0 a\n5000 1 0 600 0 b\n1 -4 0 600 0 c\n1 99999 0 600 0 d\n"
                                               "2 3 0 600 0 e\n");
    EXPECT_EQ(run_output("sessionload /var/dumps/in.txt"), "ok, 5 entries loaded.\n");
    EXPECT_EQ(total(), 5);
    EXPECT_TRUE(found("b", 5000));
    // Each count is raised for a number inside its own table only.
    EXPECT_EQ(cfg.targets[1].cur_sessions, 2);   // a and b
    EXPECT_EQ(cfg.servers[1].cur_sessions, 2);   // c and d
    // Session e raises its target's and its server's counts.
    EXPECT_EQ(cfg.targets[3].cur_sessions, 1);
    EXPECT_EQ(cfg.servers[2].cur_sessions, 1);
    // They list, dump and go like any other.
    EXPECT_NE(run_output("show sessions").find(" 5000   1 "), std::string::npos);
    run_output("sessiondump /var/dumps/out.txt");
    EXPECT_EQ(count_lines(read_file(root.file("/var/dumps/out.txt"))), 5);
    // Every session is marked so that garbage collection reclaims all of them.
    st_foreach(session_table, [](SESSION *s, void *) { return st_mark(s), 0; }, nullptr);
    for (int i = 0; i < 20; i++)
        st_gc_step_locked(session_table);
    EXPECT_EQ(total(), 0);
    // Reclaiming lowers only the counts the load raised, so each returns to 0.
    EXPECT_EQ(cfg.targets[1].cur_sessions, 0);
    EXPECT_EQ(cfg.servers[1].cur_sessions, 0);
    EXPECT_EQ(cfg.targets[3].cur_sessions, 0);
}

TEST_F(SessionCommands, DumpDoesNotFollowLinks)
{
    st_update(session_table, "a", 1, 1, 0);
    write_file(root.file("/var/victim"), "keep me\n");
    // The dump path is a symbolic link to a file outside var/dumps.
    ASSERT_EQ(symlink(root.file("/var/victim").c_str(), root.file("/var/dumps/link.txt").c_str()), 0);
    EXPECT_EQ(run_output("sessiondump /var/dumps/link.txt"), "dumping 1 sessions to /var/dumps/link.txt ...... done.\n");
    EXPECT_EQ(read_file(root.file("/var/victim")), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(root.file("/var/dumps/link.txt").c_str(), &st), 0);
    // The link itself is replaced by a regular file holding the dump, and the file it pointed to
    // is left unchanged.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(root.file("/var/dumps/link.txt")), "    1   1    0     600        0      a\n");
}

TEST_F(SessionCommands, DumpFailuresReported)
{
    // 200 listing lines are far more than the 1000-byte file limit set below.
    run_line("stfill 200");
    write_file(root.file("/var/dumps/old.txt"), "old\n");
    // Writes beyond the file size limit fail (EFBIG), whoever the user is.
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    // With SIGXFSZ ignored, the oversized write returns EFBIG instead of ending the process.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int result = 1;
    std::string out = run_output("sessiondump /var/dumps/old.txt", &result);
    // The limit and handler are restored right after the command, so later writes in this process
    // are not cut short.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "dumping 200 sessions to /var/dumps/old.txt ...\n"
                   "  ERROR: cannot write /var/dumps/old.txt: " + std::string(strerror(EFBIG)) + "\n");
    // The failed dump leaves the old file's content as it was, and no other file beside it.
    EXPECT_EQ(read_file(root.file("/var/dumps/old.txt")), "old\n");
    EXPECT_EQ(entries_in(root.file("/var/dumps")), 1);

    // A directory in the file's place: written, but not put in place.
    mkdir(root.file("/var/dumps/dir").c_str(), 0755);
    out = run_output("sessiondump /var/dumps/dir", &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("  ERROR: cannot write /var/dumps/dir: "), std::string::npos) << out;
    EXPECT_EQ(out.find("done"), std::string::npos);
    // Only old.txt and the directory remain: nothing written for the failed dump is left.
    EXPECT_EQ(entries_in(root.file("/var/dumps")), 2);

    // A missing parent directory fails at open, before the count line is printed.
    EXPECT_EQ(run_output("sessiondump /var/nowhere/s.txt", &result), "  ERROR: cannot open /var/nowhere/s.txt for writing\n");
    EXPECT_EQ(result, 0);
}

TEST_F(SessionCommands, DryRunChangesNothing)
{
    run_line("stfill 2");
    write_file(root.file("/var/dumps/in.txt"), "1 1 0 600 0 loaded\n");
    // During a reload dry run, each command below reports 1 and changes neither the table nor the
    // files.
    interp.reload_pass = 1;
    int result = 0;
    for (const char *line : {"stfill 5", "rms TEST-DATA-0000000000", "rmsession DATA", "rmt 1",
                             "sessionload /var/dumps/in.txt", "sessiondump /var/dumps/out.txt"}) {
        run_output(line, &result);
        EXPECT_EQ(result, 1) << line;
    }
    run_output("sessionload /var/dumps/missing.txt", &result);
    // A file that cannot be opened still gives 0 in the dry run.
    EXPECT_EQ(result, 0);
    interp.reload_pass = 0;
    EXPECT_EQ(total(), 2);
    EXPECT_TRUE(found("TEST-DATA-0000000000", 1));
    EXPECT_TRUE(found("TEST-DATA-0000000001", 1));
    EXPECT_FALSE(found("loaded", 1));
    // No out.txt was made: the directory still holds in.txt alone.
    EXPECT_EQ(read_file(root.file("/var/dumps/out.txt")), "");
    EXPECT_EQ(entries_in(root.file("/var/dumps")), 1);
}
