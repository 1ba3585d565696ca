// The hc module: recognises the answers to the health probes and records
// them as the checks' last good answer ("lastok").
//
// Probes carry the target number where the answer must echo it: in the
// echo sequence number, in the agent query's payload (the agent returns it
// in the first two bytes of its reply) and in the upper half of the SYN's
// sequence number (the SYN-ACK acknowledges it plus one, which leaves the
// upper half alone). So an answer names its target, and the module checks
// that it comes from that target's address (or its check's probe
// address), to the address the probe came from, on an interface of the
// target's network, for a check that is on. Anything else is not an
// answer and passes on to the next module unchanged.
//
// IPv4 frames are looked at only when they are addressed to one of the
// daemon's own address MACs (06:00 and the address); a pseudo target's
// answers come to the VRRP virtual MAC, which it was probed from. Frames
// to the nat outside address belong to the translation and pass on.
//
// A connect check that got its SYN-ACK completes the handshake with the
// peer's timestamp echoed and closes the connection at once with a reset,
// so that no probe leaves an established connection behind on the target.
#include <cstdio>
#include <cstring>

#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "ha/vrrp.h"
#include "health/health.h"
#include "health/probe_frames.h"
#include "packet/arp.h"
#include "packet/frame.h"
#include "packet/interface_io.h"
#include "packet/module.h"

namespace {

void
set_lastok(uint32_t &lastok, uint32_t value)
{
    __atomic_store_n(&lastok, value, __ATOMIC_RELAXED);
}

bool
member(int net, int slot)
{
    return valid_network(net) && slot >= 0 && slot < IFSLOTS && cfg.networks[net].member[slot] != 0;
}

// The target an answer names, when it is a registered target.
TARGET *
named_target(uint32_t n)
{
    if (n < 1 || n > (uint32_t)MAXTARGET)
        return nullptr;
    TARGET &t = cfg.targets[n];
    return t.registered ? &t : nullptr;
}

// Whether an IPv4 answer is addressed to where target t's probes come
// from: the network's real address with its own MAC, or for a pseudo
// target the network's virt address with the VRRP virtual MAC.
bool
to_probe_source4(const TARGET &t, const uint8_t *dst, bool to_vmac)
{
    if (!valid_network(t.network))
        return false;
    const NETWORK &nw = cfg.networks[t.network];
    if (t.pseudo)
        return to_vmac && memcmp(dst, nw.virt, 4) == 0;
    return !to_vmac && memcmp(dst, nw.real, 4) == 0;
}

bool
to_probe_source6(const TARGET &t, const uint8_t *dst)
{
    return valid_network(t.network6) && memcmp(dst, cfg.networks[t.network6].real6, 16) == 0;
}

// Whether src is the target's address or the check's probe address.
bool
from_target4(const TARGET &t, const PROBE4 &p, const uint8_t *src)
{
    return (!ipv4_is_zero(t.ipaddr) && memcmp(src, t.ipaddr, 4) == 0) ||
           (!ipv4_is_zero(p.addr) && memcmp(src, p.addr, 4) == 0);
}

bool
from_target6(const TARGET &t, const PROBE6 &p, const uint8_t *src)
{
    return (!ipv6_is_zero(t.ipaddr6) && memcmp(src, t.ipaddr6, 16) == 0) ||
           (!ipv6_is_zero(p.addr) && memcmp(src, p.addr, 16) == 0);
}

// Finds the peer's timestamp option (kind 8, length 10) in a TCP header of
// hdrlen bytes, of which `have` are in the frame. The walk stays inside
// both and stops at the end-of-options kind or at an option whose length
// is below 2 or runs past the header: such a header is malformed.
bool
find_timestamp(const uint8_t *tcp, int hdrlen, int have, uint32_t *tsval)
{
    int end = hdrlen < have ? hdrlen : have;
    int i = TCP_MINHDR;
    while (i < end) {
        uint8_t kind = tcp[i];
        if (kind == 0)
            return false;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= end)
            return false;
        int olen = tcp[i + 1];
        if (olen < 2 || i + olen > end)
            return false;
        if (kind == 8 && olen == 10) {
            *tsval = rd32(tcp + i + 2);
            return true;
        }
        i += olen;
    }
    return false;
}

// The answer to a connect check's SYN. The target's SYN-ACK marks the
// check good; the handshake is completed (echoing the peer's timestamp,
// as a peer that offered timestamps expects) and the connection reset at
// once. Without a timestamp option only the reset goes, which ends the
// half-open connection as well.
int
tcp_answer(int slot, const uint8_t *frame, const FRAMEINFO *fi, PROBE4 *p4, PROBE6 *p6, int n, bool ip6)
{
    const uint8_t *tcp = frame + fi->l4;
    uint8_t flags = tcp[TCP_FLAGS];
    if (ip6 && dmn.debug)
        fprintf(stderr, "IPv6 tcp flags=0x%02x target %d\n", flags, n);
    uint32_t &lastok = ip6 ? p6->lastok : p4->lastok;
    if (flags & TCP_RST)
        return 1;
    if (!(flags & TCP_ACKF)) {
        check_answer_failed(lastok, ip6 ? p6->started : p4->started);
        return 1;
    }
    if (!(flags & TCP_SYN))
        return 1;
    set_lastok(lastok, get_uptime());

    const uint8_t *ip = frame + fi->l3;
    PROBEADDR a{frame + ETH_SRC, frame + ETH_DST, ip + (ip6 ? IP6_DST : IP4_DST), ip + (ip6 ? IP6_SRC : IP4_SRC),
                ip6};
    uint16_t sport = rd16(tcp + TCP_DPORT), dport = rd16(tcp + TCP_SPORT);
    uint32_t seq = rd32(tcp + TCP_ACK), ack = rd32(tcp + TCP_SEQ) + 1;
    uint8_t buf[PROBE_FRAMEMAX];
    uint32_t tsval;
    int hdrlen = (tcp[TCP_OFF] >> 4) * 4;
    if (find_timestamp(tcp, hdrlen, fi->l4len, &tsval)) {
        int len = probe_build_completion(buf, a, sport, dport, seq, ack, get_uptime(), tsval);
        interface_send(slot, buf, len);
    }
    int len = probe_build_reset(buf, a, sport, dport, seq, ack);
    interface_send(slot, buf, len);
    return 1;
}

// The UDP payload bytes present: what the UDP length claims, at most what
// the frame holds.
int
udp_payload(const uint8_t *udp, int l4len)
{
    int ulen = rd16(udp + UDP_LEN);
    if (ulen > l4len)
        ulen = l4len;
    return ulen - UDP_HDRLEN;
}

int
hc4(int slot, const uint8_t *frame, const FRAMEINFO *fi)
{
    bool to_vmac = false;
    if (frame[ETH_DST] != 0x06 || frame[ETH_DST + 1] != 0x00) {
        if (!vrrp_configured() || !mac_equal(frame + ETH_DST, cfg.vrrp.vmac))
            return 0;
        to_vmac = true;
    }
    const uint8_t *ip = frame + fi->l3;
    const uint8_t *src = ip + IP4_SRC, *dst = ip + IP4_DST;
    if (cfg.natoutside.network != 0 && memcmp(dst, cfg.natoutside.virt, 4) == 0)
        return 0;
    const uint8_t *l4 = frame + fi->l4;

    switch (fi->proto) {
    case IPPROTO_ICMP_: {
        if (fi->l4len < ICMP_HDRLEN || l4[ICMP_TYPE] != ICMP_ECHOREPLY)
            return 0;
        uint16_t seq = rd16(l4 + ICMP_SEQ);
        const GATEWAY &gw = cfg.gateway;
        if (seq == GATEWAY_PING_SEQ && gw.configured && !ipv4_is_zero(gw.ipaddr) &&
            memcmp(src, gw.ipaddr, 4) == 0) {
            if (gw.ping.interval > 0)
                set_lastok(cfg.gateway.ping.lastok, get_uptime());
            return 1;
        }
        TARGET *t = named_target(seq);
        if (t == nullptr || !from_target4(*t, t->ping, src) || !to_probe_source4(*t, dst, to_vmac))
            return 0;
        if (member(t->network, slot) && t->ping.interval > 0)
            set_lastok(t->ping.lastok, get_uptime());
        return 1;
    }
    case IPPROTO_UDP_: {
        if (fi->l4len < UDP_HDRLEN + 2 || udp_payload(l4, fi->l4len) < 2)
            return 0;
        TARGET *t = named_target(rd16(l4 + UDP_HDRLEN));
        // The reply carries the value in the four bytes after the number.
        if (t == nullptr || t->agent.interval <= 0 || rd16(l4 + UDP_SPORT) != t->agent.port ||
            udp_payload(l4, fi->l4len) < 6 || !member(t->network, slot) || !from_target4(*t, t->agent, src) ||
            !to_probe_source4(*t, dst, to_vmac))
            return 0;
        uint32_t value = rd32(l4 + UDP_HDRLEN + 2);
        __atomic_store_n(&t->agent_value, value, __ATOMIC_RELAXED);
        if (value != 0)
            set_lastok(t->agent.lastok, get_uptime());
        else
            check_answer_failed(t->agent.lastok, t->agent.started);
        return 1;
    }
    case IPPROTO_TCP_: {
        if (fi->l4len < TCP_MINHDR)
            return 0;
        uint32_t n = rd32(l4 + TCP_ACK) >> 16;
        TARGET *t = named_target(n);
        if (t == nullptr || t->tcpopen.interval <= 0 || rd16(l4 + TCP_SPORT) != t->tcpopen.port ||
            !member(t->network, slot) || !from_target4(*t, t->tcpopen, src) || !to_probe_source4(*t, dst, to_vmac))
            return 0;
        return tcp_answer(slot, frame, fi, &t->tcpopen, nullptr, (int)n, false);
    }
    default:
        return 0;
    }
}

int
hc6(int slot, const uint8_t *frame, const FRAMEINFO *fi)
{
    const uint8_t *ip = frame + fi->l3;
    const uint8_t *src = ip + IP6_SRC, *dst = ip + IP6_DST;
    if (cfg.natoutside.network != 0 && memcmp(dst, cfg.natoutside.virt6, 16) == 0)
        return 0;
    const uint8_t *l4 = frame + fi->l4;

    switch (fi->proto) {
    case IPPROTO_ICMPV6_: {
        if (fi->l4len < ICMP_HDRLEN || l4[ICMP_TYPE] != ICMP6_ECHOREPLY)
            return 0;
        uint16_t seq = rd16(l4 + ICMP_SEQ);
        const GATEWAY &gw = cfg.gateway;
        if (seq == GATEWAY_PING_SEQ && gw.configured && !ipv6_is_zero(gw.ipaddr6) &&
            memcmp(src, gw.ipaddr6, 16) == 0) {
            if (gw.ping6.interval > 0)
                set_lastok(cfg.gateway.ping6.lastok, get_uptime());
            return 1;
        }
        TARGET *t = named_target(seq);
        if (t == nullptr || !from_target6(*t, t->ping6, src) || !to_probe_source6(*t, dst))
            return 0;
        if (member(t->network6, slot) && t->ping6.interval > 0)
            set_lastok(t->ping6.lastok, get_uptime());
        return 1;
    }
    case IPPROTO_UDP_: {
        if (fi->l4len < UDP_HDRLEN + 2 || udp_payload(l4, fi->l4len) < 2)
            return 0;
        TARGET *t = named_target(rd16(l4 + UDP_HDRLEN));
        if (t == nullptr || t->agent6.interval <= 0 || rd16(l4 + UDP_SPORT) != t->agent6.port ||
            udp_payload(l4, fi->l4len) < 6 || !member(t->network6, slot) || !from_target6(*t, t->agent6, src) ||
            !to_probe_source6(*t, dst))
            return 0;
        uint32_t value = rd32(l4 + UDP_HDRLEN + 2);
        __atomic_store_n(&t->agent_value, value, __ATOMIC_RELAXED);
        if (value != 0)
            set_lastok(t->agent6.lastok, get_uptime());
        else
            check_answer_failed(t->agent6.lastok, t->agent6.started);
        return 1;
    }
    case IPPROTO_TCP_: {
        if (fi->l4len < TCP_MINHDR)
            return 0;
        uint32_t n = rd32(l4 + TCP_ACK) >> 16;
        TARGET *t = named_target(n);
        if (t == nullptr || t->tcpopen6.interval <= 0)
            return 0;
        if (dmn.debug)
            fprintf(stderr, "IPv6 tcp received for target %d\n", (int)n);
        if (rd16(l4 + TCP_SPORT) != t->tcpopen6.port || !member(t->network6, slot) ||
            !from_target6(*t, t->tcpopen6, src) || !to_probe_source6(*t, dst))
            return 0;
        if (dmn.debug)
            fprintf(stderr, "IPv6 tcp target %d matches\n", (int)n);
        return tcp_answer(slot, frame, fi, nullptr, &t->tcpopen6, (int)n, true);
    }
    default:
        return 0;
    }
}

} // namespace

int
mod_hc(int slot, int, uint8_t *frame, FRAMEINFO *fi)
{
    if (fi->l4 < 0)
        return 0;
    if (fi->ethertype == ETHTYPE_IPV4)
        return hc4(slot, frame, fi);
    if (fi->ethertype == ETHTYPE_IPV6)
        return hc6(slot, frame, fi);
    return 0;
}
