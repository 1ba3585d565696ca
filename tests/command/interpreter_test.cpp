// The interpreter: tokenising, lookup with abbreviations, blocks, `no`, `!`,
// the ten-word rule, errors and help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "admin/command_table.h"
#include "balance/session_commands.h"
#include "command/interpreter.h"
#include "command/process.h"
#include "config/parameters.h"
#include "admin/show.h"
#include "diag/unbuilt.h"
#include "ipdb/ipdb_commands.h"
#include "support/support.h"

namespace {

class Interpreter : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
};

std::vector<std::string> words_of(const char *line)
{
    std::vector<char> buf(line, line + strlen(line) + 1);
    std::vector<std::string> words;
    for (char *w = next_word(buf.data()); w != nullptr; w = next_word(nullptr))
        words.emplace_back(w);
    return words;
}

TEST(NextWord, QuoteAndCommentRules)
{
    struct Case {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"  show   conf \t", {"show", "conf"}},
        {"server 1 name \"a b\" x", {"server", "1", "name", "a b", "x"}},
        {"x \"\" y", {"x", "", "y"}},
        {"list \"a b\",\"c\" tail", {"list", "\"a b\",\"c\"", "tail"}},
        {"script \"/bin/chk -p 80\",10,5", {"script", "\"/bin/chk -p 80\",10,5"}},
        {"list \"a\",\"b c\" tail", {"list", "\"a\",\"b", "c\"", "tail"}},
        {"say \"unterminated rest of line", {"say", "unterminated rest of line"}},
        {"a//b c", {"a//b", "c"}},
        {"a // comment here", {"a"}},
        {"// only comment", {}},
        {"ab\"cd\" e", {"ab\"cd\"", "e"}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(words_of(c.line), c.words) << c.line;
}

TEST(KeywordMatch, PrefixRule)
{
    EXPECT_TRUE(keyword_match("", "server"));
    EXPECT_TRUE(keyword_match("ser", "server"));
    EXPECT_TRUE(keyword_match("server", "server"));
    EXPECT_FALSE(keyword_match("servers", "server"));
    EXPECT_FALSE(keyword_match("x", "server"));
}

TEST(CmdHash, BucketOfHighBytes)
{
    EXPECT_EQ(cmdh_bucket("a"), 'a');
    EXPECT_EQ(cmdh_bucket("\x80"), 896);
    EXPECT_EQ(cmdh_bucket("\xff"), 1023);
}

// A full name reaches its own entry; an abbreviation follows bucket order
// (most recently registered first).
TEST_F(Interpreter, ExactNamesWinAbbreviationsResolveByRegistrationOrder)
{
    struct Case {
        const char *word;
        int argc;
        const char *name;
        CMDHANDLER handler;
    } cases[] = {
        {"sh", 2, "show", cmd_show},
        {"stop", 1, "stop", cmd_stop},
        {"snapshot", 2, "snapshot", cmd_snapshot},
        {"snapshot-light", 2, "snapshot-light", cmd_snapshot},
        {"snapshot-full", 2, "snapshot-full", cmd_snapshot_full},
        {"rms", 2, "rms", cmd_rms},
        {"rmse", 2, "rmsession", cmd_rmsession},
        {"rm", 2, "rmt", cmd_rmt},
        {"ipdb", 2, "ipdb", cmd_ipdb},
        {"ipdb", 1, "ipdb", cmd_ipdb},
        {"ipd", 2, "ipdb6", cmd_ipdb6},
        {"ipdb6", 2, "ipdb6", cmd_ipdb6},
        {"?", 2, "?", cmd_help},
        {"}", 1, "}", cmd_close_block},
        {"gateway", 1, "gateway", cmd_gateway},
    };
    for (const Case &c : cases) {
        CMDENTRY *e = cmdh_lookup(cmdhash, c.word, c.argc);
        ASSERT_NE(e, nullptr) << c.word;
        EXPECT_STREQ(e->name, c.name) << c.word;
        EXPECT_EQ(e->handler, c.handler) << c.word;
    }
    EXPECT_EQ(cmdh_lookup(cmdhash, "stop", 2), nullptr);
    EXPECT_EQ(cmdh_lookup(cmdhash, "hostname", 1)->handler, nullptr);
    EXPECT_EQ(cmdh_lookup(cmdhash, "hostname", 1)->revert, cmd_no_hostname);
    // The `no` form finds its entry the same way.
    EXPECT_EQ(cmdh_lookup(cmdhash, "ipdb", 1)->revert, cmd_no_ipdb);
}

// Commands that end the daemon, write files or drop what every client
// depends on are reached only by their full name: an abbreviation passes
// over them to the next entry it begins, or is no command at all.
TEST_F(Interpreter, FullWordCommandsAreReachedOnlyByTheirName)
{
    struct Case {
        const char *word;
        int argc;
        const char *name;  // nullptr: no entry
    } cases[] = {
        {"c", 1, "clisync"},  // not coredump
        {"cored", 1, nullptr},
        {"coredump", 1, "coredump"},
        {"s", 1, "show"},  // not shutdown, stop or `no snatrange`
        {"sh", 1, "show"},
        {"shut", 1, nullptr},
        {"shutdown", 1, "shutdown"},
        {"st", 1, nullptr},
        {"stop", 1, "stop"},
        {"w", 1, nullptr},  // not wr
        {"wr", 1, "wr"},
        {"sa", 1, nullptr},
        {"sa", 2, nullptr},
        {"save", 1, "save"},
        {"save", 2, "save"},
        {"rel", 1, nullptr},
        {"reload", 1, "reload"},
        {"r", 1, "remark"},  // `no r` clears the remark; not resync or reload
        {"res", 1, nullptr},
        {"resync", 1, "resync"},
        {"pur", 3, nullptr},
        {"p", 3, nullptr},
        {"purge", 3, "purge"},
        {"snap", 2, nullptr},
        {"snapshot-f", 2, nullptr},
        {"session", 2, nullptr},
        {"sessiondump", 2, "sessiondump"},
        {"sessionload", 2, "sessionload"},
        {"stf", 2, nullptr},
        {"stfill", 2, "stfill"},
        {"d", 3, "disable"},  // not dump
        {"du", 3, nullptr},
        {"dump", 3, "dump"},
        {"b", 3, nullptr},
        {"benchmark", 3, "benchmark"},
        {"v3", 3, nullptr},
        {"g", 1, nullptr},  // `no g` does not remove the gateway
        {"gateway", 1, "gateway"},
        {"m", 1, nullptr},  // `no m` does not reset the module chain
        {"modules", 1, "modules"},
        {"l", 1, nullptr},
        {"lgrp", 1, "lgrp"},
        {"ipa", 1, nullptr},
        {"ipallow", 1, "ipallow"},
        // Abbreviations of other commands resolve as before.
        {"sh", 2, "show"},
        {"se", 2, "set"},
        {"rm", 2, "rmt"},
        {"e", 3, "enable"},
        {"dis", 3, "disable"},
        {"i", 1, "ipdb6"},
    };
    for (const Case &c : cases) {
        CMDENTRY *e = cmdh_lookup(cmdhash, c.word, c.argc);
        if (c.name == nullptr) {
            EXPECT_EQ(e, nullptr) << c.word << " argc " << c.argc << " found " << e->name;
        } else {
            ASSERT_NE(e, nullptr) << c.word << " argc " << c.argc;
            EXPECT_STREQ(e->name, c.name) << c.word << " argc " << c.argc;
        }
    }
    // Every flagged row: its full name reaches it, no shorter word does.
    int flagged = 0;
    for (int i = 0; i < command_count; i++) {
        const COMMAND &row = commands[i];
        if ((row.flags & CMD_FULL_WORD) == 0)
            continue;
        flagged++;
        CMDENTRY *e = cmdh_lookup(cmdhash, row.name, row.argc);
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_EQ(e->handler, row.handler) << row.name;
        EXPECT_NE(e->flags & CMD_FULL_WORD, 0) << row.name;
        for (size_t len = 0; len < strlen(row.name); len++) {
            std::string prefix(row.name, len);
            CMDENTRY *p = cmdh_lookup(cmdhash, prefix.c_str(), row.argc);
            // A shorter flagged name is reached by itself (`snapshot`).
            EXPECT_TRUE(p == nullptr || (p->flags & CMD_FULL_WORD) == 0 || prefix == p->name)
                << "\"" << prefix << "\" argc " << row.argc << " reaches " << p->name;
        }
    }
    EXPECT_EQ(flagged, 27);
}

// The same through whole lines: nothing ends, nothing is written.
TEST_F(Interpreter, ShortLinesDoNoHarm)
{
    TempRoot root;
    int r = -1;
    EXPECT_EQ(run_line("c", &r), std::string(1, '\0') + "kvn# ");  // clisync
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_line("s", &r), run_line("show"));  // the list of show items
    EXPECT_EQ(r, 1);
    for (const char *line : {"w", "sa", "rel", "shut", "pur server 1", "snap /tmp/x", "du 1 /tmp"}) {
        EXPECT_EQ(run_line(line, &r), "  ERROR: invalid command (try help)\nkvn# ") << line;
        EXPECT_EQ(r, 0) << line;
    }
    EXPECT_EQ(access(root.file("/etc/kvn.conf").c_str(), F_OK), -1);
    EXPECT_EQ(run_line("no s", &r), "  ERROR: operation s not revertable\nkvn# ");
    run_line("wr", &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(access(root.file("/etc/kvn.conf").c_str(), F_OK), 0);
}

// The command list marks the commands to be typed in full.
TEST_F(Interpreter, HelpMarksFullWordCommands)
{
    std::string list = run_line("help");
    auto line_of = [&](const std::string &form) {
        size_t at = list.find("\n  " + form + " ");
        return at == std::string::npos ? std::string() : list.substr(at + 1, list.find('\n', at + 1) - at - 1);
    };
    for (const char *form : {"coredump", "shutdown", "wr", "save", "reload", "purge", "dump", "snapshot-full"}) {
        ASSERT_NE(line_of(form), "") << form;
        EXPECT_TRUE(line_of(form).ends_with(" (type in full)")) << line_of(form);
    }
    // Commands with rows that may be abbreviated are not marked, although
    // their `no` form must be typed in full.
    for (const char *form : {"show", "gateway", "modules", "check", "clisync"}) {
        ASSERT_NE(line_of(form), "") << form;
        EXPECT_EQ(line_of(form).find("(type in full)"), std::string::npos) << line_of(form);
    }
}

// The death test's child: no core file is left behind.
void coredump_under_debug()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    dmn.debug = 1;
    run_line("coredump");
}

// coredump runs only in a daemon started with -d.
TEST_F(Interpreter, CoredumpOnlyUnderDebug)
{
    int r = -1;
    EXPECT_EQ(run_line("coredump", &r), "  ERROR: coredump refused: the daemon does not run with -d\nkvn# ");
    EXPECT_EQ(r, 0);
    EXPECT_DEATH(coredump_under_debug(), "");
}

// An exact name further down the bucket than an entry it abbreviates.
TEST_F(Interpreter, ExactNameBehindALongerNameInItsBucket)
{
    CMDHASH *t = cmdh_new();
    cmdh_insert(t, "zz", 2, cmd_exit, nullptr);
    cmdh_insert(t, "zzlong", 2, cmd_log, nullptr);
    cmdh_insert(t, "zz", 3, cmd_hostname, nullptr);
    EXPECT_EQ(cmdh_lookup(t, "zz", 2)->handler, cmd_exit);
    EXPECT_EQ(cmdh_lookup(t, "z", 2)->handler, cmd_log);
    EXPECT_EQ(cmdh_lookup(t, "zz", 3)->handler, cmd_hostname);
    EXPECT_EQ(cmdh_lookup(t, "zzlong", 3), nullptr);
}

TEST_F(Interpreter, ShowConfAbbreviation)
{
    int r = -1;
    std::string out = run_line("sh conf", &r);
    EXPECT_EQ(out.find("invalid command"), std::string::npos);
    EXPECT_TRUE(out.ends_with("kvn# ")) << out;
}

TEST_F(Interpreter, InsertReplacesHandlerButKeepsRevert)
{
    CMDHASH *t = cmdh_new();
    cmdh_insert(t, "zz", 2, cmd_exit, cmd_no_hostname);
    cmdh_insert(t, "zz", 2, cmd_log, nullptr);
    CMDENTRY *e = cmdh_lookup(t, "zz", 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->handler, cmd_log);
    EXPECT_EQ(e->revert, cmd_no_hostname);
    EXPECT_EQ(e->next, nullptr);
}

TEST_F(Interpreter, NoAndBangAlone)
{
    EXPECT_EQ(run_line("no"), "kvn# ");
    EXPECT_EQ(run_line("!"), "");
    EXPECT_EQ(run_line("! no"), "");
    EXPECT_EQ(run_line("   "), "kvn# ");
}

TEST_F(Interpreter, BangSuppressesPrompt)
{
    EXPECT_EQ(run_line("! exit"), "please type EOF to exit\n");
    EXPECT_EQ(run_line("exit"), "please type EOF to exit\nkvn# ");
}

TEST_F(Interpreter, BangReloadRunsReloadWithoutPrompt)
{
    // Whatever reload prints, the line ends without a prompt.
    std::string out = run_line("! reload");
    EXPECT_FALSE(out.ends_with("# ")) << out;
    EXPECT_FALSE(out.ends_with("+ ")) << out;
}

TEST_F(Interpreter, ErrorsAreReported)
{
    int r = -1;
    EXPECT_EQ(run_line("stop now", &r), "  ERROR: invalid command (try help)\nkvn# ");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_line("no exit", &r), "  ERROR: operation exit not revertable\nkvn# ");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_line("frobnicate", &r), "  ERROR: invalid command (try help)\nkvn# ");
    // An entry that exists only for its `no` form.
    EXPECT_EQ(run_line("modules", &r), "  ERROR: invalid command (try help)\nkvn# ");
}

TEST_F(Interpreter, TenWordLineIsIgnored)
{
    int r = -1;
    EXPECT_EQ(run_line("hostname a b c d e f g h i", &r), "kvn# ");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(interp.nodename_set, 0);
    // Nine words reach the lookup (and fail it).
    EXPECT_EQ(run_line("hostname a b c d e f g h"), "  ERROR: invalid command (try help)\nkvn# ");
}

TEST_F(Interpreter, BlocksChangeThePromptAndPrefixLines)
{
    EXPECT_EQ(run_line("set {"), "kvn+ ");
    EXPECT_STREQ(interp.context_command, "set");
    EXPECT_EQ(run_line("sessiontimeout 900"), "kvn+ ");
    EXPECT_EQ(run_line("sessiontimeout 9"), "  ERROR: value 9 out of bounds\nkvn+ ");
    EXPECT_EQ(run_line("}"), "kvn# ");
    EXPECT_STREQ(interp.context_command, "");
    EXPECT_EQ(run_line("show parameters").find("ERROR"), std::string::npos);
}

TEST_F(Interpreter, BlankLineClosesBlock)
{
    run_line("set {");
    EXPECT_EQ(run_line(""), "kvn# ");
    EXPECT_STREQ(interp.context_command, "");
    run_line("set {");
    EXPECT_EQ(run_line("// a comment"), "kvn# ");
    EXPECT_STREQ(interp.context_command, "");
}

TEST_F(Interpreter, LoneCloseBraceWithoutBlock)
{
    int r = -1;
    EXPECT_EQ(run_line("}", &r), "kvn# ");
    EXPECT_EQ(r, 1);
}

TEST_F(Interpreter, HostnameSetsPromptAndNoClearsIt)
{
    EXPECT_EQ(run_line("hostname lb-a"), "lb-a# ");
    EXPECT_EQ(run_line("no hostname"), "kvn# ");
    run_line("hostname " + std::string(80, 'x'));
    EXPECT_EQ(strlen(interp.nodename), 63u);
    // While a file loads, an existing name is kept.
    run_line("hostname keep");
    interp.loading = 1;
    run_line("hostname other");
    interp.loading = 0;
    EXPECT_STREQ(interp.nodename, "keep");
}

TEST_F(Interpreter, ErrorWarningOnEmptyLineAfterConfigErrors)
{
    interp.config_error = 1;
    EXPECT_EQ(run_line(""),
              "*WARNING*: Errors in /etc/kvn.conf, type \"show log\" for details\nkvn# ");
}

TEST_F(Interpreter, HelpTopics)
{
    std::string list = run_line("help");
    EXPECT_TRUE(list.starts_with("available commands, type EOF (^D) to exit:\n"));
    EXPECT_NE(list.find("no <command>"), std::string::npos);
    EXPECT_NE(list.find("vip <ip4>"), std::string::npos);
    EXPECT_NE(run_line("help s").find("server <n> {"), std::string::npos);
    EXPECT_NE(run_line("? ?").find("available help topics:"), std::string::npos);
    EXPECT_NE(run_line("help sh").find("show arphash"), std::string::npos);
    EXPECT_NE(run_line("help c").find("^W"), std::string::npos);
    EXPECT_EQ(run_line("help zzz"),
              "invalid help topic, try \"help ?\" for a list of available topics\nkvn# ");
}

// The command list names every command of the table by its first word;
// `?` is the short form of `help` and shares its line.
TEST_F(Interpreter, HelpListsEveryCommand)
{
    std::string list = run_line("help");
    std::set<std::string> first_words;
    size_t at = 0;
    while ((at = list.find("\n  ", at)) != std::string::npos) {
        at += 3;
        first_words.insert(list.substr(at, list.find_first_of(" \n", at) - at));
    }
    for (int i = 0; i < command_count; i++) {
        if (strcmp(commands[i].name, "?") == 0)
            continue;
        EXPECT_EQ(first_words.count(commands[i].name), 1u) << commands[i].name;
    }
    EXPECT_NE(run_line("help cledit").find("<tab>"), std::string::npos);
}

// The command list lives in the rows: each name has its line on exactly one
// row, form and meaning together. A name without a line runs what a listed
// name runs (`?` is `help`); a row that runs nothing only holds a line and
// is not registered.
TEST_F(Interpreter, EveryCommandRowHasItsHelpLine)
{
    std::map<std::string, int> lines;
    for (int i = 0; i < command_count; i++) {
        const COMMAND &row = commands[i];
        EXPECT_EQ(row.form == nullptr, row.help == nullptr) << row.name << " argc " << row.argc;
        lines[row.name] += row.form != nullptr;
        if (row.form != nullptr) {
            EXPECT_EQ(std::string(row.form).substr(0, std::string(row.form).find(' ')), row.name) << row.form;
            EXPECT_GT(strlen(row.help), 0u) << row.form;
        }
        if (row.handler == nullptr && row.revert == nullptr) {
            EXPECT_NE(row.form, nullptr) << row.name;
            EXPECT_EQ(cmdh_lookup(cmdhash, row.name, row.argc), nullptr) << row.name;
        }
    }
    int aliases = 0;
    for (const auto &[name, count] : lines) {
        if (count == 1)
            continue;
        EXPECT_EQ(count, 0) << name << " has " << count << " lines";
        aliases++;
        for (int i = 0; i < command_count; i++) {
            if (commands[i].name != name)
                continue;
            bool shared = false;
            for (int j = 0; j < command_count; j++)
                shared |= commands[j].form != nullptr && commands[j].handler == commands[i].handler;
            EXPECT_TRUE(shared) << name << " argc " << commands[i].argc << " runs no listed command's handler";
        }
    }
    EXPECT_EQ(aliases, 1);  // `?`
}

// `help show` is read from the show items: each listed item once, with its
// arguments and its text of `show ?`.
TEST_F(Interpreter, HelpShowListsTheShowItems)
{
    std::string list = run_line("help show");
    int listed = 0;
    for (int i = 0; i < show_item_count; i++) {
        const SHOWITEM &item = show_items[i];
        std::string form = std::string("show ") + item.name + (item.args == UNLISTED ? "" : item.args) +
                           (item.json != nullptr ? " [json]" : "");
        size_t at = list.find("  " + form + " ");
        if (item.args == UNLISTED) {
            EXPECT_EQ(at, std::string::npos) << form;
            continue;
        }
        listed++;
        ASSERT_NE(at, std::string::npos) << form;
        std::string line = list.substr(at, list.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(std::string(" ") + item.help)) << line;
    }
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), listed);
    EXPECT_GT(listed, 30);
}

// The last word `json` picks the JSON form of an item that has one, typed
// in full; for any other item, or abbreviated, the line is dispatched as
// before.
TEST_F(Interpreter, ShowJsonWordOnlyForItemsWithAJsonForm)
{
    EXPECT_EQ(run_line("show vrrp json"), "{\"state\":\"OFF\"}\nkvn# ");
    EXPECT_EQ(run_line("sh vr json"), "{\"state\":\"OFF\"}\nkvn# ");
    EXPECT_EQ(run_line("show vrrp js"), run_line("show vrrp"));
    EXPECT_EQ(run_line("show vrrp JSON"), run_line("show vrrp"));
    EXPECT_EQ(run_line("show instance json"), run_line("show instance"));
    // Two words are an item word and nothing else.
    EXPECT_EQ(run_line("show json"), "  ERROR: item json unknown, type show ? for list\nkvn# ");
    int listed = 0;
    for (int i = 0; i < show_item_count; i++)
        listed += show_items[i].json != nullptr && show_items[i].args != UNLISTED;
    EXPECT_EQ(listed, 7);
}

// Every topic of `help ?` answers by its name.
TEST_F(Interpreter, EveryHelpTopicAnswers)
{
    std::string topics = run_line("help ?");
    int n = 0;
    for (size_t at = topics.find("\n  "); at != std::string::npos; at = topics.find("\n  ", at + 1)) {
        std::string name = topics.substr(at + 3, topics.find(' ', at + 3) - at - 3);
        std::string out = run_line(("help " + name).c_str());
        EXPECT_EQ(out.find("invalid help topic"), std::string::npos) << name;
        EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 2) << name;
        n++;
    }
    EXPECT_EQ(n, 9);
}

TEST_F(Interpreter, ClisyncWritesZeroByte)
{
    std::string out = run_line("! clisync");
    EXPECT_EQ(out, std::string(1, '\0'));
}

TEST_F(Interpreter, BitwiseMemcmp)
{
    EXPECT_EQ(run_line("bitwise_memcmp 2001:db8::1 2001:db8::2 126"), "1\nkvn# ");
    EXPECT_EQ(run_line("bitwise_memcmp 2001:db8::1 2001:db8::2 127"), "0\nkvn# ");
    EXPECT_EQ(run_line("bitwise_memcmp 2001:db8::1 2001:db9::1 16"), "1\nkvn# ");
    EXPECT_EQ(run_line("bitwise_memcmp 2001:db8::1 x 16"), "  ERROR: syntax error bitwise_memcmp\nkvn# ");
    EXPECT_EQ(run_line("bitwise_memcmp 2001:db8::1 ::1 129"), "  ERROR: syntax error bitwise_memcmp\nkvn# ");
}

TEST_F(Interpreter, StopPrintsOkAndExitsZero)
{
    EXPECT_EXIT(run_line("stop"), ::testing::ExitedWithCode(0), "");
}

// Pieces of a session's input: every line end (LF, CR, CR LF) ends one
// line, an empty line included; CR LF is one line end even when its two
// bytes arrive in different pieces.
TEST_F(Interpreter, SessionInputIsCutIntoLines)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        std::string out;
    } cases[] = {
        {"CR LF and LF", {"exit\r\nquit\n"}, "please type EOF to exit\nkvn# please type EOF to exit\nkvn# "},
        {"empty lines", {"exit\n\n\n"}, "please type EOF to exit\nkvn# kvn# kvn# "},
        {"CR alone", {"exit\rquit\r"}, "please type EOF to exit\nkvn# please type EOF to exit\nkvn# "},
        {"CR LF split", {"exit\r", "\nquit\n"}, "please type EOF to exit\nkvn# please type EOF to exit\nkvn# "},
        {"Enter alone", {"\n"}, "kvn# "},
        {"line without its end waits", {"exi", "t"}, ""},
    };
    for (const Case &c : cases) {
        CMDSESSION s;
        session_reset(&s);
        Capture out;
        for (const std::string &p : c.pieces)
            process_command_buffer(&s, p.data(), (int)p.size(), out.f);
        EXPECT_EQ(out.str(), c.out) << c.what;
    }
}

// A line holding a control byte is refused whole, wherever the byte stands;
// tab is a blank and bytes from 0x80 are text.
TEST_F(Interpreter, ControlBytesRefuseTheWholeLine)
{
    struct Case {
        std::string line;  // session input, newline included
        std::string out;
        const char *nodename;  // after the line
    } cases[] = {
        {std::string("hostname a\0b\n", 13), "  ERROR: line holding a zero byte refused\nkvn# ", ""},
        {std::string("host\0name ab\n", 13), "  ERROR: line holding a zero byte refused\nkvn# ", ""},
        {"hostname a\x01" "b\n", "  ERROR: line holding control byte 0x01 refused\nkvn# ", ""},
        {"host\x01name ab\n", "  ERROR: line holding control byte 0x01 refused\nkvn# ", ""},
        {"hostname \x1b[31mred\n", "  ERROR: line holding control byte 0x1b refused\nkvn# ", ""},
        {"\x1bhostname ab\n", "  ERROR: line holding control byte 0x1b refused\nkvn# ", ""},
        {"hostname ab\x7f\n", "  ERROR: line holding control byte 0x7f refused\nkvn# ", ""},
        {"h\x7f ab\n", "  ERROR: line holding control byte 0x7f refused\nkvn# ", ""},
        {"hostname a\x1f" "b\n", "  ERROR: line holding control byte 0x1f refused\nkvn# ", ""},
        {"hostname a\vb\n", "  ERROR: line holding control byte 0x0b refused\nkvn# ", ""},
        {"hostname a\fb\n", "  ERROR: line holding control byte 0x0c refused\nkvn# ", ""},
        {"hostname ab // comment \x07\n", "  ERROR: line holding control byte 0x07 refused\nkvn# ", ""},
        {"! hostname a\x01" "b\n", "  ERROR: line holding control byte 0x01 refused\n", ""},
        // Accepted.
        {"hostname\tlb-a\t\n", "lb-a# ", "lb-a"},
        {"h lb-\xc3\xa9t\xc3\xa9\n", "lb-\xc3\xa9t\xc3\xa9# ", "lb-\xc3\xa9t\xc3\xa9"},
        {"hostname lb-b // r\xc3\xa9seau \xe2\x86\x92 ok\n", "lb-b# ", "lb-b"},
        {"hostname lb-c\r\n", "lb-c# ", "lb-c"},
    };
    for (const Case &c : cases) {
        kvn_test_reset();
        CMDSESSION s;
        session_reset(&s);
        Capture out;
        process_command_buffer(&s, c.line.data(), (int)c.line.size(), out.f);
        EXPECT_EQ(out.str(), c.out) << c.line;
        EXPECT_STREQ(interp.nodename, c.nodename) << c.line;
        EXPECT_EQ(s.failed, c.nodename[0] == '\0' ? 1 : 0) << c.line;
    }
    // Lines of files and internal callers meet the same rule; line ends
    // after the last word are no part of the line, a carriage return
    // within it is a control byte.
    int r = -1;
    EXPECT_EQ(run_line("hostname lb-d\r", &r), "lb-d# ");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_line("hostname lb-e\r\n", &r), "lb-e# ");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_line("hostname lb\rf", &r), "  ERROR: line holding control byte 0x0d refused\nlb-e# ");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_line("set {"), "lb-e+ ");
    EXPECT_EQ(run_line("arprefresh \x01", &r), "  ERROR: line holding control byte 0x01 refused\nlb-e+ ");
    EXPECT_STREQ(interp.context_command, "set");  // the refused line closes no block
}

// A line cut at any byte runs once, whole, when its newline arrives.
TEST_F(Interpreter, LineSplitAnywhereRunsWhole)
{
    const std::string line = "set   arprefresh 1200  // the whole line\n";
    for (size_t cut = 0; cut <= line.size(); cut++) {
        params_reset();
        CMDSESSION s;
        session_reset(&s);
        Capture out;
        process_command_buffer(&s, line.data(), (int)cut, out.f);
        process_command_buffer(&s, line.data() + cut, (int)(line.size() - cut), out.f);
        EXPECT_EQ(out.str(), "kvn# ") << cut;
        EXPECT_EQ(param_value(P_ARPREFRESH), 1200) << cut;
        EXPECT_EQ(s.failed, 0) << cut;
    }
}

// A line longer than CMDLINE_MAX or holding a zero byte is refused as a
// whole: nothing of it runs, the next line runs normally.
TEST_F(Interpreter, OverlongOrZeroLineIsRefusedWhole)
{
    const std::string longest = "set arprefresh 1200" + std::string(CMDLINE_MAX - 19, ' ');
    ASSERT_EQ(longest.size(), (size_t)CMDLINE_MAX);
    const std::string refused_long =
        "  ERROR: line longer than " + std::to_string(CMDLINE_MAX) + " characters refused\n";
    struct Case {
        const char *what;
        std::string input;
        std::string out;
        int arprefresh;
        int failed;
    } cases[] = {
        {"longest line", longest + "\n", "kvn# ", 1200, 0},
        {"one more blank", longest + " \n", refused_long + "kvn# ", 300, 1},
        {"long blanks, command at the end", std::string(CMDLINE_MAX, ' ') + "set arprefresh 1200\nexit\n",
         refused_long + "kvn# please type EOF to exit\nkvn# ", 300, 1},
        {"quiet long line", "! " + std::string(CMDLINE_MAX, 'x') + "\n", refused_long, 300, 1},
        {"zero byte", std::string("set arprefresh 12\0" "00\n", 21),
         "  ERROR: line holding a zero byte refused\nkvn# ", 300, 1},
    };
    for (const Case &c : cases) {
        params_reset();
        CMDSESSION *s = new CMDSESSION;
        session_reset(s);
        Capture out;
        // In pieces of the pipe's read size, as a command thread feeds it.
        for (size_t at = 0; at < c.input.size(); at += 9999)
            process_command_buffer(s, c.input.data() + at, (int)std::min<size_t>(9999, c.input.size() - at), out.f);
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(param_value(P_ARPREFRESH), c.arprefresh) << c.what;
        EXPECT_EQ(s->failed, c.failed) << c.what;
        delete s;
    }
}

// Each session has its own block: a block one session opened neither
// reaches another session's lines nor the lines of no session, and a
// reset session has none.
TEST_F(Interpreter, BlockBelongsToItsSession)
{
    CMDSESSION *a = new CMDSESSION, *b = new CMDSESSION;
    session_reset(a);
    session_reset(b);
    Capture out;
    EXPECT_EQ(process_session_line(a, "set {", out.f), 1);
    EXPECT_STREQ(a->context_command, "set");
    EXPECT_STREQ(interp.context_command, "");
    EXPECT_EQ(run_line("exit"), "please type EOF to exit\nkvn# ");
    EXPECT_EQ(process_session_line(b, "sessiontimeout 900", out.f), 0);
    EXPECT_EQ(b->failed, 1);
    EXPECT_EQ(process_session_line(a, "sessiontimeout 900", out.f), 1);
    EXPECT_EQ(param_value(P_SESSIONTIMEOUT), 900);
    EXPECT_EQ(out.str(), "kvn+ "
                         "  ERROR: invalid command (try help)\nkvn# "
                         "kvn+ ");
    session_reset(a);
    EXPECT_STREQ(a->context_command, "");
    EXPECT_EQ(a->failed, 0);
    // A block of the lines of no session stays theirs too.
    run_line("set {");
    EXPECT_EQ(process_session_line(b, "exit", out.f), 1);
    EXPECT_STREQ(interp.context_command, "set");
    EXPECT_EQ(run_line("}"), "kvn# ");
    delete a;
    delete b;
}

// Runs a line of its own, as a handler that runs commands (reload) does.
int cmd_zznest(int, char **, FILE *out)
{
    return process_command_line("exit", out);
}

// A script's session (no_prompt) gets the commands' output alone: no
// prompt after any kind of line, nor after the lines a handler runs for
// it; failures count as in any session. Lines of no session, and other
// sessions, keep their prompts.
TEST_F(Interpreter, SessionWithoutPromptsShowsOnlyTheOutput)
{
    cmdh_insert(cmdhash, "zznest", 1, cmd_zznest, nullptr);
    const std::string refused_long =
        "  ERROR: line longer than " + std::to_string(CMDLINE_MAX) + " characters refused\n";
    struct Case {
        const char *what;
        std::string input;
        std::string out;
        int failed;
    } cases[] = {
        {"command", "exit\n", "please type EOF to exit\n", 0},
        {"quiet command", "! exit\n", "please type EOF to exit\n", 0},
        {"empty line", "\n", "", 0},
        {"block", "set {\nsessiontimeout 900\n}\n", "", 0},
        {"no alone", "no\n", "", 0},
        {"ten words", "a b c d e f g h i j\n", "", 0},
        {"failed command", "frob\n", "  ERROR: invalid command (try help)\n", 1},
        {"control byte", "ex\x01it\n", "  ERROR: line holding control byte 0x01 refused\n", 1},
        {"overlong line", std::string(CMDLINE_MAX + 1, 'x') + "\n", refused_long, 1},
        {"a handler's own line", "zznest\n", "please type EOF to exit\n", 0},
    };
    for (const Case &c : cases) {
        CMDSESSION *s = new CMDSESSION;
        session_reset(s);
        s->no_prompt = 1;
        Capture out;
        process_command_buffer(s, c.input.data(), (int)c.input.size(), out.f);
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(s->failed, c.failed) << c.what;
        EXPECT_EQ(interp.no_prompt, 0) << c.what;
        delete s;
    }
    CMDSESSION *other = new CMDSESSION;
    session_reset(other);
    Capture out;
    EXPECT_EQ(process_session_line(other, "exit", out.f), 1);
    EXPECT_EQ(out.str(), "please type EOF to exit\nkvn# ");
    EXPECT_EQ(run_line("zznest"), "please type EOF to exit\nkvn# kvn# ");
    session_reset(other);
    EXPECT_EQ(other->no_prompt, 0);
    delete other;
}

TEST_F(Interpreter, UnbuiltCommandReportsNotAvailable)
{
    int r = -1;
    EXPECT_EQ(run_line("snapshot /tmp/x", &r), "  ERROR: command not available\nkvn# ");
    EXPECT_EQ(r, 0);
}

}  // namespace
