// The network command, its block writer, its show items and its help topic.
//
// A network can be changed while unregistered or registered, not while
// enabled. While a file loads outside a reload, the node-specific values
// taken from the private file (real, real6) are kept.
// During a configuration reload nothing that runs may change: the commands
// accept the running values only and refuse any other as an invalid
// change, which fails the reload (its block closed). The commands change
// cfg_edit(), the scratch copy during the dry run of a reload.

#include <cstddef>
#include <cstring>
#include <iterator>

#include "admin/admin_state.h"
#include "admin/command_table.h"
#include "admin/config_files.h"
#include "admin/network_common.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "command/tp.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "admin/lifecycle.h"
#include "admin/show.h"
#include "ha/vrrp.h"
#include "health/health.h"
#include "packet/arp.h"
#include "packet/interface_io.h"

// The lines of `help network`.
static const HELPLINE help_network[] = {
    {"network <n> {", "open the network block"},
    {"network <n> addr <ip4>", "network address"},
    {"network <n> mask <ip4>", "network mask"},
    {"network <n> mask6 <0-128>|none", "IPv6 prefix length"},
    {"network <n> real <ip4>", "real address of this node"},
    {"network <n> virt <ip4>", "virtual (shared) address"},
    {"network <n> real6 <ip6>", "real IPv6 address of this node"},
    {"network <n> virt6 <ip6>", "virtual IPv6 address"},
    {"network <n> nat none|inside|outside", "nat mode"},
    {"network <n> name <name>|none", "network name"},
    {"network <n> interfaces <list>|none", "member interfaces (numbers or names)"},
    {"network <n> synciface <name>|none", "interface carrying session synchronisation"},
};

// The row count comes from std::size, so a row added to help_network is printed with no other
// change.
void help_topic_network(FILE *out)
{
    print_help_lines(out, help_network, (int)std::size(help_network));
}

// An IPv4 setting of a network: addr, mask, real, virt.
struct NETADDR4 {
    const char *word;            // subcommand, typed in full except addr
    // Byte offset that network_addr4 adds to the NETWORK's address to reach the field; the field
    // is read and written as exactly 4 bytes.
    size_t offset;               // field in NETWORK
    // Passed to cmd_error as the message of a value that does not parse outside a reload.
    const char *invalid;         // bad value outside a reload
    const char *invalid_reload;  // bad value during a reload
    const char *changed_reload;  // another value during a reload
};

// cmd_network picks these entries by position: 0 addr, 1 mask, 2 real, 3 virt, so the order must
// stay.
static const NETADDR4 netaddr4[] = {
    {"addr", offsetof(NETWORK, addr), "invalid network address specification\n",
     "invalid network address specification on reload\n", "invalid network address change during reload\n"},
    {"mask", offsetof(NETWORK, mask), "invalid mask specification\n",
     "invalid network mask specification on reload\n", "invalid network mask change during reload\n"},
    {"real", offsetof(NETWORK, real), "invalid real address specification\n",
     "invalid network real address specification on reload\n",
     "invalid network real address change during reload\n"},
    {"virt", offsetof(NETWORK, virt), "invalid virtual address specification\n",
     "invalid network virt address specification on reload\n",
     "invalid network virt address change during reload\n"},
};

static int
network_addr4(int n, const NETADDR4 &spec, const char *value)
{
    NETWORK &net = cfg_edit().networks[n];
    uint8_t *field = reinterpret_cast<uint8_t *>(&net) + spec.offset;
    uint8_t a[4];
    bool ok = parse_ipv4(value, a);
    // The real entry is recognised by its field's address, so only the real setting gets the
    // node-specific handling below.
    bool real = field == net.real;
    if (interp.reload_pass != 0) {
        if (!ok)
            return reload_refusal(spec.invalid_reload);
        // The private file gave this node's real address earlier in the
        // same pass; the shared file's other value is the peer's.
        if (memcmp(a, field, 4) != 0 && !(real && admin_state.files.given_real[n]))
            return reload_refusal(spec.changed_reload);
    } else if (!ok) {
        return cmd_error("%s", spec.invalid);
    }
    // Outside a reload any loaded nonzero real address is kept. During a reload it is kept only if
    // this pass already marked it given.
    if (real && interp.loading && !ipv4_is_zero(net.real) &&
        (interp.reload_pass == 0 || admin_state.files.given_real[n])) {
        log_message(6, "maintaining node specific real address %d.%d.%d.%d of network %d", net.real[0],
                    net.real[1], net.real[2], net.real[3], n);
        return 1;
    }
    // Marks the real address as given in this load, so a later value for the same network passes
    // the reload check and is then ignored.
    if (real && interp.loading)
        admin_state.files.given_real[n] = 1;
    // During a reload the command only checks; the running value stays untouched.
    if (interp.reload_pass == 0)
        memcpy(field, a, 4);
    return 1;
}

// Follows network_addr4 for real6 and virt6, using given_real6 as the mark. The difference is that
// a value that does not parse outside a reload clears the address to zero before the error.
static int
network_addr6(int n, bool real, const char *value)
{
    NETWORK &net = cfg_edit().networks[n];
    uint8_t *field = real ? net.real6 : net.virt6;
    uint8_t a[16];
    bool ok = parse_ipv6(value, a);
    if (interp.reload_pass != 0) {
        if (!ok)
            return reload_refusal(real ? "invalid network real6 address specification on reload\n"
                                       : "invalid network virt6 address specification on reload\n");
        if (memcmp(a, field, 16) != 0 && !(real && admin_state.files.given_real6[n]))
            return reload_refusal(real ? "invalid network real6 address change during reload\n"
                                       : "invalid network virt6 address change during reload\n");
    } else if (!ok) {
        // The address is left unset rather than at its previous value.
        memset(field, 0, 16);
        return cmd_error("invalid IPv6-address %s\n", value);
    }
    if (real && interp.loading && !ipv6_is_zero(net.real6) &&
        (interp.reload_pass == 0 || admin_state.files.given_real6[n])) {
        log_message(6, "maintaining node specific real6 address of network %d", n);
        return 1;
    }
    if (real && interp.loading)
        admin_state.files.given_real6[n] = 1;
    if (interp.reload_pass == 0)
        memcpy(field, a, 16);
    return 1;
}

// "none" leaves v at 0, so it stores mask6 0, which the block writer omits. During a reload "none"
// therefore matches only a running mask6 of 0. Outside a reload a bad value resets mask6 to 0 and
// fails.
static int
network_mask6(int n, const char *value)
{
    NETWORK &net = cfg_edit().networks[n];
    long v = 0;
    // Any value accepted by parse_number and at most 128 is taken as a prefix length.
    bool ok = keyword_match(value, "none") || (parse_number(value, false, &v) && v <= 128);
    if (interp.reload_pass != 0) {
        if (!ok || v != net.mask6)
            return reload_refusal("invalid network mask6 change during reload\n");
        return 1;
    }
    if (!ok) {
        net.mask6 = 0;
        return cmd_error("invalid mask6 specification\n");
    }
    net.mask6 = (int32_t)v;
    return 1;
}

static int
network_nat(int n, const char *value)
{
    int32_t mode;
    // none, off and default all mean NAT_NONE. The block writer writes no nat line for it, so it
    // is read back by omission.
    if (keyword_match(value, "none") || keyword_match(value, "off") || keyword_match(value, "default"))
        mode = NAT_NONE;
    else if (keyword_match(value, "inside"))
        mode = NAT_INSIDE;
    else if (keyword_match(value, "outside"))
        mode = NAT_OUTSIDE;
    else
        return interp.reload_pass != 0 ? reload_refusal("invalid nat specifier\n")
                                       : cmd_error("invalid nat specifier\n");
    NETWORK &net = cfg_edit().networks[n];
    if (interp.reload_pass != 0) {
        if (mode != net.nat)
            return reload_refusal("invalid network nat change during reload\n");
        return 1;
    }
    net.nat = mode;
    return 1;
}

// Rebuilds the member set from nothing, so the list replaces the old set rather than adding to it.
// Items are comma-separated and empty items are skipped. A number must name a registered interface
// in 1..MAXINTERFACE; any other item is looked up with interface_slot_by_name. For example, "1,3"
// leaves only member[1] and member[3] set.
static int
network_members(int n, const char *value)
{
    NETWORK &net = cfg_edit().networks[n];
    int32_t previous[IFSLOTS];
    // The old set is saved so it can be put back when a reload refuses the change.
    memcpy(previous, net.member, sizeof previous);
    memset(net.member, 0, sizeof net.member);
    if (!keyword_match(value, "none")) {
        char item[1024];
        const char *p = value;
        while (*p != '\0') {
            const char *end = strchr(p, ',');
            size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
            if (len > 0) {
                // Each item is copied into a 1024-byte buffer; a longer item is cut short there.
                snprintf(item, sizeof item, "%.*s", (int)len, p);
                int slot = -1;
                long number = 0;
                if (parse_number(item, false, &number)) {
                    if (number >= 1 && number <= MAXINTERFACE && cfg_edit().interfaces[number].registered)
                        slot = (int)number;
                } else {
                    slot = interface_slot_by_name(item);
                }
                if (slot < 0) {
                    // During a reload nothing may change, not even in part.
                    if (interp.reload_pass != 0) {
                        // Restores the running set and closes the block, which fails the reload
                        // just as reload_refusal does elsewhere.
                        memcpy(net.member, previous, sizeof previous);
                        block_close();
                    }
                    return cmd_error("unknown interface %s\n", item);
                }
                net.member[slot] = 1;
            }
            if (end == nullptr)
                break;
            p = end + 1;
        }
    }
    // The comparison is of the whole set, so order does not matter: "3,1" matches a running set of
    // 1 and 3.
    if (interp.reload_pass != 0 && memcmp(previous, net.member, sizeof previous) != 0) {
        memcpy(net.member, previous, sizeof previous);
        return reload_refusal("invalid network interface change during reload\n");
    }
    return 1;
}

// Expects argv[1] as the network index and argv[2] as the subcommand. Three words are valid only
// for the block markers { and }. addr, nat, name, interface(s) and synciface are matched with
// keyword_match; the others are matched only when typed exactly.
int
cmd_network(int argc, char **argv, FILE *)
{
    // An index of 0 from object_index means the text is not a network number in range.
    int n = object_index(argv[1], MAXNETWORK);
    if (n == 0)
        return cmd_error("network index out of range\n");
    const char *sub = argv[2];
    if (argc == 3) {
        if (strcmp(sub, "{") == 0) {
            block_open("network", argv[1]);
            return 1;
        }
        if (strcmp(sub, "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("unknown network subcommand %s\n", sub);
    }
    NETWORK &net = cfg_edit().networks[n];
    // During a reload an enabled network is still let through, since its running values must be
    // checked.
    if (interp.reload_pass == 0 && net.enabled)
        return cmd_error("network editing not allowed in enabled state\n");
    const char *value = argv[3];
    if (keyword_match(sub, "addr"))
        return network_addr4(n, netaddr4[0], value);
    if (strcmp(sub, "mask") == 0)
        return network_addr4(n, netaddr4[1], value);
    if (strcmp(sub, "mask6") == 0)
        return network_mask6(n, value);
    if (strcmp(sub, "real") == 0)
        return network_addr4(n, netaddr4[2], value);
    if (strcmp(sub, "virt") == 0)
        return network_addr4(n, netaddr4[3], value);
    if (strcmp(sub, "real6") == 0)
        return network_addr6(n, true, value);
    if (strcmp(sub, "virt6") == 0)
        return network_addr6(n, false, value);
    if (keyword_match(sub, "nat"))
        return network_nat(n, value);
    if (keyword_match(sub, "name"))
        return cw_set_text(net.name, sizeof net.name, value, CW_BARE_OR_QUOTED);
    if (keyword_match(sub, "interface") || keyword_match(sub, "interfaces"))
        return network_members(n, value);
    // Unlike interfaces, synciface takes a name only, never a slot number.
    if (keyword_match(sub, "synciface")) {
        if (keyword_match(value, "none")) {
            net.synciface = SYNCIFACE_NONE;
            return 1;
        }
        int slot = interface_slot_by_name(value);
        if (slot < 0)
            return cmd_error("unknown interface %s\n", value);
        net.synciface = slot;
        return 1;
    }
    return cmd_error("unknown network subcommand %s\n", sub);
}

// ---------------------------------------------------------------------------
// Block writer

void
write_network_block(FILE *out, const char *fmt, int n)
{
    // Writes the running copy cfg, not the scratch copy that the commands change. The interface
    // line is always written: "interface none" when empty, "interface 2" for one member and
    // "interfaces 1,3" for more. cmd_network accepts both spellings.
    const NETWORK &net = cfg.networks[n];
    cw_word(out, fmt, "network");
    fprintf(out, "%d {\n", n);
    if (net.name[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "name ");
        cw_string(out, net.name);
        fputc('\n', out);
    }
    write_ip_line(out, fmt, "addr", net.addr, 4);
    write_ip_line(out, fmt, "mask", net.mask, 4);
    write_ip_line(out, fmt, "real", net.real, 4);
    write_ip_line(out, fmt, "virt", net.virt, 4);
    if (net.mask6 != 0) {
        inner(out, fmt);
        fprintf(out, "mask6 %d\n", net.mask6);
    }
    write_ip_line(out, fmt, "real6", net.real6, 16);
    write_ip_line(out, fmt, "virt6", net.virt6, 16);
    if (net.nat == NAT_INSIDE || net.nat == NAT_OUTSIDE) {
        inner(out, fmt);
        fprintf(out, net.nat == NAT_INSIDE ? "nat inside\n" : "nat outside\n");
    }
    int members = 0;
    for (int i = 0; i < IFSLOTS; i++)
        members += net.member[i] != 0;
    inner(out, fmt);
    if (members == 0) {
        fprintf(out, "interface none");
    } else {
        fprintf(out, members == 1 ? "interface " : "interfaces ");
        const char *sep = "";
        for (int i = 0; i < IFSLOTS; i++)
            if (net.member[i]) {
                fprintf(out, "%s%d", sep, i);
                sep = ",";
            }
    }
    fputc('\n', out);
    // Written only for a slot in 0..MAXINTERFACE whose interface has a name, because the command
    // reads synciface back by name only.
    if (net.synciface >= 0 && net.synciface <= MAXINTERFACE && cfg.interfaces[net.synciface].name[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "synciface %s\n", cfg.interfaces[net.synciface].name);
    }
    cw_close(out, fmt);
}

// ---------------------------------------------------------------------------
// Show items

static const char *
state_text(int32_t registered, int32_t enabled)
{
    // An enabled object is reported as enabled whatever its registered flag says.
    return enabled ? "enabled" : registered ? "registered" : "unregistered";
}

// snprintf returns the length it wanted, so used can pass size when the text is cut short. The
// loop test stops any further write at that point.
static void
member_text(char *buf, size_t size, const NETWORK &net)
{
    buf[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < IFSLOTS && used < size; i++)
        if (net.member[i])
            used += snprintf(buf + used, size - used, "%s%d", used ? "," : "", i);
}

// Prints a table with one row per registered network; unregistered slots are skipped. The cells of
// each row follow the header order. A nat value outside 0..2 is shown as "?".
int
show_networks(int, char **, FILE *out)
{
    static const char *const nat_names[] = {"none", "inside", "outside"};
    TP *tp = tp_new(out);
    for (const char *h : {"#net", "name", "addr", "mask", "real", "virt", "#mask6", "real6", "virt6", "nat",
                          "interfaces", "state"})
        tp_cell(tp, h);
    tp_newrow(tp);
    for (int n = 1; n <= MAXNETWORK; n++) {
        const NETWORK &net = cfg.networks[n];
        if (!net.registered)
            continue;
        // A member list longer than this buffer is shown cut short.
        char members[128];
        member_text(members, sizeof members, net);
        tp_int(tp, n);
        tp_cell(tp, net.name);
        tp_ipv4(tp, net.addr);
        tp_ipv4(tp, net.mask);
        tp_ipv4(tp, net.real);
        tp_ipv4(tp, net.virt);
        tp_int(tp, net.mask6);
        tp_ipv6(tp, net.real6);
        tp_ipv6(tp, net.virt6);
        tp_cell(tp, net.nat >= 0 && net.nat <= 2 ? nat_names[net.nat] : "?");
        tp_cell(tp, members);
        tp_cell(tp, state_text(net.registered, net.enabled));
        tp_newrow(tp);
    }
    tp_print(tp);
    tp_free(tp);
    return 1;
}

// Reads the index from argv[2]. It prints the network block in screen format and then the state.
// realmac and virtmac are shown only when the network is enabled and the matching IPv4 address is
// set. The last line says whether cfg.natoutside refers to this network.
int
show_network(int, char **argv, FILE *out)
{
    int n = object_index(argv[2], MAXNETWORK);
    if (n == 0)
        return cmd_error("network index out of range\n");
    const NETWORK &net = cfg.networks[n];
    write_network_block(out, LINEFMT_SCREEN, n);
    char text[32];
    label(out, "state", state_text(net.registered, net.enabled));
    if (net.enabled) {
        if (!ipv4_is_zero(net.real))
            label(out, "realmac", format_mac(text, sizeof text, net.realmac));
        if (!ipv4_is_zero(net.virt))
            label(out, "virtmac", format_mac(text, sizeof text, net.virtmac));
    }
    label(out, "outside", cfg.natoutside.network == n ? "held" : "no");
    return 1;
}
