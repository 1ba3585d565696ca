// VRRP between two balancers: the advertisement, the peer tests, and the
// entry points the commands, the termination path and the start-up call.
// The questions about the node's VRRP state (configured, backup, master)
// are in config/vrrp_state.h, where the floors below this one ask them.
#pragma once

#include <cstdint>

#include "config/config_state.h"
#include "config/vrrp_state.h"
#include "packet/frame.h"

// The VRRP network's real address, which every VRRP and synchronisation
// frame comes from; null when the network or its real address is not set
// (nothing is sent then).
const uint8_t *vrrp_own_real();


// The priority this node advertises: the configured one, lowered with
// tracking on by the tracking values of a gateway that is down, of targets
// that are disabled or down and of enabled interfaces without link (never
// below 1; priority 255 and priority 1 stay as they are).
int vrrp_effective_priority();

// The advertisement (Ethernet II, IPv4, VRRP version 2). The session and
// NAT synchronisation frames share its layout up to the checksum.
constexpr int VRRP_OFF = 34;          // the VRRP header within the frame
constexpr int VRRP_VERTYPE = 0;       // version and type: 0x21 advertisement, 0x23..0x28 synchronisation
constexpr int VRRP_VRID = 1;
constexpr int VRRP_PRIORITY = 2;
constexpr int VRRP_COUNT = 3;         // addresses that follow the header
constexpr int VRRP_AUTHTYPE = 4;
constexpr int VRRP_INTERVAL = 5;      // seconds between advertisements
constexpr int VRRP_CSUM = 6;
constexpr int VRRP_HDRLEN = 8;
constexpr int VRRP_AUTHLEN = 8;       // authentication data after the addresses, zero
constexpr uint8_t VRRP_TYPE_ADVERT = 0x21;
// At most this many addresses go into an advertisement: its count is one byte.
constexpr int VRRP_MAXADDRS = 255;
// The length of an advertisement with `count` addresses.
constexpr int vrrp_framelen(int count) { return VRRP_OFF + VRRP_HDRLEN + 4 * count + VRRP_AUTHLEN; }

// Writes the headers every VRRP-format frame shares around a payload that
// is already in place: Ethernet (to 01:00:5e:00:00:12 from smac, with
// etype), IPv4 from the VRRP network's real address to 224.0.0.18 with the
// total length of `count` address words, the VRRP header of `type` with the
// VRID and priority, and the checksum over bytes VRRP_OFF to len. The real
// address must be set. Returns len.
int vrrp_write_frame(uint8_t *buf, uint8_t type, int priority, int count, int len, const uint8_t smac[6],
                     uint16_t etype);

// Builds the advertisement with this priority into buf (at least
// vrrp_framelen(VRRP_MAXADDRS) bytes): from the virtual MAC and the VRRP
// network's real address to 224.0.0.18, listing the IPv4 addresses whose
// ARP entries carry the virtual MAC, both checksums filled in. Returns its
// length, or 0 (nothing built) when the network has no real address.
int vrrp_build_advertisement(uint8_t *buf, int priority);
// Builds it and sends it on every member interface of the VRRP network.
void vrrp_send_advertisement(int priority);
// Whether VRRP and synchronisation frames are taken from interface slot:
// a member of the VRRP network or its sync interface.
bool vrrp_receives_on(int slot);

// Whether the `vrrp peer` list admits this sender address (4 bytes): it
// is listed, or the list is empty.
bool vrrp_peer_listed(const uint8_t addr[4]);
// Whether the sender of a synchronisation frame (type 0x23..0x28) that
// came in on interface slot is the VRRP peer: on the VRRP network's sync
// interface (on one of its member interfaces when it has none), from an
// address of the VRRP network that the peer list admits and that is the
// address of the last accepted advertisement of another node, and from
// the MAC the peer sends such a frame from (that of its advertisements for
// the master's 0x23..0x25, the own MAC of its address for the others).
// A backup's frames (0x26, 0x27) are taken before any advertisement of it
// was heard: a backup does not advertise. A refused frame is counted and
// logged (vrrp_count_drop).
bool vrrp_sync_from_peer(int slot, const uint8_t *frame, uint8_t type);
// Counts a refused frame under its VRRPDROP reason and logs it, at most
// one message every VRRP_DROP_LOG_INTERVAL seconds (with the total so far).
void vrrp_count_drop(int reason, int slot, const uint8_t *frame);
constexpr uint32_t VRRP_DROP_LOG_INTERVAL = 10;
// The text of a VRRPDROP reason.
const char *vrrp_drop_text(int reason);

// Start-up (acts only in state INITIALIZE): called when a setting
// completes the VRRP configuration and after `enable network`.
void vrrp_startup();
// Shut-down: back to INITIALIZE with the own MACs on the shared addresses.
void vrrp_shutdown();

// On the termination path: a master sends the priority-0 advertisement that
// hands mastership to the backup at once.
void vrrp_resign_if_master();

// Start-up: the VRRP multicast and virtual MAC addresses.
void vrrp_setup_addresses();

// The `vrrp` module, installed into the module table at start-up.
int mod_vrrp(int slot, int len, uint8_t *frame, FRAMEINFO *fi);
