// FRAGTABLE: the translated address of each IPv4 datagram whose first
// fragment the `nat` module translated (see fragtable.h).
#include "packet/fragtable.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>

#include "command/log.h"
#include "command/process.h"
#include "config/keyed_hash.h"

namespace {

// One slot of the open-addressed table. A slot counts as empty when `used` is 0 or its entry has
// expired, so an all-zero key is still told apart from an empty slot.
struct FRAGSLOT {
    uint64_t key[2];     // the FRAGKEY packed (see pack)
    uint8_t addr[4];     // the translated address
    uint32_t born;       // uptime of the first fragment
    uint8_t used;        // 0 = never filled (or cleared)
};

} // namespace

struct FRAGTABLE {
    pthread_rwlock_t lock;
    uint64_t secret[2];                    // the hash key, drawn at creation
    uint32_t mask;                         // slots - 1
    uint64_t remembered;                   // under the writer lock
    uint64_t evicted;                      // under the writer lock
    // Atomic because frag_lookup bumps it while holding only the reader lock, so several threads
    // may add to it at once.
    std::atomic<uint64_t> unmatched;       // lookups run under the reader lock
    FRAGSLOT *slots;
};

FRAGTABLE *frag_table = frag_create(FRAG_CAPACITY);

namespace {

// Packs the key for hashing and equality only, so the host byte order of the copied addresses does
// not matter. Example: proto 17, dir FRAG_OUT (1) and id 0x1234 give out[1] = 0x12340111.
void pack(const FRAGKEY &k, uint64_t out[2])
{
    uint32_t s, d;
    memcpy(&s, k.src, 4);
    memcpy(&d, k.dst, 4);
    out[0] = (uint64_t)s << 32 | d;
    out[1] = (uint64_t)k.proto | (uint64_t)k.dir << 8 | (uint64_t)k.id << 16;
}

// The unsigned difference stays correct across uptime wraparound. Born at 100, a slot is alive at
// 104 (difference 4) and expired at 105 (difference 5).
bool alive(const FRAGSLOT &s, uint32_t now)
{
    return s.used && now - s.born < FRAG_LIFETIME;
}

} // namespace

FRAGTABLE *frag_create(int capacity)
{
    // The size starts at FRAG_PROBE so one probe window never wraps onto itself, and it doubles up
    // to 2^24. Because the result is a power of two, `mask` can wrap indices. Capacity 100 gives
    // 128; 8192 stays 8192.
    uint32_t n = FRAG_PROBE;
    while ((int)n < capacity && n < (1u << 24))
        n <<= 1;
    FRAGTABLE *t = (FRAGTABLE *)calloc(1, sizeof(FRAGTABLE));
    FRAGSLOT *slots = t != nullptr ? (FRAGSLOT *)calloc(n, sizeof(FRAGSLOT)) : nullptr;
    if (slots == nullptr) {
        log_message(0, "cannot malloc() FRAGTABLE");
        daemon_exit(EXIT_OSERR);
    }
    table_rwlock_init(&t->lock);
    // calloc only zeroes the memory, so placement new is what constructs the atomic.
    new (&t->unmatched) std::atomic<uint64_t>(0);
    t->slots = slots;
    t->mask = n - 1;
    hash_key_draw(t->secret);
    return t;
}

void frag_free(FRAGTABLE *t)
{
    if (t == nullptr)
        return;
    pthread_rwlock_destroy(&t->lock);
    free(t->slots);
    free(t);
}

void frag_remember(FRAGTABLE *t, const FRAGKEY &k, const uint8_t addr[4])
{
    uint64_t m[2];
    pack(k, m);
    uint32_t h = (uint32_t)siphash(1, 3, t->secret, m, sizeof m);
    uint32_t now = get_uptime();
    pthread_rwlock_wrlock(&t->lock);
    // The key's own slot if it is there, else the first free one, else
    // the oldest of the window.
    FRAGSLOT *same = nullptr, *free_slot = nullptr, *oldest = nullptr;
    // A match ends the scan even when a free slot came earlier in the window, so a key never holds
    // two slots.
    for (int i = 0; i < FRAG_PROBE; i++) {
        FRAGSLOT &s = t->slots[(h + (uint32_t)i) & t->mask];
        if (s.used && s.key[0] == m[0] && s.key[1] == m[1]) {
            same = &s;
            break;
        }
        if (!alive(s, now)) {
            if (free_slot == nullptr)
                free_slot = &s;
        } else if (oldest == nullptr || now - s.born > now - oldest->born) {
            oldest = &s;
        }
    }
    FRAGSLOT *s = same != nullptr ? same : free_slot;
    // Only reached when all FRAG_PROBE slots are alive and hold other keys, so `oldest` is set
    // here.
    if (s == nullptr) {
        s = oldest;
        t->evicted++;
    }
    s->key[0] = m[0];
    s->key[1] = m[1];
    memcpy(s->addr, addr, 4);
    // Renewing resets the age, which gives the entry another FRAG_LIFETIME seconds.
    s->born = now;
    s->used = 1;
    t->remembered++;
    pthread_rwlock_unlock(&t->lock);
}

bool frag_lookup(FRAGTABLE *t, const FRAGKEY &k, uint8_t addr[4])
{
    uint64_t m[2];
    pack(k, m);
    uint32_t h = (uint32_t)siphash(1, 3, t->secret, m, sizeof m);
    uint32_t now = get_uptime();
    bool found = false;
    pthread_rwlock_rdlock(&t->lock);
    // The scan stops at the first slot with the key; an expired match means not found.
    for (int i = 0; i < FRAG_PROBE; i++) {
        const FRAGSLOT &s = t->slots[(h + (uint32_t)i) & t->mask];
        if (s.used && s.key[0] == m[0] && s.key[1] == m[1]) {
            if (alive(s, now)) {
                memcpy(addr, s.addr, 4);
                found = true;
            }
            break;
        }
    }
    pthread_rwlock_unlock(&t->lock);
    if (!found)
        t->unmatched.fetch_add(1, std::memory_order_relaxed);
    return found;
}

void frag_stats(FRAGTABLE *t, FRAGSTATS *out)
{
    uint32_t now = get_uptime();
    pthread_rwlock_rdlock(&t->lock);
    out->live = 0;
    for (uint32_t i = 0; i <= t->mask; i++)
        if (alive(t->slots[i], now))
            out->live++;
    out->remembered = t->remembered;
    out->evicted = t->evicted;
    pthread_rwlock_unlock(&t->lock);
    // Read after the unlock, so it may not match the other counters exactly.
    out->unmatched = t->unmatched.load(std::memory_order_relaxed);
}

void frag_clear(FRAGTABLE *t)
{
    pthread_rwlock_wrlock(&t->lock);
    // Clearing `used` empties every slot, while the hash secret is kept.
    memset(t->slots, 0, ((size_t)t->mask + 1) * sizeof(FRAGSLOT));
    t->remembered = 0;
    t->evicted = 0;
    t->unmatched.store(0, std::memory_order_relaxed);
    pthread_rwlock_unlock(&t->lock);
}
