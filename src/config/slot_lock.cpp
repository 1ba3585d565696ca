// SLOTLOCK (see slot_lock.h). Slots are handed out under one process-wide
// mutex, `admit`, which every writer holds for as long as it writes: the
// number of slots in use cannot grow under a writer, so the slots it took
// are all the slots any reader can be in.
#include "config/slot_lock.h"

#include <atomic>

namespace {

pthread_mutex_t admit = PTHREAD_MUTEX_INITIALIZER;
unsigned handed;                  // slots handed out, over the process's life (admit)
std::atomic<int> used;            // min(handed, SLOTLOCK_SLOTS); written under admit
thread_local int own_slot = -1;   // this thread's slot

int
slot_of_thread()
{
    if (own_slot < 0) {
        pthread_mutex_lock(&admit);
        own_slot = (int)(handed % SLOTLOCK_SLOTS);
        handed++;
        if (used.load(std::memory_order_relaxed) < SLOTLOCK_SLOTS)
            used.store((int)handed, std::memory_order_relaxed);
        pthread_mutex_unlock(&admit);
    }
    return own_slot;
}

} // namespace

void
sl_init(SLOTLOCK *l)
{
    for (SLOTLOCKSLOT &s : l->slots)
        pthread_mutex_init(&s.lock, nullptr);
}

void
sl_destroy(SLOTLOCK *l)
{
    for (SLOTLOCKSLOT &s : l->slots)
        pthread_mutex_destroy(&s.lock);
}

void
sl_read_lock(SLOTLOCK *l)
{
    pthread_mutex_lock(&l->slots[slot_of_thread()].lock);
}

void
sl_read_unlock(SLOTLOCK *l)
{
    pthread_mutex_unlock(&l->slots[own_slot].lock);
}

void
sl_write_lock(SLOTLOCK *l)
{
    pthread_mutex_lock(&admit);
    int n = used.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        pthread_mutex_lock(&l->slots[i].lock);
}

void
sl_write_unlock(SLOTLOCK *l)
{
    int n = used.load(std::memory_order_relaxed);
    for (int i = n - 1; i >= 0; i--)
        pthread_mutex_unlock(&l->slots[i].lock);
    pthread_mutex_unlock(&admit);
}

int
sl_slots_used()
{
    return used.load(std::memory_order_relaxed);
}
