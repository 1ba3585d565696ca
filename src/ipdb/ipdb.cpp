// The location database's views, their publication, the read sections of
// the packet threads, the lookups and the per-thread lookup counters (see
// ipdb.h).
#include "ipdb/ipdb.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "command/log.h"
#include "command/process.h"
#include "ipdb/ipdb_state.h"

namespace {

// The location id that counts lookups of the pseudo location; real
// locations have the ids 0..510.
constexpr uint16_t PSEUDO_ID = LOCATION_NOTFOUND;

// The calling thread's reader values: its claim on a block of
// ipdb_state.blocks (nullptr when every block was taken), the nesting of
// its read sections and the view its outermost section pinned.
struct IPDBREADER {
    READERBLOCK *block;
    bool taken;               // the claim was made (block may still be nullptr)
    int depth;                // nesting of read sections
    const IPDBVIEW *pinned;   // the view of the outermost section
};
thread_local IPDBREADER self = {nullptr, false, 0, nullptr};

READERBLOCK *reader_self()
{
    if (!self.taken) {
        self.taken = true;
        // Sequentially consistent, like the section words: a publisher
        // that swapped the view before this thread's first section read
        // it counts this block when it looks for readers.
        int k = ipdb_state.blocks_used.fetch_add(1, std::memory_order_seq_cst);
        if (k < IPDB_READERS)
            self.block = &ipdb_state.blocks[k];
    }
    return self.block;
}

int readers_in_use()
{
    int n = ipdb_state.blocks_used.load(std::memory_order_seq_cst);
    return n < IPDB_READERS ? n : IPDB_READERS;
}

// Waits until no thread is still inside a read section that began before
// the publication that precedes this call. A section lasts one lookup or
// one target selection, so the wait is short.
void wait_for_readers()
{
    int n = readers_in_use();
    for (int k = 0; k < n; k++) {
        uint32_t s = ipdb_state.blocks[k].seq.load(std::memory_order_seq_cst);
        if (s & 1)
            while (ipdb_state.blocks[k].seq.load(std::memory_order_acquire) == s)
                sched_yield();
    }
    while (ipdb_state.overflow_readers.load(std::memory_order_acquire) != 0)
        sched_yield();
}

uint32_t count_sum(uint16_t id)
{
    uint32_t sum = ipdb_state.overflow_count[id].load(std::memory_order_relaxed);
    int n = readers_in_use();
    for (int k = 0; k < n; k++)
        sum += ipdb_state.blocks[k].count[id].load(std::memory_order_relaxed);
    return sum;
}

void count_lookup(uint16_t id)
{
    READERBLOCK *b = reader_self();
    if (b != nullptr) {
        std::atomic<uint32_t> &c = b->count[id];
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
        ipdb_state.overflow_count[id].fetch_add(1, std::memory_order_relaxed);
    }
}

// The view a lookup reads: the section's, or for the command thread
// (which alone publishes) the published one.
const IPDBVIEW *current()
{
    return self.pinned != nullptr ? self.pinned : ipdb_state.published.load(std::memory_order_acquire);
}

IPDBVIEW *view_alloc()
{
    IPDBVIEW *v = static_cast<IPDBVIEW *>(malloc(sizeof(IPDBVIEW)));
    if (v == nullptr) {
        log_message(0, "cannot malloc() IPDB");
        daemon_exit(EXIT_OSERR);
    }
    return v;
}

// Frees a view that no thread reads any more, with its area tables unless
// `keep` (a view still in use) shares them.
void view_free(IPDBVIEW *v, const IPDBVIEW *keep)
{
    if (v->area4 != keep->area4)
        free(v->area4);
    if (v->area6 != keep->area6)
        free(v->area6);
    if (v != &ipdb_state.initial_view)
        free(v);
}

// -1, 0, 1 as the key lies before, inside or after [first, last].
inline int cmp6(uint64_t hi, uint64_t lo, const AREA6 &e)
{
    if (hi < e.first_hi || (hi == e.first_hi && lo < e.first_lo))
        return -1;
    if (hi > e.last_hi || (hi == e.last_hi && lo > e.last_lo))
        return 1;
    return 0;
}

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// Views

const IPDBVIEW *ipdb_view()
{
    return ipdb_state.published.load(std::memory_order_acquire);
}

IPDBVIEW *ipdb_draft()
{
    IPDBVIEW *d = view_alloc();
    memcpy(d, ipdb_view(), sizeof(IPDBVIEW));
    return d;
}

void ipdb_discard(IPDBVIEW *d)
{
    if (d != nullptr && d != ipdb_view())
        view_free(d, ipdb_view());
}

void ipdb_publish(IPDBVIEW *d)
{
    IPDBVIEW *old = ipdb_state.published.exchange(d, std::memory_order_seq_cst);
    if (old == d)
        return;
    wait_for_readers();
    view_free(old, d);
}

int ipdb_register(IPDBVIEW *d, const char *code, const char *cntry, const char *name)
{
    LOCATION *loc = d->loc;
    LOCATION *end = loc + d->nloc;
    LOCATION *at = std::lower_bound(loc, end, code, [](const LOCATION &l, const char *c) {
        return strcmp(l.code, c) < 0;
    });
    if (at != end && strcmp(at->code, code) == 0) {
        if (cntry[0] != '\0' && at->cntry[0] != '\0' && strncmp(at->cntry, cntry, 3) != 0)
            log_message(4, "different cntry values for same ctry %s (\"%s\" != \"%s\")", code, at->cntry, cntry);
        if (name[0] != '\0' && at->name[0] != '\0' && strncmp(at->name, name, 63) != 0)
            log_message(3, "different country values for same country %s (\"%s\" != \"%s\")", code, at->name,
                        name);
        if (at->cntry[0] == '\0')
            snprintf(at->cntry, sizeof at->cntry, "%s", cntry);
        if (at->name[0] == '\0')
            snprintf(at->name, sizeof at->name, "%s", name);
        return (int)(at - loc);
    }
    if (d->nloc >= LOCATION_NOTFOUND) {
        log_message(3, "too many LOCATION entries in IPDB, please contact support");
        return -1;
    }
    // The new code sorts in at `at`: the slots after it move up by one.
    memmove(at + 1, at, (size_t)(end - at) * sizeof(LOCATION));
    memset(at, 0, sizeof *at);
    snprintf(at->code, sizeof at->code, "%s", code);
    snprintf(at->cntry, sizeof at->cntry, "%s", cntry);
    snprintf(at->name, sizeof at->name, "%s", name);
    at->id = (uint16_t)d->nloc;   // ids are handed out in registration order
    d->nloc++;
    for (int i = 0; i < d->nloc; i++)
        d->slot_of[d->loc[i].id] = (uint16_t)i;
    return (int)(at - loc);
}

void ipdb_empty(IPDBVIEW *d)
{
    // Tables of an earlier load into this same draft are its own.
    const IPDBVIEW *p = ipdb_view();
    if (d->area4 != p->area4)
        free(d->area4);
    if (d->area6 != p->area6)
        free(d->area6);
    d->area4 = nullptr;
    d->n4 = 0;
    d->area6 = nullptr;
    d->n6 = 0;
    d->nloc = 0;
    memset(d->loc, 0, sizeof d->loc);
    memset(d->slot_of, 0, sizeof d->slot_of);
}

// ---------------------------------------------------------------------------
// Read sections

IPDBREAD::IPDBREAD()
{
    if (self.depth++ > 0)
        return;
    READERBLOCK *b = reader_self();
    if (b != nullptr)
        b->seq.store(b->seq.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    else
        ipdb_state.overflow_readers.fetch_add(1, std::memory_order_seq_cst);
    // Ordered after the section word: a publisher that did not see the
    // section open has already swapped the pointer this load reads.
    self.pinned = ipdb_state.published.load(std::memory_order_seq_cst);
}

IPDBREAD::~IPDBREAD()
{
    if (--self.depth > 0)
        return;
    self.pinned = nullptr;
    READERBLOCK *b = self.block;
    if (b != nullptr)
        b->seq.store(b->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        ipdb_state.overflow_readers.fetch_sub(1, std::memory_order_release);
}

const IPDBVIEW *ipdb_current()
{
    return current();
}

// ---------------------------------------------------------------------------
// Lookups

int ipdb_find4(const IPDBVIEW *v, uint32_t a)
{
    const AREA4 *t = v->area4;
    size_t lo = 0, hi = (size_t)v->n4;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (a < t[mid].first) {
            hi = mid;
        } else if (a > t[mid].last) {
            lo = mid + 1;
        } else {
            // Overlapping areas: a narrower neighbour that also holds the
            // address is the better answer.
            uint32_t span = t[mid].last - t[mid].first;
            if (mid > 0 && a >= t[mid - 1].first && a <= t[mid - 1].last && t[mid - 1].last - t[mid - 1].first < span)
                return (int)mid - 1;
            if (mid + 1 < (size_t)v->n4 && a >= t[mid + 1].first && a <= t[mid + 1].last &&
                t[mid + 1].last - t[mid + 1].first < span)
                return (int)mid + 1;
            return (int)mid;
        }
    }
    return -1;
}

int ipdb_find6(const IPDBVIEW *v, const uint8_t addr[16])
{
    uint64_t ahi = load_be64(addr), alo = load_be64(addr + 8);
    const AREA6 *t = v->area6;
    size_t lo = 0, hi = (size_t)v->n6;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = cmp6(ahi, alo, t[mid]);
        if (c < 0)
            hi = mid;
        else if (c > 0)
            lo = mid + 1;
        else
            return (int)mid;
    }
    return -1;
}

int ipdb_area_location(const IPDBVIEW *v, uint16_t id)
{
    return id == NOLOCATION || id >= v->nloc ? LOCATION_NOTFOUND : v->slot_of[id];
}

// Counts a lookup that resolved to location index l of view v.
static int counted(const IPDBVIEW *v, int l)
{
    count_lookup(l == LOCATION_NOTFOUND ? PSEUDO_ID : v->loc[l].id);
    return l;
}

int ipdb_locate4(const uint8_t addr[4])
{
    IPDBREAD section;
    const IPDBVIEW *v = self.pinned;
    uint32_t a = (uint32_t)addr[0] << 24 | (uint32_t)addr[1] << 16 | (uint32_t)addr[2] << 8 | addr[3];
    int i = ipdb_find4(v, a);
    return counted(v, i < 0 ? LOCATION_NOTFOUND : ipdb_area_location(v, v->area4[i].location));
}

int ipdb_locate6(const uint8_t addr[16])
{
    IPDBREAD section;
    const IPDBVIEW *v = self.pinned;
    int i = ipdb_find6(v, addr);
    return counted(v, i < 0 ? LOCATION_NOTFOUND : ipdb_area_location(v, v->area6[i].location));
}

const char *ipdb_location_code(int l)
{
    const IPDBVIEW *v = current();
    if (l < 0 || l >= v->nloc || l >= LOCATION_NOTFOUND)
        return nullptr;
    return v->loc[l].code;
}

// ---------------------------------------------------------------------------
// Counters

uint32_t ipdb_location_count(int l)
{
    const IPDBVIEW *v = ipdb_view();
    uint16_t id;
    if (l == LOCATION_NOTFOUND)
        id = PSEUDO_ID;
    else if (l >= 0 && l < v->nloc)
        id = v->loc[l].id;
    else
        return 0;
    return count_sum(id) - ipdb_state.count_base[id];
}

void ipdb_clear_counts()
{
    for (int id = 0; id < MAXLOCATIONS; id++)
        ipdb_state.count_base[id] = count_sum((uint16_t)id);
}
