// The location database: both file formats with their messages, loads
// that fail, the lookups with the neighbour refinement and the counting,
// the commands and their displays byte for byte, and the saved lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "command/interpreter.h"
#include "command/log.h"
#include "admin/config_files.h"
#include "ipdb/ipdb.h"
#include "ipdb/ipdb_fixture.h"
#include "support/support.h"

namespace {

// 192.0.2.0/24 is reserved, 198.51.100.0/24 lies in US with 198.51.100.0-15
// (a narrower area sorting before it) in DE, 203.0.113.0/24 in KR, whose
// name has a comma; a 5-column line and a short one.
const char *DB4 =
    "# IPv4 test database\n"
    "\n"
    "\"3221225984\",\"3221226239\",\"iana\",\"410227200\",\"ZZ\",\"ZZZ\",\"RESERVED\"\n"
    "\"3325256704\",\"3325256959\",\"arin\",\"1000000000\",\"US\",\"USA\",\"UNITED STATES\"\n"
    "\"3325256704\",\"3325256719\",\"ripencc\",\"1000000000\",\"DE\",\"DEU\",\"GERMANY\"\n"
    "\"3405803776\",\"3405804031\",\"apnic\",\"1000000000\",\"KR\",\"KOR\",\"KOREA, REPUBLIC OF\"\n"
    "\"16777216\",\"16777471\",\"AU\",\"AUS\",\"AUSTRALIA\"\n"
    "\"16777472\",\"16777727\",\"CN\"\n";

const char *DB6 =
    "# IPv6 test database\n"
    "\n"
    "2001:db8:1::-2001:db8:1:ffff:ffff:ffff:ffff:ffff,JP,apnic,20000101\n"
    "2001:db8::-2001:db8:0:ffff:ffff:ffff:ffff:ffff,DE,ripencc,20000101\n"
    "2001:db8:2::-2001:db8:2:ffff:ffff:ffff:ffff:ffff,ZZ,iana,20000101\n"
    "2001:db8:3::-2001:db8:3:ffff:ffff:ffff:ffff:ffff,BR,lacnic,20000101\n";

class Ipdb : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override { kvn_test_reset(); }
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = root.file("/" + name);
        write_file(path, text);
        return path;
    }
    // Loads a file with the command; its result.
    int load(const char *command, const std::string &path)
    {
        int r = 0;
        run_output(std::string(command) + " \"" + path + "\"", &r);
        return r;
    }
    static int locate4(const char *text)
    {
        uint8_t a[4];
        inet_pton(AF_INET, text, a);
        return ipdb_locate4(a);
    }
    static int locate6(const char *text)
    {
        uint8_t a[16];
        inet_pton(AF_INET6, text, a);
        return ipdb_locate6(a);
    }
    static std::string code(int l)
    {
        const char *c = ipdb_location_code(l);
        return c != nullptr ? c : "-";
    }
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(Ipdb, LoadsBothFormatsWithCommentsAndEmptyLines)
{
    std::string f4 = file("db4.csv", DB4), f6 = file("db6.csv", DB6);
    EXPECT_EQ(load("ipdb", f4), 1);
    EXPECT_EQ(log_count("6 IPDB entries loaded from " + f4), 1);
    EXPECT_EQ(load("ipdb6", f6), 1);
    EXPECT_EQ(log_count("3 IPDB6 entries loaded from " + f6), 1);

    const IPDBVIEW *v = ipdb_view();
    ASSERT_EQ(v->n4, 6);
    ASSERT_EQ(v->n6, 3);
    // Sorted by first, then last address.
    for (int i = 0; i + 1 < v->n4; i++)
        EXPECT_TRUE(v->area4[i].first < v->area4[i + 1].first ||
                    (v->area4[i].first == v->area4[i + 1].first && v->area4[i].last <= v->area4[i + 1].last));
    EXPECT_EQ(v->area4[0].first, 16777216u);
    EXPECT_EQ(v->area4[2].first, 3221225984u);
    // The locations in code order, the name with its comma, the short
    // line's codes empty, IPv6's codes without names.
    std::string codes;
    for (int l = 0; l < v->nloc; l++)
        codes += std::string(v->loc[l].code) + "/" + v->loc[l].cntry + "/" + v->loc[l].name + ";";
    EXPECT_EQ(codes, "AU/AUS/AUSTRALIA;BR//;CN//;DE/DEU/GERMANY;JP//;KR/KOR/KOREA, REPUBLIC OF;US/USA/UNITED "
                     "STATES;ZZ/ZZZ/RESERVED;");

    EXPECT_EQ(run_output("show ipdb"),
              "  IPDB loaded from " + f4 + "\n"
              "  2 valid 5-column lines\n"
              "  4 valid 7-column lines\n"
              "  6 total IPDB entries available\n"
              "  1 consecutive area overlap\n"
              "  8 different IPDB locations referenced\n"
              "  IPDB6 loaded from " + f6 + "\n"
              "  3 valid 5-column lines\n"
              "  3 total IPDB6 entries available\n"
              "  no consecutive area overlaps\n");
}

TEST_F(Ipdb, ShowIpdbWithoutTables)
{
    EXPECT_EQ(run_output("show ipdb"), "  no IPDB entries available\n  no IPDB6 entries available\n");
    EXPECT_EQ(run_output("show locations"), "  no IPDB location entries available\n");
}

// Every malformed line cancels the load with its messages; the table
// loaded before stays in place with its file name, and the command fails.
TEST_F(Ipdb, MalformedLinesCancelTheLoadAndKeepThePreviousTable)
{
    struct CASE {
        const char *command;
        const char *line;
        const char *message;
    } cases[] = {
        {"ipdb", "1,2,DE\n", "IPDB format error in line 3, load cancelled"},
        {"ipdb", "\"1\",\"2\",\"DE\",\"DEU\"\n", "IPDB format error in line 3, load cancelled"},
        {"ipdb", "\"4294967296\",\"4294967297\",\"DE\"\n", "IPDB format error in line 3, load cancelled"},
        {"ipdb", "\"x\",\"2\",\"DE\"\n", "IPDB format error in line 3, load cancelled"},
        {"ipdb6", "2001:db8::-2001:db8::ff,DE\n", "IPDB6 format error (3) in line 3, load cancelled"},
        {"ipdb6", "2001:db8::-2001:db8::ff,DE,ripencc\n", "IPDB6 format error (4) in line 3, load cancelled"},
        {"ipdb6", "2001:zz8::-2001:db8::ff,DE,ripencc,2000\n", "invalid IPv6 address 2001:zz8::"},
        {"ipdb6", "2001:db8::-2001:db8::ff:,DE,ripencc,2000\n", "invalid IPv6 address 2001:db8::ff:"},
    };
    std::string good4 = file("good4.csv", DB4), good6 = file("good6.csv", DB6);
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.line);
        kvn_test_reset();
        bool v6 = strcmp(c.command, "ipdb6") == 0;
        ASSERT_EQ(load(c.command, v6 ? good6 : good4), 1);
        std::string before = run_output("show ipdb");
        std::string good_line = v6 ? "2001:db8:9::-2001:db8:9::ff,NL,ripencc,2000\n" : "\"5\",\"6\",\"NL\"\n";
        std::string bad = file("bad.csv", "# bad\n" + good_line + c.line + good_line);
        log_reset();
        int r = 0;
        std::string out = run_output(std::string(c.command) + " \"" + bad + "\"", &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "  ERROR: problem loading " + std::string(v6 ? "IPDB6" : "IPDB") + " from " + bad + "\n");
        EXPECT_EQ(log_count(c.message), 1);
        if (strcmp(c.line, "\"1\",\"2\",\"DE\",\"DEU\"\n") == 0) {
            // The line as the scan saw it: quotes and separating commas blank.
            EXPECT_EQ(log_count("line 3: [ 1   2   DE   DEU ]"), 1);
        }
        // The table, its file name and its locations are those of the
        // good file; the failed file's NL is not a location.
        EXPECT_EQ(run_output("show ipdb"), before);
        EXPECT_EQ(run_output("show locations").find("NL"), std::string::npos);
        // The configured name is the failed file's: it is what was asked for.
        EXPECT_NE(run_output("show conf").find(bad), std::string::npos);
    }
}

TEST_F(Ipdb, LongFieldsAreCutNotOverrun)
{
    std::string longword(150, 'Q');   // three of them still fit a 511-character line
    std::string f = file("long.csv", "\"1\",\"2\",\"r\",\"d\",\"" + longword + "\",\"" + longword + "\",\"" + longword +
                                         "\"\n"
                                         "\"3\",\"4\",\"" + longword + "\"\n");
    ASSERT_EQ(load("ipdb", f), 1);
    const IPDBVIEW *v = ipdb_view();
    ASSERT_EQ(v->nloc, 1);
    EXPECT_STREQ(v->loc[0].code, "QQ");
    EXPECT_STREQ(v->loc[0].cntry, "QQQ");
    EXPECT_EQ(std::string(v->loc[0].name), std::string(63, 'Q'));
    // IPv6: a long code word.
    std::string f6 = file("long6.csv", "2001:db8::-2001:db8::ff," + longword + ",r,d\n");
    ASSERT_EQ(load("ipdb6", f6), 1);
    EXPECT_EQ(ipdb_view()->n6, 1);
}

TEST_F(Ipdb, UnreadableFile)
{
    int r = 1;
    std::string missing = root.file("/missing.csv");
    EXPECT_EQ(run_output("ipdb \"" + missing + "\"", &r), "  ERROR: problem loading IPDB from " + missing + "\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(log_count("unable to open IPDB file " + missing), 1);
    EXPECT_EQ(run_output("ipdb6 \"" + missing + "\"", &r), "  ERROR: problem loading IPDB6 from " + missing + "\n");
    EXPECT_EQ(log_count("unable to open IPDB6 file " + missing), 1);
    // Neither a directory nor a pipe, which would hold the command thread.
    std::string fifo = root.file("/fifo.csv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &name : {fifo, root.path}) {
        log_reset();
        EXPECT_EQ(run_output("ipdb \"" + name + "\"", &r), "  ERROR: problem loading IPDB from " + name + "\n");
        EXPECT_EQ(log_count("unable to open IPDB file " + name), 1);
    }
    // The one-word forms read the default files under KVN_ROOT and name
    // them plainly.
    EXPECT_EQ(run_output("ipdb", &r), "  ERROR: problem loading IPDB from /opt/Korvane/ip-to-country.csv\n");
    EXPECT_EQ(log_count("unable to open IPDB file /opt/Korvane/ip-to-country.csv"), 1);
    mkdir(root.file("/opt/Korvane").c_str(), 0755);
    write_file(root.file("/opt/Korvane/ip-to-country.csv"), DB4);
    write_file(root.file("/opt/Korvane/IpToCountry.6R.csv"), DB6);
    EXPECT_EQ(run_output("ipdb", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_output("ipdb6", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_output("show ipdb").find("  IPDB loaded from /opt/Korvane/ip-to-country.csv\n"), 0u);
    EXPECT_NE(run_output("show ipdb").find("  IPDB6 loaded from /opt/Korvane/IpToCountry.6R.csv\n"), std::string::npos);
    EXPECT_EQ(log_count("6 IPDB entries loaded from /opt/Korvane/ip-to-country.csv"), 1);
}

TEST_F(Ipdb, TooManyEntries)
{
    std::string text;
    for (int i = 0; i <= MAXAREAS; i++)
        text += "\"" + std::to_string(i) + "\",\"" + std::to_string(i) + "\",\"DE\"\n";
    int r = 1;
    run_output("ipdb \"" + file("many.csv", text) + "\"", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(log_count("too many IPDB entries (max=120000), please contact support"), 1);
    EXPECT_EQ(ipdb_view()->n4, 0);

    text.clear();
    for (int i = 0; i <= MAXAREAS; i++)
        text += db6_address(i) + "-" + db6_address(i, true) + ",DE,r,d\n";
    run_output("ipdb6 \"" + file("many6.csv", text) + "\"", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(log_count("too many IPDB6 entries (max=120000), please contact support"), 1);

    // Exactly the capacity loads.
    text.resize(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(load("ipdb6", file("full6.csv", text)), 1);
    EXPECT_EQ(ipdb_view()->n6, MAXAREAS);
}

// 511 locations at most: the codes beyond are dropped and their areas
// resolve to the pseudo location.
TEST_F(Ipdb, TooManyLocations)
{
    const char *digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text;
    for (int i = 0; i < 520; i++) {
        std::string code = {digits[i / 36], digits[i % 36]};
        text += "\"" + std::to_string(i * 10) + "\",\"" + std::to_string(i * 10 + 9) + "\",\"" + code + "\"\n";
    }
    ASSERT_EQ(load("ipdb", file("codes.csv", text)), 1);
    EXPECT_EQ(ipdb_view()->nloc, 511);
    EXPECT_EQ(log_count("too many LOCATION entries in IPDB, please contact support"), 9);
    uint8_t a[4] = {0, 0, 0, 5};   // area 0, code 00
    EXPECT_EQ(code(ipdb_locate4(a)), "00");
    a[2] = 5110 >> 8, a[3] = 5110 & 255;   // area 511, the first code dropped
    EXPECT_EQ(ipdb_locate4(a), LOCATION_NOTFOUND);
    EXPECT_EQ(run_output("locate 0.0.19.246"), "  address 0.0.19.246 is in E7 ()\n");
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(Ipdb, NarrowerOverlappingAreaWins)
{
    // Built directly, so that the binary search meets the wider area first
    // and must turn to the narrower one before or after it.
    IPDBVIEW *d = ipdb_draft();
    static AREA4 before[2] = {{100, 110, {'N', 'A'}, 0}, {100, 200, {'W', 'I'}, 1}};
    static AREA4 after[3] = {{0, 50, {'X', 'X'}, 2}, {100, 200, {'W', 'I'}, 1}, {150, 160, {'N', 'A'}, 0}};
    d->area4 = before;
    d->n4 = 2;
    EXPECT_EQ(ipdb_find4(d, 105), 0);
    EXPECT_EQ(ipdb_find4(d, 150), 1);
    EXPECT_EQ(ipdb_find4(d, 201), -1);
    d->area4 = after;
    d->n4 = 3;
    EXPECT_EQ(ipdb_find4(d, 155), 2);
    EXPECT_EQ(ipdb_find4(d, 120), 1);
    EXPECT_EQ(ipdb_find4(d, 50), 0);
    EXPECT_EQ(ipdb_find4(d, 51), -1);
    d->area4 = ipdb_view()->area4;   // the static tables are not the draft's to free
    d->n4 = 0;
    ipdb_discard(d);

    // Through the file: 198.51.100.0-15 is DE inside US.
    ASSERT_EQ(load("ipdb", file("db4.csv", DB4)), 1);
    EXPECT_EQ(code(locate4("198.51.100.7")), "DE");
    EXPECT_EQ(code(locate4("198.51.100.16")), "US");
    EXPECT_EQ(run_output("locate 198.51.100.7"), "  address 198.51.100.7 is in DE (GERMANY)\n");
    EXPECT_EQ(run_output("locate 198.51.100.200"), "  address 198.51.100.200 is in US (UNITED STATES)\n");
}

// Lookups count on their location; misses on the pseudo location. The
// counts follow their country when a new code moves the indexes.
TEST_F(Ipdb, LookupsCountPerLocation)
{
    ASSERT_EQ(load("ipdb", file("db4.csv", DB4)), 1);
    EXPECT_EQ(code(locate4("203.0.113.9")), "KR");
    EXPECT_EQ(code(locate4("203.0.113.10")), "KR");
    EXPECT_EQ(code(locate4("198.51.100.200")), "US");
    EXPECT_EQ(locate4("192.0.3.1"), LOCATION_NOTFOUND);
    EXPECT_EQ(locate4("0.0.0.1"), LOCATION_NOTFOUND);
    EXPECT_EQ(locate6("2001:db8::1"), LOCATION_NOTFOUND);   // no IPv6 table
    const std::string rule = "  --- -------- ------------------------------------\n";
    EXPECT_EQ(run_output("show locations"),
              "  key  counter description\n" + rule +
                  "   AU          AUSTRALIA\n"
                  "   CN          \n"
                  "   DE          GERMANY\n"
                  "   KR        2 KOREA, REPUBLIC OF\n"
                  "   US        1 UNITED STATES\n"
                  "   ZZ          RESERVED\n"
                  "   -         3 *** NOT FOUND PSEUDO ENTRY ***\n" +
                  rule + "    6        6 total\n");

    // BR and JP sort in before KR and US.
    ASSERT_EQ(load("ipdb6", file("db6.csv", DB6)), 1);
    EXPECT_EQ(code(locate6("2001:db8:1::5")), "JP");
    EXPECT_EQ(code(locate6("2001:db8::5")), "DE");
    EXPECT_EQ(locate6("2001:db8:2::5"), LOCATION_NOTFOUND);   // the ZZ area was skipped
    std::string shown = run_output("show locations");
    EXPECT_NE(shown.find("   KR        2 KOREA, REPUBLIC OF\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("   JP        1 \n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("   -         4 *** NOT FOUND PSEUDO ENTRY ***\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("    8        9 total\n"), std::string::npos) << shown;

    // `clear locationcounters`, the pseudo location included.
    int r = 0;
    EXPECT_EQ(run_output("clear locationcounters", &r), "");
    EXPECT_EQ(r, 1);
    shown = run_output("show locations");
    EXPECT_NE(shown.find("   KR          KOREA, REPUBLIC OF\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("   -           *** NOT FOUND PSEUDO ENTRY ***\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("    8        0 total\n"), std::string::npos) << shown;
    EXPECT_EQ(run_output("clear ?"), "  available items:\n  locationcounters        IPDB location counters\n");
    EXPECT_EQ(run_output("clear loc", &r), "");
    EXPECT_EQ(run_output("clear sessions", &r), "  ERROR: item sessions unknown, type clear ? for list\n");
    EXPECT_EQ(r, 0);
}

TEST_F(Ipdb, LocateCommand)
{
    EXPECT_EQ(run_output("locate 198.51.100.7"), "  address 198.51.100.7 not found in current IPDB\n");
    ASSERT_EQ(load("ipdb", file("db4.csv", DB4)), 1);
    ASSERT_EQ(load("ipdb6", file("db6.csv", DB6)), 1);
    EXPECT_EQ(run_output("locate 203.0.113.1"), "  address 203.0.113.1 is in KR (KOREA, REPUBLIC OF)\n");
    EXPECT_EQ(run_output("locate 1.0.1.1"), "  address 1.0.1.1 is in CN ()\n");
    EXPECT_EQ(run_output("locate 192.0.3.1"), "  address 192.0.3.1 not found in current IPDB\n");
    EXPECT_EQ(run_output("locate 2001:db8:3::abcd"), "  address 2001:db8:3::abcd is in BR\n");
    EXPECT_EQ(run_output("locate 2001:db8:2::1"), "  address 2001:db8:2::1 not found in current IPDB6\n");
    int r = 1;
    EXPECT_EQ(run_output("locate 198.51.100", &r), "  ERROR: invalid IP address\n");
    EXPECT_EQ(r, 0);
    // `locate` does not count.
    EXPECT_EQ(ipdb_location_count(LOCATION_NOTFOUND), 0u);
}

// ---------------------------------------------------------------------------
// File settings and the saved lines

// `ipdb ""` forgets the file: no line is saved, the entries stay usable
// until `no ipdb`, which empties both tables and the locations.
TEST_F(Ipdb, EmptyNameForgetsTheFileButKeepsTheEntries)
{
    std::string f4 = file("db4.csv", DB4), f6 = file("db6.csv", DB6);
    ASSERT_EQ(load("ipdb", f4), 1);
    ASSERT_EQ(load("ipdb6", f6), 1);
    std::string conf = run_output("show conf");
    EXPECT_NE(conf.find("  ipdb      \"" + f4 + "\"\n  ipdb6     \"" + f6 + "\"\n"), std::string::npos) << conf;
    int r = 0;
    EXPECT_EQ(run_output("ipdb \"\"", &r), "");
    EXPECT_EQ(r, 1);
    conf = run_output("show conf");
    EXPECT_EQ(conf.find("  ipdb      "), std::string::npos) << conf;
    EXPECT_NE(conf.find("  ipdb6     \"" + f6 + "\"\n"), std::string::npos) << conf;
    EXPECT_EQ(code(locate4("203.0.113.1")), "KR");
    EXPECT_EQ(run_output("show ipdb").rfind("  IPDB loaded from " + f4 + "\n", 0), 0u);

    EXPECT_EQ(run_output("no ipdb6", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_output("show ipdb"), "  no IPDB entries available\n  no IPDB6 entries available\n");
    EXPECT_EQ(run_output("show locations"), "  no IPDB location entries available\n");
    EXPECT_EQ(locate4("203.0.113.1"), LOCATION_NOTFOUND);
    EXPECT_EQ(run_output("show conf").find("ipdb"), std::string::npos);
}

TEST_F(Ipdb, FileNamesThatCannotBeSavedAreRefused)
{
    int r = 1;
    run_output("ipdb a\"b", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_output("ipdb6 \"" + std::string(300, 'x') + "\"", &r),
              "  ERROR: IPDB6 file name too long (max 255 characters)\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_output("show conf").find("ipdb"), std::string::npos) << run_output("show conf");
}

}  // namespace
