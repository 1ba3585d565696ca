// Session and NAT table synchronisation from the VRRP master to its backup.
//
// The frames have the advertisement's layout with private types: 0x23 a
// NAT entry, 0x24 a session, 0x25 a GNAT association (master to backup),
// 0x26 a session's acknowledgement (backup to master), 0x27 the backup's
// request for a complete resynchronisation, 0x28 its acknowledgement and
// 0x29 the master's word that the resynchronisation is complete (with the
// number of sessions it covered; a peer that does not know the type drops
// it as it drops any type beyond 0x28).
// Frames 0x23 to 0x26 carry their payload and then 8 zero bytes, as far
// as their IP total length says. Older peers ended them with the payload,
// 8 bytes short of that length (their checksum counts the missing bytes
// as zeros, so it is the same): such frames are still taken.
//
// In the acknowledged mode the master keeps every session on one of three
// lists (NEW, WAITACK, ACKED): once a second it sends a window of NEW
// sessions and moves them to WAITACK; each acknowledgement moves its
// session to ACKED and releases one more; a session that waits longer than
// `syncackresend` seconds goes back to NEW to be sent again.
//
// A resynchronisation (the `resync` command, or a backup's request) marks
// every session and puts it on NEW; the lists then carry the marked
// sessions out in either mode, and the backup acknowledges each marked one
// (the session frame says it is part of a resync). Once no marked session
// waits on NEW or WAITACK, every one of them has been acknowledged: the
// master says so (0x29) with their number.
//
// A backup that needs the master's table (it may preempt, or it asks for
// it at start) requests it once its updates are accepted, counts the
// sessions it stores from then on (each once, whichever frame brought it:
// the master may have had one acknowledged through its ordinary
// announcement), and takes the table as complete when the master's 0x29
// arrives and it holds at least as many as the master sent; short, it
// asks again. Until then it does not preempt the master, for at
// most SYNC_TABLE_WAIT seconds after its first request (or until it gives
// up asking after `sessionarrtimeout`), and then preempts incomplete, saying
// so in the log. A takeover because the master went silent is never held
// back.
#include "ha/sync.h"

#include <cstdio>
#include <cstring>

#include "balance/session_table.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "ha/ha_state.h"
#include "ha/vrrp.h"
#include "packet/frame.h"
#include "packet/gnat.h"
#include "packet/interface_io.h"
#include "packet/nattable.h"
#include "packet/regular_callback.h"

namespace {

bool debug7() { return param_value(P_DEBUGSCOPE) == 7; }

// Payload byte of a session frame that marks it as part of a resync (the
// last 8 payload bytes are zero otherwise): the backup acknowledges and
// counts it whatever the mode.
constexpr int SYNC_RESYNC_MARK = 8 + SYNC_IDLEN;

// A backup wants the master's whole table: it keeps sessions, and it may
// preempt (it must not take over with fewer than the master has) or is
// told to ask at start.
bool
table_wanted()
{
    return param_value(P_SESSIONSYNC) == 1 &&
           (param_value(P_SESSIONAUTORESYNC) == 1 || param_value(P_VRRPPREEMPT) == 1);
}

// The first uptime second at which a backup asks: once the master's
// updates are no longer ignored (syncackbdelay), and not before 11.
uint32_t
request_from()
{
    uint32_t after_delay = (uint32_t)param_value(P_SYNCACKBDELAY) + 1;
    return after_delay > 11 ? after_delay : 11;
}

// Writes the headers of a frame of `type` with `count` address words
// around its payload, already in place; returns the frame's length.
int
finish_frame(uint8_t *buf, uint8_t type, int count)
{
    bool master_side = type == SYNC_NAT || type == SYNC_SESSION || type == SYNC_GNAT;
    uint8_t smac[6];
    if (master_side)
        memcpy(smac, cfg.vrrp.vmac, 6);
    else
        network_real_mac(smac, cfg.vrrp.network);
    bool etype = (type == SYNC_SESSION || type == SYNC_ACK) && param_value(P_SESSIONSYNCETYPE) == 1;
    return vrrp_write_frame(buf, type, vrrp_effective_priority(), count, sync_framelen(type), smac,
                            etype ? SYNC_ETHTYPE : ETHTYPE_IPV4);
}

// Sends a finished frame on the sync interface, or on every member
// interface of the VRRP network.
void
send_frame(const uint8_t *buf, int len)
{
    const NETWORK &nw = cfg.networks[cfg.vrrp.network];
    if (nw.synciface != SYNCIFACE_NONE && valid_interface(nw.synciface))
        interface_send(nw.synciface, buf, len);
    else
        interface_send_set(buf, len, nw.member);
}

bool
may_send()
{
    return vrrp_configured() && vrrp_own_real() != nullptr;
}

void
send_session(uint8_t type, const char *id, int server, int target, uint32_t timeout, bool resync_mark = false)
{
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    uint8_t *p = buf + VRRP_OFF + VRRP_HDRLEN;
    wr16(p, (uint16_t)server);
    wr16(p + 2, (uint16_t)target);
    wr32(p + 4, timeout);
    size_t n = strnlen(id, SYNC_IDLEN);
    memcpy(p + 8, id, n);
    p[SYNC_RESYNC_MARK] = resync_mark ? 1 : 0;
    send_frame(buf, finish_frame(buf, type, SYNC_SESSION_COUNT));
}

void
send_empty(uint8_t type)
{
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    send_frame(buf, finish_frame(buf, type, 0));
}

// Sends a NEW session and moves it to WAITACK; outside the acknowledged
// mode (a resync) an unmarked one is acknowledged by nobody and goes to
// ACKED at once. Writer lock held.
void
send_from_new(SESSION *s, uint32_t now)
{
    send_session(SYNC_SESSION, s->id, s->server, s->target, s->timeout, s->resync != 0);
    __atomic_store_n(&s->last_synced, now, __ATOMIC_RELAXED);
    if (s->resync == 0 && param_value(P_SESSIONSYNCACK) != 1)
        st_set_acked_unlocked(session_table, s);
    else
        st_set_waitack_unlocked(session_table, s);
}

void
send_resync_done(int total)
{
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    wr32(buf + VRRP_OFF + VRRP_HDRLEN, (uint32_t)total);
    send_frame(buf, finish_frame(buf, SYNC_RESYNC_DONE, 0));
}

// Marked sessions still on NEW or WAITACK: not acknowledged yet. Writer
// lock held.
int
resync_left()
{
    int left = 0;
    for (STLIST list : {ST_LIST_NEW, ST_LIST_WAITACK})
        for (SESSION *s = st_first(session_table, list); s != nullptr; s = st_next(s))
            left += s->resync != 0;
    return left;
}

// Whether the VRRP part of a frame of len bytes (at least the type's
// shortest) sums to zero over the bytes its sender summed: the whole
// frame as its IP length gives it, or the short form of older peers.
bool
checksum_ok(const uint8_t *frame, int len, uint8_t type)
{
    int n = len >= sync_framelen(type) ? sync_framelen(type) : sync_minlen(type);
    return inet_checksum(frame + VRRP_OFF, n - VRRP_OFF) == 0;
}

void
receive_ack(const uint8_t *frame)
{
    SYNCSTATE &ss = ha_state.sync;
    const uint8_t *p = frame + VRRP_OFF + VRRP_HDRLEN;
    int server = rd16(p), target = rd16(p + 2);
    uint32_t timeout = rd32(p + 4);
    char id[SYNC_IDLEN + 1];
    memcpy(id, p + 8, SYNC_IDLEN);
    id[SYNC_IDLEN] = '\0';
    uint32_t now = get_uptime();
    st_wrlock(session_table);
    SESSION *s = st_peek(session_table, id, server);
    if (s == nullptr) {
        st_wrunlock(session_table);
        log_message(7, "ACK received for unknown entry: session_id=[%s] server=%d target=%d stimeout=%d", id, server,
                    target, (int)timeout);
        return;
    }
    if (dmn.debug)
        log_message(7, "valid session ACK received: session_id=[%s] server=%d target=%d stimeout=%d", id, server,
                    target, (int)timeout);
    if (st_is_waitack_unlocked(session_table, s) || st_is_new_unlocked(session_table, s)) {
        st_set_acked_unlocked(session_table, s);
        s->resync = 0;
        // The first acknowledgement of a second counts as one.
        if (ss.ack_second == now) {
            ss.ack_count++;
        } else {
            ss.ack_second = now;
            ss.ack_count = 1;
        }
    }
    if (ss.ack_count < param_value(P_SYNCACKMAXPS)) {
        SESSION *head = st_first(session_table, ST_LIST_NEW);
        if (head != nullptr)
            send_from_new(head, now);
    }
    st_wrunlock(session_table);
}

// Backup: counts a session just stored, once per request.
void
count_stored(const char *id, int server)
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    st_wrlock(session_table);
    SESSION *s = st_peek(session_table, id, server);
    if (s != nullptr && s->resync_seen != rs.gen) {
        s->resync_seen = rs.gen;
        rs.stored++;
    }
    st_wrunlock(session_table);
}

// Backup: (again) asking for the table, with a fresh count.
void
ask_afresh()
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    rs.table = TABLE_ASKING;
    rs.stored = 0;
    rs.gen = (uint8_t)(rs.gen % 255 + 1);
}

void
receive_session(const uint8_t *frame)
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    if (param_value(P_SESSIONSYNC) != 1 || get_uptime() <= (uint32_t)param_value(P_SYNCACKBDELAY))
        return;
    const uint8_t *p = frame + VRRP_OFF + VRRP_HDRLEN;
    int server = rd16(p), target = rd16(p + 2);
    uint32_t timeout = rd32(p + 4);
    // A session of no server or target of the tables is nothing to keep.
    if (!valid_server(server) || !valid_target(target))
        return;
    char id[SYNC_IDLEN + 1];
    memcpy(id, p + 8, SYNC_IDLEN);
    id[SYNC_IDLEN] = '\0';
    bool marked = p[SYNC_RESYNC_MARK] != 0;
    st_update(session_table, id, server, target, timeout);
    if (rs.asked != 0 && (rs.table == TABLE_ASKING || rs.table == TABLE_RECEIVING))
        count_stored(id, server);
    if (debug7())
        log_message(7, "SYNC RCVD [%s] Server:%d Target:%d stimeout:%d", id, server, target, (int)timeout);
    st_gc_step_locked(session_table);
    if ((param_value(P_SESSIONSYNCACK) == 1 || marked) && may_send())
        send_session(SYNC_ACK, id, server, target, timeout);
}

void
receive_nat(const uint8_t *frame)
{
    if (param_value(P_NATSYNC) != 1)
        return;
    const uint8_t *p = frame + VRRP_OFF + VRRP_HDRLEN;
    uint8_t table = p[12];
    if (table >= NAT_TABLES)
        return;
    uint16_t iport, oport;
    memcpy(&iport, p + 4, 2);
    memcpy(&oport, p + 8, 2);
    nat_update(nat_tables[table], p, iport, oport);
}

void
receive_gnat(const uint8_t *frame)
{
    if (param_value(P_NATSYNC) != 1)
        return;
    const uint8_t *p = frame + VRRP_OFF + VRRP_HDRLEN;
    GNATKEY left, right;
    memcpy(left.addr, p, 16);
    left.type = rd16(p + 16);
    left.port = rd16(p + 18);
    memcpy(right.addr, p + 20, 16);
    right.type = rd16(p + 36);
    right.port = rd16(p + 38);
    if (left.type >= GNAT_TYPES || right.type >= GNAT_TYPES)
        return;
    gnat_replace(gnat_table, left, right);
}

// Marks every session of the lists for the resync and moves those of
// ACKED and WAITACK to NEW; returns how many were marked.
int
schedule_all()
{
    int marked = 0;
    st_wrlock(session_table);
    for (STLIST list : {ST_LIST_ACKED, ST_LIST_WAITACK}) {
        SESSION *s = st_first(session_table, list);
        while (s != nullptr) {
            SESSION *next = st_next(s);
            st_set_new_unlocked(session_table, s);
            s = next;
        }
    }
    for (SESSION *s = st_first(session_table, ST_LIST_NEW); s != nullptr; s = st_next(s)) {
        s->resync = 1;
        marked++;
    }
    st_wrunlock(session_table);
    return marked;
}

// Schedules a resync of every session, in either mode.
int
start_resync()
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    int marked = schedule_all();
    log_message(6, "RESYNC OF %d ENTRIES SCHEDULED", marked);
    rs.total = marked;
    rs.running = 1;
    return marked;
}

bool
announce_gnat_entry(const GNATPAIR &p, void *)
{
    sync_announce_gnat(p);
    return true;
}

bool
announce_nat_entry(const NATPAIR &p, void *)
{
    sync_announce_nat(p);
    return true;
}

// Every NAT entry and association once more, for a backup that asked for
// everything: a returning node has none of them, and a connection whose
// translation it lacks (an idle one, whose entry nothing announces again)
// would be broken when that node takes over.
void
announce_nat_tables()
{
    gnat_walk(gnat_table, announce_gnat_entry, nullptr);
    for (int t = 0; t < NAT_TABLES; t++)
        nat_walk(nat_tables[t], announce_nat_entry, nullptr);
}

// The resync command's work; out may be null (the autoresync answer).
void
resync(FILE *out)
{
    const char *refusal = nullptr;
    if (param_value(P_SESSIONSYNCACK) != 1)
        refusal = "resync refused: parameter sessionsyncack not set to 1";
    else if (!vrrp_configured())
        refusal = "resync refused: VRRP not activated";
    else if (!vrrp_is_master())
        refusal = "resync refused: This node is not VRRP MASTER";
    if (refusal != nullptr) {
        if (out != nullptr)
            fprintf(out, "%s\n", refusal);
        log_message(4, "%s", refusal);
        return;
    }
    int marked = start_resync();
    if (out != nullptr)
        fprintf(out, "ok, %d entries scheduled for resync\n", marked);
}

// Backup: the master's 0x29, with the number of sessions its resync sent.
void
receive_resync_done(const uint8_t *frame)
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    int total = (int)rd32(frame + VRRP_OFF + VRRP_HDRLEN);
    if (rs.table != TABLE_ASKING && rs.table != TABLE_RECEIVING)
        return;
    if (rs.stored >= total) {
        rs.table = TABLE_COMPLETE;
        log_message(5, "SESSION TABLE COMPLETE: %d OF %d RESYNC ENTRIES RECEIVED", rs.stored, total);
    } else {
        // Some were lost on the way (or refused): the whole table again.
        log_message(4, "SESSION TABLE INCOMPLETE: %d OF %d RESYNC ENTRIES RECEIVED, ASKING AGAIN", rs.stored,
                    total);
        ask_afresh();
    }
}

} // namespace

namespace {

// Address words of a type's payload.
int sync_count(uint8_t type)
{
    switch (type) {
    case SYNC_NAT:
        return SYNC_NAT_COUNT;
    case SYNC_SESSION:
    case SYNC_ACK:
        return SYNC_SESSION_COUNT;
    case SYNC_GNAT:
        return SYNC_GNAT_COUNT;
    default:
        return 0;
    }
}

} // namespace

int
sync_framelen(uint8_t type)
{
    return vrrp_framelen(sync_count(type));
}

int
sync_minlen(uint8_t type)
{
    int count = sync_count(type);
    return count == 0 ? vrrp_framelen(0) : vrrp_framelen(count) - VRRP_AUTHLEN;
}

void
sync_announce_session(const char *id, int server, int target, uint32_t timeout)
{
    if (param_value(P_SESSIONSYNC) != 1 || !vrrp_is_master() || !may_send())
        return;
    send_session(SYNC_SESSION, id, server, target, timeout);
}

void
sync_announce_gnat(const GNATPAIR &g)
{
    if (param_value(P_NATSYNC) != 1 || !vrrp_is_master() || !may_send())
        return;
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    uint8_t *p = buf + VRRP_OFF + VRRP_HDRLEN;
    memcpy(p, g.left.addr, 16);
    wr16(p + 16, g.left.type);
    wr16(p + 18, g.left.port);
    memcpy(p + 20, g.right.addr, 16);
    wr16(p + 36, g.right.type);
    wr16(p + 38, g.right.port);
    send_frame(buf, finish_frame(buf, SYNC_GNAT, SYNC_GNAT_COUNT));
}

void
sync_announce_nat(const NATPAIR &e)
{
    if (param_value(P_NATSYNC) != 1 || !vrrp_is_master() || !may_send())
        return;
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    uint8_t *p = buf + VRRP_OFF + VRRP_HDRLEN;
    memcpy(p, e.addr, 4);
    memcpy(p + 4, &e.iport, 2);
    memcpy(p + 8, &e.oport, 2);
    p[12] = (uint8_t)e.table;
    send_frame(buf, finish_frame(buf, SYNC_NAT, SYNC_NAT_COUNT));
}

void
sync_second()
{
    SYNCSTATE &ss = ha_state.sync;
    RESYNCSTATE &rs = ha_state.sync.resync;
    if ((param_value(P_SESSIONSYNCACK) != 1 && !rs.running) || !vrrp_is_master() || !may_send())
        return;
    uint32_t now = get_uptime();
    // Acknowledgements that stopped count no more: a silent backup is then
    // probed with one session a second.
    if (ss.ack_count != 0 && now - ss.ack_second > 1)
        ss.ack_count = 0;
    int window = 1;
    if (ss.ack_count != 0) {
        if (debug7())
            log_message(7, "SESSIONS SYNCED IN SECOND %5d : %5d", (int)(now - 1), ss.ack_count);
        window = param_value(P_SYNCACKWSIZE);
    }
    uint32_t resend = (uint32_t)param_value(P_SYNCACKRESEND);
    st_wrlock(session_table);
    if (rs.running && resync_left() == 0) {
        log_message(6, "RESYNC COMPLETE");
        rs.running = 0;
        log_message(5, "SENDING END OF RESYNC: %d ENTRIES", rs.total);
        send_resync_done(rs.total);
    }
    if (st_first(session_table, ST_LIST_NEW) != nullptr) {
        for (int i = 0; i < window; i++) {
            SESSION *s = st_first(session_table, ST_LIST_NEW);
            if (s == nullptr)
                break;
            send_from_new(s, now);
        }
    }
    // Sessions waiting longer than syncackresend seconds go back to NEW;
    // the walk always moves on, so it ends whatever the list holds.
    SESSION *s = st_first(session_table, ST_LIST_WAITACK);
    while (s != nullptr) {
        SESSION *next = st_next(s);
        if (now - __atomic_load_n(&s->last_synced, __ATOMIC_RELAXED) >= resend)
            st_set_new_unlocked(session_table, s);
        s = next;
    }
    st_wrunlock(session_table);
}

void
sync_receive(int state, uint8_t type, int slot, const uint8_t *frame, int len)
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    if (len < sync_minlen(type) || !checksum_ok(frame, len, type))
        return;
    // Only the peer speaks for the peer: frames a state acts on are first
    // checked for their sender.
    bool master_acts = state == VRRP_MASTER && (type == SYNC_ACK || type == SYNC_RESYNC_REQ);
    bool backup_acts = state == VRRP_BACKUP && (type == SYNC_SESSION || type == SYNC_NAT || type == SYNC_GNAT ||
                                                type == SYNC_RESYNC_ACK || type == SYNC_RESYNC_DONE);
    if ((master_acts || backup_acts) && !vrrp_sync_from_peer(slot, frame, type))
        return;
    if (state == VRRP_MASTER) {
        if (type == SYNC_ACK && (param_value(P_SESSIONSYNCACK) == 1 || rs.running)) {
            receive_ack(frame);
        } else if (type == SYNC_RESYNC_REQ && param_value(P_SESSIONSYNC) == 1) {
            // One resync at a time: a request while one runs (the backup
            // asks until it hears the answer) is answered, not scheduled,
            // so no repeat of it sends the whole table again; the answer
            // itself goes out at most once a second.
            if (rs.running) {
                vrrp_count_drop(VRRP_DROP_RESYNC_BUSY, slot, frame);
                uint32_t now = get_uptime();
                if (now == rs.busy_answered || !may_send())
                    return;
                rs.busy_answered = now;
                log_message(5, "SENDING AUTORESYNC REQUEST ACK");
                send_empty(SYNC_RESYNC_ACK);
                return;
            }
            log_message(5, "AUTORESYNC REQUEST RECEIVED FROM BACKUP");
            rs.busy_answered = get_uptime();
            start_resync();
            announce_nat_tables();
            if (may_send()) {
                log_message(5, "SENDING AUTORESYNC REQUEST ACK");
                send_empty(SYNC_RESYNC_ACK);
            }
        }
        return;
    }
    if (state != VRRP_BACKUP)
        return;
    switch (type) {
    case SYNC_SESSION:
        receive_session(frame);
        break;
    case SYNC_NAT:
        receive_nat(frame);
        break;
    case SYNC_GNAT:
        receive_gnat(frame);
        break;
    case SYNC_RESYNC_ACK:
        if (rs.table == TABLE_ASKING) {
            rs.table = TABLE_RECEIVING;
            log_message(5, "SESSION AUTORESYNC ACK FROM MASTER RECEIVED");
        } else {
            log_message(5, "DUPLICATE SESSION AUTORESYNC ACK FROM MASTER RECEIVED");
        }
        break;
    case SYNC_RESYNC_DONE:
        receive_resync_done(frame);
        break;
    default:
        break;
    }
}

void
sync_after_advert()
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    if (!table_wanted() || rs.table != TABLE_ASKING)
        return;
    uint32_t now = get_uptime();
    if (now < request_from())
        return;
    int limit = param_value(P_SESSIONARRTIMEOUT);
    if (limit != 0 && now > (uint32_t)limit) {
        log_message(4, "NO SESSION AUTORESYNC ACK FROM MASTER, GIVING UP");
        rs.table = TABLE_GAVEUP;
        return;
    }
    if (may_send()) {
        log_message(5, "SENDING AUTORESYNC REQUEST");
        send_empty(SYNC_RESYNC_REQ);
        if (rs.asked == 0)
            rs.asked = now;
    }
}

bool
sync_may_preempt()
{
    RESYNCSTATE &rs = ha_state.sync.resync;
    if (!table_wanted() || rs.table == TABLE_COMPLETE)
        return true;
    uint32_t now = get_uptime();
    if (rs.table != TABLE_GAVEUP && rs.asked != 0 && now - rs.asked > SYNC_TABLE_WAIT) {
        log_message(4, "SESSION TABLE STILL INCOMPLETE %d SECONDS AFTER THE FIRST REQUEST", (int)(now - rs.asked));
        rs.table = TABLE_GAVEUP;
    }
    if (rs.table == TABLE_GAVEUP) {
        if (!rs.incomplete_logged) {
            log_message(4, "PREEMPTING WITH AN INCOMPLETE SESSION TABLE: %d ENTRIES RECEIVED", rs.stored);
            rs.incomplete_logged = 1;
        }
        return true;
    }
    if (!rs.hold_logged) {
        log_message(5, "PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE");
        rs.hold_logged = 1;
    }
    return false;
}

int
cmd_resync(int, char **, FILE *out)
{
    // A dry run (a reload's first pass, the offline check) sends nothing.
    if (reload_dry_run())
        return 1;
    resync(out);
    return 1;
}

void sync_install_hooks()
{
    st_announce = sync_announce_session;
    gnat_announce = sync_announce_gnat;
    nat_announce = sync_announce_nat;
}
