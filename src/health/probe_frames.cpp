// Probe frame builders: one function writes the Ethernet and IP headers for
// every probe, one finishes the checksums, and each probe fills in only its
// own layer-4 header and data.
#include "health/probe_frames.h"

#include <cstring>

#include "packet/frame.h"

namespace {

// The 56 data bytes of an echo request start with 8 bytes of the family
// and go on with the byte values 0x08 to 0x37.
constexpr uint8_t PING_HEAD4[8] = {0x62, 0xa9, 0x14, 0x42, 0x36, 0xf4, 0x03, 0x00};
constexpr uint8_t PING_HEAD6[8] = {0x9f, 0xaa, 0x66, 0x4c, 0x3c, 0x0e, 0x0b, 0x00};
constexpr int PING_DATALEN = 56;

// Writes the Ethernet and IP headers for `l4len` bytes of protocol `proto`
// and returns the offset of the layer-4 header.
int
write_headers(uint8_t *buf, const PROBEADDR &a, uint8_t proto, int l4len, uint8_t tos)
{
    memcpy(buf + ETH_DST, a.dmac, 6);
    memcpy(buf + ETH_SRC, a.smac, 6);
    uint8_t *ip = buf + ETH_HDRLEN;
    if (a.ip6) {
        wr16(buf + ETH_TYPE, ETHTYPE_IPV6);
        wr32(ip + IP6_VTCFL, 0x60000000u);
        wr16(ip + IP6_PLEN, (uint16_t)l4len);
        ip[IP6_NXT] = proto;
        ip[IP6_HLIM] = 64;
        memcpy(ip + IP6_SRC, a.src, 16);
        memcpy(ip + IP6_DST, a.dst, 16);
        return ETH_HDRLEN + IP6_HDRLEN;
    }
    wr16(buf + ETH_TYPE, ETHTYPE_IPV4);
    ip[IP4_VIHL] = 0x45;
    ip[IP4_TOS] = tos;
    wr16(ip + IP4_TOTLEN, (uint16_t)(IP4_MINHDR + l4len));
    wr16(ip + IP4_ID, 0);
    wr16(ip + IP4_FRAG, 0x4000);   // don't fragment
    ip[IP4_TTL] = 64;
    ip[IP4_PROTO] = proto;
    wr16(ip + IP4_CSUM, 0);
    memcpy(ip + IP4_SRC, a.src, 4);
    memcpy(ip + IP4_DST, a.dst, 4);
    ip4_set_checksum(ip, IP4_MINHDR);
    return ETH_HDRLEN + IP4_MINHDR;
}

// Stores the layer-4 checksum at `field` (relative to the layer-4 header at
// l4): over the pseudo-header for TCP, UDP and ICMPv6, over the message
// alone for ICMP. Returns the frame length.
int
finish(uint8_t *buf, const PROBEADDR &a, int l4, int l4len, uint8_t proto, int field)
{
    uint8_t *p = buf + l4;
    wr16(p + field, 0);
    uint32_t sum = 0;
    if (proto != IPPROTO_ICMP_)
        sum = a.ip6 ? pseudo6_sum(a.src, a.dst, proto, (uint32_t)l4len)
                    : pseudo4_sum(a.src, a.dst, proto, (uint32_t)l4len);
    uint16_t c = csum_fold(csum_add(sum, p, l4len));
    if (c == 0 && proto == IPPROTO_UDP_)
        c = 0xffff;   // 0 would mean "no checksum"
    wr16(p + field, c);
    return l4 + l4len;
}

// The TCP header fields every probe segment shares.
void
tcp_header(uint8_t *t, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, int hdrlen, uint8_t flags,
           uint16_t window)
{
    wr16(t + TCP_SPORT, sport);
    wr16(t + TCP_DPORT, dport);
    wr32(t + TCP_SEQ, seq);
    wr32(t + TCP_ACK, ack);
    t[TCP_OFF] = (uint8_t)((hdrlen / 4) << 4);
    t[TCP_FLAGS] = flags;
    wr16(t + TCP_WIN, window);
    wr16(t + TCP_URP, 0);
}

} // namespace

int
probe_build_ping(uint8_t *buf, const PROBEADDR &a, uint16_t id, uint16_t seq)
{
    uint8_t proto = a.ip6 ? IPPROTO_ICMPV6_ : IPPROTO_ICMP_;
    int l4len = ICMP_HDRLEN + PING_DATALEN;
    int l4 = write_headers(buf, a, proto, l4len, 0);
    uint8_t *p = buf + l4;
    p[ICMP_TYPE] = a.ip6 ? ICMP6_ECHO : ICMP_ECHO;
    p[ICMP_CODE] = 0;
    wr16(p + ICMP_ID, id);
    wr16(p + ICMP_SEQ, seq);
    memcpy(p + ICMP_HDRLEN, a.ip6 ? PING_HEAD6 : PING_HEAD4, 8);
    for (int i = 8; i < PING_DATALEN; i++)
        p[ICMP_HDRLEN + i] = (uint8_t)i;
    return finish(buf, a, l4, l4len, proto, ICMP_CSUM);
}

int
probe_build_agent(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint16_t target)
{
    int l4len = UDP_HDRLEN + 2;
    int l4 = write_headers(buf, a, IPPROTO_UDP_, l4len, 0);
    uint8_t *p = buf + l4;
    wr16(p + UDP_SPORT, sport);
    wr16(p + UDP_DPORT, dport);
    wr16(p + UDP_LEN, (uint16_t)l4len);
    wr16(p + UDP_HDRLEN, target);
    return finish(buf, a, l4, l4len, IPPROTO_UDP_, UDP_CSUM);
}

int
probe_build_syn(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t tsval)
{
    constexpr int hdrlen = 40;
    int l4 = write_headers(buf, a, IPPROTO_TCP_, hdrlen, PROBE_TCP_TOS);
    uint8_t *t = buf + l4;
    tcp_header(t, sport, dport, seq, 0, hdrlen, TCP_SYN, PROBE_SYN_WINDOW);
    uint8_t *o = t + TCP_MINHDR;
    o[0] = 2;   // maximum segment size
    o[1] = 4;
    wr16(o + 2, PROBE_MSS);
    o[4] = 4;   // SACK permitted
    o[5] = 2;
    o[6] = 8;   // timestamps
    o[7] = 10;
    wr32(o + 8, tsval);
    wr32(o + 12, 0);
    o[16] = 1;  // no-operation
    o[17] = 3;  // window scale
    o[18] = 3;
    o[19] = 0;
    return finish(buf, a, l4, hdrlen, IPPROTO_TCP_, TCP_CSUM);
}

int
probe_build_completion(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                       uint32_t tsval, uint32_t tsecr)
{
    constexpr int hdrlen = 32;
    int l4 = write_headers(buf, a, IPPROTO_TCP_, hdrlen, PROBE_TCP_TOS);
    uint8_t *t = buf + l4;
    tcp_header(t, sport, dport, seq, ack, hdrlen, TCP_ACKF, PROBE_SYN_WINDOW);
    uint8_t *o = t + TCP_MINHDR;
    o[0] = 1;
    o[1] = 1;
    o[2] = 8;
    o[3] = 10;
    wr32(o + 4, tsval);
    wr32(o + 8, tsecr);
    return finish(buf, a, l4, hdrlen, IPPROTO_TCP_, TCP_CSUM);
}

int
probe_build_reset(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack)
{
    int l4 = write_headers(buf, a, IPPROTO_TCP_, TCP_MINHDR, PROBE_TCP_TOS);
    tcp_header(buf + l4, sport, dport, seq, ack, TCP_MINHDR, TCP_RST | TCP_ACKF, 0);
    return finish(buf, a, l4, TCP_MINHDR, IPPROTO_TCP_, TCP_CSUM);
}
