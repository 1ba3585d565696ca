// Session table synchronisation, master side: the announcements the
// tables make to the VRRP peer. Each sends one synchronisation frame when
// synchronisation of its kind is on, VRRP is configured, this node is
// master and the VRRP network has its real address; otherwise it does
// nothing. The NAT tables call them with a copy of the entry, after
// releasing their lock.
#pragma once

#include <cstdint>
#include <cstdio>

struct GNATPAIR;
struct NATPAIR;

// One session of the session table (id, server, target, timeout), sent in
// a session update frame. The session table calls it with its lock held
// (the packet path keeps the writer lock across lookup and refresh), so
// the sender never takes that lock.
void sync_announce_session(const char *id, int server, int target, uint32_t timeout);
// One GNATTABLE association.
void sync_announce_gnat(const GNATPAIR &p);
// One NATTABLE entry; the copy names its table.
void sync_announce_nat(const NATPAIR &p);
// Start-up: puts the three senders above into the announcement hooks of
// the session table, the GNAT table and the NAT tables.
void sync_install_hooks();

// The receiving side, called by the vrrp module for a synchronisation
// frame (types 0x23 to 0x28) of this node's VRID that passed the
// advertisement's checks, with the VRRP state at that moment.
void sync_receive(int state, uint8_t type, int slot, const uint8_t *frame, int len);
// Called by a backup after each accepted advertisement of its master: the
// request for the master's table, once a second until it is answered.
void sync_after_advert();
// Whether a backup that outranks its master may preempt it now: only once
// it holds the master's whole table (the master said its resync is
// complete and every session of it arrived), or once it has waited
// SYNC_TABLE_WAIT seconds since its first request or given up asking; the
// wait and a preemption with an incomplete table are logged.
bool sync_may_preempt();
constexpr uint32_t SYNC_TABLE_WAIT = 300;

// The synchronisation frame types (the byte after the IP header).
constexpr uint8_t SYNC_NAT = 0x23;          // a NATTABLE entry, master to backup
constexpr uint8_t SYNC_SESSION = 0x24;      // a session, master to backup
constexpr uint8_t SYNC_GNAT = 0x25;         // a GNATTABLE association, master to backup
constexpr uint8_t SYNC_ACK = 0x26;          // a session's acknowledgement, backup to master
constexpr uint8_t SYNC_RESYNC_REQ = 0x27;   // the backup asks for every session
constexpr uint8_t SYNC_RESYNC_ACK = 0x28;   // the master's answer to it
constexpr uint8_t SYNC_RESYNC_DONE = 0x29;  // the master: every session of the resync acknowledged (their number)
// Address words (the advertisement's count byte) of each payload.
constexpr int SYNC_NAT_COUNT = 6;
constexpr int SYNC_SESSION_COUNT = 20;
constexpr int SYNC_GNAT_COUNT = 10;
constexpr int SYNC_IDLEN = 64;              // session id bytes in a frame, not terminated when full
constexpr int SYNC_FRAMEMAX = 130;
// The Ethernet type of session frames while parameter sessionsyncetype is 1.
constexpr uint16_t SYNC_ETHTYPE = 0x8B00;

// The length of a frame of a synchronisation type as this node sends it:
// what its IP total length says, 74, 130, 90 and 130 bytes for 0x23 to
// 0x26 (the payload and 8 zero bytes), 50 for 0x27 to 0x29 (0x29 holds its
// number in the first 4 of the 8 bytes after the header). A bridge that
// checks IPv4 lengths (bridge netfilter, multicast snooping) drops a frame
// shorter than its IP length.
int sync_framelen(uint8_t type);
// The shortest frame of a type that is taken: older peers send 0x23 to
// 0x26 without the 8 zero bytes their IP length counts (66, 122, 82 and
// 122 bytes); the checksum is the same either way.
int sync_minlen(uint8_t type);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int cmd_resync(int argc, char **argv, FILE *out);
