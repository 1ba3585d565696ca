// LEARNTLIST: the bounded list of learnt entries with its second chance
// (see learnt_list.h).
#include "packet/learnt_list.h"

#include <atomic>
#include <cstddef>

void ll_join(LEARNTLIST *l, LEARNTLINK *e)
{
    al_push(&l->list, &e->link);
    l->count++;
    e->on = 1;
    e->seen = 0;
}

void ll_leave(LEARNTLIST *l, LEARNTLINK *e)
{
    if (!e->on)
        return;
    al_unlink(&l->list, &e->link);
    l->count--;
    e->on = 0;
}

void ll_mark_seen(LEARNTLINK *e)
{
    std::atomic_ref<uint8_t> seen(e->seen);
    if (seen.load(std::memory_order_relaxed) == 0)
        seen.store(1, std::memory_order_relaxed);
}

void ll_reset(LEARNTLIST *l)
{
    al_reset(&l->list);
    l->count = 0;
}

LEARNTLINK *ll_give_way(LEARNTLIST *l, int32_t most, int32_t *chances)
{
    while (l->count >= most && l->list.tail != nullptr) {
        LEARNTLINK *old = (LEARNTLINK *)((char *)l->list.tail - offsetof(LEARNTLINK, link));
        std::atomic_ref<uint8_t> seen(old->seen);
        if ((*chances)-- > 0 && seen.load(std::memory_order_relaxed) != 0) {
            seen.store(0, std::memory_order_relaxed);
            al_unlink(&l->list, &old->link);
            al_push(&l->list, &old->link);
            continue;
        }
        ll_leave(l, old);
        l->evicted++;
        return old;
    }
    return nullptr;
}
