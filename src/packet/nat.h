// The `nat` module (mod_nat, declared in packet/module.h): address and
// port translation between the nat inside networks and the one nat
// outside network, whose virt address (virt6 for IPv6) is the outside
// address of every association.
//
// Outbound, a frame that an inside host sends to the VRRP virtual MAC (its
// gateway is the shared virtual address) leaves with the outside address
// and a port of the outside address's own (GNATTABLE, packet/gnat.h);
// inbound, a frame to the outside address is translated back to the
// inside host it belongs to, or dropped. Both then take the routing step.
#pragma once

#include <cstdio>

#include <cstdint>

#include "packet/frame.h"
#include "packet/gnat.h"

// Where each association type's search for a free outside port starts
// next is packet_state.nat_cursor.

// The inbound half, for the `nat` module and for the link load-balancing
// module: 0 when the frame is not addressed to the outside address (or no
// nat outside network is active); else 1, the frame consumed: translated
// back to the inside host of its association (TCP, UDP, ICMP or ICMPv6
// echo reply) and routed, or dropped when it has none or is anything else.
// A later IPv4 fragment goes to the inside host its first fragment went
// to (the fragment table, packet/fragtable.h); one whose first fragment
// was not translated is dropped and counted on the interface.
int nat_inbound(int slot, int len, uint8_t *frame, FRAMEINFO *fi);

// The outside address of a family (IPv4-mapped for IPv4): the virt (or
// virt6) address of the active nat outside network. False when no nat
// outside network is active or it has no address of the family.
bool nat_outside_address(bool v6, uint8_t out[16]);

// What nat_translate_out did with a frame.
enum class NATOUT {
    UNTRANSLATABLE,     // not TCP, UDP or an echo request (a later IPv4 fragment: not of TCP, UDP or ICMP)
    NO_PORT,            // no outside port free for its association: unchanged, to be dropped
    NO_FIRST_FRAGMENT,  // a later IPv4 fragment whose first was not translated (or too long ago): to be dropped
    TRANSLATED,         // source rewritten to the outside address and the association's port (a later
                        // fragment: to the address its first fragment got)
};

// The outbound half's translation, for the `nat` module and the link
// load-balancing module: the inside sender src's association (found, or
// made with the next free outside port) and the frame's source address and
// port (or echo identifier) rewritten onto the outside address, checksums
// adjusted. The first fragment of an IPv4 datagram leaves its translation
// in the fragment table, and a later fragment takes the address from
// there (its IP header checksum adjusted; it has no ports). The Ethernet
// header is not touched.
NATOUT nat_translate_out(uint8_t *frame, const FRAMEINFO *fi, const uint8_t src[16], const uint8_t outside[16]);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int show_nat(int argc, char **argv, FILE *out);
