// The network, interface, gateway and vrrp commands: values, messages,
// reload rules, node-specific values, blocks, writers and show items.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "admin/config_files.h"
#include "command/interpreter.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "config/local_address.h"
#include "support/json_check.h"
#include "support/support.h"

namespace {

// Builds the exact text a failing command prints: two spaces, "ERROR: ", the message and a
// newline, then the top-level prompt that follows every finished command.
std::string err(const std::string &msg) { return "  ERROR: " + msg + "\nkvn# "; }
// A command that succeeds at top level prints only the prompt; inside an open block the prompt is
// "kvn+ " instead, as the block tests below show.
const std::string OK = "kvn# ";

// Answers false for every address, so while a test of this fixture runs no address counts as
// configured on the host, whatever the machine running the tests has.
bool nothing_local(const uint8_t *) { return false; }

// Each test starts from the state kvn_test_reset leaves and with the local-address check answering
// no; TearDown puts local_address_configured back so tests outside this fixture see the usual
// check.
struct NetCmd : ::testing::Test {
    void SetUp() override
    {
        kvn_test_reset();
        local_address_test = nothing_local;
    }
    void TearDown() override { local_address_test = local_address_configured; }
};

// One command line and the whole output run_line must return for it, prompt included.
struct Case {
    const char *line;
    std::string out;
};

// Runs the cases in array order, so a case may rely on what earlier ones stored. EXPECT rather
// than ASSERT lets every case run after a mismatch, and the command line is printed with a failure
// to show which one broke.
void run_cases(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(run_line(cases[i].line), cases[i].out) << cases[i].line;
}

std::string text4(const uint8_t *a)
{
    char buf[16];
    return format_ipv4(buf, sizeof buf, a);
}

// Interface 1 gets a name and the registered flag, interface 3 only a name, so "interfaces 1,eth1"
// can name one by index and one by name, and "synciface eth1" resolves by name.
TEST_F(NetCmd, NetworkValuesAndMessages)
{
    strcpy(cfg.interfaces[1].name, "kvn1");
    strcpy(cfg.interfaces[3].name, "eth1");
    cfg.interfaces[1].registered = 1;
    // Index 11 and the non-number "x" get the same range message. "a" reaches the address check
    // and fails on the 300, whereas "mas" is not taken for mask.
    const Case cases[] = {
        {"network 11 addr 192.0.2.0", err("network index out of range")},
        {"network x addr 192.0.2.0", err("network index out of range")},
        {"network 2 addr 192.0.2.0", OK},
        {"network 2 a 192.0.2.300", err("invalid network address specification")},
        {"network 2 mask 255.255.255.0", OK},
        {"network 2 mas 255.255.255.0", err("unknown network subcommand mas")},
        {"network 2 mask 255.255.x.0", err("invalid mask specification")},
        {"network 2 real 192.0.2.1", OK},
        {"network 2 real nowhere", err("invalid real address specification")},
        {"network 2 virt 192.0.2.2", OK},
        {"network 2 virt 1.2.3", err("invalid virtual address specification")},
        {"network 2 mask6 64", OK},
        {"network 2 real6 2001:db8::1", OK},
        {"network 2 virt6 2001:db8::2", OK},
        {"network 2 nat outside", OK},
        {"network 2 nat sideways", err("invalid nat specifier")},
        {"network 2 name \"front net\"", OK},
        {"network 2 interfaces 1,eth1", OK},
        {"network 2 synciface eth1", OK},
        {"network 2 synciface eth7", err("unknown interface eth7")},
        {"network 2 colour blue", err("unknown network subcommand colour")},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    // A reference, so the checks after each later run_line see the values as that command left
    // them.
    const NETWORK &net = cfg.networks[2];
    EXPECT_EQ(text4(net.addr), "192.0.2.0");
    EXPECT_EQ(text4(net.real), "192.0.2.1");
    EXPECT_EQ(net.mask6, 64);
    EXPECT_EQ(net.nat, NAT_OUTSIDE);
    EXPECT_STREQ(net.name, "front net");
    // member is indexed by interface number: 1 was named by its index, 3 by its name eth1.
    EXPECT_EQ(net.member[1], 1);
    EXPECT_EQ(net.member[3], 1);
    // synciface stores the index of the named interface, not the name.
    EXPECT_EQ(net.synciface, 3);

    // Bad IPv6 values clear the field; a bad mask6 sets 0.
    EXPECT_EQ(run_line("network 2 real6 2001:db8::zz"), err("invalid IPv6-address 2001:db8::zz"));
    EXPECT_TRUE(ipv6_is_zero(net.real6));
    // 129 is beyond the 128 bits of an IPv6 address; the refusal leaves mask6 at 0 rather than the
    // 64 set before.
    EXPECT_EQ(run_line("network 2 mask6 129"), err("invalid mask6 specification"));
    EXPECT_EQ(net.mask6, 0);
    // Set 64 again so the next check shows that "none" itself clears mask6 to 0.
    EXPECT_EQ(run_line("network 2 mask6 64"), OK);
    EXPECT_EQ(run_line("network 2 mask6 none"), OK);
    EXPECT_EQ(net.mask6, 0);

    // Members: emptied first; the items before an unknown one stay.
    EXPECT_EQ(run_line("network 2 interfaces 40"), err("unknown interface 40"));
    EXPECT_EQ(net.member[1] + net.member[3], 0);
    // The empty item between the commas raises no error. eth1 is added before the unknown "2"
    // stops the list; interface 2 has neither a name nor the registered flag here.
    EXPECT_EQ(run_line("network 2 interfaces eth1,,2"), err("unknown interface 2"));
    EXPECT_EQ(net.member[3], 1);
    EXPECT_EQ(run_line("network 2 interfaces none"), OK);
    EXPECT_EQ(net.member[3], 0);
    // "none" empties the name, as it empties the member list above.
    EXPECT_EQ(run_line("network 2 name none"), OK);
    EXPECT_STREQ(net.name, "");
}

// Committing switches the network to enabled; from then on an edit is refused and leaves the
// stored address as it was.
TEST_F(NetCmd, EnabledNetworkRefusesEdits)
{
    EXPECT_EQ(run_line("network 2 addr 192.0.2.0"), OK);
    EXPECT_EQ(run_line("network 2 mask 255.255.255.0"), OK);
    EXPECT_EQ(run_line("commit network 2"), OK);
    EXPECT_EQ(run_line("network 2 addr 198.51.100.0"), err("network editing not allowed in enabled state"));
    EXPECT_EQ(text4(cfg.networks[2].addr), "192.0.2.0");
}

// Network 1 is first set up outside a reload; the reload cases then compare against these values.
TEST_F(NetCmd, NetworkDuringReload)
{
    EXPECT_EQ(run_line("network 1 addr 192.0.2.0"), OK);
    EXPECT_EQ(run_line("network 1 mask 255.255.255.0"), OK);
    EXPECT_EQ(run_line("network 1 nat inside"), OK);
    cfg_scratch_begin();  // the dry run works on a copy of the running tables
    // Pass 1 is the dry run of a reload.
    interp.reload_pass = 1;
    // Repeating a stored value is accepted and any change is refused with a message naming the
    // field. A malformed address gets its own "on reload" message rather than the change message.
    const Case cases[] = {
        {"network 1 addr 192.0.2.0", OK},
        {"network 1 mask 255.255.255.0", OK},
        {"network 1 mask 255.255.0.0", err("invalid network mask change during reload")},
        {"network 1 addr 198.51.100.0", err("invalid network address change during reload")},
        {"network 1 addr bogus", err("invalid network address specification on reload")},
        {"network 1 real 192.0.2.4", err("invalid network real address change during reload")},
        {"network 1 virt6 2001:db8::9", err("invalid network virt6 address change during reload")},
        {"network 1 mask6 64", err("invalid network mask6 change during reload")},
        {"network 1 nat outside", err("invalid network nat change during reload")},
        {"network 1 nat inside", OK},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    // A refused change closes the block.
    EXPECT_EQ(run_line("network 1 {"), "kvn+ ");
    EXPECT_EQ(run_line("mask 255.255.0.0"), err("invalid network mask change during reload"));
    // An empty context_command means no block is open any more, so the next line is read as a
    // top-level command.
    EXPECT_EQ(interp.context_command[0], '\0');
    // A different member set is refused and the old one restored.
    interp.reload_pass = 0;
    // Interfaces 1 and 2 must be registered for their indexes to be accepted in the member lists
    // below.
    cfg.interfaces[1].registered = 1;
    cfg.interfaces[2].registered = 1;
    EXPECT_EQ(run_line("network 1 interface 1"), OK);
    // The member check applies in pass 2 as well as in the dry run.
    interp.reload_pass = 2;
    EXPECT_EQ(run_line("network 1 interfaces 1,2"), err("invalid network interface change during reload"));
    // After the refusal the members are exactly the old set: 1 still in and 2 out, though the
    // refused list named 2.
    EXPECT_EQ(cfg.networks[1].member[1], 1);
    EXPECT_EQ(cfg.networks[1].member[2], 0);
    // The unchanged set is accepted in pass 2.
    EXPECT_EQ(run_line("network 1 interface 1"), OK);
    interp.reload_pass = 0;
    // The block line refused during the dry run left the mask at its first value.
    EXPECT_EQ(text4(cfg.networks[1].mask), "255.255.255.0");
}

// With loading set, the first of two values wins for real, real6 and the VRRP priority. Each pair
// is read as a private file followed by the configuration file, and each kept value is reported in
// the log.
TEST_F(NetCmd, NodeSpecificValuesKeptWhileLoading)
{
    interp.loading = 1;
    EXPECT_EQ(run_line("network 1 real 192.0.2.5"), OK);     // private file
    EXPECT_EQ(run_line("network 1 real 192.0.2.6"), OK);     // configuration file
    EXPECT_EQ(run_line("network 1 real6 2001:db8::5"), OK);
    EXPECT_EQ(run_line("network 1 real6 2001:db8::6"), OK);
    EXPECT_EQ(run_line("vrrp priority 200"), OK);
    EXPECT_EQ(run_line("vrrp priority 100"), OK);
    interp.loading = 0;
    EXPECT_EQ(text4(cfg.networks[1].real), "192.0.2.5");
    uint8_t want[16];
    ASSERT_TRUE(parse_ipv6("2001:db8::5", want));
    // Compared byte by byte against the parsed form, since real6 holds 16 raw bytes rather than
    // text.
    EXPECT_EQ(memcmp(cfg.networks[1].real6, want, 16), 0);
    EXPECT_EQ(cfg.vrrp.priority, 200);
    std::string log = run_line("show log");
    EXPECT_NE(log.find("maintaining node specific real address 192.0.2.5 of network 1"), std::string::npos) << log;
    EXPECT_NE(log.find("maintaining node specific real6 address of network 1"), std::string::npos);
    EXPECT_NE(log.find("maintaining node specific VRRP priority 200"), std::string::npos);
    // Outside a load the new value is taken.
    EXPECT_EQ(run_line("vrrp priority 100"), OK);
    EXPECT_EQ(cfg.vrrp.priority, 100);
}

TEST_F(NetCmd, InterfaceValuesAndMessages)
{
    // The second argument of run_line receives the command's result code; it is 1 for each refused
    // value here.
    int r;
    EXPECT_EQ(run_line("interface 3 threads 9", &r), err("invalid number of threads (1-8 allowed)"));
    EXPECT_EQ(r, 1);
    // The refused 9 leaves threads at 1, its value after the reset.
    EXPECT_EQ(cfg.interfaces[3].threads, 1);
    EXPECT_EQ(run_line("interface 3 trackval 255", &r), err("invalid trackval"));
    EXPECT_EQ(r, 1);
    // Index 30 is out of range. A name with a colon is refused as a sub-interface, the main
    // interface being named instead.
    const Case cases[] = {
        {"interface 30 name eth0", err("interface index out of range")},
        {"interface 3 name eth0:1", err("sub-interface eth0:1 not permitted, use main interface")},
        {"interface 3 name kvn3", OK},
        {"interface 3 threads 4", OK},
        {"interface 3 trackval 20", OK},
        {"interface 3 init \"ip link set kvn3 up\"", OK},
        {"interface 3 alert \"logger down\"", OK},
        {"interface 3 upalert \"logger up\"", OK},
        {"interface 3 access tap", OK},
        {"interface 3 access carrier-pigeon", err("unknown interface access method carrier-pigeon")},
        {"interface 3 colour blue", err("unknown interface subcommand colour")},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    const INTERFACE &i = cfg.interfaces[3];
    EXPECT_STREQ(i.name, "kvn3");
    EXPECT_EQ(i.threads, 4);
    EXPECT_EQ(i.trackval, 20);
    EXPECT_EQ(i.access, ACCESS_TAP);
    EXPECT_STREQ(i.init, "ip link set kvn3 up");

    cfg_scratch_begin();  // the dry run works on a copy of the running tables

    interp.reload_pass = 1;
    // In the dry run a different access method is refused and the configured one is accepted; the
    // check at the end shows that the access method is still tap.
    EXPECT_EQ(run_line("interface 3 access raw"), err("invalid interface access specification on reload"));
    EXPECT_EQ(run_line("interface 3 access tap"), OK);
    interp.reload_pass = 0;
    EXPECT_EQ(i.access, ACCESS_TAP);

    // As for networks, committing enables the interface, and any later edit of it is refused.
    EXPECT_EQ(run_line("commit interface 3"), OK);
    EXPECT_EQ(run_line("interface 3 threads 2"), err("interface editing not allowed in enabled state"));
}

// No network is enabled yet and no address counts as local, so the gateway addresses below are not
// reachable. Of the ping pairs, 5,3 and 0,3 are out of range while 3,5 is taken. "arp off" stores
// an interval of 0. Setting probes alone does not configure the gateway, so "no gateway" fails at
// the end.
TEST_F(NetCmd, GatewayCommands)
{
    const Case cases[] = {
        {"gateway 192.0.2.254", err("gateway address not directly reachable")},
        {"gateway nonsense", err("syntax error")},
        {"gateway ipaddr 192.0.2.999", err("invalid gateway IP address")},
        {"gateway ipaddr6 2001:db8::q", err("invalid IPv6-address 2001:db8::q")},
        {"gateway ipaddr6 2001:db8::fe", err("gateway IPv6 address not directly reachable")},
        {"gateway ping 5,3", err("value range error at gateway \"ping\" values")},
        {"gateway ping 0,3", err("value range error at gateway \"ping\" values")},
        {"gateway ping 3", err("syntax error at gateway \"ping\"")},
        {"gateway arp 3,", err("syntax error at gateway \"arp\"")},
        {"gateway nd6 x,4", err("syntax error at gateway \"nd6\"")},
        {"gateway ping6 2,9", OK},
        {"gateway ping 3,5", OK},
        {"gateway arp 10,30", OK},
        {"gateway arp off", OK},
        {"gateway trackval 300", err("invalid trackval value")},
        {"gateway trackval 15", OK},
        {"gateway alert \"logger gw down\"", OK},
        {"gateway frobnicate 1", err("invalid gateway subcommand")},
        {"no gateway", err("gateway already inactive")},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(cfg.gateway.ping.interval, 3);
    EXPECT_EQ(cfg.gateway.ping.timeout, 5);
    EXPECT_EQ(cfg.gateway.arp.interval, 0);
    EXPECT_EQ(cfg.gateway.trackval, 15);
    EXPECT_EQ(cfg.gateway.configured, 0);

    // With an enabled network around it the gateway is reachable.
    EXPECT_EQ(run_line("network 1 addr 192.0.2.0"), OK);
    EXPECT_EQ(run_line("network 1 mask 255.255.255.0"), OK);
    EXPECT_EQ(run_line("commit network 1"), OK);
    EXPECT_EQ(run_line("gateway 192.0.2.254"), OK);
    EXPECT_EQ(cfg.gateway.configured, 1);
    EXPECT_EQ(cfg.gateway.active4, 1);
    EXPECT_EQ(text4(cfg.gateway.ipaddr), "192.0.2.254");
    // A refused address leaves the stored one in place.
    EXPECT_EQ(run_line("gateway ipaddr 198.51.100.1"), err("gateway address not directly reachable"));
    EXPECT_EQ(text4(cfg.gateway.ipaddr), "192.0.2.254");

    // During a reload: three-word forms change nothing, the two-word form
    // stores the address only.
    cfg_scratch_begin();  // the dry run works on a copy of the running tables
    interp.reload_pass = 1;
    // The command reports success, yet ping keeps its interval of 3 from before the reload.
    EXPECT_EQ(run_line("gateway ping 7,9"), OK);
    EXPECT_EQ(cfg.gateway.ping.interval, 3);
    interp.reload_pass = 0;

    // Now that a gateway is configured, "no gateway" succeeds and clears the flags and the
    // address.
    EXPECT_EQ(run_line("no gateway"), OK);
    EXPECT_EQ(cfg.gateway.configured, 0);
    EXPECT_EQ(cfg.gateway.active4, 0);
    EXPECT_TRUE(ipv4_is_zero(cfg.gateway.ipaddr));

    // The block form.
    EXPECT_EQ(run_line("gateway {"), "kvn+ ");
    EXPECT_EQ(run_line("ipaddr 192.0.2.253"), "kvn+ ");
    EXPECT_EQ(run_line("}"), OK);
    EXPECT_EQ(text4(cfg.gateway.ipaddr), "192.0.2.253");
}

TEST_F(NetCmd, VrrpCommands)
{
    // vrid and priority both take 1 to 255. A network index of 11 is refused. "sideways" fails
    // with the same message as an unknown subcommand with a value.
    const Case cases[] = {
        {"vrrp vrid 0", err("invalid vrid (valid 1-255)")},
        {"vrrp vrid 256", err("invalid vrid (valid 1-255)")},
        {"vrrp vrid 7", OK},
        {"vrrp priority 0", err("invalid priority (valid 1-255, 255=master)")},
        {"vrrp priority 150", OK},
        {"vrrp network 11", err("invalid network index")},
        {"vrrp network 2", OK},
        {"vrrp tracking sometimes", err("invalid vrrp tracking parameter (enable|disable)")},
        {"vrrp tracking enable", OK},
        {"vrrp mscript \"logger master\"", OK},
        {"vrrp bscript \"logger backup\"", OK},
        {"vrrp colour blue", err("invalid vrrp subcommand")},
        {"vrrp sideways", err("invalid vrrp subcommand")},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(cfg.vrrp.vrid, 7);
    // The last byte of the virtual MAC follows the vrid, 7 here, and drops to 0 when the vrid is
    // cleared further down.
    EXPECT_EQ(cfg.vrrp.vmac[5], 7);
    EXPECT_EQ(cfg.vrrp.priority, 150);
    EXPECT_EQ(cfg.vrrp.network, 2);
    EXPECT_EQ(cfg.vrrp.tracking, 1);
    EXPECT_STREQ(cfg.vrrp.mscript, "logger master");

    cfg_scratch_begin();  // the dry run works on a copy of the running tables

    interp.reload_pass = 1;
    // In the dry run priority, vrid and network changes are each refused, and the stored priority
    // is accepted.
    const Case reload[] = {
        {"vrrp priority 100", err("invalid VRRP priority change during reload")},
        {"vrrp vrid 8", err("invalid vrid change during reload")},
        {"vrrp network none", err("invalid VRRP network change during reload")},
        {"vrrp priority 150", OK},
    };
    run_cases(reload, sizeof reload / sizeof reload[0]);
    interp.reload_pass = 0;
    EXPECT_EQ(cfg.vrrp.priority, 150);

    // "none" clears the vrid to 0.
    EXPECT_EQ(run_line("vrrp vrid none"), OK);
    EXPECT_EQ(cfg.vrrp.vrid, 0);
    EXPECT_EQ(cfg.vrrp.vmac[5], 0);
    EXPECT_EQ(run_line("vrrp {"), "kvn+ ");
    EXPECT_EQ(run_line("vrid 12"), "kvn+ ");
    EXPECT_EQ(run_line(""), OK);  // an empty line closes the block
    EXPECT_EQ(cfg.vrrp.vrid, 12);
}

// The peer list and the advertised addresses: values, messages, the `no`
// forms, the block form, and how they are saved and shown.
TEST_F(NetCmd, VrrpPeersAndAdvertisedAddresses)
{
    const Case cases[] = {
        {"vrrp peer 192.0.2.300", err("invalid vrrp peer address 192.0.2.300")},
        {"vrrp peer 192.0.2.3,nobody", err("invalid vrrp peer address nobody")},
        {"vrrp peer 0.0.0.0", err("invalid vrrp peer address 0.0.0.0")},
        {"vrrp peer ,", err("invalid vrrp peer address ,")},
        {"vrrp peer 192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,192.0.2.5,192.0.2.6,192.0.2.7,192.0.2.8,192.0.2.9",
         err("too many vrrp peers (at most 8)")},
        {"vrrp peer 192.0.2.3,,192.0.2.4", OK},
        {"vrrp advertise some", err("invalid vrrp advertise parameter (all|network)")},
        {"vrrp advertise network", OK},
        {"no vrrp peer 192.0.2.9", err("vrrp peer 192.0.2.9 not listed")},
        {"no vrrp tracking", err("invalid vrrp subcommand")},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
    // ASSERT stops the test before the entries are read if the count is wrong.
    ASSERT_EQ(cfg.vrrp.npeers, 2);
    EXPECT_EQ(text4(cfg.vrrp.peers[0]), "192.0.2.3");
    EXPECT_EQ(text4(cfg.vrrp.peers[1]), "192.0.2.4");
    EXPECT_EQ(cfg.vrrp.advertise, VRRP_ADVERTISE_NETWORK);

    // Results are not checked here; these lines only give the writer a vrid and a priority to
    // print.
    run_line("vrrp vrid 9");
    run_line("vrrp priority 120");
    // Capture collects what a writer prints to c.f, so it can be compared as one string.
    Capture c;
    // In the file format keywords are padded to ten columns and block lines are indented by ten
    // spaces. The peers come out on one line in stored order, without the empty item they were
    // entered with.
    write_vrrp_block(c.f, LINEFMT_FILE);
    EXPECT_EQ(c.str(), "vrrp      {\n"
                       "          vrid 9\n"
                       "          priority 120\n"
                       "          peer 192.0.2.3,192.0.2.4\n"
                       "          advertise network\n"
                       "}         \n");
    // The show form indents by two spaces and labels the list "peers", and it spells out what
    // "advertise network" means.
    std::string shown = run_line("show vrrp");
    EXPECT_NE(shown.find("  peers     192.0.2.3,192.0.2.4\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("  advertise network address only\n"), std::string::npos) << shown;

    // The `no` forms: one address, then the rest and the advertised list,
    // inside the block as outside.
    EXPECT_EQ(run_line("no vrrp peer 192.0.2.3"), OK);
    ASSERT_EQ(cfg.vrrp.npeers, 1);
    EXPECT_EQ(text4(cfg.vrrp.peers[0]), "192.0.2.4");
    // Inside the block "no" takes the bare keyword and clears the whole peer list and the
    // advertise setting.
    EXPECT_EQ(run_line("vrrp {"), "kvn+ ");
    EXPECT_EQ(run_line("no peer"), "kvn+ ");
    EXPECT_EQ(run_line("no advertise"), "kvn+ ");
    EXPECT_EQ(run_line("}"), OK);
    EXPECT_EQ(cfg.vrrp.npeers, 0);
    EXPECT_EQ(cfg.vrrp.advertise, VRRP_ADVERTISE_ALL);
    shown = run_line("show vrrp");
    // With no peers and the default advertise setting, show prints neither line.
    EXPECT_EQ(shown.find("peers"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("advertise"), std::string::npos) << shown;
    // none and default reset them as well.
    run_line("vrrp peer 192.0.2.5");
    run_line("vrrp advertise network");
    EXPECT_EQ(run_line("vrrp peer none"), OK);
    EXPECT_EQ(run_line("vrrp advertise default"), OK);
    EXPECT_EQ(cfg.vrrp.npeers, 0);
    EXPECT_EQ(cfg.vrrp.advertise, VRRP_ADVERTISE_ALL);
}

// Interface 7 is registered but has no name. The list "1,kvn4,7" is written back as indexes,
// 1,4,7, while synciface is written by name.
TEST_F(NetCmd, NetworkBlockWriter)
{
    strcpy(cfg.interfaces[1].name, "kvn1");
    strcpy(cfg.interfaces[4].name, "kvn4");
    cfg.interfaces[1].registered = 1;
    cfg.interfaces[4].registered = 1;
    cfg.interfaces[7].registered = 1;
    const char *lines[] = {
        "network 3 {", "name \"dual stack\"", "addr 192.0.2.0", "mask 255.255.255.0", "real 192.0.2.1",
        "virt 192.0.2.3", "mask6 64", "real6 2001:db8:3::1", "virt6 2001:db8:3::3", "nat inside",
        "interfaces 1,kvn4,7", "synciface kvn4", "}",
    };
    // Each line must pass without an error, or the writer's output below would mean nothing.
    for (const char *l : lines)
        ASSERT_EQ(run_line(l).find("ERROR"), std::string::npos) << l;
    Capture c;
    write_network_block(c.f, LINEFMT_FILE, 3);
    EXPECT_EQ(c.str(),
              "network   3 {\n"
              "          name \"dual stack\"\n"
              "          addr 192.0.2.0\n"
              "          mask 255.255.255.0\n"
              "          real 192.0.2.1\n"
              "          virt 192.0.2.3\n"
              "          mask6 64\n"
              "          real6 2001:db8:3::1\n"
              "          virt6 2001:db8:3::3\n"
              "          nat inside\n"
              "          interfaces 1,4,7\n"
              "          synciface kvn4\n"
              "}         \n");

    Capture one;
    EXPECT_EQ(run_line("network 5 interface kvn1"), OK);
    // The screen format adds two leading spaces to every line. A single member is written with the
    // singular keyword "interface".
    write_network_block(one.f, LINEFMT_SCREEN, 5);
    EXPECT_EQ(one.str(), "  network   5 {\n"
                         "            interface 1\n"
                         "  }         \n");
    Capture none;
    // Network 6 was never set: the block holds only "interface none", since unset fields are not
    // written.
    write_network_block(none.f, LINEFMT_FILE, 6);
    EXPECT_EQ(none.str(), "network   6 {\n"
                          "          interface none\n"
                          "}         \n");
}

// The writers keep their own field order, not the order of entry: the gateway puts arp before
// ping, and vrrp puts bscript before mscript. Network 1 is committed first so that the gateway
// address is reachable.
TEST_F(NetCmd, InterfaceGatewayVrrpWriters)
{
    const char *lines[] = {
        "interface 2 name kvn2", "interface 2 access tap", "interface 2 threads 3",
        "interface 2 init \"ip link set kvn2 up\"", "interface 2 trackval 10",
        "interface 2 alert \"logger down\"", "interface 2 upalert \"logger up\"",
        "network 1 addr 192.0.2.0", "network 1 mask 255.255.255.0", "commit network 1",
        "gateway 192.0.2.254", "gateway ping 3,5", "gateway arp 10,30", "gateway trackval 4",
        "gateway upalert \"logger gw up\"",
        "vrrp vrid 9", "vrrp priority 120", "vrrp network 1", "vrrp tracking enable",
        "vrrp mscript \"logger m\"", "vrrp bscript \"logger b\"",
    };
    for (const char *l : lines)
        ASSERT_EQ(run_line(l).find("ERROR"), std::string::npos) << l;
    Capture c;
    write_interface_block(c.f, LINEFMT_FILE, 2);
    write_gateway_block(c.f, LINEFMT_FILE);
    write_vrrp_block(c.f, LINEFMT_FILE);
    EXPECT_EQ(c.str(),
              "interface 2 {\n"
              "          name kvn2\n"
              "          access tap\n"
              "          threads 3\n"
              "          init \"ip link set kvn2 up\"\n"
              "          trackval 10\n"
              "          alert \"logger down\"\n"
              "          upalert \"logger up\"\n"
              "}         \n"
              "gateway   {\n"
              "          ipaddr 192.0.2.254\n"
              "          arp 10,30\n"
              "          ping 3,5\n"
              "          trackval 4\n"
              "          upalert \"logger gw up\"\n"
              "}         \n"
              "vrrp      {\n"
              "          vrid 9\n"
              "          priority 120\n"
              "          network 1\n"
              "          tracking enable\n"
              "          bscript \"logger b\"\n"
              "          mscript \"logger m\"\n"
              "}         \n");

    // Nothing configured: no gateway and no vrrp block.
    kvn_test_reset();
    Capture empty;
    write_gateway_block(empty.f, LINEFMT_FILE);
    write_vrrp_block(empty.f, LINEFMT_FILE);
    // With nothing configured, neither writer prints anything, not even an empty block.
    EXPECT_EQ(empty.str(), "");
}

TEST_F(NetCmd, ShowItems)
{
    // With nothing set, show vrrp prints only the OFF state, and show gateway prints one line.
    EXPECT_EQ(run_line("show vrrp"), "  state     OFF\n" + OK);
    EXPECT_EQ(run_line("show gateway"), "  gateway   not configured\n" + OK);
    EXPECT_EQ(run_line("vrrp vrid 10"), OK);
    EXPECT_EQ(run_line("vrrp priority 90"), OK);
    EXPECT_EQ(run_line("vrrp tracking enable"), OK);
    EXPECT_EQ(run_line("vrrp mscript \"logger m\""), OK);
    // Once a vrid is set the state reads INITIALIZE. The vrid is shown in decimal and as two hex
    // digits, 10 as 0x0a.
    EXPECT_EQ(run_line("show vrrp"), "  state     INITIALIZE\n"
                                     "  vrid      10 (0x0a)\n"
                                     "  priority  90\n"
                                     "  tracking  priority not degraded\n"
                                     "  mscript   \"logger m\"\n" +
                                         OK);
    EXPECT_EQ(run_line("network 4 addr 192.0.2.0"), OK);
    EXPECT_EQ(run_line("register network 4"), OK);
    std::string one = run_line("show network 4");
    // rfind with a start position of 0 checks that the output begins with the screen-format block.
    EXPECT_EQ(one.rfind("  network   4 {\n            addr 192.0.2.0\n", 0), 0u) << one;
    EXPECT_NE(one.find("  state     registered\n"), std::string::npos) << one;
    // Index 12 is out of range for show as for the editing commands.
    EXPECT_EQ(run_line("show network 12"), err("network index out of range"));
    std::string all = run_line("show networks");
    EXPECT_NE(all.find("192.0.2.0"), std::string::npos) << all;
    EXPECT_NE(all.find("registered"), std::string::npos) << all;
}

// The JSON form of `show vrrp`: the same values, the numbers as numbers
// and the script without the quotes the text puts around it.
TEST_F(NetCmd, ShowVrrpJson)
{
    // The JSON checks below run through python3, so without it the test is skipped, not failed.
    if (!python_json_available())
        GTEST_SKIP() << "python3 not installed";
    // The OFF output holds only "state" and still passes this schema, so the keys marked with "?"
    // may be absent.
    const char *schema = R"({"state": "str", "vrid?": "int", "priority?": "int", "effective_priority?": "int",
        "peers?": "str", "advertise?": "str", "mscript?": "str", "bscript?": "str", "vips?": ["str"],
        "dropped?": [{"reason": "str", "frames": "int"}]})";
    // run_output gives the printed text without the prompt that run_line's result ends in.
    std::string out = run_output("show vrrp json");
    EXPECT_EQ(out, "{\"state\":\"OFF\"}\n");
    EXPECT_EQ(json_schema_errors(out, schema), "") << out;
    EXPECT_EQ(run_line("vrrp vrid 10"), OK);
    EXPECT_EQ(run_line("vrrp priority 90"), OK);
    EXPECT_EQ(run_line("vrrp tracking enable"), OK);
    EXPECT_EQ(run_line("vrrp mscript \"logger m\""), OK);
    out = run_output("show vrrp json");
    EXPECT_EQ(json_schema_errors(out, schema), "") << out;
    // The expected text has sorted keys and spaces after separators, so it is the value as the
    // helper reprints it, not the daemon's own text. effective_priority equals the configured 90,
    // and dropped and vips are empty lists.
    EXPECT_EQ(json_python_value(out), R"({"dropped": [], "effective_priority": 90, "mscript": "logger m", )"
                                      R"("priority": 90, "state": "INITIALIZE", "vips": [], "vrid": 10})");
    // A non-zero counter for the first drop reason puts one entry in "dropped" with its frame
    // count; the reason's name is not checked.
    cfg.vrrp.dropped[0] = 7;
    out = run_output("show vrrp json");
    EXPECT_EQ(json_schema_errors(out, schema), "") << out;
    EXPECT_NE(out.find("\"dropped\":[{\"reason\":"), std::string::npos) << out;
    EXPECT_NE(out.find(",\"frames\":7}]"), std::string::npos) << out;
}

}  // namespace
