// SLOTLOCK: a reader/writer lock whose readers never share a cache line.
// Each thread reads under a mutex of its own (its slot, handed out on the
// thread's first read lock), so two readers on different threads write
// nothing in common; a writer takes every slot handed out so far. Made
// for a table hit by every frame and changed only when something is made
// or reclaimed: the frame's lookup pays one uncontended mutex on a line
// its own thread keeps, and a change pays one mutex per reader thread.
//
// More threads than slots share slots (still correct; only those threads'
// reads then meet). Slot numbers are per thread, not per lock, so one
// thread holds slot N of every SLOTLOCK it reads.
//
// Locks are not recursive: a thread holding its read slot must not take
// the writer lock of the same SLOTLOCK, and the writer must not read. A
// thread holding a read slot takes no other SLOTLOCK (its first read of
// another would wait for a writer that may be waiting for this slot).
#pragma once

#include <pthread.h>

constexpr int SLOTLOCK_SLOTS = 16;

struct alignas(64) SLOTLOCKSLOT {
    pthread_mutex_t lock;
};

struct SLOTLOCK {
    SLOTLOCKSLOT slots[SLOTLOCK_SLOTS];
};

// A lock of no holder; a zeroed SLOTLOCK is one as well.
void sl_init(SLOTLOCK *l);
void sl_destroy(SLOTLOCK *l);

// The calling thread's slot.
void sl_read_lock(SLOTLOCK *l);
void sl_read_unlock(SLOTLOCK *l);

// Every slot handed out. While a writer holds it, no thread is handed a
// new slot (a thread's first read lock of any SLOTLOCK waits).
void sl_write_lock(SLOTLOCK *l);
void sl_write_unlock(SLOTLOCK *l);

// Slots handed out so far (at most SLOTLOCK_SLOTS): what a writer takes.
int sl_slots_used();
