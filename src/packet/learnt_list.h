// LEARNTLIST: the entries a table learnt from frames (the MAC table's
// source MACs, the ARP table's passively learnt neighbours), newest first,
// with the bound that keeps a sender of ever new addresses from growing
// the table: when `most` are held, the oldest gives way to the new one,
// unless it was looked up since it last reached the oldest end; then it
// gets a second chance (back to the newest end) and the next oldest is
// looked at, so the entries in use outlast a flood of new ones.
//
// An entry embeds a LEARNTLINK; the table turns a link back into its
// entry with offsetof. Everything but ll_mark_seen is called under the
// owning table's writer lock; ll_mark_seen under its reader lock.
#pragma once

#include <cstdint>

#include "packet/age_list.h"

struct LEARNTLINK {
    AGELINK link;
    uint8_t on;     // on the list: learnt and claimed by nothing since
    uint8_t seen;   // looked up since it last came round; atomic access
};

struct LEARNTLIST {
    AGELIST list;      // newest at the head
    int32_t count;     // entries on it
    uint64_t evicted;  // entries that gave way to a newer one
};

// Puts a new entry at the newest end.
void ll_join(LEARNTLIST *l, LEARNTLINK *e);
// Takes an entry off the list, when it is on it: it never gives way.
void ll_leave(LEARNTLIST *l, LEARNTLINK *e);
// The entry is in use. A store only when the mark changes.
void ll_mark_seen(LEARNTLINK *e);
// Forgets every entry (the table discards them itself).
void ll_reset(LEARNTLIST *l);
// The entries that must give way before a new one joins, one per call,
// taken off the list and counted; nullptr once fewer than `most` are held.
// *chances starts at the list's count for the new entry (each entry gets
// at most one second chance per new entry).
LEARNTLINK *ll_give_way(LEARNTLIST *l, int32_t most, int32_t *chances);
