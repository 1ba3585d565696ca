// The server command through the interpreter: values, limits, messages,
// abbreviations, blocks, the registered-server refusal, the block writer
// and the show items.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "admin/config_files.h"
#include "balance/session_id.h"
#include "command/interpreter.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "support/json_check.h"
#include "support/support.h"

namespace {

// Fixture that calls kvn_test_reset before each test, so every case starts from default servers
// and targets; the tests then change cfg and interp directly.
class ServerCommands : public ::testing::Test {
  protected:
    void SetUp() override { kvn_test_reset(); }
};

// Prompt printed after a line accepted at top level; inside an open block it becomes "kvn+ ", as
// Blocks shows.
const std::string OK = "kvn# ";

// Builds the full output of a refused top-level line: the message after a two-space "ERROR:"
// marker, a newline, then the prompt, so error("argument error") is "  ERROR: argument error\nkvn#
// ".
std::string error(const std::string &message)
{
    return "  ERROR: " + message + "\nkvn# ";
}

// Renders server n through write_server_block into a Capture and returns the text; LINEFMT_FILE is
// the default, LINEFMT_SCREEN gives the deeper indent checked in BlockWriterFullyConfigured.
std::string block(int n, const char *fmt = LINEFMT_FILE)
{
    Capture c;
    write_server_block(c.f, fmt, n);
    return c.str();
}

// Copies the first n entries of a fixed-size target or backup array into a vector, so whole lists
// compare with EXPECT_EQ; n comes from ntargets or nbackups.
std::vector<int> list_of(const int32_t *l, int n)
{
    return std::vector<int>(l, l + n);
}

TEST_F(ServerCommands, MessagesOfRefusedValues)
{
    // Each case pairs a line the interpreter must refuse with its exact output, prompt included.
    struct Case {
        const char *line;
        std::string output;
    } cases[] = {
        {"server 0 port 80", error("server index out of range")},
        {"server 1025 port 80", error("server index out of range")},
        {"server x port 80", error("server index out of range")},
        {"server 3 port", error("argument error")},
        {"server 3 ipaddr 192.0.2.256", error("invalid ip4-address 192.0.2.256")},
        {"server 3 ipaddr \"\"", error("invalid ip4-address ")},
        {"server 3 sessionid dst", error("invalid sessionid handler dst for server 3")},
        {"server 3 sessionid src+p", error("invalid sessionid handler src+p for server 3")},
        {"server 3 ipaddr6 2001:db8::zz", error("invalid IPv6-address 2001:db8::zz")},
        {"server 3 gslbttl 9", error("gslbttl out of range")},
        {"server 3 gslbttl 86401", error("gslbttl out of range")},
        {"server 3 gslbtt 600", error("unknown server subcommand gslbtt")},
        {"server 3 gs enable", error("unknown server subcommand gs")},
        {"server 3 ipd enable", error("unknown server subcommand ipd")},
        {"server 3 portrel maybe", error("unknown port relevance maybe")},
        {"server 3 proxy yes", error("unknown proxy directive yes")},
        {"server 3 snat yes", error("unknown snat specifier yes")},
        {"server 3 failover other", error("unknown failover mode other")},
        {"server 3 ipdb on", error("unknown ipdb option on")},
        {"server 3 gslb on", error("unknown gslb option on")},
        {"server 3 method fastest", error("unknown load balancing method fastest")},
        {"server 3 protocol icmp", error("unknown protocol specifier icmp")},
        {"server 3 stimeout 9", error("stimeout value invalid or out of range: [9]")},
        {"server 3 stimeout 172801", error("stimeout value invalid or out of range: [172801]")},
        {"server 3 stimeout 1h", error("stimeout value invalid or out of range: [1h]")},
        {"server 3 stimeout -1", error("stimeout value invalid or out of range: [-1]")},
        {"server 3 ftimeout 4", error("ftimeout value invalid or out of range (5-172800): [4]")},
        {"server 3 ftimeout 172801", error("ftimeout value invalid or out of range (5-172800): [172801]")},
        {"server 3 targets 1,x", error("invalid target spec x")},
        {"server 3 targets 1,backend-twelve-of-the-east-rack-row-3",
         error("invalid target spec backend-twelve-of-the-east-rack-row-3")},
        {"server 3 backups 1,backend-twelve-of-the-east-rack-row-3",
         error("invalid backup target spec backend-twelve-of-the-east-rack-row-3")},
        {"server 3 targets 2049", error("invalid target spec 2049")},
        {"server 3 backups 1,0", error("invalid backup target spec 0")},
        {"server 3 frobnicate 1", error("unknown server subcommand frobnicate")},
    };
    // Every refused line must give exactly its message and report 0 through run_line's out
    // parameter; r starts at -1 so a result that is never set also fails.
    for (const Case &c : cases) {
        int r = -1;
        EXPECT_EQ(run_line(c.line, &r), c.output) << c.line;
        EXPECT_EQ(r, 0) << c.line;
    }
    // Nothing was stored by the refused lines except what the list and
    // IPv6 rules keep: the IPv6 address is cleared, the list holds the
    // entries before the bad one.
    const SERVER &s = cfg.servers[3];
    // 600 is still the value after both out-of-range lines, so neither 9 nor 86401 was stored.
    EXPECT_EQ(s.gslbttl, 600);
    EXPECT_EQ(s.stimeout, 0);
    EXPECT_EQ(s.ftimeout, 0);
    // sid_src survives the refused sessionid lines, because dst and src+p are not accepted as
    // server handlers.
    EXPECT_EQ(s.sid, sid_src);
    // The last targets line, "2049", failed on its first item, so the list is empty although "1,x"
    // had stored 1 before it.
    EXPECT_EQ(list_of(s.targets, s.ntargets), std::vector<int>{});
    // Each backup line was refused at its second item, so the count is 1, not 2.
    EXPECT_EQ(s.nbackups, 1);
}

TEST_F(ServerCommands, AcceptedValues)
{
    // Most lines use an abbreviated subcommand or value, so this also checks which keyword a
    // prefix selects: "p" is port, "prot" protocol, "pr" proxy, "f b" failover backup, "m bwi" the
    // bwin method.
    struct Case {
        const char *line;
    } lines[] = {
        {"server 3 ip 192.0.2.10"},
        {"server 3 ipaddr6 2001:db8::10"},
        {"server 3 p 80"},
        {"server 3 prot udp"},
        {"server 3 s src+ports"},
        {"server 3 portrel y"},
        {"server 3 pr e"},
        {"server 3 sn on"},
        {"server 3 f b"},
        {"server 3 ipdb enable"},
        {"server 3 gslb dispatch"},
        {"server 3 gslbttl 60"},
        {"server 3 m bwi"},
        {"server 3 st null"},
        {"server 3 ft 30"},
        {"server 3 n web"},
        {"server 3 pl \"/bin/plug -x\""},
    };
    // Accepted lines report 1 through r and print only the prompt.
    for (const Case &c : lines) {
        int r = -1;
        EXPECT_EQ(run_line(c.line, &r), OK) << c.line;
        EXPECT_EQ(r, 1) << c.line;
    }
    const SERVER &s = cfg.servers[3];
    // IPv4 addresses are stored as four raw bytes, so they are compared with memcmp.
    const uint8_t v4[4] = {192, 0, 2, 10};
    EXPECT_EQ(memcmp(s.ipaddr, v4, 4), 0);
    // Only the last byte is checked; 2001:db8::10 ends in hex 0x10.
    EXPECT_EQ(s.ipaddr6[15], 0x10);
    // Ports are held in network byte order, hence ntohs before comparing.
    EXPECT_EQ(ntohs(s.port), 80);
    EXPECT_EQ(s.protocol, PROTO_UDP);
    EXPECT_EQ(s.sid, sid_src_ports);
    EXPECT_EQ(s.portrel, 1);
    EXPECT_EQ(s.proxy, 1);
    EXPECT_EQ(s.snat, 1);
    EXPECT_EQ(s.failover, FAILOVER_BACKUP);
    EXPECT_EQ(s.ipdb, 1);
    EXPECT_EQ(s.gslb, GSLB_DISPATCH);
    EXPECT_EQ(s.gslbttl, 60);
    EXPECT_EQ(s.method, METHOD_BWIN);
    EXPECT_EQ(s.stimeout, STIMEOUT_NULL);
    EXPECT_EQ(s.ftimeout, 30);
    EXPECT_STREQ(s.name, "web");
    EXPECT_STREQ(s.plugin, "/bin/plug -x");

    // Method keywords in their matching order.
    struct Method {
        const char *word;
        int code;
    } methods[] = {{"r", METHOD_RR}, {"default", METHOD_RR}, {"h", METHOD_HASH}, {"ra", METHOD_RANDOM},
                   {"a", METHOD_AGENT}, {"rn", METHOD_RNDAGENT}, {"s", METHOD_SESSION}, {"b", METHOD_BW},
                   {"bw", METHOD_BW}, {"bwo", METHOD_BWOUT}};
    // Server 4 is reused; each word overwrites the previous method, so one server covers all
    // cases.
    for (const Method &m : methods) {
        EXPECT_EQ(run_line(std::string("server 4 method ") + m.word), OK) << m.word;
        EXPECT_EQ(cfg.servers[4].method, m.code) << m.word;
    }
    // Resets.
    EXPECT_EQ(run_line("server 3 stimeout default"), OK);
    EXPECT_EQ(cfg.servers[3].stimeout, 0);
    EXPECT_EQ(run_line("server 3 stimeout 10"), OK);
    EXPECT_EQ(cfg.servers[3].stimeout, 10);
    EXPECT_EQ(run_line("server 3 stimeout 0"), OK);
    EXPECT_EQ(cfg.servers[3].stimeout, 0);
    // 0 clears ftimeout even though values 1 to 4 are refused.
    EXPECT_EQ(run_line("server 3 ftimeout 0"), OK);
    EXPECT_EQ(cfg.servers[3].ftimeout, 0);
    EXPECT_EQ(run_line("server 3 ipaddr6 none"), OK);
    EXPECT_EQ(cfg.servers[3].ipaddr6[15], 0);
    EXPECT_EQ(run_line("server 3 name none"), OK);
    EXPECT_STREQ(cfg.servers[3].name, "");
    EXPECT_EQ(run_line("server 3 name no"), OK);  // free text: only `none` clears
    EXPECT_STREQ(cfg.servers[3].name, "no");
    // An empty quoted string clears the plugin command.
    EXPECT_EQ(run_line("server 3 plugin \"\""), OK);
    EXPECT_STREQ(cfg.servers[3].plugin, "");
}

TEST_F(ServerCommands, InvalidIpv6ClearsTheAddress)
{
    // A failed IPv6 line does not keep the earlier address: after 2001:db8::10 is set, "bogus"
    // leaves all 16 bytes zero.
    run_line("server 3 ipaddr6 2001:db8::10");
    EXPECT_EQ(run_line("server 3 ipaddr6 bogus"), error("invalid IPv6-address bogus"));
    EXPECT_EQ(memcmp(cfg.servers[3].ipaddr6, std::array<uint8_t, 16>{}.data(), 16), 0);
}

TEST_F(ServerCommands, PortSpecifications)
{
    // Each case gives the value of "ports" and the resulting port and port2 in host order.
    struct Case {
        const char *value;
        int port;
        int port2;
    } cases[] = {
        {"80", 80, 0},       {"80,443", 80, 443}, {"0,8080", 8080, 0}, {",8080", 8080, 0},
        {"80,80", 80, 0},    {"80,,443", 80, 443}, {"70000", 4464, 0},
        {"80,443,8080", 80, 443},
    };
    // Traces: zero and empty items are skipped, so "0,8080" and ",8080" put 8080 first; "80,80"
    // drops the repeat; 70000 wraps to 70000 - 65536 = 4464; a third item, as in "80,443,8080", is
    // dropped.
    for (const Case &c : cases) {
        EXPECT_EQ(run_line(std::string("server 3 ports ") + c.value), OK) << c.value;
        EXPECT_EQ(ntohs(cfg.servers[3].port), c.port) << c.value;
        EXPECT_EQ(ntohs(cfg.servers[3].port2), c.port2) << c.value;
    }
    // An item that is not wholly a number refuses the line and changes nothing.
    run_line("server 3 ports 80,443");
    // Uses the singular "port" with lists; signs, letters and hex such as "0x1bb" are all refused.
    for (const char *bad : {"x", "8o", "80,4x3", "+80", "-1", "80,0x1bb"}) {
        std::string item = bad;
        // Each bad value has at most one comma with the faulty item after it, so the text after
        // that comma is the item the message names, e.g. "4x3" for "80,4x3".
        if (item.find(',') != std::string::npos)
            item = item.substr(item.find(',') + 1);
        EXPECT_EQ(run_line(std::string("server 3 port ") + bad), error("invalid port " + item)) << bad;
        EXPECT_EQ(ntohs(cfg.servers[3].port), 80) << bad;
        EXPECT_EQ(ntohs(cfg.servers[3].port2), 443) << bad;
    }
    // A server on every address keeps no port.
    run_line("server 3 ports 80,443");
    EXPECT_EQ(run_line("server 3 ipaddr any"), OK);
    EXPECT_EQ(cfg.servers[3].port, 0);
    EXPECT_EQ(cfg.servers[3].port2, 0);
    EXPECT_EQ(run_line("server 3 port 80"), OK);
    EXPECT_EQ(cfg.servers[3].port, 0);
    const uint8_t any[4] = {255, 255, 255, 255};
    EXPECT_EQ(memcmp(cfg.servers[3].ipaddr, any, 4), 0);
}

TEST_F(ServerCommands, TargetLists)
{
    // Empty items between commas are skipped, so "1,2,,3" stores three entries.
    EXPECT_EQ(run_line("server 3 targets 1,2,,3"), OK);
    EXPECT_EQ(list_of(cfg.servers[3].targets, cfg.servers[3].ntargets), (std::vector<int>{1, 2, 3}));
    // Item 0 is refused, but the entry parsed before it stays, leaving {1}.
    EXPECT_EQ(run_line("server 3 targets 1,0"), error("invalid target spec 0"));
    EXPECT_EQ(list_of(cfg.servers[3].targets, cfg.servers[3].ntargets), std::vector<int>{1});
    // 2048 is accepted as the highest index, while 2049 was refused in MessagesOfRefusedValues.
    EXPECT_EQ(run_line("server 3 targets 5,5,2048"), OK);  // repeats allowed
    EXPECT_EQ(list_of(cfg.servers[3].targets, cfg.servers[3].ntargets), (std::vector<int>{5, 5, 2048}));
    EXPECT_EQ(run_line("server 3 targets none"), OK);
    EXPECT_EQ(cfg.servers[3].ntargets, 0);
    // A lone comma gives an empty list without an error.
    EXPECT_EQ(run_line("server 3 targets ,"), OK);
    EXPECT_EQ(cfg.servers[3].ntargets, 0);

    // Builds "1,2,...,65", one entry more than a list can hold.
    std::string list;
    for (int i = 1; i <= 65; i++)
        list += (i > 1 ? "," : "") + std::to_string(i);
    // The 65th item overflows: the first 64 stay stored, ending with 64, and the line is still
    // refused.
    EXPECT_EQ(run_line("server 3 targets " + list), error("too many targets for this server"));
    EXPECT_EQ(cfg.servers[3].ntargets, 64);
    EXPECT_EQ(cfg.servers[3].targets[63], 64);
    EXPECT_EQ(run_line("server 3 backups " + list), error("too many backup targets for this server"));
    EXPECT_EQ(cfg.servers[3].nbackups, 64);
    // "backup" is a prefix of "backups", so it replaces the 64 stored backups with the single
    // entry 7.
    EXPECT_EQ(run_line("server 3 backup 7"), OK);
    EXPECT_EQ(list_of(cfg.servers[3].backups, cfg.servers[3].nbackups), std::vector<int>{7});
}

TEST_F(ServerCommands, SessionIdNamesMustBeTypedInFull)
{
    // Server handler names, each of which must map back to the same name through sid_name;
    // handlers for destination only, such as dst, are refused for servers.
    const char *names[] = {"src", "src+port", "src+dstport", "src+ports", "src+dst", "dst+src", "sip"};
    for (const char *n : names) {
        EXPECT_EQ(run_line(std::string("server 3 sessionid ") + n), OK) << n;
        EXPECT_STREQ(sid_name(cfg.servers[3].sid), n);
    }
    // "s" is a prefix of several names but is refused, so sessionid names take no abbreviation.
    EXPECT_EQ(run_line("server 3 sessionid s"), error("invalid sessionid handler s for server 3"));
}

TEST_F(ServerCommands, RegisteredServerRefusesEveryForm)
{
    // Server 3 is marked registered directly; at reload_pass 0 every form of change gets the same
    // refusal, including opening or closing a block.
    cfg.servers[3].registered = 1;
    const std::string refused = error("cannot change registered server, unregister first");
    EXPECT_EQ(run_line("server 3 port 81"), refused);
    EXPECT_EQ(run_line("server 3 {"), refused);
    EXPECT_EQ(run_line("server 3 }"), refused);
    // Neither the value nor a block context was stored.
    EXPECT_EQ(cfg.servers[3].port, 0);
    EXPECT_EQ(interp.context_command[0], '\0');
    // During a reload the tables are rebuilt from the files.
    interp.reload_pass = 2;
    EXPECT_EQ(run_line("server 3 port 81"), OK);
    EXPECT_EQ(ntohs(cfg.servers[3].port), 81);
    // Pass 1, the dry run, checks every line in full on a copy and leaves
    // the running server alone.
    cfg_scratch_begin();  // the dry run works on a copy of the running tables
    interp.reload_pass = 1;
    EXPECT_EQ(run_line("server 3 port 82"), OK);
    EXPECT_EQ(run_line("server 4 method nonsense"), error("unknown load balancing method nonsense"));
    EXPECT_EQ(ntohs(cfg_edit().servers[3].port), 82);
    EXPECT_EQ(ntohs(cfg.servers[3].port), 81);
    interp.reload_pass = 0;
}

TEST_F(ServerCommands, Blocks)
{
    // Opening a block changes the prompt to "kvn+ " and stores the command word and index in the
    // context, so later lines omit "server 5".
    EXPECT_EQ(run_line("server 5 {"), "kvn+ ");
    EXPECT_STREQ(interp.context_command, "server");
    EXPECT_STREQ(interp.context_object, "5");
    EXPECT_EQ(run_line("port 80"), "kvn+ ");
    EXPECT_EQ(run_line("protocol tcp"), "kvn+ ");
    // An error inside the block prints with the block prompt and does not close the block; the
    // lines around it still apply.
    EXPECT_EQ(run_line("nonsense 1"), "  ERROR: unknown server subcommand nonsense\nkvn+ ");
    // The closing brace returns the top-level prompt; the values set inside are then on server 5.
    EXPECT_EQ(run_line("}"), OK);
    EXPECT_EQ(ntohs(cfg.servers[5].port), 80);
    EXPECT_EQ(cfg.servers[5].protocol, PROTO_TCP);
    // Without a value only "{" or "}" may follow the index; "x" alone is an argument error.
    EXPECT_EQ(run_line("server 5 x"), error("argument error"));
    // The index is checked before a block opens.
    EXPECT_EQ(run_line("server 1025 {"), error("server index out of range"));
    // The abbreviated command word opens a block under the full word.
    EXPECT_EQ(run_line("ser 6 {"), "kvn+ ");
    EXPECT_STREQ(interp.context_command, "server");
    EXPECT_EQ(run_line(""), OK);
}

TEST_F(ServerCommands, BlockWriterFullyConfigured)
{
    // Every server field gets a value other than its default, so the block must contain every line
    // the writer can emit; the lines here follow the writer's order.
    const char *lines[] = {
        "server 7 name \"web farm\"",
        "server 7 gslb dispatch",
        "server 7 gslbttl 60",
        "server 7 ipaddr 192.0.2.10",
        "server 7 ipaddr6 2001:db8::10",
        "server 7 ports 80,8080",
        "server 7 protocol tcp",
        "server 7 sessionid src+dst",
        "server 7 portrel on",
        "server 7 proxy enable",
        "server 7 snat enable",
        "server 7 ipdb enable",
        "server 7 plugin \"/opt/plug --fast\"",
        "server 7 method rndagent",
        "server 7 stimeout null",
        "server 7 ftimeout 30",
        "server 7 failover backup",
        "server 7 targets 1,2,3",
        "server 7 backup 4",
    };
    // ASSERT stops at a refused line, since comparing the block would then say nothing.
    for (const char *l : lines)
        ASSERT_EQ(run_line(l), OK) << l;
    // In file format "server" is padded to ten columns before the index, each item is indented ten
    // spaces, and quoted values keep their quotes.
    EXPECT_EQ(block(7),
              "server    7 {\n"
              "          name \"web farm\"\n"
              "          gslb dispatch\n"
              "          gslbttl 60\n"
              "          ipaddr 192.0.2.10\n"
              "          ipaddr6 2001:db8::10\n"
              "          ports 80,8080\n"
              "          protocol tcp\n"
              "          sessionid src+dst\n"
              "          portrel on\n"
              "          proxy enable\n"
              "          snat enable\n"
              "          ipdb enable\n"
              "          plugin \"/opt/plug --fast\"\n"
              "          method rndagent\n"
              "          stimeout null\n"
              "          ftimeout 30\n"
              "          failover backup\n"
              "          targets 1,2,3\n"
              "          backup 4\n"
              "}         \n");
    // GSLB enable leaves out the address part.
    run_line("server 7 gslb enable");
    // With gslb enable the address lines and sessionid are left out, while stimeout 900 is still
    // written.
    run_line("server 7 stimeout 900");
    // LINEFMT_SCREEN indents items by twelve spaces instead of ten.
    std::string b = block(7, LINEFMT_SCREEN);
    EXPECT_NE(b.find("            gslb enable\n"), std::string::npos);
    // find("ipaddr") also matches ipaddr6, so neither address line is written.
    EXPECT_EQ(b.find("ipaddr"), std::string::npos);
    EXPECT_EQ(b.find("sessionid"), std::string::npos);
    EXPECT_NE(b.find("            stimeout 900\n"), std::string::npos);
    // Defaults write nothing but the frame.
    EXPECT_EQ(block(8), "server    8 {\n}         \n");
    // ipaddr any gets its own line, while port 25, stored as 0 after it, is left out.
    run_line("server 8 ipaddr any");
    run_line("server 8 port 25");
    EXPECT_EQ(block(8), "server    8 {\n          ipaddr any\n}         \n");
}

TEST_F(ServerCommands, BlockTextLoadsBack)
{
    const char *lines[] = {"server 9 ipaddr 198.51.100.9", "server 9 port 443", "server 9 method hash",
                           "server 9 targets 3,1", "server 9 sessionid sip", "server 9 name \"a b\""};
    for (const char *l : lines)
        run_line(l);
    // The rendered block is fed back line by line, header and closing brace included, after the
    // tables are reset.
    std::string text = block(9);
    // Copy taken before the reset so the session handler can be compared afterwards.
    SERVER before = cfg.servers[9];
    kvn_test_reset();
    size_t pos = 0;
    // The text ends with a newline, so every find succeeds and pos lands exactly on the end.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        run_line(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Identical text shows every written line was read back to the same values; name is also
    // checked directly for its embedded space.
    EXPECT_EQ(block(9), text);
    EXPECT_EQ(cfg.servers[9].sid, before.sid);
    EXPECT_EQ(cfg.servers[9].method, METHOD_HASH);
    EXPECT_STREQ(cfg.servers[9].name, "a b");
}

TEST_F(ServerCommands, ShowServers)
{
    run_line("server 2 ipaddr 192.0.2.2");
    run_line("server 2 port 80");
    run_line("server 2 protocol tcp");
    run_line("server 2 targets 1,2,3");
    run_line("server 2 backups 4");
    // Only registered servers are listed. Target 1 is enabled and operational, target 2 only
    // enabled, and target 3 neither, so the three get different marks.
    cfg.servers[2].registered = 1;
    cfg.servers[2].enabled = 1;
    cfg.targets[1].enabled = 1;
    cfg.targets[1].operational = 1;
    cfg.targets[2].enabled = 1;
    run_line("server 3 ipaddr6 2001:db8::3");  // not registered: not listed
    std::string out = run_line("show servers");
    // In the targets cell an operational target stands bare, an enabled but not operational one is
    // in parentheses and the rest are in brackets: 1,(2),[3]; backup 4 gets brackets. "e" marks
    // the enabled server and "-" an empty cell.
    EXPECT_EQ(out,
              "  no ipaddr    ipaddr6 port prt net net6 sessions S targets   backups \n"
              "  -- --------- ------- ---- --- --- ---- -------- - --------- ------- \n"
              "   2 192.0.2.2 -         80 tcp   0    0        0 e 1,(2),[3] [4]     \n"
              "kvn# ");
    // Unset switches show their defaults: method rr, portrel off, proxy and snat disable, failover
    // normal.
    out = run_line("show server 2");
    EXPECT_EQ(out,
              "server 2\n"
              "  ipaddr    192.0.2.2\n"
              "  network   0\n"
              "  port      80\n"
              "  protocol  tcp\n"
              "  status    enabled\n"
              "  method    rr\n"
              "  portrel   off\n"
              "  proxy     disable\n"
              "  snat      disable\n"
              "  failover  normal\n"
              "  targets   1,(2),[3]\n"
              "  backups   [4]\n"
              "kvn# ");
    // Index 0 is refused with the same message as the server command.
    EXPECT_EQ(run_line("show server 0"), error("server index out of range"));
}

}  // namespace

namespace {

TEST_F(ServerCommands, HelpTopicsListTheSubcommands)
{
    // The help text must give the same ranges the interpreter enforces above: 10-86400 for gslbttl
    // and 5-172800 for ftimeout.
    std::string s = run_line("help server");
    EXPECT_NE(s.find("server <n> gslbttl <10-86400>"), std::string::npos);
    EXPECT_NE(s.find("server <n> ftimeout default|<5-172800>"), std::string::npos);
    std::string t = run_line("help target");
    EXPECT_NE(t.find("target <n> ascript none|\"<cmd>\",<interval>,<timeout>"), std::string::npos);
    EXPECT_NE(t.find("target <n> pseudo enable|disable"), std::string::npos);
}

// The JSON form: the rows of the listing as objects, read by Python and
// checked against the schema and the values the text form shows.
TEST_F(ServerCommands, ShowServersJson)
{
    // The JSON checks run through Python, so without python3 the test is skipped instead of
    // failing.
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    // run_output returns the text without the prompt; with no registered server the listing is an
    // empty array.
    EXPECT_EQ(run_output("show servers json"), "[]\n");
    run_line("server 2 ipaddr 192.0.2.2");
    run_line("server 2 port 80");
    run_line("server 2 protocol tcp");
    run_line("server 2 targets 1,2,3");
    run_line("server 2 backups 4");
    cfg.servers[2].registered = 1;
    cfg.servers[2].enabled = 1;
    cfg.targets[1].enabled = 1;
    cfg.targets[1].operational = 1;
    cfg.targets[2].enabled = 1;
    // Server 5 is registered but not enabled and has only an IPv6 address, so its row shows the
    // null and "any" cells.
    run_line("server 5 ipaddr6 2001:db8::5");
    cfg.servers[5].registered = 1;
    std::string out = run_output("show servers json");
    // Each row must carry these keys with these types, "|" allowing either type;
    // json_schema_errors returns an empty string when the output fits.
    EXPECT_EQ(json_schema_errors(out, R"([{"no": "int", "ipaddr": "str|null", "ipaddr6": "str|null",
        "port": "int|str", "protocol": "str", "network": "int", "network6": "int", "sessions": "int",
        "state": "str", "targets": "str", "backups": "str"}])"),
              "")
        << out;
    // Keys appear in sorted order; cells shown as "-" in text become null, port and protocol "any"
    // stay strings, and server 5 shows state "D".
    EXPECT_EQ(json_python_value(out),
              R"([{"backups": "[4]", "ipaddr": "192.0.2.2", "ipaddr6": null, "network": 0, "network6": 0, )"
              R"("no": 2, "port": 80, "protocol": "tcp", "sessions": 0, "state": "e", "targets": "1,(2),[3]"}, )"
              R"({"backups": "", "ipaddr": null, "ipaddr6": "2001:db8::5", "network": 0, "network6": 0, )"
              R"("no": 5, "port": "any", "protocol": "any", "sessions": 0, "state": "D", "targets": ""}])");
    // Abbreviated item words name the same listing.
    EXPECT_EQ(run_output("show serv json"), out);
}

}  // namespace
