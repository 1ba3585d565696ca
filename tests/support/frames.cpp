/*
 * Builds test frames piece by piece and checks the checksums that frames carry. FrameBuilder keeps
 * the MACs, the EtherType, the layer-3 header, the layer-4 header, the payload and the padding
 * apart, and each setter replaces only its own piece. build() joins the pieces, then fills in
 * lengths and checksums through the daemon's frame_parse and checksum helpers. The free functions
 * verify a frame by recomputing its checksums, rewrite a frame as a checksum-offloading sender
 * would, cut an IPv4 datagram into fragments and join them back, and dump bytes as hex.
 */
#include "support/frames.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "config/addr.h"
#include "packet/frame.h"
#include "packet/translate.h"

std::vector<uint8_t> mac_bytes(const char *mac)
{
    std::vector<uint8_t> b(6);
    parse_mac(mac, b.data());
    return b;
}

std::vector<uint8_t> ip4_bytes(const char *ip)
{
    std::vector<uint8_t> b(4);
    inet_pton(AF_INET, ip, b.data());
    return b;
}

std::vector<uint8_t> ip6_bytes(const char *ip)
{
    std::vector<uint8_t> b(16);
    inet_pton(AF_INET6, ip, b.data());
    return b;
}

std::vector<uint8_t> ip16_bytes(const char *ip)
{
    std::vector<uint8_t> b(16);
    if (inet_pton(AF_INET, ip, b.data() + 12) == 1) {
        b[10] = b[11] = 0xff;
        return b;
    }
    return ip6_bytes(ip);
}

// Writes big-endian, the byte order of every header field.
static void put16(Frame &f, uint16_t v)
{
    f.push_back((uint8_t)(v >> 8));
    f.push_back((uint8_t)v);
}

static void put32(Frame &f, uint32_t v)
{
    put16(f, (uint16_t)(v >> 16));
    put16(f, (uint16_t)v);
}

static void append(Frame &f, const std::vector<uint8_t> &b) { f.insert(f.end(), b.begin(), b.end()); }

FrameBuilder &FrameBuilder::eth(const char *dst, const char *src)
{
    // Clearing first lets a second eth() call replace the addresses instead of appending to them.
    eth_.clear();
    append(eth_, mac_bytes(dst));
    append(eth_, mac_bytes(src));
    return *this;
}

FrameBuilder &FrameBuilder::ethertype(uint16_t type)
{
    type_ = type;
    return *this;
}

FrameBuilder &FrameBuilder::arp(uint16_t op, const char *sha, const char *spa, const char *tha, const char *tpa)
{
    type_ = ETHTYPE_ARP;
    l3_.clear();
    // Hardware type 1, with 6-byte hardware and 4-byte protocol addresses, is the Ethernet/IPv4
    // ARP layout.
    put16(l3_, 1);
    put16(l3_, ETHTYPE_IPV4);
    l3_.push_back(6);
    l3_.push_back(4);
    put16(l3_, op);
    append(l3_, mac_bytes(sha));
    append(l3_, ip4_bytes(spa));
    append(l3_, mac_bytes(tha));
    append(l3_, ip4_bytes(tpa));
    return *this;
}

FrameBuilder &FrameBuilder::ipv4(const char *src, const char *dst, uint8_t ttl)
{
    type_ = ETHTYPE_IPV4;
    ipver_ = 4;
    l3_.assign(IP4_MINHDR, 0);
    // 0x45 is version 4 with a 5-word, 20-byte header; protocol, total length and checksum stay
    // zero until build().
    l3_[IP4_VIHL] = 0x45;
    wr16(&l3_[IP4_ID], 0x4242);
    wr16(&l3_[IP4_FRAG], 0x4000);  // don't fragment
    l3_[IP4_TTL] = ttl;
    auto s = ip4_bytes(src), d = ip4_bytes(dst);
    memcpy(&l3_[IP4_SRC], s.data(), 4);
    memcpy(&l3_[IP4_DST], d.data(), 4);
    return *this;
}

FrameBuilder &FrameBuilder::ipv6(const char *src, const char *dst, uint8_t hlim)
{
    type_ = ETHTYPE_IPV6;
    ipver_ = 6;
    l3_.assign(IP6_HDRLEN, 0);
    // Version 6 goes in the top nibble, with traffic class and flow label zero; payload length and
    // next header are set by build().
    l3_[IP6_VTCFL] = 0x60;
    l3_[IP6_HLIM] = hlim;
    auto s = ip6_bytes(src), d = ip6_bytes(dst);
    memcpy(&l3_[IP6_SRC], s.data(), 16);
    memcpy(&l3_[IP6_DST], d.data(), 16);
    return *this;
}

FrameBuilder &FrameBuilder::icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const std::string &data)
{
    proto_ = IPPROTO_ICMP_;
    // Type, code 0 and a zero checksum come first, then identifier and sequence; the payload()
    // call replaces any earlier payload.
    l4_ = {type, 0, 0, 0};
    put16(l4_, id);
    put16(l4_, seq);
    return payload(data);
}

FrameBuilder &FrameBuilder::icmp6_echo(uint8_t type, uint16_t id, uint16_t seq, const std::string &data)
{
    icmp_echo(type, id, seq, data);
    // ICMPv6 echo has the same layout as ICMP echo, so only the protocol changes.
    proto_ = IPPROTO_ICMPV6_;
    return *this;
}

FrameBuilder &FrameBuilder::tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack)
{
    proto_ = IPPROTO_TCP_;
    l4_.clear();
    put16(l4_, sport);
    put16(l4_, dport);
    put32(l4_, seq);
    put32(l4_, ack);
    // A data offset of 5 words means 20 bytes and no options; the trailing put32 zeroes the
    // checksum and the urgent pointer.
    l4_.push_back(0x50);
    l4_.push_back(flags);
    put16(l4_, 65535);
    put32(l4_, 0);
    return *this;
}

FrameBuilder &FrameBuilder::udp(uint16_t sport, uint16_t dport)
{
    proto_ = IPPROTO_UDP_;
    l4_.clear();
    put16(l4_, sport);
    put16(l4_, dport);
    // Length and checksum stay zero here; build() writes both.
    put32(l4_, 0);
    return *this;
}

FrameBuilder &FrameBuilder::sctp(uint16_t sport, uint16_t dport)
{
    proto_ = IPPROTO_SCTP_;
    l4_.clear();
    put16(l4_, sport);
    put16(l4_, dport);
    // A fixed verification tag, then the CRC field left zero for build(); no chunks follow.
    put32(l4_, 0x01020304);
    put32(l4_, 0);
    return *this;
}

FrameBuilder &FrameBuilder::proto(uint8_t p)
{
    proto_ = p;
    // Clearing layer 4 makes the payload follow the IP header directly.
    l4_.clear();
    return *this;
}

FrameBuilder &FrameBuilder::payload(const std::string &data)
{
    data_.assign(data.begin(), data.end());
    return *this;
}

FrameBuilder &FrameBuilder::pad(size_t minlen)
{
    pad_ = minlen;
    return *this;
}

FrameBuilder &FrameBuilder::ipid(uint16_t id)
{
    wr16(&l3_[IP4_ID], id);
    return *this;
}

FrameBuilder &FrameBuilder::tos(uint8_t tos)
{
    l3_[IP4_TOS] = tos;
    return *this;
}

FrameBuilder &FrameBuilder::tcp_window(uint16_t window)
{
    wr16(&l4_[TCP_WIN], window);
    return *this;
}

FrameBuilder &FrameBuilder::tcp_options(const Frame &options)
{
    // Resizing to the bare header drops options set by an earlier call. The data offset counts
    // 4-byte words: 4 option bytes give (20 + 4) / 4 = 6, stored as 0x60.
    l4_.resize(TCP_MINHDR);
    l4_.insert(l4_.end(), options.begin(), options.end());
    l4_[TCP_OFF] = (uint8_t)(((TCP_MINHDR + options.size()) / 4) << 4);
    return *this;
}

Frame FrameBuilder::build() const
{
    Frame f = eth_;
    // Without eth(), the addresses come out as 12 zero bytes.
    f.resize(12, 0);
    put16(f, type_);
    size_t l3 = f.size();
    append(f, l3_);
    size_t l4 = f.size();
    append(f, l4_);
    append(f, data_);
    // l4len covers the layer-4 header and the payload together.
    size_t l4len = f.size() - l4;
    if (ipver_ == 4) {
        f[l3 + IP4_PROTO] = proto_;
        // The IPv4 total length counts from the IP header on: an echo with 4 data bytes gives 20 +
        // 8 + 4 = 32.
        wr16(&f[l3 + IP4_TOTLEN], (uint16_t)(f.size() - l3));
    } else if (ipver_ == 6) {
        f[l3 + IP6_NXT] = proto_;
        // The IPv6 payload length leaves out the fixed 40-byte header.
        wr16(&f[l3 + IP6_PLEN], (uint16_t)l4len);
    }
    if (proto_ == IPPROTO_UDP_ && ipver_ != 0)
        wr16(&f[l4 + UDP_LEN], (uint16_t)l4len);
    // ARP and raw-EtherType frames, built without ipv4() or ipv6(), get no lengths or checksums.
    // Checksums are filled in only when frame_parse accepts the joined frame.
    if (ipver_ != 0) {
        FRAMEINFO fi;
        if (frame_parse(f.data(), (int)f.size(), &fi)) {
            if (ipver_ == 4)
                ip4_set_checksum(&f[l3], IP4_MINHDR);
            if (proto_ == IPPROTO_SCTP_)
                sctp_set_crc(f.data(), &fi);
            else
                l4_set_checksum(f.data(), &fi);
        }
    }
    // Padding is added after the checksums and lies outside every length field, as Ethernet
    // padding does: the 46-byte echo above gains 14 zero bytes under pad(60).
    if (f.size() < pad_)
        f.resize(pad_, 0);
    return f;
}

std::string checksum_errors(const Frame &f)
{
    FRAMEINFO fi;
    // A frame that does not parse counts as an error only when its EtherType says IPv4 or IPv6;
    // any other unparsable frame passes.
    if (!frame_parse(f.data(), (int)f.size(), &fi))
        return fi.ethertype == ETHTYPE_IPV4 || fi.ethertype == ETHTYPE_IPV6 ? "malformed IP frame" : "";
    // Summing a header together with its stored checksum gives 0 when the checksum is right.
    if (fi.ethertype == ETHTYPE_IPV4 && inet_checksum(f.data() + fi.l3, fi.l3hdr) != 0)
        return "IPv4 header checksum wrong";
    if (fi.l4 < 0)
        return "";
    switch (fi.proto) {
    case IPPROTO_TCP_:
    case IPPROTO_UDP_:
    case IPPROTO_ICMP_:
    case IPPROTO_ICMPV6_:
        if (!l4_checksum_ok(f.data(), &fi)) {
            char msg[64];
            snprintf(msg, sizeof msg, "layer-4 checksum wrong (protocol %d)", fi.proto);
            return msg;
        }
        return "";
    // SCTP and other protocols are not verified here.
    default:
        return "";
    }
}

std::string checksum_mismatch(const Frame &f)
{
    FRAMEINFO fi;
    if (!frame_parse(f.data(), (int)f.size(), &fi) || fi.ethertype == ETHTYPE_ARP)
        return "";
    // Recomputes the checksums in a copy and compares the whole frames, so any checksum byte that
    // differs shows up.
    Frame c = f;
    if (fi.ethertype == ETHTYPE_IPV4) {
        ip4_set_checksum(c.data() + fi.l3, fi.l3hdr);
        if (c != f)
            return "IPv4 header checksum differs from a full computation";
    }
    if (fi.l4 < 0)
        return "";
    // SCTP gets its CRC32c recomputed. An IPv4 UDP checksum of 0 means none was sent, and a
    // recomputation would overwrite it, so it is left as it is.
    if (fi.proto == IPPROTO_SCTP_)
        sctp_set_crc(c.data(), &fi);
    else if (!(fi.proto == IPPROTO_UDP_ && fi.ethertype == ETHTYPE_IPV4 && fi.l4len >= UDP_HDRLEN &&
               rd16(f.data() + fi.l4 + UDP_CSUM) == 0))
        l4_set_checksum(c.data(), &fi);
    if (c == f)
        return "";
    char msg[96];
    snprintf(msg, sizeof msg, "layer-4 checksum (protocol %d) differs from a full computation", fi.proto);
    return msg;
}

Frame offloaded(Frame f)
{
    FRAMEINFO fi;
    if (!frame_parse(f.data(), (int)f.size(), &fi) || fi.l4 < 0)
        return f;
    // IPv6, and every IPv4 protocol except ICMP, get a pseudo-header sum over the addresses, the
    // protocol and the layer-4 length. ICMP over IPv4 has no pseudo-header and keeps 0.
    const uint8_t *ip = f.data() + fi.l3;
    uint16_t partial = 0;
    if (fi.ethertype == ETHTYPE_IPV6)
        partial = (uint16_t)~csum_fold(pseudo6_sum(ip + IP6_SRC, ip + IP6_DST, fi.proto, (uint32_t)fi.l4len));
    else if (fi.proto != IPPROTO_ICMP_)
        partial = (uint16_t)~csum_fold(pseudo4_sum(ip + IP4_SRC, ip + IP4_DST, fi.proto, (uint32_t)fi.l4len));
    int field = fi.proto == IPPROTO_TCP_ ? TCP_CSUM : fi.proto == IPPROTO_UDP_ ? UDP_CSUM : ICMP_CSUM;
    // The field is written only when the layer-4 part reaches it; a shorter frame is returned as
    // it came in.
    if (fi.l4len >= field + 2)
        wr16(&f[(size_t)(fi.l4 + field)], partial);
    return f;
}

// The ICMPv6 part of an NS or NA with a zero checksum (FrameBuilder fills it).
static std::string nd_message(uint8_t type, uint8_t flags, const char *target, uint8_t opt, const char *mac)
{
    // 32 bytes: an 8-byte ICMPv6 header with the flags in byte 4, the 16-byte target, then one
    // 8-byte option whose length 1 counts 8-byte units, with its MAC in bytes 26 to 31.
    std::string m(32, '\0');
    m[0] = (char)type;
    m[4] = (char)flags;
    std::vector<uint8_t> t = ip6_bytes(target);
    memcpy(&m[8], t.data(), 16);
    m[24] = (char)opt;
    m[25] = 1;
    std::vector<uint8_t> mb = mac_bytes(mac);
    memcpy(&m[26], mb.data(), 6);
    return m;
}

Frame nd_frame(const char *dmac, const char *smac, const char *src, const char *dst, uint8_t type, uint8_t flags,
               const char *target, uint8_t opt, const char *optmac)
{
    // Protocol 58 is ICMPv6, so build() fills in its checksum; neighbour discovery requires hop
    // limit 255.
    return FrameBuilder()
        .eth(dmac, smac)
        .ipv6(src, dst, 255)
        .proto(58)
        .payload(nd_message(type, flags, target, opt, optmac))
        .build();
}

std::vector<Frame> ip4_fragments(const Frame &whole, int mtu)
{
    // Expects the IP header right after a 14-byte Ethernet header.
    const size_t l3 = ETH_HDRLEN;
    size_t hdr = (size_t)(whole[l3] & 0x0f) * 4;
    size_t total = rd16(&whole[l3 + IP4_TOTLEN]);
    if (total <= (size_t)mtu)
        return {whole};
    // Every fragment but the last must carry a multiple of 8 bytes, because the offset field
    // counts 8-byte units. mtu 576 with a 20-byte header gives 556, rounded down to 552; mtu must
    // leave at least 8 bytes past the header.
    size_t chunk = ((size_t)mtu - hdr) / 8 * 8;
    std::vector<Frame> out;
    // A 1000-byte payload cut at 552 gives fragments of 552 and 448 bytes, at offsets 0 and 69
    // (552 / 8).
    for (size_t off = 0; off < total - hdr; off += chunk) {
        size_t n = std::min(chunk, total - hdr - off);
        Frame f(whole.begin(), whole.begin() + (long)(l3 + hdr));
        f.insert(f.end(), whole.begin() + (long)(l3 + hdr + off), whole.begin() + (long)(l3 + hdr + off + n));
        bool more = off + n < total - hdr;
        wr16(&f[l3 + IP4_TOTLEN], (uint16_t)(hdr + n));
        // Keeps the don't-fragment bit of the whole datagram and sets more-fragments on every
        // fragment but the last.
        wr16(&f[l3 + IP4_FRAG], (uint16_t)((rd16(&whole[l3 + IP4_FRAG]) & 0x4000) | (more ? IP4_MF : 0) | (off / 8)));
        ip4_set_checksum(&f[l3], (int)hdr);
        out.push_back(f);
    }
    return out;
}

Frame ip4_reassemble(const std::vector<Frame> &fragments)
{
    const size_t l3 = ETH_HDRLEN;
    const Frame *first = nullptr;
    Frame payload;
    std::vector<bool> have;
    size_t end = 0;
    bool last_seen = false;
    // Fragments may come in any order. Each copies its bytes to its offset and marks them in have;
    // where fragments overlap, the later one overwrites the earlier.
    for (const Frame &f : fragments) {
        // One fragment too short for an IPv4 header makes the whole result empty.
        if (f.size() < l3 + IP4_MINHDR)
            return Frame();
        size_t hdr = (size_t)(f[l3] & 0x0f) * 4;
        size_t len = rd16(&f[l3 + IP4_TOTLEN]) - hdr;
        uint16_t fr = rd16(&f[l3 + IP4_FRAG]);
        size_t off = (size_t)(fr & IP4_OFFMASK) * 8;
        if (off == 0)
            first = &f;
        if (!(fr & IP4_MF)) {
            last_seen = true;
            // The fragment without more-fragments fixes where the datagram ends.
            end = off + len;
        }
        if (payload.size() < off + len) {
            payload.resize(off + len);
            have.resize(off + len);
        }
        std::copy(f.begin() + (long)(l3 + hdr), f.begin() + (long)(l3 + hdr + len), payload.begin() + (long)off);
        std::fill(have.begin() + (long)off, have.begin() + (long)(off + len), true);
    }
    // The result is empty without an offset-0 fragment, without a last fragment, or when some
    // fragment reaches past the last one's end.
    if (first == nullptr || !last_seen || payload.size() != end)
        return Frame();
    // Any byte that no fragment covered is a gap.
    for (bool b : have)
        if (!b)
            return Frame();
    size_t hdr = (size_t)((*first)[l3] & 0x0f) * 4;
    Frame w(first->begin(), first->begin() + (long)(l3 + hdr));
    w.insert(w.end(), payload.begin(), payload.end());
    wr16(&w[l3 + IP4_TOTLEN], (uint16_t)(hdr + payload.size()));
    // Only the don't-fragment bit survives; the offset and more-fragments are cleared.
    wr16(&w[l3 + IP4_FRAG], (uint16_t)(rd16(&(*first)[l3 + IP4_FRAG]) & 0x4000));
    ip4_set_checksum(&w[l3], (int)hdr);
    return w;
}

std::string hex(const Frame &f)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < f.size(); i++) {
        snprintf(b, sizeof b, "%02x", f[i]);
        s += b;
        // Prints two hex digits per byte and 16 bytes per line: a newline after each sixteenth
        // byte, a space otherwise.
        s += (i % 16 == 15) ? "\n" : " ";
    }
    return s;
}
