// Probe sender for targets and the gateway.
//
// A target's IPv4 checks go out from its network's real address with that
// address's MAC, its IPv6 checks from the network's real6 address. A
// pseudo target (one that exists to be watched, not balanced) is probed
// from the network's shared virt address with the VRRP virtual MAC, and
// only by the master, so that the pair watches it once; without a virt
// address it is not probed at all. A probe goes out only on the interface
// where the destination's MAC was learnt, and only when that interface
// carries the target's network; an address whose MAC is not known yet is
// not probed (the ARP refresh resolves it, and the check fails at its
// timeout meanwhile).
#include "health/probes.h"

#include <cstring>

#include "command/process.h"
#include "config/addr.h"
#include "config/index_registry.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "config/vrrp_state.h"
#include "health/health_state.h"
#include "health/probe_frames.h"
#include "packet/arp.h"
#include "packet/arphash.h"
#include "packet/frame.h"
#include "packet/interface_io.h"
#include "packet/machash.h"
#include "packet/regular_callback.h"

namespace {

// The connect check's rolling source port.
uint16_t
next_syn_port()
{
    PROBESTATE &ps = health_state.probes;
    uint16_t p = ps.syn_port;
    ps.syn_port = p >= PROBE_PORT_LAST ? PROBE_PORT_FIRST : (uint16_t)(p + 1);
    return p;
}

// Counts one second towards a check's interval; true when the check is due
// (the counter then starts over).
bool
due(int32_t &counter, int32_t interval)
{
    if (++counter < interval)
        return false;
    counter = 0;
    return true;
}

// The running echo identifier: the value to send, then one more, back to 0
// after 65534.
uint16_t
next_ping_id(uint32_t &id)
{
    uint16_t v = (uint16_t)(id > 65534 ? 0 : id);
    id = v >= 65534 ? 0 : v + 1u;
    return v;
}

// Where a probe from network `net` to address key (16 bytes) goes: the
// destination MAC from the ARP table (a target behind a router resolves
// to the router) and the interface that MAC was learnt on. False when the
// MAC is not known or the interface does not carry the network.
bool
probe_route(int net, const uint8_t key[16], uint8_t dmac[6], int *slot)
{
    AHHOP hop;
    if (!ah_resolve(arp_table, key, &hop) || mac_is_zero(hop.mac))
        return false;
    int s = mh_interface_of(mac_table, hop.mac);
    if (!valid_interface(s) || !cfg.networks[net].member[s] || !interface_enabled(s))
        return false;
    memcpy(dmac, hop.mac, 6);
    *slot = s;
    return true;
}

// The MAC of one of the daemon's own addresses, from its ARP entry.
bool
own_mac(const uint8_t key[16], uint8_t mac[6])
{
    AHHOP hop;
    if (!ah_resolve(arp_table, key, &hop) || mac_is_zero(hop.mac))
        return false;
    memcpy(mac, hop.mac, 6);
    return true;
}

// The source of a target's IPv4 probes: address and MAC. False when the
// target gets no IPv4 probes now.
bool
source4(const TARGET &t, uint8_t src[4], uint8_t smac[6])
{
    if (!network_enabled(t.network))
        return false;
    const NETWORK &nw = cfg.networks[t.network];
    if (t.pseudo) {
        if (ipv4_is_zero(nw.virt) || !vrrp_configured() || !vrrp_is_master())
            return false;
        memcpy(src, nw.virt, 4);
        memcpy(smac, cfg.vrrp.vmac, 6);
        return true;
    }
    if (ipv4_is_zero(nw.real))
        return false;
    uint8_t key[16];
    ipv4_mapped(key, nw.real);
    memcpy(src, nw.real, 4);
    return own_mac(key, smac);
}

// The source of a target's IPv6 probes.
bool
source6(const TARGET &t, uint8_t src[16], uint8_t smac[6])
{
    if (!network_enabled(t.network6))
        return false;
    const NETWORK &nw = cfg.networks[t.network6];
    if (nw.mask6 == 0 || ipv6_is_zero(nw.real6))
        return false;
    if (t.pseudo) {
        bool has_virt = ipv6_is_zero(nw.virt6) == false ||
                        (network_enabled(t.network) && !ipv4_is_zero(cfg.networks[t.network].virt));
        if (!has_virt || !vrrp_configured() || !vrrp_is_master())
            return false;
    }
    memcpy(src, nw.real6, 16);
    return own_mac(nw.real6, smac);
}

// The destination of a check: its probe address, else the target's own.
const uint8_t *
dest4(const PROBE4 &p, const TARGET &t)
{
    return ipv4_is_zero(p.addr) ? t.ipaddr : p.addr;
}

const uint8_t *
dest6(const PROBE6 &p, const TARGET &t)
{
    return ipv6_is_zero(p.addr) ? t.ipaddr6 : p.addr;
}

enum class CHECK { PING, AGENT, TCPOPEN };

// Builds and sends one probe of target n to dst (4 or 16 bytes).
void
send_probe(int n, TARGET &t, CHECK kind, bool ip6, int net, const uint8_t *src, const uint8_t *smac,
           const uint8_t *dst, int port)
{
    uint8_t key[16];
    if (ip6)
        memcpy(key, dst, 16);
    else
        ipv4_mapped(key, dst);
    uint8_t dmac[6];
    int slot;
    if (!probe_route(net, key, dmac, &slot))
        return;
    PROBEADDR a{dmac, smac, src, dst, ip6};
    uint8_t buf[PROBE_FRAMEMAX];
    int len = 0;
    switch (kind) {
    case CHECK::PING:
        len = probe_build_ping(buf, a, next_ping_id(ip6 ? t.ping6_id : t.ping_id), (uint16_t)n);
        break;
    case CHECK::AGENT: {
        uint16_t sport = (uint16_t)((n + param_value(P_HCPORTOFFSET)) % 65536);
        len = probe_build_agent(buf, a, sport, (uint16_t)port, (uint16_t)n);
        break;
    }
    case CHECK::TCPOPEN:
        len = probe_build_syn(buf, a, next_syn_port(), (uint16_t)port, (uint32_t)n << 16, get_uptime());
        break;
    }
    interface_send(slot, buf, len);
}

// Probes each target once per walk, however many registry entries it has.
void
walk_entry(const IRENTRY *e, void *)
{
    PROBESTATE &ps = health_state.probes;
    int n = e->number;
    if (!valid_target(n) || ps.probed_in_walk[n] == ps.walk_number)
        return;
    ps.probed_in_walk[n] = ps.walk_number;
    probe_target(n);
}

} // namespace

void
probe_target(int n)
{
    TARGET &t = cfg.targets[n];
    if (!t.enabled)
        return;
    uint8_t src[16], smac[6];
    if (source4(t, src, smac)) {
        if (t.ping.interval > 0 && due(t.ping.counter, t.ping.interval) && !ipv4_is_zero(dest4(t.ping, t)))
            send_probe(n, t, CHECK::PING, false, t.network, src, smac, dest4(t.ping, t), 0);
        if (t.agent.interval > 0 && due(t.agent.counter, t.agent.interval) && !ipv4_is_zero(dest4(t.agent, t)))
            send_probe(n, t, CHECK::AGENT, false, t.network, src, smac, dest4(t.agent, t), t.agent.port);
        if (t.tcpopen.interval > 0 && due(t.tcpopen.counter, t.tcpopen.interval) &&
            !ipv4_is_zero(dest4(t.tcpopen, t)))
            send_probe(n, t, CHECK::TCPOPEN, false, t.network, src, smac, dest4(t.tcpopen, t), t.tcpopen.port);
    }
    if (source6(t, src, smac)) {
        if (t.ping6.interval > 0 && due(t.ping6.counter, t.ping6.interval) && !ipv6_is_zero(dest6(t.ping6, t)))
            send_probe(n, t, CHECK::PING, true, t.network6, src, smac, dest6(t.ping6, t), 0);
        if (t.agent6.interval > 0 && due(t.agent6.counter, t.agent6.interval) &&
            !ipv6_is_zero(dest6(t.agent6, t)))
            send_probe(n, t, CHECK::AGENT, true, t.network6, src, smac, dest6(t.agent6, t), t.agent6.port);
        if (t.tcpopen6.interval > 0 && due(t.tcpopen6.counter, t.tcpopen6.interval) &&
            !ipv6_is_zero(dest6(t.tcpopen6, t)))
            send_probe(n, t, CHECK::TCPOPEN, true, t.network6, src, smac, dest6(t.tcpopen6, t),
                       t.tcpopen6.port);
    }
}

void
probe_send_due()
{
    PROBESTATE &ps = health_state.probes;
    ps.walk_number++;
    if (ps.walk_number == 0) {
        ps.probed_in_walk.fill(0);
        ps.walk_number = 1;
    }
    ir_walk(target_registry, walk_entry, nullptr);
}

// ---------------------------------------------------------------------------
// Gateway prober

void
gateway_probes()
{
    GATEWAY &gw = cfg.gateway;
    if (!gw.configured)
        return;
    uint8_t buf[PROBE_FRAMEMAX];
    if (gw.active4 && !ipv4_is_zero(gw.ipaddr)) {
        uint8_t key[16];
        ipv4_mapped(key, gw.ipaddr);
        int net = arp_find_network(key);
        if (gw.ping.interval > 0 && due(gw.ping.counter, gw.ping.interval) && net != 0 &&
            !ipv4_is_zero(cfg.networks[net].real)) {
            uint8_t dmac[6], smac[6];
            int slot;
            if (probe_route(net, key, dmac, &slot)) {
                network_real_mac(smac, net);
                PROBEADDR a{dmac, smac, cfg.networks[net].real, gw.ipaddr, false};
                int len = probe_build_ping(buf, a, next_ping_id(gw.ping_id), GATEWAY_PING_SEQ);
                interface_send(slot, buf, len);
            }
        }
        if (gw.arp.interval > 0 && due(gw.arp.counter, gw.arp.interval) && net != 0)
            arp_send_request(net, gw.ipaddr);
    }
    if (gw.active6 && !ipv6_is_zero(gw.ipaddr6)) {
        int net = arp_find_network(gw.ipaddr6);
        const NETWORK *nw = net != 0 ? &cfg.networks[net] : nullptr;
        if (gw.ping6.interval > 0 && due(gw.ping6.counter, gw.ping6.interval) && nw != nullptr &&
            !ipv6_is_zero(nw->real6)) {
            uint8_t dmac[6], smac[6];
            int slot;
            if (probe_route(net, gw.ipaddr6, dmac, &slot) && own_mac(nw->real6, smac)) {
                PROBEADDR a{dmac, smac, nw->real6, gw.ipaddr6, true};
                // The gateway's IPv6 echo shares the running identifier of
                // its IPv4 echo.
                int len = probe_build_ping(buf, a, next_ping_id(gw.ping_id), GATEWAY_PING_SEQ);
                interface_send(slot, buf, len);
            }
        }
        if (gw.nd6.interval > 0 && due(gw.nd6.counter, gw.nd6.interval) && net != 0)
            nd_send_solicitation(net, gw.ipaddr6);
    }
}
