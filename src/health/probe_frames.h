// The frames the health probes send: echo requests (ICMP and ICMPv6), the
// 2-byte load agent query over UDP, the TCP SYN of the connect check, and
// the two segments that end that check's handshake (the completing ACK and
// the reset that closes the connection again).
//
// Every builder writes a complete frame, checksums included, into a caller
// buffer of at least PROBE_FRAMEMAX bytes and returns its length. IPv4
// headers carry no options, the don't-fragment flag, identification 0 and
// TTL 64; IPv6 headers hop limit 64. Nothing here allocates or looks at the
// daemon's state: the callers choose the addresses.
#pragma once

#include <cstdint>

constexpr int PROBE_FRAMEMAX = 128;

constexpr int PING_FRAMELEN = 98;         // Ethernet, IPv4, ICMP echo with 56 data bytes
constexpr int PING6_FRAMELEN = 118;       // Ethernet, IPv6, ICMPv6 echo with 56 data bytes
constexpr int AGENT_FRAMELEN = 44;        // Ethernet, IPv4, UDP, 2-byte target number
constexpr int AGENT6_FRAMELEN = 64;
constexpr int SYN_FRAMELEN = 74;          // Ethernet, IPv4, TCP with 20 option bytes
constexpr int SYN6_FRAMELEN = 94;
constexpr int COMPLETION_FRAMELEN = 66;   // Ethernet, IPv4, TCP with NOP, NOP, timestamps
constexpr int COMPLETION6_FRAMELEN = 86;
constexpr int RESET_FRAMELEN = 54;        // Ethernet, IPv4, bare TCP header
constexpr int RESET6_FRAMELEN = 74;

constexpr uint16_t PROBE_SYN_WINDOW = 5840;
constexpr uint16_t PROBE_MSS = 1460;
constexpr uint8_t PROBE_TCP_TOS = 0x10;   // low delay, for the connect check's IPv4 segments
constexpr uint16_t GATEWAY_PING_SEQ = 9999; // echo sequence of gateway pings (targets use their number)

// The addresses of a probe frame. src and dst are 4 bytes for IPv4 and 16
// bytes for IPv6.
struct PROBEADDR {
    const uint8_t *dmac;
    const uint8_t *smac;
    const uint8_t *src;
    const uint8_t *dst;
    bool ip6;
};

// Echo request with identifier id and sequence seq and the fixed 56 data
// bytes of the family (ICMP or ICMPv6).
int probe_build_ping(uint8_t *buf, const PROBEADDR &a, uint16_t id, uint16_t seq);

// Load agent query from sport to dport carrying the target number.
int probe_build_agent(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint16_t target);

// SYN of the connect check: sequence seq, window 5840, options MSS 1460,
// SACK permitted, timestamps (tsval, echo 0), NOP, window scale 0.
int probe_build_syn(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq,
                    uint32_t tsval);

// ACK completing the handshake: NOP, NOP and timestamps (tsval, echoing
// tsecr), window 5840.
int probe_build_completion(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq,
                           uint32_t ack, uint32_t tsval, uint32_t tsecr);

// RST+ACK that closes the connection the check opened (sequence seq, the
// next one the peer expects; acknowledgement ack), window 0.
int probe_build_reset(uint8_t *buf, const PROBEADDR &a, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint32_t ack);
