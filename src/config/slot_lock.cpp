// SLOTLOCK (see slot_lock.h). Slot numbers are handed out to threads
// under one process-wide mutex; each lock keeps how many slots have read
// it, raised under its own `admit` mutex, which a writer holds for as long
// as it writes. So the count cannot grow under a writer, and the slots it
// took are all the slots a reader of that lock can be in.
#include "config/slot_lock.h"

namespace {

pthread_mutex_t numbering = PTHREAD_MUTEX_INITIALIZER;
unsigned handed;                  // slot numbers handed out, over the process's life (numbering)
thread_local int own_slot = -1;   // this thread's slot

int
slot_of_thread()
{
    if (own_slot < 0) {
        pthread_mutex_lock(&numbering);
        own_slot = (int)(handed % SLOTLOCK_SLOTS);
        handed++;
        pthread_mutex_unlock(&numbering);
    }
    return own_slot;
}

} // namespace

void
sl_init(SLOTLOCK *l)
{
    for (SLOTLOCKSLOT &s : l->slots)
        pthread_mutex_init(&s.lock, nullptr);
    pthread_mutex_init(&l->admit, nullptr);
    l->used.store(0, std::memory_order_relaxed);
}

void
sl_destroy(SLOTLOCK *l)
{
    for (SLOTLOCKSLOT &s : l->slots)
        pthread_mutex_destroy(&s.lock);
    pthread_mutex_destroy(&l->admit);
}

void
sl_read_lock(SLOTLOCK *l)
{
    int k = slot_of_thread();
    if (k >= l->used.load(std::memory_order_acquire)) {
        // The first read of this lock from this slot: admitted when no
        // writer writes, so every later writer takes the slot too.
        pthread_mutex_lock(&l->admit);
        if (k >= l->used.load(std::memory_order_relaxed))
            l->used.store(k + 1, std::memory_order_release);
        pthread_mutex_unlock(&l->admit);
    }
    pthread_mutex_lock(&l->slots[k].lock);
}

void
sl_read_unlock(SLOTLOCK *l)
{
    pthread_mutex_unlock(&l->slots[own_slot].lock);
}

void
sl_write_lock(SLOTLOCK *l)
{
    pthread_mutex_lock(&l->admit);
    int n = l->used.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        pthread_mutex_lock(&l->slots[i].lock);
}

void
sl_write_unlock(SLOTLOCK *l)
{
    int n = l->used.load(std::memory_order_relaxed);
    for (int i = n - 1; i >= 0; i--)
        pthread_mutex_unlock(&l->slots[i].lock);
    pthread_mutex_unlock(&l->admit);
}

int
sl_slots_used(const SLOTLOCK *l)
{
    return l->used.load(std::memory_order_relaxed);
}
