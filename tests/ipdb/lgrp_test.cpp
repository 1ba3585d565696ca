// Location groups: the definition items, solving in passes, the errors
// with their messages, memberships after a load moves the locations, the
// displays, the saved lines and their round trip, and target selection
// restricted by the groups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "balance/select_fixture.h"
#include "command/interpreter.h"
#include "admin/config_files.h"
#include "config/parameters.h"
#include "ipdb/ipdb.h"
#include "ipdb/ipdb_fixture.h"
#include "ipdb/lgrp.h"
#include "support/support.h"

namespace {

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// DE, FR and US areas in 198.51.100.0/24, nothing else.
const char *DB4 = "\"3325256704\",\"3325256767\",\"DE\",\"DEU\",\"GERMANY\"\n"
                  "\"3325256768\",\"3325256831\",\"FR\",\"FRA\",\"FRANCE\"\n"
                  "\"3325256832\",\"3325256959\",\"US\",\"USA\",\"UNITED STATES\"\n";
// Brings BR and AT, which sort in before DE, FR and US.
const char *DB6 = "2001:db8::-2001:db8:0:ffff:ffff:ffff:ffff:ffff,BR,lacnic,20000101\n"
                  "2001:db8:1::-2001:db8:1:ffff:ffff:ffff:ffff:ffff,AT,ripencc,20000101\n"
                  "2001:db8:2::-2001:db8:2:ffff:ffff:ffff:ffff:ffff,DE,ripencc,20000101\n";

class Lgrp : public ::testing::Test {
  protected:
    TempRoot root;
    std::string f4, f6;
    void SetUp() override
    {
        kvn_test_reset();
        f4 = root.file("/db4.csv");
        f6 = root.file("/db6.csv");
        write_file(f4, DB4);
        write_file(f6, DB6);
        int r = 0;
        run_output("ipdb \"" + f4 + "\"", &r);
        ASSERT_EQ(r, 1);
    }
    // The codes of group g's members in the published view, "-" for the
    // pseudo location.
    static std::string members(char g)
    {
        const IPDBVIEW *v = ipdb_view();
        const LGROUP &G = v->groups[g - 'A'];
        std::string s;
        for (int l = 0; l < v->nloc; l++)
            if (G.member[l])
                s += std::string(v->loc[l].code) + ",";
        if (G.member[LOCATION_NOTFOUND])
            s += "-,";
        return s;
    }
    static bool solved(char g) { return ipdb_view()->groups[g - 'A'].solved == 1; }
    static int index_of(const char *code)
    {
        const IPDBVIEW *v = ipdb_view();
        for (int l = 0; l < v->nloc; l++)
            if (std::string(v->loc[l].code) == code)
                return l;
        return -1;
    }
};

TEST_F(Lgrp, Items)
{
    struct CASE {
        const char *definition;
        const char *members;
    } cases[] = {
        {"DE", "DE,"},
        {"DE,FR", "DE,FR,"},
        {",DE,,FR,", "DE,FR,"},
        {"*", "DE,FR,US,-,"},
        {"*,!DE", "FR,US,-,"},
        {"*,!-", "DE,FR,US,"},
        {"-", "-,"},
        {"DE,!*,FR", "FR,"},
        {"!DE,DE", "DE,"},
        {"XX", ""},   // unknown: warned, adds nothing
        {"B", "FR,"},
        {"*,!B", "DE,US,-,"},
    };
    run_output("lgrp B FR");
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.definition);
        int r = 0;
        EXPECT_EQ(run_output(std::string("lgrp A \"") + c.definition + "\"", &r), "");
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(solved('A'));
        EXPECT_EQ(members('A'), c.members);
    }
    // Warned by the parse of the group alone and again by the solving.
    EXPECT_EQ(log_count("location XX in lgrp A currently unknown"), 2);
}

// Errors: the group is undefined again (even one that was defined before)
// and the others stay as they were.
TEST_F(Lgrp, DefinitionErrors)
{
    struct CASE {
        const char *definition;
        const char *logged;
    } cases[] = {
        {"A", "self referencing lgrp A not allowed"},
        {"!A", "self referencing lgrp A not allowed"},
        {"DE,A", "self referencing lgrp A not allowed"},
        {"DEUS", nullptr},
        {"!DEU", nullptr},
        {"DEU", nullptr},
        {"de", nullptr},
        {"?", nullptr},
        {"!?", nullptr},
        {"D E", nullptr},
    };
    run_output("lgrp B FR");
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.definition);
        run_output("lgrp A DE");
        ASSERT_EQ(members('A'), "DE,");
        log_reset();
        int r = 1;
        EXPECT_EQ(run_output(std::string("lgrp A \"") + c.definition + "\"", &r),
                  "  ERROR: lgrp A error (type \"show log\" for additional information)\n");
        EXPECT_EQ(r, 0);
        if (c.logged != nullptr) {
            EXPECT_EQ(log_count(c.logged), 1);
        }
        EXPECT_EQ(run_output("show lgrp"), "  B ok \"FR\"\n");
        EXPECT_EQ(members('A'), "");
        EXPECT_EQ(members('B'), "FR,");
    }
    int r = 1;
    for (const char *bad : {"lgrp a DE", "lgrp AB DE", "lgrp 1 DE", "no lgrp a", "show lgrp ab"}) {
        EXPECT_EQ(run_output(bad, &r), "  ERROR: invalid lgrp specifier (only A-Z allowed)\n") << bad;
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(run_output("lgrp A", &r), "  ERROR: argument error\n");
    // A definition too long to keep is refused whole, not cut.
    std::string longdef;
    for (int i = 0; i < 22; i++)
        longdef += "DE,";
    EXPECT_EQ(run_output("lgrp C " + longdef, &r), "  ERROR: lgrp C definition too long (max 63 characters)\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_output("show lgrp"), "  B ok \"FR\"\n");
}

// A group naming a group defined after it: unsolved until that group
// exists, then solved in a later pass of the same solving.
TEST_F(Lgrp, ForwardReferencesSolveInLaterPasses)
{
    run_output("lgrp D A,F");
    EXPECT_FALSE(solved('D'));
    run_output("lgrp A DE");
    EXPECT_FALSE(solved('D'));
    EXPECT_EQ(run_output("show lgrp"), "  A ok \"DE\"\n  D ?  \"A,F\"\n");
    run_output("lgrp F FR,-");
    EXPECT_TRUE(solved('D'));
    EXPECT_EQ(members('D'), "DE,FR,-,");
    EXPECT_EQ(run_output("show lgrp"), "  A ok \"DE\"\n  D ok \"A,F\"\n  F ok \"FR,-\"\n");

    // The longest chain: A names B, B names C, ... Y names Z, Z is US. Each
    // pass solves one more link, from Z back to A.
    IPDBVIEW *d = ipdb_draft();
    for (int g = 0; g < MAXLGRP; g++)
        snprintf(d->groups[g].text, sizeof d->groups[g].text, "%c", g < 25 ? 'B' + g : '*');
    EXPECT_EQ(lgrp_solve(d), 0);
    EXPECT_EQ(d->groups[0].member[LOCATION_NOTFOUND], 1);
    // A cycle is never solved: two groups left.
    for (LGROUP &G : d->groups)
        G.text[0] = '\0';
    snprintf(d->groups[0].text, sizeof d->groups[0].text, "B");
    snprintf(d->groups[1].text, sizeof d->groups[1].text, "A");
    EXPECT_EQ(lgrp_solve(d), 2);
    ipdb_discard(d);

    int r = 0;
    run_output("lgrp X Y", &r);
    EXPECT_EQ(r, 1);
    run_output("lgrp Y X");
    EXPECT_EQ(run_output("check"), "  ERROR: WARNING: 2 lgrp's not solvable\n");
    EXPECT_EQ(run_output("ipdb \"" + f4 + "\""), "  ERROR: WARNING: 2 lgrp's not solvable\n");
    EXPECT_EQ(run_output("ipdb \"\""), "  ERROR: WARNING: 2 lgrp's not solvable\n");
}

// A new load moves the location indexes; every group's membership follows
// its countries, whichever form of the command loaded.
TEST_F(Lgrp, MembershipsFollowTheirLocationsWhenIndexesMove)
{
    run_output("lgrp A DE");
    run_output("lgrp B \"*,!FR\"");
    int de = index_of("DE");
    ASSERT_EQ(de, 0);
    run_output("ipdb6 \"" + f6 + "\"");
    ASSERT_EQ(index_of("DE"), 2);   // AT and BR sorted in before
    EXPECT_EQ(members('A'), "DE,");
    EXPECT_EQ(members('B'), "AT,BR,DE,US,-,");

    // The one-word form too.
    kvn_test_reset();
    mkdir(root.file("/opt/Korvane").c_str(), 0755);
    write_file(root.file("/opt/Korvane/ip-to-country.csv"), DB4);
    write_file(root.file("/opt/Korvane/IpToCountry.6R.csv"), DB6);
    run_output("ipdb");
    run_output("lgrp A DE");
    run_output("ipdb6");
    EXPECT_EQ(members('A'), "DE,");
}

TEST_F(Lgrp, ShowGroup)
{
    run_output("lgrp A \"DE,US,-\"");
    run_output("lgrp C A,Q");
    const std::string rule = "  --- ------------------------------------\n";
    EXPECT_EQ(run_output("show lgrp A"), "  grp A (solved)\n"
                                         "  txt DE,US,-\n"
                                         "  key description\n" +
                                             rule +
                                             "   DE GERMANY\n"
                                             "   US UNITED STATES\n"
                                             "   -  *** NOT FOUND PSEUDO ENTRY ***\n" +
                                             rule + "    3 total entries\n");
    EXPECT_EQ(run_output("show lgrp C"), "  grp C (unsolved)\n"
                                         "  txt A,Q\n"
                                         "  key description\n" +
                                             rule + "   DE GERMANY\n"
                                                    "   US UNITED STATES\n"
                                                    "   -  *** NOT FOUND PSEUDO ENTRY ***\n" +
                                             rule + "    3 total entries\n");
    EXPECT_EQ(run_output("show lgrp B"), "  location group B not specified (unused)\n");
    EXPECT_EQ(run_output("show lgrp"), "  A ok \"DE,US,-\"\n  C ?  \"A,Q\"\n");

    int r = 0;
    EXPECT_EQ(run_output("no lgrp A", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_output("show lgrp"), "  C ?  \"A,Q\"\n");
    EXPECT_EQ(run_output("show lgrp A"), "  location group A not specified (unused)\n");
    run_output("lgrp Z \"*\"");
    EXPECT_EQ(run_output("no lgrp", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_output("show lgrp"), "");
}

// ---------------------------------------------------------------------------
// Saved lines and their round trip

class LgrpFiles : public Lgrp {
  protected:
    std::string conf;
    void SetUp() override
    {
        Lgrp::SetUp();
        conf = root.file("/etc/kvn.conf");
    }
    void TearDown() override { interp.loading = 0; }
    // The database and group lines of `show conf`, without the screen indent.
    static std::string saved_lines()
    {
        std::string out;
        bool block = false;
        for (const std::string &line : split_lines(run_output("show conf"))) {
            std::string l = line.size() >= 2 ? line.substr(2) : line;
            if (l.rfind("ipdb", 0) == 0 || l.rfind("lgrp", 0) == 0)
                block = l.find('{') != std::string::npos, out += l + "\n";
            else if (block) {
                out += l + "\n";
                block = l.rfind("}", 0) != 0;
            }
        }
        return out;
    }
    // A start-up load of the configuration file.
    void startup(const std::string &text)
    {
        kvn_test_reset();
        write_file(conf, text);
        interp.loading = 1;
        load_config();
        interp.loading = 0;
    }
};

TEST_F(LgrpFiles, OneGroupIsOneLine)
{
    run_output("lgrp B \"*,!DE\"");
    std::string lines = saved_lines();
    EXPECT_EQ(lines, "ipdb      \"" + f4 + "\"\nlgrp      B \"*,!DE\"\n");
    startup(lines);
    EXPECT_EQ(interp.config_error, 0);
    EXPECT_EQ(saved_lines(), lines);
    EXPECT_EQ(members('B'), "FR,US,-,");
}

TEST_F(LgrpFiles, SeveralGroupsAreABlock)
{
    run_output("ipdb6 \"" + f6 + "\"");
    // Written in file order as the operator would: D names F, defined
    // further down.
    startup("ipdb      \"" + f4 + "\"\n"
            "ipdb6     \"" + f6 + "\"\n"
            "lgrp      {\n"
            "          D \"A,F\"\n"
            "          A \"DE\"\n"
            "          F \"FR,-\"\n"
            "}\n");
    EXPECT_EQ(interp.config_error, 0);
    EXPECT_TRUE(solved('D'));
    EXPECT_EQ(members('D'), "DE,FR,-,");
    std::string lines = saved_lines();
    EXPECT_EQ(lines, "ipdb      \"" + f4 + "\"\n"
                     "ipdb6     \"" + f6 + "\"\n"
                     "lgrp      {\n"
                     "          A \"DE\"\n"
                     "          D \"A,F\"\n"
                     "          F \"FR,-\"\n"
                     "}         \n");
    // Saved and loaded again: the same lines, the same memberships.
    startup(lines);
    EXPECT_EQ(interp.config_error, 0);
    EXPECT_EQ(saved_lines(), lines);
    EXPECT_EQ(members('D'), "DE,FR,-,");

    // A reload runs the lines twice, the first time as a dry run that
    // changes nothing; the groups come out the same.
    write_file(conf, lines);
    int r = 0;
    interp.loading = 0;
    EXPECT_EQ(run_output("reload", &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(saved_lines(), lines);
    EXPECT_EQ(members('D'), "DE,FR,-,");
    EXPECT_EQ(log_count("3 IPDB entries loaded from " + f4), 2);   // the start-up load and reload pass 2
}

// A failing line in a reload's dry run stops the reload before anything
// changed: a bad group definition or a database that does not load.
TEST_F(LgrpFiles, ReloadDryRunChangesNothing)
{
    startup("ipdb      \"" + f4 + "\"\nlgrp      A \"DE\"\n");
    ASSERT_EQ(members('A'), "DE,");
    std::string bad = root.file("/bad.csv");
    write_file(bad, "garbage\n");
    for (const std::string &text : {"ipdb \"" + f4 + "\"\nlgrp A \"DE,A\"\n", "ipdb \"" + bad + "\"\nlgrp A FR\n"}) {
        write_file(conf, text);
        int r = 1;
        run_output("reload", &r);
        EXPECT_EQ(r, 0) << text;
        EXPECT_EQ(members('A'), "DE,") << text;
        EXPECT_EQ(run_output("show ipdb").rfind("  IPDB loaded from " + f4 + "\n", 0), 0u);
        EXPECT_NE(run_output("show conf").find(f4), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Target selection

// A server with ipdb on and targets in groups A (DE) and B (everything
// else): clients reach the targets of their group; rr ignores the groups.
TEST_F(Lgrp, SelectionKeepsClientsToTheirGroup)
{
    run_output("ipdb6 \"" + f6 + "\"");
    run_output("lgrp A DE");
    run_output("lgrp B \"*,!DE\"");
    up_target(1).lgrp = 'A';
    up_target(2).lgrp = 'B';
    up_target(3).lgrp = 'A';
    SERVER &s = list_server(1, {1, 2, 3});
    s.ipdb = 1;
    s.method = METHOD_RANDOM;
    run_line("set debugscope 5");
    for (int i = 0; i < 5; i++) {
        int de = pick(1, client_frame("198.51.100.10"));
        EXPECT_TRUE(de == 1 || de == 3) << de;
        EXPECT_EQ(pick(1, client_frame("198.51.100.70")), 2);            // FR
        EXPECT_EQ(pick(1, client_frame("192.0.2.1")), 2);                // nowhere: the pseudo location
        de = pick(1, client_frame("2001:db8:2::1"));
        EXPECT_TRUE(de == 1 || de == 3) << de;
        EXPECT_EQ(pick(1, client_frame("2001:db8::1")), 2);              // BR
    }
    EXPECT_EQ(log_count("198.51.100.10 located as DE (index 2) "), 5);
    EXPECT_EQ(log_count("192.0.2.1 located as \"not found\" (index 511) "), 5);
    EXPECT_EQ(log_count("2001:db8::1 located as BR (index 1) "), 5);
    std::string shown = run_output("show locations");
    EXPECT_NE(shown.find("   DE       10 GERMANY\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("   -         5 *** NOT FOUND PSEUDO ENTRY ***\n"), std::string::npos) << shown;

    // No target of the client's group: the backups, then none.
    run_output("lgrp B US");
    EXPECT_EQ(pick(1, client_frame("198.51.100.70")), -1);
    // ipdb off: every target is eligible again.
    s.ipdb = 0;
    bool two = false;
    for (int i = 0; i < 40 && !two; i++)
        two = pick(1, client_frame("198.51.100.70")) == 2 || pick(1, client_frame("198.51.100.10")) == 2;
    EXPECT_TRUE(two);
}

}  // namespace
