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
#include "config/vrrp_state.h"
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

// A check of either address width as the answers see it.
struct PROBEREF {
    const uint8_t *addr;   // probe address (4 or 16 bytes); zero = the target's own
    int32_t port;          // agent / tcpopen port
    int32_t interval;      // 0 = check off
    uint32_t *lastok;      // last good answer
    uint32_t *started;     // start of the check
};

PROBEREF
probe_ref(PROBE4 &p)
{
    return PROBEREF{p.addr, p.port, p.interval, &p.lastok, &p.started};
}

PROBEREF
probe_ref(PROBE6 &p)
{
    return PROBEREF{p.addr, p.port, p.interval, &p.lastok, &p.started};
}

enum HCCHECK { HC_PING, HC_AGENT, HC_TCPOPEN };

// Target t's check of one kind over IPv4 (width 4) or IPv6 (width 16).
PROBEREF
target_probe(TARGET &t, HCCHECK check, int width)
{
    bool v4 = width == 4;
    switch (check) {
    case HC_PING:
        return v4 ? probe_ref(t.ping) : probe_ref(t.ping6);
    case HC_AGENT:
        return v4 ? probe_ref(t.agent) : probe_ref(t.agent6);
    default:
        return v4 ? probe_ref(t.tcpopen) : probe_ref(t.tcpopen6);
    }
}

bool
addr_zero(const uint8_t *a, int width)
{
    return width == 4 ? ipv4_is_zero(a) : ipv6_is_zero(a);
}

// Whether an answer is addressed to where target t's probes come from:
// the network's real address (with its own MAC over IPv4), or for a
// pseudo target over IPv4 the network's virt address with the VRRP
// virtual MAC.
bool
to_probe_source(const TARGET &t, const uint8_t *dst, bool to_vmac, int width)
{
    if (width == 16)
        return valid_network(t.network6) && memcmp(dst, cfg.networks[t.network6].real6, 16) == 0;
    if (!valid_network(t.network))
        return false;
    const NETWORK &nw = cfg.networks[t.network];
    if (t.pseudo)
        return to_vmac && memcmp(dst, nw.virt, 4) == 0;
    return !to_vmac && memcmp(dst, nw.real, 4) == 0;
}

// Whether src is the target's address or the check's probe address.
bool
from_target(const TARGET &t, const PROBEREF &p, const uint8_t *src, int width)
{
    const uint8_t *own = width == 4 ? t.ipaddr : t.ipaddr6;
    return (!addr_zero(own, width) && memcmp(src, own, (size_t)width) == 0) ||
           (!addr_zero(p.addr, width) && memcmp(src, p.addr, (size_t)width) == 0);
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
tcp_answer(int slot, const uint8_t *frame, const FRAMEINFO *fi, const PROBEREF &p, int n, bool ip6)
{
    const uint8_t *tcp = frame + fi->l4;
    uint8_t flags = tcp[TCP_FLAGS];
    if (ip6 && dmn.debug)
        fprintf(stderr, "IPv6 tcp flags=0x%02x target %d\n", flags, n);
    if (flags & TCP_RST)
        return 1;
    if (!(flags & TCP_ACKF)) {
        check_answer_failed(*p.lastok, *p.started);
        return 1;
    }
    if (!(flags & TCP_SYN))
        return 1;
    set_lastok(*p.lastok, get_uptime());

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

// An answer over IPv4 (width 4) or IPv6 (width 16).
int
hc_answer(int slot, const uint8_t *frame, const FRAMEINFO *fi, int width)
{
    bool v4 = width == 4;
    bool to_vmac = false;
    if (v4 && (frame[ETH_DST] != 0x06 || frame[ETH_DST + 1] != 0x00)) {
        if (!vrrp_configured() || !mac_equal(frame + ETH_DST, cfg.vrrp.vmac))
            return 0;
        to_vmac = true;
    }
    const uint8_t *ip = frame + fi->l3;
    const uint8_t *src = ip + (v4 ? IP4_SRC : IP6_SRC), *dst = ip + (v4 ? IP4_DST : IP6_DST);
    if (cfg.natoutside.network != 0 && memcmp(dst, v4 ? cfg.natoutside.virt : cfg.natoutside.virt6, width) == 0)
        return 0;
    const uint8_t *l4 = frame + fi->l4;

    if (fi->proto == (v4 ? IPPROTO_ICMP_ : IPPROTO_ICMPV6_)) {
        if (fi->l4len < ICMP_HDRLEN || l4[ICMP_TYPE] != (v4 ? ICMP_ECHOREPLY : ICMP6_ECHOREPLY))
            return 0;
        uint16_t seq = rd16(l4 + ICMP_SEQ);
        GATEWAY &gw = cfg.gateway;
        const uint8_t *gwaddr = v4 ? gw.ipaddr : gw.ipaddr6;
        if (seq == GATEWAY_PING_SEQ && gw.configured && !addr_zero(gwaddr, width) &&
            memcmp(src, gwaddr, width) == 0) {
            GWCHECK &ping = v4 ? gw.ping : gw.ping6;
            if (ping.interval > 0)
                set_lastok(ping.lastok, get_uptime());
            return 1;
        }
        TARGET *t = named_target(seq);
        if (t == nullptr)
            return 0;
        PROBEREF p = target_probe(*t, HC_PING, width);
        if (!from_target(*t, p, src, width) || !to_probe_source(*t, dst, to_vmac, width))
            return 0;
        if (member(v4 ? t->network : t->network6, slot) && p.interval > 0)
            set_lastok(*p.lastok, get_uptime());
        return 1;
    }
    if (fi->proto == IPPROTO_UDP_) {
        if (fi->l4len < UDP_HDRLEN + 2 || udp_payload(l4, fi->l4len) < 2)
            return 0;
        TARGET *t = named_target(rd16(l4 + UDP_HDRLEN));
        if (t == nullptr)
            return 0;
        PROBEREF p = target_probe(*t, HC_AGENT, width);
        // The reply carries the value in the four bytes after the number.
        if (p.interval <= 0 || rd16(l4 + UDP_SPORT) != p.port || udp_payload(l4, fi->l4len) < 6 ||
            !member(v4 ? t->network : t->network6, slot) || !from_target(*t, p, src, width) ||
            !to_probe_source(*t, dst, to_vmac, width))
            return 0;
        uint32_t value = rd32(l4 + UDP_HDRLEN + 2);
        __atomic_store_n(&t->agent_value, value, __ATOMIC_RELAXED);
        if (value != 0)
            set_lastok(*p.lastok, get_uptime());
        else
            check_answer_failed(*p.lastok, *p.started);
        return 1;
    }
    if (fi->proto == IPPROTO_TCP_) {
        if (fi->l4len < TCP_MINHDR)
            return 0;
        uint32_t n = rd32(l4 + TCP_ACK) >> 16;
        TARGET *t = named_target(n);
        if (t == nullptr)
            return 0;
        PROBEREF p = target_probe(*t, HC_TCPOPEN, width);
        if (p.interval <= 0)
            return 0;
        if (!v4 && dmn.debug)
            fprintf(stderr, "IPv6 tcp received for target %d\n", (int)n);
        if (rd16(l4 + TCP_SPORT) != p.port || !member(v4 ? t->network : t->network6, slot) ||
            !from_target(*t, p, src, width) || !to_probe_source(*t, dst, to_vmac, width))
            return 0;
        if (!v4 && dmn.debug)
            fprintf(stderr, "IPv6 tcp target %d matches\n", (int)n);
        return tcp_answer(slot, frame, fi, p, (int)n, !v4);
    }
    return 0;
}

} // namespace

int
mod_hc(int slot, int, uint8_t *frame, FRAMEINFO *fi)
{
    if (fi->l4 < 0)
        return 0;
    if (fi->ethertype == ETHTYPE_IPV4)
        return hc_answer(slot, frame, fi, 4);
    if (fi->ethertype == ETHTYPE_IPV6)
        return hc_answer(slot, frame, fi, 16);
    return 0;
}
