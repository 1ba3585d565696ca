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
// the writer lock of the same SLOTLOCK, and the writer must not read it.
// Different SLOTLOCKs are independent (each admits its own readers), so a
// reader or writer of one may take another, in a fixed order.
#pragma once

#include <atomic>
#include <pthread.h>

constexpr int SLOTLOCK_SLOTS = 16;

struct alignas(64) SLOTLOCKSLOT {
    pthread_mutex_t lock;
};

struct SLOTLOCK {
    SLOTLOCKSLOT slots[SLOTLOCK_SLOTS];
    pthread_mutex_t admit;   // held by a writer for its whole write, and by a thread's first read
    std::atomic<int> used;   // 1 + the highest slot that ever read this lock; grows under admit
};

// A lock of no holder.
void sl_init(SLOTLOCK *l);
void sl_destroy(SLOTLOCK *l);

// The calling thread's slot.
void sl_read_lock(SLOTLOCK *l);
void sl_read_unlock(SLOTLOCK *l);

// Every slot that ever read the lock. While a writer holds it, a thread
// reading the lock for the first time waits as the others do.
void sl_write_lock(SLOTLOCK *l);
void sl_write_unlock(SLOTLOCK *l);

// Slots a writer of the lock takes (at most SLOTLOCK_SLOTS).
int sl_slots_used(const SLOTLOCK *l);
