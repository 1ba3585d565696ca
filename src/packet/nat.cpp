// The `nat` module: outbound translation of inside hosts to the outside
// address with a port of its own, and the inbound translation back (see
// nat.h).
//
// IPv4 fragments: the first fragment of a datagram carries the ports and
// is translated as any frame is; its translation is remembered in the
// fragment table (packet/fragtable.h) under the datagram's source,
// destination, protocol and identification as they were before the
// rewrite, and the later fragments, which carry no ports, get the same
// address: the outside address leaving, the inside host's coming in. Only
// the address and the IP header checksum change in them (their transport
// checksum sits in the first fragment, already adjusted there).
//
// A later fragment that comes before its first, or after the entry
// expired, is dropped and counted (in the fragment table, and as dropped
// on the interface it came in on). Holding it until the first fragment
// arrives would need buffers per datagram and a timer, a pool anyone
// sending stray fragments could fill; senders emit the fragments of a
// datagram in order and a path rarely reorders them, and when it does the
// datagram is lost as any lost fragment loses it, for the sender to repeat.
// Leaving it untranslated would put the inside address on the outside.
//
// A frame whose checksum a sender left to transmit offload never reaches
// the chain unfinished: the reader completes it first. So the translations
// here pass csum_unfinished = false and every checksum is adjusted
// incrementally. translate_frame keeps the frame's length and offsets, and
// the routing step consumes the frame, so the reader's FRAMEINFO stays
// right without a new parse.
#include "packet/nat.h"

#include <cstring>

#include "config/addr.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "config/vrrp_state.h"
#include "packet/arp.h"
#include "packet/fragtable.h"
#include "packet/interface_io.h"
#include "packet/module.h"
#include "packet/packet_state.h"
#include "packet/route.h"
#include "packet/translate.h"

bool nat_outside_address(bool v6, uint8_t out[16])
{
    const NATOUTSIDE &o = cfg.natoutside;
    if (!network_enabled(o.network))
        return false;
    if (v6) {
        if (ipv6_is_zero(o.virt6))
            return false;
        memcpy(out, o.virt6, 16);
        return true;
    }
    if (ipv4_is_zero(o.virt))
        return false;
    ipv4_mapped(out, o.virt);
    return true;
}

namespace {

// The association type of a frame: TCP and UDP, and ICMP echo of the one
// direction (`echo`: request outbound, reply inbound); 0 for anything else.
uint16_t gnat_type_of(const uint8_t *frame, const FRAMEINFO *fi, uint8_t echo4, uint8_t echo6)
{
    bool v6 = fi->ethertype == ETHTYPE_IPV6;
    switch (fi->proto) {
    case IPPROTO_TCP_:
        return v6 ? GNAT_TCP6 : GNAT_TCP4;
    case IPPROTO_UDP_:
        return v6 ? GNAT_UDP6 : GNAT_UDP4;
    case IPPROTO_ICMP_:
        if (!v6 && fi->l4 >= 0 && fi->l4len >= ICMP_HDRLEN && frame[fi->l4 + ICMP_TYPE] == echo4)
            return GNAT_ECH4;
        return 0;
    case IPPROTO_ICMPV6_:
        if (v6 && fi->l4 >= 0 && fi->l4len >= ICMP_HDRLEN && frame[fi->l4 + ICMP_TYPE] == echo6)
            return GNAT_ECH6;
        return 0;
    default:
        return 0;
    }
}

// The protocols whose first fragments the module translates: those of
// the association types.
bool nat_protocol(uint8_t proto)
{
    return proto == IPPROTO_TCP_ || proto == IPPROTO_UDP_ || proto == IPPROTO_ICMP_;
}

// The fragment table's key of an IPv4 frame, as it is now.
FRAGKEY frag_key(const uint8_t *frame, const FRAMEINFO *fi, FRAGDIR dir)
{
    const uint8_t *ip = frame + fi->l3;
    FRAGKEY k;
    memcpy(k.src, ip + IP4_SRC, 4);
    memcpy(k.dst, ip + IP4_DST, 4);
    k.proto = fi->proto;
    k.dir = dir;
    k.id = rd16(ip + IP4_ID);
    return k;
}

// True for the first fragment of an IPv4 datagram that has more.
bool first_fragment(const uint8_t *frame, const FRAMEINFO *fi)
{
    return fi->ethertype == ETHTYPE_IPV4 && !fi->fragment && (rd16(frame + fi->l3 + IP4_FRAG) & IP4_MF) != 0;
}

// Outbound: an inside host's frame to its gateway's virtual MAC. 0 passes
// the frame on (not for translation), 1 consumed it.
int nat_outbound(int slot, int len, uint8_t *frame, FRAMEINFO *fi, const uint8_t src[16], const uint8_t outside[16])
{
    if (!vrrp_configured() || !mac_equal(frame + ETH_DST, cfg.vrrp.vmac))
        return 0;
    int n = arp_find_network(src);
    if (!valid_network(n) || cfg.networks[n].nat != NAT_INSIDE)
        return 0;
    // Other protocols go on untranslated.
    NATOUT r = nat_translate_out(frame, fi, src, outside);
    if (r == NATOUT::UNTRANSLATABLE)
        return 0;
    if (r == NATOUT::NO_PORT)
        return 1;
    if (r == NATOUT::NO_FIRST_FRAGMENT) {
        interface_count_dropped(slot, DROP_NO_FIRST_FRAGMENT);
        return 1;
    }
    return route_frame(slot, len, frame, fi);
}

} // namespace

NATOUT nat_translate_out(uint8_t *frame, const FRAMEINFO *fi, const uint8_t src[16], const uint8_t outside[16])
{
    if (fi->fragment) {
        // A later fragment: the address its first fragment was given.
        if (!nat_protocol(fi->proto))
            return NATOUT::UNTRANSLATABLE;
        uint8_t out4[4], out16[16];
        if (!frag_lookup(frag_table, frag_key(frame, fi, FRAG_OUT), out4))
            return NATOUT::NO_FIRST_FRAGMENT;
        ipv4_mapped(out16, out4);
        if (!translate_frame(frame, fi, NATSIDE::SOURCE, XLATE_ADDR, out16, 0, false))
            return NATOUT::NO_FIRST_FRAGMENT;
        return NATOUT::TRANSLATED;
    }
    uint16_t type = gnat_type_of(frame, fi, ICMP_ECHO, ICMP6_ECHO);
    uint16_t sport;
    if (type == 0 || !frame_nat_port(frame, fi, NATSIDE::SOURCE, &sport))
        return NATOUT::UNTRANSLATABLE;
    GNATKEY left = gnat_key(src, type, sport);
    GNATPAIR p;
    if (!gnat_find_left(gnat_table, left, &p) &&
        !gnat_allocate_port(gnat_table, left, outside, type, &packet_state.nat_cursor[type], &p))
        return NATOUT::NO_PORT;  // every outside port of this type is taken
    bool first = first_fragment(frame, fi);
    FRAGKEY k{};
    if (first)
        k = frag_key(frame, fi, FRAG_OUT);
    if (!translate_frame(frame, fi, NATSIDE::SOURCE, XLATE_ADDR | XLATE_PORT, p.right.addr, p.right.port, false))
        return NATOUT::NO_PORT;
    if (first)
        frag_remember(frag_table, k, p.right.addr + 12);
    return NATOUT::TRANSLATED;
}

int nat_inbound(int slot, int len, uint8_t *frame, FRAMEINFO *fi)
{
    if (fi->l3 < 0 || (fi->ethertype != ETHTYPE_IPV4 && fi->ethertype != ETHTYPE_IPV6))
        return 0;
    uint8_t outside[16], dst[16];
    if (!nat_outside_address(fi->ethertype == ETHTYPE_IPV6, outside))
        return 0;
    frame_addr16(frame, fi, NATSIDE::DEST, dst);
    if (memcmp(dst, outside, 16) != 0)
        return 0;
    if (fi->fragment) {
        // A later fragment: to the inside host its first fragment went to.
        uint8_t in4[4], in16[16];
        if (!nat_protocol(fi->proto) || !frag_lookup(frag_table, frag_key(frame, fi, FRAG_IN), in4)) {
            interface_count_dropped(slot, DROP_NO_FIRST_FRAGMENT);
            return 1;
        }
        ipv4_mapped(in16, in4);
        if (!translate_frame(frame, fi, NATSIDE::DEST, XLATE_ADDR, in16, 0, false))
            return 1;
        return route_frame(slot, len, frame, fi);
    }
    uint16_t type = gnat_type_of(frame, fi, ICMP_ECHOREPLY, ICMP6_ECHOREPLY);
    uint16_t dport;
    if (type == 0 || !frame_nat_port(frame, fi, NATSIDE::DEST, &dport))
        return 1;
    GNATPAIR p;
    if (!gnat_find_right(gnat_table, gnat_key(outside, type, dport), &p))
        return 1;
    bool first = first_fragment(frame, fi);
    FRAGKEY k{};
    if (first)
        k = frag_key(frame, fi, FRAG_IN);
    if (!translate_frame(frame, fi, NATSIDE::DEST, XLATE_ADDR | XLATE_PORT, p.left.addr, p.left.port, false))
        return 1;
    if (first)
        frag_remember(frag_table, k, p.left.addr + 12);
    return route_frame(slot, len, frame, fi);
}

int mod_nat(int slot, int len, uint8_t *frame, FRAMEINFO *fi)
{
    if (param_value(P_IPFORWARDING) != 1 || !network_enabled(cfg.natoutside.network))
        return 0;
    if (fi->l3 < 0 || (fi->ethertype != ETHTYPE_IPV4 && fi->ethertype != ETHTYPE_IPV6) ||
        mac_is_multicast(frame + ETH_DST))
        return 0;
    uint8_t src[16], dst[16], outside[16];
    frame_addr16(frame, fi, NATSIDE::SOURCE, src);
    frame_addr16(frame, fi, NATSIDE::DEST, dst);
    arp_learn_sender(src, frame + ETH_SRC);
    if (!nat_outside_address(fi->ethertype == ETHTYPE_IPV6, outside))
        return 0;
    if (memcmp(dst, outside, 16) == 0)
        return nat_inbound(slot, len, frame, fi);
    return nat_outbound(slot, len, frame, fi, src, outside);
}
