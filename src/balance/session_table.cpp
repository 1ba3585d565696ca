// SESSIONTABLE: the session table's operations. The table's storage is a
// LOCKEDPOOL; the bucket chains are doubly linked through the entries, so
// a reclaimed session leaves its chain without a walk, and the
// all-sessions and synchronisation lists are AGELISTs. Every time stamp
// comes from st_now().
#include "balance/session_table.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "command/log.h"
#include "command/process.h"
#include "config/config_state.h"
#include "config/keyed_hash.h"
#include "config/parameters.h"
#include "config/slot_lock.h"
#include "config/vrrp_state.h"

// The table is made during static initialisation, so session_table already exists, with its hit
// lock set up, before any thread looks a session up.
SESSIONTABLE *session_table = st_init();

static void announce_nothing(const char *, int, int, uint32_t) {}
// st_announce starts as a function that does nothing, so creations and refreshes announce nothing
// until another module stores its own function here.
void (*st_announce)(const char *id, int server, int target, uint32_t timeout) = announce_nothing;

// Bucket heads walked under one reader lock hold by st_maxbucket.
constexpr int32_t MAXBUCKET_SLICE = 65536;

SESSIONTABLE *
st_init()
{
    // Asks the pool for a table of STSIZE bucket heads whose SESSION records come in chunks of
    // STCHUNK, passing the offset of chain_next, the link the bucket chains run through.
    SESSIONTABLE *t = (SESSIONTABLE *)pool_table_new("SESSIONTABLE", sizeof(SESSIONTABLE), STSIZE, sizeof(SESSION),
                                                     offsetof(SESSION, chain_next), STCHUNK);
    sl_init(&t->hits);
    return t;
}

void
st_free(SESSIONTABLE *t)
{
    // The hit lock is destroyed only for a table that exists, but pool_table_free is called either
    // way, even with nullptr.
    if (t != nullptr)
        sl_destroy(&t->hits);
    pool_table_free(t);
}

// Everything but the pool itself back to its start value.
static void
reset_lists(SESSIONTABLE *t)
{
    t->created = 0;
    al_reset(&t->all);
    for (int l = 0; l < ST_LISTS; l++) {
        al_reset(&t->lists[l]);
        t->list_count[l] = 0;
    }
    // The pin is cleared because the session it pointed to has gone with the released chunks.
    t->pin = nullptr;
    t->announce_second = 0;
    t->announce_count = 0;
}

void
st_clear(SESSIONTABLE *t)
{
    st_wrlock(t);
    // Every live session is on the all-sessions list: its bucket is one of
    // the few heads in use.
    for (AGELINK *l = t->all.head; l != nullptr; l = l->next) {
        // The `all` link lies inside the SESSION, so subtracting its offset gives back the record
        // and its bucket number.
        const SESSION *s = (const SESSION *)((const char *)l - offsetof(SESSION, all));
        t->bucket[s->bucket] = nullptr;
    }
    // Chunks go only after the loop, because the loop reads each session's bucket field out of
    // them.
    pool_release_chunks(t);
    reset_lists(t);
    st_wrunlock(t);
}

uint32_t
st_bucket(const char *id, size_t len)
{
    // Masking with STSIZE - 1 keeps the index below STSIZE; with STSIZE 65536, a hash of
    // 0x12345678 falls in bucket 0x5678.
    return (uint32_t)keyed_hash(id, len) & (uint32_t)(STSIZE - 1);
}

void st_rdlock(SESSIONTABLE *t) { pool_rdlock(t); }
void st_rdunlock(SESSIONTABLE *t) { pool_unlock(t); }
// No thread keeps answers of the session table by its generation, so the
// writer lock gives it none.
void st_wrlock(SESSIONTABLE *t)
{
    // The writer takes the table lock first and then the hit lock, and st_wrunlock releases them
    // in the reverse order, so a thread holding the hit lock through st_hitlock holds a writer
    // off.
    pthread_rwlock_wrlock(&t->lock);
    sl_write_lock(&t->hits);
    t->write_locks++;
}
void st_wrunlock(SESSIONTABLE *t)
{
    sl_write_unlock(&t->hits);
    pthread_rwlock_unlock(&t->lock);
}
void st_hitlock(SESSIONTABLE *t) { sl_read_lock(&t->hits); }
void st_hitunlock(SESSIONTABLE *t) { sl_read_unlock(&t->hits); }

// ---------------------------------------------------------------------------
// Sessions and time

static SESSION *
session_of_all(AGELINK *l)
{
    // Maps a link on the all-sessions list back to its SESSION by subtracting the offset of `all`;
    // nullptr stays nullptr, which ends the walks that use it.
    return l != nullptr ? (SESSION *)((char *)l - offsetof(SESSION, all)) : nullptr;
}

static SESSION *
session_of_sync(AGELINK *l)
{
    // The same mapping for the `sync` link, through which st_first and st_next walk one
    // synchronisation list.
    return l != nullptr ? (SESSION *)((char *)l - offsetof(SESSION, sync)) : nullptr;
}

SESSION *st_first(SESSIONTABLE *t, STLIST list) { return session_of_sync(t->lists[list].head); }
SESSION *st_next(const SESSION *s) { return session_of_sync(s->sync.next); }

uint32_t
st_now()
{
    uint32_t now = get_uptime();
    // Uptime 0 is given as 1 because a last_used of 0 marks a session as expired (st_mark,
    // st_expired), so no real stamp may be 0.
    return now != 0 ? now : 1;
}

static void
store_stamp(uint32_t &stamp, uint32_t value)
{
    // Stamps are stored through atomic_ref because readers under the shared reader lock store and
    // read them at the same time; relaxed order suffices, as only the value itself is read.
    std::atomic_ref<uint32_t>(stamp).store(value, std::memory_order_relaxed);
}

uint32_t
st_timeout(const SESSION *s)
{
    uint32_t timeout = age_load(s->timeout);
    // A stored timeout of 0 means the sessiontimeout parameter, read at each call, so a change of
    // the parameter reaches existing sessions too.
    return timeout != 0 ? timeout : (uint32_t)param_value(P_SESSIONTIMEOUT);
}

bool
st_expired(const SESSION *s, uint32_t now)
{
    uint32_t used = age_load(s->last_used);
    if (used == 0)
        return true;
    // A stamp a little ahead of `now` was stored by a thread that read a
    // later clock: fresh, not four billion seconds old.
    uint32_t idle = now - used;
    // Example: now 1000, used 900, timeout 60 gives idle 100, expired; used 1002 gives idle
    // 4294967294, which as int32_t is -2, so the session is fresh.
    return (int32_t)idle > 0 && idle > st_timeout(s);
}

void
st_mark(SESSION *s)
{
    // From here on st_expired is true for the session: lookups skip it, and the next collection
    // step that reaches it reclaims it; until then it stays in its chain and lists.
    store_stamp(s->last_used, 0);
}

STKEY
st_key(const char *id)
{
    // The length stops at ST_IDMAX, so a longer id is hashed, compared and stored only by its
    // first ST_IDMAX characters.
    size_t len = strnlen(id, ST_IDMAX);
    return {id, len, st_bucket(id, len)};
}


static bool
same_id(const SESSION *s, const STKEY &k)
{
    return memcmp(s->id, k.id, k.len) == 0 && s->id[k.len] == '\0';
}

// What besides the id a lookup compares.
enum class BY { SERVER, TARGET, ID };

static SESSION *
find(const SESSIONTABLE *t, const STKEY &k, BY by, int n, uint32_t now)
{
    // An expired session with the right id is passed over and the walk goes on, so it cannot hide
    // a live one further down; chain_push puts the newest first, so the newest live match wins.
    // BY::ID ignores server and target.
    for (SESSION *s = (SESSION *)t->bucket[k.bucket]; s != nullptr; s = s->chain_next) {
        if (!same_id(s, k) || (by == BY::SERVER && s->server != n) || (by == BY::TARGET && s->target != n))
            continue;
        if (!st_expired(s, now))
            return s;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Counts

// Adds delta to a count under the object's mutex, never below 0.
static void
count_add(pthread_mutex_t *lock, int32_t *count, int delta)
{
    pthread_mutex_lock(lock);
    // A decrease is applied only while the count is above 0; with count 0 and delta -1 the count
    // stays 0.
    if (delta > 0 || *count > 0)
        *count += delta;
    pthread_mutex_unlock(lock);
}

static void
count_target(int target, int delta)
{
    // A target number that valid_target rejects changes no count; count_server does the same for
    // servers.
    if (valid_target(target))
        count_add(&cfg.targets[target].lock, &cfg.targets[target].cur_sessions, delta);
}

static void
count_server(int server, int delta)
{
    if (valid_server(server))
        count_add(&cfg.servers[server].lock, &cfg.servers[server].cur_sessions, delta);
}

void
st_count(int server, int target, int delta)
{
    // Each count changes under its own object's mutex, so the two do not change as one step.
    count_target(target, delta);
    count_server(server, delta);
}

static void
count_created(int server)
{
    // sessions_created rises only for sessions made by st_refresh; st_update does not count its
    // creations here.
    if (!valid_server(server))
        return;
    SERVER &s = cfg.servers[server];
    pthread_mutex_lock(&s.lock);
    s.sessions_created++;
    pthread_mutex_unlock(&s.lock);
}

// ---------------------------------------------------------------------------
// Lists and chains (writer lock)

static void
list_leave(SESSIONTABLE *t, SESSION *s)
{
    // A session on no list is left as it is, so list_count stays equal to the lengths of the
    // lists.
    if (s->list == ST_LIST_NONE)
        return;
    al_unlink(&t->lists[s->list], &s->sync);
    t->list_count[s->list]--;
    s->list = ST_LIST_NONE;
}

static void
list_join(SESSIONTABLE *t, SESSION *s, STLIST list)
{
    // The session goes to the head; the caller must have taken it off its former list first, as
    // list_move and st_refresh do.
    al_push(&t->lists[list], &s->sync);
    t->list_count[list]++;
    s->list = list;
}

// The move of st_set_*: only from one of the two other lists.
static void
list_move(SESSIONTABLE *t, SESSION *s, STLIST list)
{
    // A session on no list, such as one already reclaimed, is not put back on one, and a session
    // already on `list` keeps its place.
    if (s->list == ST_LIST_NONE || s->list == list)
        return;
    list_leave(t, s);
    list_join(t, s, list);
}

static void
chain_push(SESSIONTABLE *t, SESSION *s)
{
    // The new session becomes the head, and the old head points back to it, so chain_unlink
    // removes any session without a walk.
    SESSION *head = (SESSION *)t->bucket[s->bucket];
    s->chain_prev = nullptr;
    s->chain_next = head;
    if (head != nullptr)
        head->chain_prev = s;
    t->bucket[s->bucket] = s;
}

static void
chain_unlink(SESSIONTABLE *t, SESSION *s)
{
    // A session without a predecessor is the head, so the bucket head itself moves on to its
    // successor.
    if (s->chain_prev != nullptr)
        s->chain_prev->chain_next = s->chain_next;
    else
        t->bucket[s->bucket] = s->chain_next;
    if (s->chain_next != nullptr)
        s->chain_next->chain_prev = s->chain_prev;
}

// Takes a session out of the table and lowers its counts; the cursor (by
// al_unlink) and the pin move on to the next older session.
static void
reclaim(SESSIONTABLE *t, SESSION *s)
{
    // The pin's successor is read before al_unlink, while s's link still leads to its neighbour.
    if (t->pin == s)
        t->pin = session_of_all(s->all.next);
    chain_unlink(t, s);
    al_unlink(&t->all, &s->all);
    list_leave(t, s);
    st_count(s->server, s->target, -1);
    // The record goes back to the pool last, after every step that reads its links and numbers.
    pool_give(t, s);
}

// A new session of (id, server) on NEW, in its chain and at the head of
// the all-sessions list; counts and announcements are the callers'.
// nullptr, with a warning at most once a second, when the table's pool
// refuses the record.
static SESSION *
create(SESSIONTABLE *t, const STKEY &k, int server, int target, uint32_t timeout, uint32_t now)
{
    // The session limit is read from the parameter at every creation and stored in the table
    // before the pool is asked for a record.
    t->limit = param_value(P_SESSIONLIMIT);
    SESSION *s = (SESSION *)pool_take(t);
    if (s == nullptr) {
        // Full, or out of memory: the frame that wanted the session goes
        // without one; the daemon goes on.
        static LOGRATE full;
        log_limited(full, 3, "session table full (%d sessions): no new session", t->count);
        return nullptr;
    }
    memcpy(s->id, k.id, k.len);  // the rest of the entry is zero
    s->server = server;
    s->target = target;
    s->timeout = timeout;
    // Both stamps start at now: the session counts as just used and as just announced.
    s->last_used = now;
    s->last_synced = now;
    s->bucket = k.bucket;
    chain_push(t, s);
    list_join(t, s, ST_LIST_NEW);
    // It is linked into its chain, NEW and the all-sessions list before any caller sees it, all
    // under the caller's writer lock.
    al_push(&t->all, &s->all);
    return s;
}

// The announcement of a creation or refresh, at most `maxsyncps` of them
// in one uptime second (0: no limit). Writer lock.
static void
announce_limited(SESSIONTABLE *t, const SESSION *s, uint32_t now)
{
    // The count restarts at 1 with each new uptime second. Example: maxsyncps 2 and three calls in
    // second 500 give counts 1, 2 and 3, so the third is not announced; the first call in second
    // 501 counts 1 again.
    if (t->announce_second != now) {
        t->announce_second = now;
        t->announce_count = 1;
    } else {
        t->announce_count++;
    }
    int32_t most = param_value(P_MAXSYNCPS);
    // The announcement carries the stored timeout, 0 for a session that follows the parameter.
    if (most == 0 || most >= t->announce_count)
        st_announce(s->id, s->server, s->target, age_load(s->timeout));
}

// ---------------------------------------------------------------------------
// Lookups

// A hit by server or target: used now, and announced again when its last
// announcement is `sessionsynciv` seconds old (one claimant when several
// readers hit it at once).
static SESSION *
lookup_used(SESSIONTABLE *t, const STKEY &k, BY by, int n)
{
    uint32_t now = st_now();
    SESSION *s = find(t, k, by, n, now);
    // age_refresh decides whether this hit also announces; a lookup that finds nothing changes
    // nothing.
    if (s != nullptr && age_refresh(s->last_used, s->last_synced, now, (uint32_t)param_value(P_SESSIONSYNCIV)))
        st_announce(s->id, s->server, s->target, age_load(s->timeout));
    return s;
}

SESSION *
st_lookup(SESSIONTABLE *t, const char *id, int server)
{
    // Builds the key from the text id; the _key forms below take a key the caller already made,
    // such as one from sid_make_key, and skip the hashing.
    return lookup_used(t, st_key(id), BY::SERVER, server);
}

SESSION *
st_lookup_target(SESSIONTABLE *t, const char *id, int target)
{
    return lookup_used(t, st_key(id), BY::TARGET, target);
}

SESSION *
st_peek(SESSIONTABLE *t, const char *id, int server)
{
    // Finds like st_lookup but neither stores a use nor announces, so looking at a session does
    // not keep it alive.
    return find(t, st_key(id), BY::SERVER, server, st_now());
}

SESSION *
st_lookup_key(SESSIONTABLE *t, const STKEY &key, int server)
{
    return lookup_used(t, key, BY::SERVER, server);
}

SESSION *
st_lookup_target_key(SESSIONTABLE *t, const STKEY &key, int target)
{
    return lookup_used(t, key, BY::TARGET, target);
}

SESSION *
st_lookup_target_fit(SESSIONTABLE *t, const STKEY &key, int target, int (*fit)(int server, const void *arg),
                     const void *arg)
{
    // Among the target's live sessions with this id, the one whose server fit scores highest is
    // chosen; only a strictly higher score replaces the best, so ties go to the first in the chain
    // and scores below 0 never win. Example: scores 2, 5, 5 pick the second.
    uint32_t now = st_now();
    SESSION *best = nullptr;
    int best_fit = -1;
    for (SESSION *s = (SESSION *)t->bucket[key.bucket]; s != nullptr; s = s->chain_next) {
        if (s->target != target || !same_id(s, key) || st_expired(s, now))
            continue;
        int f = fit(s->server, arg);
        if (f > best_fit) {
            best = s;
            best_fit = f;
        }
    }
    // Only the chosen session is used and possibly announced.
    if (best != nullptr &&
        age_refresh(best->last_used, best->last_synced, now, (uint32_t)param_value(P_SESSIONSYNCIV)))
        st_announce(best->id, best->server, best->target, age_load(best->timeout));
    return best;
}

static SESSION *
lookup_locked(SESSIONTABLE *t, const char *id, BY by, int n)
{
    // Takes the reader lock for one lookup and drops it before returning the session.
    st_rdlock(t);
    SESSION *s = lookup_used(t, st_key(id), by, n);
    st_rdunlock(t);
    return s;
}

SESSION *
st_lookup_locked(SESSIONTABLE *t, const char *id, int server)
{
    return lookup_locked(t, id, BY::SERVER, server);
}

SESSION *
st_lookup_target_locked(SESSIONTABLE *t, const char *id, int target)
{
    return lookup_locked(t, id, BY::TARGET, target);
}

SESSION *
st_lookup_id(SESSIONTABLE *t, const char *id)
{
    uint32_t now = st_now();
    st_rdlock(t);
    SESSION *s = find(t, st_key(id), BY::ID, 0, now);
    // Any server and target match; now is stored only when it differs, sparing a write when
    // several frames of one second hit the same session, and nothing is announced.
    if (s != nullptr && age_load(s->last_used) != now)
        store_stamp(s->last_used, now);
    st_rdunlock(t);
    return s;
}

int
st_mark_id(SESSIONTABLE *t, const char *id)
{
    uint32_t now = st_now();
    st_rdlock(t);
    // Returns 1 when a live session was marked; an already-expired session counts as not found and
    // gives 0.
    SESSION *s = find(t, st_key(id), BY::ID, 0, now);
    if (s != nullptr)
        st_mark(s);
    st_rdunlock(t);
    return s != nullptr;
}

// The id of an IPv4 address and a port in network order.
static void
id4(char out[ST_IDLEN], const uint8_t addr[4], const uint8_t port[2])
{
    snprintf(out, ST_IDLEN, "%d.%d.%d.%d:%d", addr[0], addr[1], addr[2], addr[3], port[0] * 256 + port[1]);
}

SESSION *
st_lookup4(SESSIONTABLE *t, const uint8_t addr[4], const uint8_t port[2], int server)
{
    char id[ST_IDLEN];
    id4(id, addr, port);
    // The id is made by id4 here and in st_update4 and st_refresh4, so stored and searched ids
    // have the same text.
    return st_lookup_locked(t, id, server);
}

SESSION *
st_lookup_target4(SESSIONTABLE *t, const uint8_t addr[4], const uint8_t port[2], int target)
{
    char id[ST_IDLEN];
    id4(id, addr, port);
    return st_lookup_target_locked(t, id, target);
}

// ---------------------------------------------------------------------------
// Insert, refresh, shorten

void
st_update(SESSIONTABLE *t, const char *id, int server, int target, uint32_t timeout)
{
    st_wrlock(t);
    // Two collection steps come with every update, so reclaiming keeps pace with creating.
    st_gc_step(t);
    st_gc_step(t);
    // An existing session gets the new target and timeout; only the target counts move, and only
    // when the target changes. A new session raises both counts but is neither announced nor
    // counted as created.
    if (SESSION *s = st_lookup(t, id, server)) {
        int old = s->target;
        s->target = target;
        s->timeout = timeout;
        if (old != target) {
            count_target(old, -1);
            count_target(target, 1);
        }
    } else if (create(t, st_key(id), server, target, timeout, st_now()) != nullptr) {
        st_count(server, target, 1);
    }
    st_wrunlock(t);
}

void
st_update4(SESSIONTABLE *t, const uint8_t addr[4], const uint8_t port[2], int server, int target, uint32_t timeout)
{
    char id[ST_IDLEN];
    id4(id, addr, port);
    st_update(t, id, server, target, timeout);
}

SESSION *
st_refresh(SESSIONTABLE *t, const char *id, int server, int target, uint32_t timeout)
{
    // The caller holds the writer lock, as st_refresh_locked does. The two collection steps run
    // even when the timeout then turns out to be ST_TIMEOUT_NULL and nothing is stored.
    st_gc_step(t);
    st_gc_step(t);
    if (timeout == ST_TIMEOUT_NULL)
        return nullptr;
    uint32_t now = st_now();
    SESSION *s = st_lookup(t, id, server);
    if (s == nullptr) {
        // A new session is announced within maxsyncps and counted as created, in the table and for
        // its server.
        s = create(t, st_key(id), server, target, timeout, now);
        if (s == nullptr)
            return nullptr;
        announce_limited(t, s, now);
        t->created++;
        count_created(server);
        return s;
    }
    int old = s->target;
    s->target = target;
    count_target(old, -1);
    count_server(server, -1);
    // Both stamps go to now: the session counts as freshly used and freshly announced.
    store_stamp(s->last_synced, now);
    store_stamp(s->last_used, now);
    announce_limited(t, s, now);
    // A session already on NEW keeps its place; any other, on no list included, joins NEW, so it
    // is synchronised again.
    if (s->list != ST_LIST_NEW) {
        list_leave(t, s);
        list_join(t, s, ST_LIST_NEW);
    }
    return s;
}

SESSION *
st_refresh_locked(SESSIONTABLE *t, const char *id, int server, int target, uint32_t timeout)
{
    st_wrlock(t);
    SESSION *s = st_refresh(t, id, server, target, timeout);
    st_wrunlock(t);
    return s;
}

SESSION *
st_refresh4(SESSIONTABLE *t, const uint8_t addr[4], const uint8_t port[2], int server, int target,
            uint32_t timeout)
{
    char id[ST_IDLEN];
    id4(id, addr, port);
    return st_refresh_locked(t, id, server, target, timeout);
}

void
st_shorten(SESSIONTABLE *, SESSION *s)
{
    // An ftimeout of 0 leaves the timeout as it is; otherwise ftimeout replaces it from the next
    // expiry check on.
    if (s->ftimeout != 0)
        store_stamp(s->timeout, s->ftimeout);
}

// ---------------------------------------------------------------------------
// Garbage collection

int
st_gc_step(SESSIONTABLE *t)
{
    // The cursor walks the all-sessions list one session per call; at its end the cursor goes back
    // to the head and the step does nothing. The caller holds the writer lock.
    SESSION *s = session_of_all(t->all.cursor);
    if (s == nullptr) {
        t->all.cursor = t->all.head;
        return 0;
    }
    // The pinned session is kept even when expired, so a batched walk can resume from it; the
    // cursor simply moves on.
    if (s == t->pin || !st_expired(s, st_now())) {
        t->all.cursor = s->all.next;
        return 0;
    }
    reclaim(t, s);  // the cursor moves on to s's successor
    return 1;
}

int
st_gc_step_locked(SESSIONTABLE *t)
{
    st_wrlock(t);
    int r = st_gc_step(t);
    st_wrunlock(t);
    return r;
}

void
st_scan(SESSIONTABLE *t)
{
    // A VRRP backup uses sessionscanbup. count - 1 steps run whatever they find, then up to
    // sessiongclimit more, stopping at the first that reclaims nothing. Example: sessionscan 10
    // and sessiongclimit 5 give 9 steps, then at most 5.
    int32_t count = vrrp_backup() ? param_value(P_SESSIONSCANBUP) : param_value(P_SESSIONSCAN);
    for (int32_t i = 0; i < count - 1; i++)
        st_gc_step_locked(t);
    int32_t limit = param_value(P_SESSIONGCLIMIT);
    for (int32_t i = 0; i < limit; i++)
        if (st_gc_step_locked(t) == 0)
            break;
}

void
st_release(SESSIONTABLE *t, SESSION *s)
{
    st_wrlock(t);
    // The session is taken out whether or not it has expired; if it is the pin, reclaim moves the
    // pin on.
    reclaim(t, s);
    st_wrunlock(t);
}

// ---------------------------------------------------------------------------
// Walks

int
st_foreach(SESSIONTABLE *t, int (*fn)(SESSION *s, void *arg), void *arg)
{
    uint32_t now = st_now();
    int called = 0;
    st_rdlock(t);
    // The whole walk holds one reader lock and goes from the newest session on; expired sessions
    // are skipped and not counted, and a negative return ends the walk after being counted.
    for (SESSION *s = session_of_all(t->all.head); s != nullptr; s = session_of_all(s->all.next)) {
        if (st_expired(s, now))
            continue;
        called++;
        if (fn(s, arg) < 0)
            break;
    }
    st_rdunlock(t);
    return called;
}

int
st_walk_batch(SESSIONTABLE *t, STWALK *w, int (*fn)(SESSION *s, void *arg), void *arg)
{
    if (w->done)
        return 0;
    uint32_t now = st_now();
    int called = 0;
    st_rdlock(t);
    // The first batch starts at the head; each later one starts at the pin, where the previous
    // batch stopped.
    SESSION *s = w->started ? t->pin : session_of_all(t->all.head);
    w->started = true;
    // At most ST_BATCH sessions are visited per batch, expired ones included, so one reader lock
    // hold stays short.
    for (int visited = 0; s != nullptr && visited < ST_BATCH; visited++) {
        SESSION *here = s;
        s = session_of_all(s->all.next);
        if (st_expired(here, now))
            continue;
        called++;
        int r = fn(here, arg);
        // A negative return ends the whole walk; a positive one ends only this batch, and the next
        // batch resumes after the session fn was called on; zero goes on.
        if (r < 0)
            s = nullptr;
        if (r != 0)
            break;
    }
    // Only the command thread writes the pin; the step reads it under the
    // writer lock, which this reader lock keeps out.
    t->pin = s;
    w->done = s == nullptr;
    st_rdunlock(t);
    return called;
}

void
st_walk_end(SESSIONTABLE *t, STWALK *w)
{
    // Only a walk that stopped midway has a pin to clear; once cleared, collection may reclaim
    // that session again.
    if (w->started && !w->done) {
        st_rdlock(t);
        t->pin = nullptr;
        st_rdunlock(t);
    }
    w->done = true;
}

int
st_foreach_batched(SESSIONTABLE *t, int (*fn)(SESSION *s, void *arg), void *arg)
{
    // Batches run until the walk is done, with the reader lock dropped between them, so writers
    // get in; sessions created meanwhile go to the head, before the pin, and are not visited.
    STWALK w = {};
    int called = 0;
    while (!w.done)
        called += st_walk_batch(t, &w, fn, arg);
    return called;
}

// ---------------------------------------------------------------------------
// Synchronisation lists

void st_set_new_unlocked(SESSIONTABLE *t, SESSION *s) { list_move(t, s, ST_LIST_NEW); }
void st_set_waitack_unlocked(SESSIONTABLE *t, SESSION *s) { list_move(t, s, ST_LIST_WAITACK); }
void st_set_acked_unlocked(SESSIONTABLE *t, SESSION *s) { list_move(t, s, ST_LIST_ACKED); }

static void
set_locked(SESSIONTABLE *t, SESSION *s, STLIST list)
{
    // Takes the writer lock for one move; the _unlocked forms above leave the lock to the caller.
    st_wrlock(t);
    list_move(t, s, list);
    st_wrunlock(t);
}

void st_set_new(SESSIONTABLE *t, SESSION *s) { set_locked(t, s, ST_LIST_NEW); }
void st_set_waitack(SESSIONTABLE *t, SESSION *s) { set_locked(t, s, ST_LIST_WAITACK); }
void st_set_acked(SESSIONTABLE *t, SESSION *s) { set_locked(t, s, ST_LIST_ACKED); }

int st_is_new_unlocked(SESSIONTABLE *, SESSION *s) { return s->list == ST_LIST_NEW; }
int st_is_waitack_unlocked(SESSIONTABLE *, SESSION *s) { return s->list == ST_LIST_WAITACK; }
int st_is_acked_unlocked(SESSIONTABLE *, SESSION *s) { return s->list == ST_LIST_ACKED; }

static int
is_locked(SESSIONTABLE *t, SESSION *s, STLIST list)
{
    // The answer holds only while the lock is held; a writer may move the session right after.
    st_rdlock(t);
    int on = s->list == list;
    st_rdunlock(t);
    return on;
}

int st_is_new(SESSIONTABLE *t, SESSION *s) { return is_locked(t, s, ST_LIST_NEW); }
int st_is_waitack(SESSIONTABLE *t, SESSION *s) { return is_locked(t, s, ST_LIST_WAITACK); }
int st_is_acked(SESSIONTABLE *t, SESSION *s) { return is_locked(t, s, ST_LIST_ACKED); }

// ---------------------------------------------------------------------------
// Displays

void
st_counts(SESSIONTABLE *t, STCOUNTS *c)
{
    // All counts are read under one reader lock, so they describe the same moment.
    st_rdlock(t);
    c->total = t->count;
    c->created = t->created;
    c->fresh = t->list_count[ST_LIST_NEW];
    c->waitack = t->list_count[ST_LIST_WAITACK];
    c->acked = t->list_count[ST_LIST_ACKED];
    c->chunks = t->chunk_count;
    st_rdunlock(t);
}

void
st_info(SESSIONTABLE *t, FILE *out, JSONW *jw)
{
    STCOUNTS c;
    st_counts(t, &c);
    // With a JSON writer the members go there and `out` is not used; otherwise text goes to `out`.
    if (jw != nullptr) {
        jw_member_int(jw, "bytes_per_session", (int)sizeof(SESSION));
        jw_member_int(jw, "chunks", c.chunks);
        jw_member_int(jw, "chunk_entries", STCHUNK);
        jw_member_int(jw, "sessions_total", c.total);
        jw_member_uint(jw, "sessions_created", c.created);
        jw_member_int(jw, "sessions_new", c.fresh);
        jw_member_int(jw, "sessions_waiting_ack", c.waitack);
        jw_member_int(jw, "sessions_acked", c.acked);
        return;
    }
    fprintf(out, "  bytes/session: %d\n", (int)sizeof(SESSION));
    fprintf(out, "  allocated %d chunks of %d entries\n", c.chunks, STCHUNK);
    fprintf(out, "  current number of TOTAL sessions ......... : %10d\n", c.total);
    fprintf(out, "  sessions created since startup ........... : %10u\n", c.created);
    fprintf(out, "  current number of NEW (unsynched) sessions : %10d\n", c.fresh);
    fprintf(out, "  current number of sessions waiting for ACK : %10d\n", c.waitack);
    fprintf(out, "  current number of ACK'ed sessions ........ : %10d\n", c.acked);
}

void
st_maxbucket(SESSIONTABLE *t, FILE *out)
{
    int longest = 0;
    for (int32_t first = 0; first < STSIZE; first += MAXBUCKET_SLICE) {
        // The reader lock is taken once per slice of MAXBUCKET_SLICE heads, so a writer waits for
        // one slice at most; the longest chain may thus come from tables of different moments.
        st_rdlock(t);
        for (int32_t b = first; b < first + MAXBUCKET_SLICE; b++) {
            int len = 0;
            for (const SESSION *s = (const SESSION *)t->bucket[b]; s != nullptr; s = s->chain_next)
                len++;
            if (len > longest)
                longest = len;
        }
        st_rdunlock(t);
    }
    fprintf(out, "  length of longest session table bucket list: %d\n", longest);
}

// ---------------------------------------------------------------------------
// Reload

static int
mark_if_orphaned(SESSION *s, void *arg)
{
    // The survives function travels through the void pointer; a session whose server and target do
    // not survive is marked, so it expires, and 0 keeps the walk going.
    auto survives = (bool (*)(int, int))arg;
    if (!survives(s->server, s->target))
        st_mark(s);
    return 0;
}

void
reload_session_sweep(bool (*survives)(int server, int target))
{
    // The batched walk drops the reader lock between batches, so frames keep being served while
    // the sweep runs.
    st_foreach_batched(session_table, mark_if_orphaned, (void *)survives);
}
