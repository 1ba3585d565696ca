// The `llb` module: link load balancing of inside hosts' outbound traffic
// over several uplinks.
//
// The uplinks are targets (gateway routers, reached at layer 2 through
// their MACs) in the target list of the link server, the one server whose
// address is `any` (255.255.255.255, port 0). Each outbound connection of
// an inside host is a session of the link server, kept with the uplink its
// selection chose exactly as slb keeps a client with a target; the frame
// leaves with that uplink's MAC as destination and its source translated
// onto the nat outside address (the nat module's associations), on the
// interface where the uplink's MAC was learnt. Frames that come back from
// an uplink's MAC are translated back to the inside host and routed.
//
// A session whose uplink stops being operational moves with its next frame
// to another; its association, and so its outside port, stays.
#include <cstdio>
#include <cstring>

#include "balance/session_id.h"
#include "balance/session_table.h"
#include "balance/slb.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/index_registry.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "config/vrrp_state.h"
#include "packet/arp.h"
#include "packet/arphash.h"
#include "packet/frame.h"
#include "packet/interface_io.h"
#include "packet/machash.h"
#include "packet/module.h"
#include "packet/nat.h"
#include "packet/route.h"
#include "packet/translate.h"

namespace {

constexpr uint8_t LINK_SERVER_ADDR[4] = {255, 255, 255, 255};

// The link server's number; 0 when there is none.
int
link_server()
{
    int n = ir_lookup4(server_registry, LINK_SERVER_ADDR, 0);
    return valid_server(n) ? n : 0;
}

// The translation applies: forwarding is on, a nat outside network is held
// and the frame goes to a single station.
bool
translating(const uint8_t *frame)
{
    return param_value(P_IPFORWARDING) == 1 && network_enabled(cfg.natoutside.network) &&
           !mac_is_multicast(frame + ETH_DST);
}

// A frame from an uplink: translated back to the inside host it belongs to
// and routed, or dropped; passed on when it is not for the outside address.
int
inbound(int slot, int len, uint8_t *frame, FRAMEINFO *fi)
{
    if (!translating(frame))
        return 0;
    return nat_inbound(slot, len, frame, fi);
}

// An inside host's frame, its destination MAC already the uplink's: onto
// the outside address and out where that MAC was learnt.
int
outbound(int len, uint8_t *frame, FRAMEINFO *fi, const uint8_t src[16])
{
    if (!translating(frame))
        return 0;
    bool v6 = fi->ethertype == ETHTYPE_IPV6;
    int n = arp_find_network(src);
    if (!vrrp_configured() || !valid_network(n) || cfg.networks[n].nat != NAT_INSIDE)
        return 0;
    uint8_t outside[16];
    if (!nat_outside_address(v6, outside))
        return 0;
    if (nat_translate_out(frame, fi, src, outside) != NATOUT::TRANSLATED)
        return 1;
    // The frame now comes from the outside address: it leaves with that
    // address's MAC, as a router's frames leave with its own, not with the
    // inside host's, which belongs to another segment.
    uint8_t smac[6];
    if (network_mac(smac, cfg.natoutside.network, v6))
        memcpy(frame + ETH_SRC, smac, 6);
    route_send(cfg.natoutside.network, frame, len, true);
    return 1;
}

// The MAC an uplink is reached through: its IPv4 address's entry, else its
// IPv6 address's (an entry with a next hop gives the next hop's). False
// when there is no entry or it is not resolved yet.
bool
uplink_mac(const TARGET &t, uint8_t mac[6])
{
    uint8_t key[16];
    AHHOP hop;
    if (!ipv4_is_zero(t.ipaddr)) {
        ipv4_mapped(key, t.ipaddr);
        if (ah_resolve(arp_table, key, &hop)) {
            memcpy(mac, hop.mac, 6);
            return !mac_is_zero(mac);
        }
    }
    if (!ipv6_is_zero(t.ipaddr6) && ah_resolve(arp_table, t.ipaddr6, &hop)) {
        memcpy(mac, hop.mac, 6);
        return !mac_is_zero(mac);
    }
    return false;
}

int
llb_frame(int slot, int len, uint8_t *frame, FRAMEINFO *fi)
{
    if (mod_strict(slot, len, frame, fi) != 0)
        return 1;
    if (fi->ethertype != ETHTYPE_IPV4 && fi->ethertype != ETHTYPE_IPV6)
        return 0;
    if (fi->l3 < 0)
        return 0;
    int server = link_server();
    if (server == 0 || !cfg.servers[server].enabled)
        return 0;

    uint8_t src[16];
    frame_addr16(frame, fi, NATSIDE::SOURCE, src);
    // Only senders of the daemon's own networks: the hosts that answer
    // through an uplink are beyond it, and entering each of them would grow
    // the table with every address the inside hosts talk to.
    arp_learn_neighbour(src, frame + ETH_SRC);

    int uplink = mh_target_of(mac_table, frame + ETH_SRC);
    if (valid_target(uplink)) {
        count_frame(uplink, false, len);
        return inbound(slot, len, frame, fi);
    }
    if (!arp_is_own_mac(frame + ETH_DST))
        return 0;

    const SERVER &s = cfg.servers[server];
    char buf[SIDBUFLEN];
    STKEY key;
    if (!sid_make_key(s.sid, frame, len, fi, buf, &key))
        return 0;
    bool existing;
    int target = session_target(server, key, frame, len, fi, &existing);
    if (target <= 0)
        return 1;
    uint8_t mac[6];
    if (!uplink_mac(cfg.targets[target], mac))
        return 1;
    if (dmn.debug)
        fputs(existing ? "just before sending session active (forward)\n" : "just before sending (forward)\n", stderr);
    memcpy(frame + ETH_DST, mac, 6);
    count_frame(target, true, len);
    return outbound(len, frame, fi, src);
}

} // namespace

int
mod_llb(int slot, int len, uint8_t *frame, FRAMEINFO *fi)
{
    // Servers and targets stay as they are for the frame (a reload's
    // rebuild waits for it, and it for the rebuild).
    model_frame_begin();
    int verdict = llb_frame(slot, len, frame, fi);
    model_frame_end();
    return verdict;
}
