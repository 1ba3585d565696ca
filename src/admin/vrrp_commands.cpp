// The vrrp command and `no vrrp`, the VRRP block writer, its show item and
// its help topic.
//
// While a file loads outside a reload, the VRRP priority taken from the
// private file is kept.
// During a configuration reload nothing that runs may change: the commands
// accept the running values only and refuse any other as an invalid
// change, which fails the reload (its block closed). The commands change
// cfg_edit(), the scratch copy during the dry run of a reload.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "admin/admin_state.h"
#include "admin/network_common.h"
#include "admin/command_table.h"
#include "command/interpreter.h"
#include "command/json.h"
#include "command/log.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/config_writer.h"
#include "admin/show.h"
#include "ha/vrrp.h"
#include "packet/arp.h"

// The lines of `help vrrp`.
static const HELPLINE help_vrrp[] = {
    {"vrrp {", "open the VRRP block"},
    {"vrrp vrid <1-255>|none", "virtual router id (last byte of the virtual MAC)"},
    {"vrrp priority <1-255>|none", "priority of this node (255 = always master)"},
    {"vrrp network <1-10>|none", "network carrying the advertisements"},
    {"vrrp tracking enable|disable", "lower the priority by failed trackvals"},
    {"vrrp mscript <command>", "command run on becoming master"},
    {"vrrp bscript <command>", "command run on becoming backup"},
    {"vrrp peer <ip>[,<ip>...]|none", "the only peers whose adverts and sync frames count"},
    {"vrrp advertise all|network", "advertise every virtual address, or the network's only"},
    {"no vrrp peer [<ip>]", "forget one peer, or all"},
    {"no vrrp advertise", "advertise every virtual address again"},
};

void help_topic_vrrp(FILE *out)
{
    print_help_lines(out, help_vrrp, (int)std::size(help_vrrp));
}

// One numeric VRRP setting: vrid, priority, network.
struct VRRPSETTING {
    const char *word;
    int32_t VRRPCONF::*field;
    int max;
    const char *invalid;
    const char *changed_reload;
};

static const VRRPSETTING vrrp_settings[] = {
    {"vrid", &VRRPCONF::vrid, 255, "invalid vrid (valid 1-255)\n", "invalid vrid change during reload\n"},
    {"priority", &VRRPCONF::priority, 255, "invalid priority (valid 1-255, 255=master)\n",
     "invalid VRRP priority change during reload\n"},
    {"network", &VRRPCONF::network, MAXNETWORK, "invalid network index\n",
     "invalid VRRP network change during reload\n"},
};

static int
vrrp_setting(const VRRPSETTING &s, const char *value)
{
    VRRPCONF &v = cfg_edit().vrrp;
    int32_t &field = v.*s.field;
    if (keyword_match(value, "none")) {
        if (interp.reload_pass != 0) {
            if (field != 0)
                return reload_refusal(s.changed_reload);
            return 1;
        }
        // The offline check (a dry run outside a reload) leaves VRRP alone.
        if (vrrp_configured() && !reload_dry_run())
            vrrp_shutdown();
        field = 0;
        if (s.field == &VRRPCONF::vrid)
            v.vmac[5] = 0;
        return 1;
    }
    long x;
    if (!parse_number(value, false, &x) || x < 1 || x > s.max)
        return interp.reload_pass != 0 ? reload_refusal(s.invalid) : cmd_error("%s", s.invalid);
    bool priority = s.field == &VRRPCONF::priority;
    if (interp.reload_pass != 0) {
        // As for real addresses: a priority the private file gave earlier
        // in the same pass stays.
        if (x != field && !(priority && admin_state.files.given_priority))
            return reload_refusal(s.changed_reload);
    }
    if (priority && interp.loading && v.priority != 0 &&
        (interp.reload_pass == 0 || admin_state.files.given_priority)) {
        log_message(6, "maintaining node specific VRRP priority %d", v.priority);
        return 1;
    }
    if (priority && interp.loading)
        admin_state.files.given_priority = 1;
    if (interp.reload_pass != 0)
        return 1;
    field = (int32_t)x;
    if (s.field == &VRRPCONF::vrid)
        v.vmac[5] = (uint8_t)x;
    if (vrrp_configured() && !reload_dry_run())
        vrrp_startup();
    return 1;
}

// `vrrp peer`: the list is replaced by the comma-separated addresses, or
// emptied by none. Nothing changes when an item is refused.
static int
vrrp_peer_list(const char *value)
{
    VRRPCONF &v = cfg_edit().vrrp;
    if (keyword_match(value, "none")) {
        v.npeers = 0;
        return 1;
    }
    uint8_t peers[VRRP_MAXPEERS][4];
    int n = 0;
    char list[CMDLEN];
    snprintf(list, sizeof list, "%s", value);
    char *save = nullptr;
    for (char *item = strtok_r(list, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        uint8_t a[4];
        if (!parse_ipv4(item, a) || ipv4_is_zero(a))
            return cmd_error("invalid vrrp peer address %s\n", item);
        if (n == VRRP_MAXPEERS)
            return cmd_error("too many vrrp peers (at most %d)\n", VRRP_MAXPEERS);
        memcpy(peers[n++], a, 4);
    }
    if (n == 0)
        return cmd_error("invalid vrrp peer address %s\n", value);
    // The packet threads read the list without a lock: the count goes
    // last, and never through 0 (an empty list admits every sender).
    memcpy(v.peers, peers, sizeof peers);
    __atomic_store_n(&v.npeers, n, __ATOMIC_RELEASE);
    return 1;
}

// `no vrrp peer <ip>`: that address leaves the list.
static int
vrrp_peer_remove(const char *value)
{
    VRRPCONF &v = cfg_edit().vrrp;
    uint8_t a[4];
    if (!parse_ipv4(value, a))
        return cmd_error("invalid vrrp peer address %s\n", value);
    for (int i = 0; i < v.npeers; i++) {
        if (memcmp(v.peers[i], a, 4) != 0)
            continue;
        // The entries behind i move up, then the count shrinks (a reader
        // in between may still see the address go: never an empty list).
        int n = v.npeers;
        memmove(v.peers[i], v.peers[i + 1], 4 * (size_t)(n - i - 1));
        __atomic_store_n(&v.npeers, n - 1, __ATOMIC_RELEASE);
        return 1;
    }
    return cmd_error("vrrp peer %s not listed\n", value);
}

int
cmd_no_vrrp(int argc, char **argv, FILE *)
{
    if (argc >= 2 && keyword_match(argv[1], "peer")) {
        if (argc == 2) {
            cfg_edit().vrrp.npeers = 0;
            return 1;
        }
        return vrrp_peer_remove(argv[2]);
    }
    if (argc == 2 && keyword_match(argv[1], "advertise")) {
        cfg_edit().vrrp.advertise = VRRP_ADVERTISE_ALL;
        return 1;
    }
    return cmd_error("invalid vrrp subcommand\n");
}

int
cmd_vrrp(int argc, char **argv, FILE *)
{
    if (argc == 2) {
        if (strcmp(argv[1], "{") == 0) {
            block_open("vrrp", "");
            return 1;
        }
        if (strcmp(argv[1], "}") == 0) {
            block_close();
            return 1;
        }
        return cmd_error("invalid vrrp subcommand\n");
    }
    const char *sub = argv[1];
    const char *value = argv[2];
    for (const VRRPSETTING &s : vrrp_settings)
        if (keyword_match(sub, s.word))
            return vrrp_setting(s, value);
    VRRPCONF &v = cfg_edit().vrrp;
    if (keyword_match(sub, "tracking")) {
        if (keyword_match(value, "enable"))
            v.tracking = 1;
        else if (keyword_match(value, "disable") || keyword_match(value, "default"))
            v.tracking = 0;
        else
            return cmd_error("invalid vrrp tracking parameter (enable|disable)\n");
        return 1;
    }
    if (keyword_match(sub, "peer"))
        return vrrp_peer_list(value);
    if (keyword_match(sub, "advertise")) {
        if (keyword_match(value, "all") || keyword_match(value, "default"))
            v.advertise = VRRP_ADVERTISE_ALL;
        else if (keyword_match(value, "network"))
            v.advertise = VRRP_ADVERTISE_NETWORK;
        else
            return cmd_error("invalid vrrp advertise parameter (all|network)\n");
        return 1;
    }
    if (keyword_match(sub, "mscript") || keyword_match(sub, "bscript")) {
        char *field = keyword_match(sub, "mscript") ? v.mscript : v.bscript;
        if (!cw_text_fits(value, CMDLEN, CW_QUOTED))
            return cw_text_refused(value);
        snprintf(field, CMDLEN, "%s", value);
        return 1;
    }
    return cmd_error("invalid vrrp subcommand\n");
}

// The peer list as `vrrp peer` takes it: addresses separated by commas.
static const char *
vrrp_peer_text(char *out, size_t len)
{
    const VRRPCONF &v = cfg.vrrp;
    size_t pos = 0;
    out[0] = '\0';
    for (int i = 0; i < v.npeers && pos < len; i++) {
        char a[16];
        int w = snprintf(out + pos, len - pos, "%s%s", i == 0 ? "" : ",", format_ipv4(a, sizeof a, v.peers[i]));
        if (w < 0)
            break;
        pos += (size_t)w;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Block writer

void
write_vrrp_block(FILE *out, const char *fmt)
{
    const VRRPCONF &v = cfg.vrrp;
    if (v.vrid == 0 && v.priority == 0 && v.network == 0)
        return;
    cw_word(out, fmt, "vrrp");
    fprintf(out, "{\n");
    if (v.vrid != 0) {
        inner(out, fmt);
        fprintf(out, "vrid %d\n", v.vrid);
    }
    if (v.priority != 0) {
        inner(out, fmt);
        fprintf(out, "priority %d\n", v.priority);
    }
    if (v.network != 0) {
        inner(out, fmt);
        fprintf(out, "network %d\n", v.network);
    }
    if (v.tracking) {
        inner(out, fmt);
        fprintf(out, "tracking enable\n");
    }
    if (v.npeers > 0) {
        char text[VRRP_MAXPEERS * 16];
        inner(out, fmt);
        fprintf(out, "peer %s\n", vrrp_peer_text(text, sizeof text));
    }
    if (v.advertise == VRRP_ADVERTISE_NETWORK) {
        inner(out, fmt);
        fprintf(out, "advertise network\n");
    }
    if (v.bscript[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "bscript \"%s\"\n", v.bscript);
    }
    if (v.mscript[0] != '\0') {
        inner(out, fmt);
        fprintf(out, "mscript \"%s\"\n", v.mscript);
    }
    cw_close(out, fmt);
}

// ---------------------------------------------------------------------------
// Show item

struct VIPLIST {
    FILE *out;   // stream of the show
    JSONW *jw;   // the JSON form's writer, inside the vips array; null for the text
    int count;   // ipaddr lines written
};

static void
show_vip(const uint8_t ip16[16], void *arg)
{
    auto *l = static_cast<VIPLIST *>(arg);
    char name[16], text[64];
    format_ip16(text, sizeof text, ip16);
    if (l->jw != nullptr) {
        jw_string(l->jw, text);
        return;
    }
    snprintf(name, sizeof name, "ipaddr%d", l->count++);
    label(l->out, name, text);
}

// The lines of `show vrrp`, or with jw its members: the same values, the
// numbers as numbers, the scripts without their quotes, the addresses of
// the ipaddr<k> lines as the array vips and the refusals as the array
// dropped.
static int
vrrp_listing(FILE *out, JSONW *jw)
{
    const VRRPCONF &v = cfg.vrrp;
    if (!vrrp_identity_set()) {
        kv_string(out, jw, "state", "OFF");
        return 1;
    }
    kv_string(out, jw, "state", vrrp_state_word());
    char text[CMDLEN + 64];
    if (jw != nullptr) {
        jw_member_int(jw, "vrid", v.vrid);
        jw_member_int(jw, "priority", v.priority);
    } else {
        snprintf(text, sizeof text, "%d (0x%02x)", v.vrid, v.vrid);
        label(out, "vrid", text);
        snprintf(text, sizeof text, "%d", v.priority);
        label(out, "priority", text);
    }
    if (v.tracking) {
        int effective = vrrp_effective_priority();
        if (jw != nullptr) {
            jw_member_int(jw, "effective_priority", effective);
        } else {
            if (effective != v.priority)
                snprintf(text, sizeof text, "priority degraded to %d", effective);
            else
                snprintf(text, sizeof text, "priority not degraded");
            label(out, "tracking", text);
        }
    }
    if (v.npeers > 0) {
        char peers[VRRP_MAXPEERS * 16];
        kv_string(out, jw, "peers", vrrp_peer_text(peers, sizeof peers));
    }
    if (v.advertise == VRRP_ADVERTISE_NETWORK)
        kv_string(out, jw, "advertise", "network address only");
    const char *scripts[2][2] = {{"mscript", v.mscript}, {"bscript", v.bscript}};
    for (const auto &sc : scripts) {
        if (sc[1][0] == '\0')
            continue;
        if (jw != nullptr) {
            jw_member_string(jw, sc[0], sc[1]);
        } else {
            snprintf(text, sizeof text, "\"%s\"", sc[1]);
            label(out, sc[0], text);
        }
    }
    VIPLIST list{out, jw, 0};
    if (jw != nullptr) {
        jw_key(jw, "vips");
        jw_array(jw);
    }
    arp_walk_vips(v.vmac, show_vip, &list);
    if (jw != nullptr) {
        jw_end_array(jw);
        jw_key(jw, "dropped");
        jw_array(jw);
    }
    // Frames refused because they did not come from the peer, by reason.
    for (int r = 0; r < VRRP_DROPS; r++) {
        uint32_t n = __atomic_load_n(&v.dropped[r], __ATOMIC_RELAXED);
        if (n == 0)
            continue;
        if (jw != nullptr) {
            jw_object(jw);
            jw_member_string(jw, "reason", vrrp_drop_text(r));
            jw_member_uint(jw, "frames", n);
            jw_end_object(jw);
            continue;
        }
        snprintf(text, sizeof text, "%u: %s", n, vrrp_drop_text(r));
        label(out, "dropped", text);
    }
    if (jw != nullptr)
        jw_end_array(jw);
    return 1;
}

int
show_vrrp(int, char **, FILE *out)
{
    return vrrp_listing(out, nullptr);
}

int
show_vrrp_json(int, char **, FILE *out)
{
    JSONW jw;
    jw_init(&jw, out);
    jw_object(&jw);
    vrrp_listing(out, &jw);
    jw_end_object(&jw);
    return 1;
}
