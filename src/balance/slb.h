// The `slb` module (mod_slb): a client's frame
// to a server goes to the target its session names, or to one chosen for
// it; a target's reply goes back to the client from the server's address.
// Also the traffic counters of targets, which the module raises for every
// frame it forwards towards or back from a target.
//
// A client frame, in order: the strict destination-MAC test, the server
// found by (destination address, port), then (address, port 0), then for
// an ICMP fragmentation-needed or packet-too-big message by the source
// port of the packet it quotes; the server's protocol filter; the session
// looked up (or a target selected and the session made) under the session
// table's writer lock; the destination rewritten to the target (address,
// and port when the target has one; only the MAC for direct server
// return); the proxy's source translation; out through the routing step.
// A frame that finds no server, or that the server's protocol filter
// refuses, may be a reply: its source is looked up among the targets,
// its session by the target's identifier, and its source rewritten to the
// server's address (and port).
//
// Every offset is bounds-checked against the reader's parse (FRAMEINFO)
// before it is read; frames too short for a field the module needs are
// passed on or dropped, never read past their end. Checksums are adjusted
// incrementally by translate_frame (the reader has finished any checksum a
// sender left to offload), SCTP's CRC32c recomputed when a port changes.
#pragma once

#include <cstdint>

#include "packet/gnat.h"
#include "packet/frame.h"

// The traffic counters of a target as the listings and the bandwidth
// history see them.
struct TARGETTRAFFIC {
    uint64_t packets_to;    // frames forwarded towards the target
    uint64_t bytes_to;      // their bytes
    uint64_t packets_from;  // frames from the target sent back to clients
    uint64_t bytes_from;    // their bytes
};

// Counting: each reader thread counts on counters of its own, the totals
// are summed on read (see TRAFFICSTATE in balance_state.h).

// Target n's totals. The caller holds the target's mutex, under which the
// record's own counters change; all zeros for a number outside the table.
void target_traffic(int n, TARGETTRAFFIC *out);
// Starts target n's totals from the record's counters again (the record
// was just cleared: `purge target`, the tables' start-up state).
void target_traffic_clear(int n);

// Start-up: the default session identifiers of servers and targets and
// the traffic counter restart go into the object model's hooks.
void slb_install_hooks();

struct FRAMEINFO;
struct STKEY;

// Counts one frame of len bytes towards target n (towards true) or back
// from it, on the calling thread's counters.
void count_frame(int n, bool towards, int len);

// The target of a client's session with server `server` (session key
// `key`): the session's own while its target is operational, else one
// selected for the server, for which the session is made (or moved) and
// counted; a FIN or RST shortens an existing session to its ftimeout.
// Lookup, selection and the session's making happen in one hold of the
// session table's writer lock. -1 when no target can be selected.
// *existing (when not null) tells whether the session existed with an
// operational target. Shared by the slb and llb modules.
int session_target(int server, const STKEY &key, const uint8_t *frame, int len, const FRAMEINFO *fi,
                   bool *existing);

// The `slb` module and the `llb` module (llb.cpp), installed into the
// module table at start-up.
int mod_slb(int slot, int len, uint8_t *frame, FRAMEINFO *fi);
int mod_llb(int slot, int len, uint8_t *frame, FRAMEINFO *fi);
