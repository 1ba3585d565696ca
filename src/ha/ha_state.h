// The state of the ha subsystem (VRRP and session synchronisation) in one
// record. The node's VRRP state itself (INITIALIZE, BACKUP, MASTER, the
// last advertisement, the peer heard, the refused frames) is in the
// configuration record (cfg.vrrp), where the floors below ask about it;
// this record holds what only this subsystem reads.
//
// The synchronisation words are plain words, as before they were
// gathered: the packet threads (received frames, under the VRRP
// transition mutex), the I/O thread (the once-a-second step, without it)
// and the command threads (`resync`) read and write them.
#pragma once

#include <cstdint>
#include <mutex>

// Where a backup stands in getting the master's whole table.
enum TABLESTATE {
    TABLE_ASKING,     // requesting it (from the uptime request_from()), or asking again
    TABLE_RECEIVING,  // the master acknowledged the request; its sessions flow
    TABLE_COMPLETE,   // the master said complete, and every session it sent is held
    TABLE_GAVEUP,     // no answer, or not complete in time: preemption no longer waits
};

// A resynchronisation of the whole session table, both ends of it. The
// master's end runs it: it marks every session, carries them out and,
// once all are acknowledged, sends 0x29 with their number. The backup's
// end asks for it (0x27 until the master's 0x28), counts what arrives and
// compares the count with the master's 0x29. One node keeps both ends
// apart: it may hold an unfinished request of its own as a backup (a
// takeover after the master went silent is never held back) while, as the
// master now, it runs a resync for the returning peer; and its request's
// outcome stays across role changes, so that a node whose table once
// completed does not ask again.
struct RESYNCSTATE {
    // The master's end.
    int running = 0;              // marked sessions of a resync are not all acknowledged yet; set by
                                  // `resync` and a backup's request, cleared by the once-a-second step
    int total = 0;                // sessions the running resync marked (the number its 0x29 says)
    uint32_t busy_answered = 0;   // uptime second a request was last answered (one answer a second)
    // The backup's end: its request for the master's table.
    int table = TABLE_ASKING;     // TABLESTATE
    int stored = 0;               // sessions stored since the request, each counted once
    uint8_t gen = 1;              // the request's number (1 to 255), kept in the sessions it counted
    uint32_t asked = 0;           // uptime of the first request; 0 none yet
    int hold_logged = 0;          // the wait for the table was logged
    int incomplete_logged = 0;    // a preemption with an incomplete table was logged
};

// Session and NAT synchronisation (ha/sync.cpp).
struct SYNCSTATE {
    int ack_count = 0;            // master: acknowledgements counted in ack_second
    uint32_t ack_second = 0;      // the uptime second they belong to
    RESYNCSTATE resync;
};

struct HASTATE {
    SYNCSTATE sync;
    // Orders the VRRP transitions (ha/vrrp.cpp): the command threads (start,
    // stop), the I/O thread (the timer step) and the packet threads (a
    // received advertisement and the synchronisation frames it passes on).
    std::recursive_mutex vrrp_transitions;
};

extern HASTATE ha_state;

// Puts the record back to what a freshly started daemon holds: no
// acknowledgements counted, no resync running, the master's table not
// asked for yet. Keeps the transition mutex (a thread may hold it). The
// request's number moves on instead of going back to 1: sessions in the
// table may still carry the old one, and the next count must not take them
// as counted already.
void ha_state_reset();
