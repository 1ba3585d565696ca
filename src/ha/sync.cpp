// Session and NAT table synchronisation from the VRRP master to its backup.
//
// The frames have the advertisement's layout with private types: 0x23 a
// NAT entry, 0x24 a session, 0x25 a GNAT association (master to backup),
// 0x26 a session's acknowledgement (backup to master), 0x27 the backup's
// request for a complete resynchronisation and 0x28 its acknowledgement.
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
#include "ha/sync.h"

#include <cstdio>
#include <cstring>

#include "balance/session_table.h"
#include "command/command_table.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "ha/vrrp.h"
#include "packet/frame.h"
#include "packet/gnat.h"
#include "packet/interface_io.h"
#include "packet/nattable.h"
#include "packet/regular_callback.h"

namespace {

// Synchronisation state: plain words, as the packet threads and the main
// thread read them.
int ack_count;            // acknowledgements counted in ack_second
uint32_t ack_second;      // the uptime second they belong to
int resync_running;       // a resync's sessions are still on NEW
int autoresync_done;      // backup: the master answered its request, or it gave up

bool debug7() { return param_value(P_DEBUGSCOPE) == 7; }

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
send_session(uint8_t type, const char *id, int server, int target, uint32_t timeout)
{
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    uint8_t *p = buf + VRRP_OFF + VRRP_HDRLEN;
    wr16(p, (uint16_t)server);
    wr16(p + 2, (uint16_t)target);
    wr32(p + 4, timeout);
    size_t n = strnlen(id, SYNC_IDLEN);
    memcpy(p + 8, id, n);
    send_frame(buf, finish_frame(buf, type, SYNC_SESSION_COUNT));
}

void
send_empty(uint8_t type)
{
    uint8_t buf[SYNC_FRAMEMAX];
    memset(buf, 0, sizeof buf);
    send_frame(buf, finish_frame(buf, type, 0));
}

// Sends a NEW session in the acknowledged mode and moves it to WAITACK.
// Writer lock held.
void
send_from_new(SESSION *s, uint32_t now)
{
    send_session(SYNC_SESSION, s->id, s->server, s->target, s->timeout);
    __atomic_store_n(&s->last_synced, now, __ATOMIC_RELAXED);
    st_set_waitack_unlocked(session_table, s);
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
        st_unlock(session_table);
        log_message(7, "ACK received for unknown entry: session_id=[%s] server=%d target=%d stimeout=%d", id, server,
                    target, (int)timeout);
        return;
    }
    if (dmn.debug)
        log_message(7, "valid session ACK received: session_id=[%s] server=%d target=%d stimeout=%d", id, server,
                    target, (int)timeout);
    if (st_is_waitack_unlocked(session_table, s) || st_is_new_unlocked(session_table, s)) {
        st_set_acked_unlocked(session_table, s);
        // The first acknowledgement of a second counts as one.
        if (ack_second == now) {
            ack_count++;
        } else {
            ack_second = now;
            ack_count = 1;
        }
    }
    if (ack_count < param_value(P_SYNCACKMAXPS)) {
        SESSION *head = st_first(session_table, ST_LIST_NEW);
        if (head != nullptr)
            send_from_new(head, now);
    }
    st_unlock(session_table);
}

void
receive_session(const uint8_t *frame)
{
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
    st_update(session_table, id, server, target, timeout);
    if (debug7())
        log_message(7, "SYNC RCVD [%s] Server:%d Target:%d stimeout:%d", id, server, target, (int)timeout);
    st_gc_step_locked(session_table);
    if (param_value(P_SESSIONSYNCACK) == 1 && may_send())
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

// Moves every session of ACKED and WAITACK to NEW; returns how many.
int
schedule_all()
{
    int moved = 0;
    st_wrlock(session_table);
    for (STLIST list : {ST_LIST_ACKED, ST_LIST_WAITACK}) {
        SESSION *s = st_first(session_table, list);
        while (s != nullptr) {
            SESSION *next = st_next(s);
            st_set_new_unlocked(session_table, s);
            moved++;
            s = next;
        }
    }
    st_unlock(session_table);
    return moved;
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
    int moved = schedule_all();
    if (out != nullptr)
        fprintf(out, "ok, %d entries scheduled for resync\n", moved);
    log_message(6, "RESYNC OF %d ENTRIES SCHEDULED", moved);
    resync_running = 1;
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
    if (param_value(P_SESSIONSYNCACK) != 1 || !vrrp_is_master() || !may_send())
        return;
    uint32_t now = get_uptime();
    // Acknowledgements that stopped count no more: a silent backup is then
    // probed with one session a second.
    if (ack_count != 0 && now - ack_second > 1)
        ack_count = 0;
    int window = 1;
    if (ack_count != 0) {
        if (debug7())
            log_message(7, "SESSIONS SYNCED IN SECOND %5d : %5d", (int)(now - 1), ack_count);
        window = param_value(P_SYNCACKWSIZE);
    }
    uint32_t resend = (uint32_t)param_value(P_SYNCACKRESEND);
    st_wrlock(session_table);
    if (st_first(session_table, ST_LIST_NEW) == nullptr) {
        if (resync_running) {
            log_message(6, "RESYNC COMPLETE");
            resync_running = 0;
        }
    } else {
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
    st_unlock(session_table);
}

void
sync_receive(int state, uint8_t type, int, const uint8_t *frame, int len)
{
    if (len < sync_minlen(type) || !checksum_ok(frame, len, type))
        return;
    if (state == VRRP_MASTER) {
        if (type == SYNC_ACK && param_value(P_SESSIONSYNCACK) == 1) {
            receive_ack(frame);
        } else if (type == SYNC_RESYNC_REQ && param_value(P_SESSIONSYNCACK) == 1 &&
                   param_value(P_SESSIONAUTORESYNC) == 1) {
            log_message(5, "AUTORESYNC REQUEST RECEIVED FROM BACKUP");
            resync(nullptr);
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
        if (!autoresync_done) {
            autoresync_done = 1;
            log_message(5, "SESSION AUTORESYNC ACK FROM MASTER RECEIVED");
        } else {
            log_message(5, "DUPLICATE SESSION AUTORESYNC ACK FROM MASTER RECEIVED");
        }
        break;
    default:
        break;
    }
}

void
sync_after_advert()
{
    if (param_value(P_SESSIONSYNCACK) != 1 || param_value(P_SESSIONAUTORESYNC) != 1 || autoresync_done)
        return;
    uint32_t now = get_uptime();
    if (now < 11)
        return;
    int limit = param_value(P_SESSIONARRTIMEOUT);
    if (limit != 0 && now > (uint32_t)limit) {
        log_message(4, "NO SESSION AUTORESYNC ACK FROM MASTER, GIVING UP");
        autoresync_done = 1;
        return;
    }
    if (may_send()) {
        log_message(5, "SENDING AUTORESYNC REQUEST");
        send_empty(SYNC_RESYNC_REQ);
    }
}

bool
sync_may_preempt()
{
    return !(param_value(P_SESSIONSYNCACK) == 1 && param_value(P_SESSIONAUTORESYNC) == 1 && !autoresync_done);
}

void
sync_reset()
{
    ack_count = 0;
    ack_second = 0;
    resync_running = 0;
    autoresync_done = 0;
}

int
cmd_resync(int, char **, FILE *out)
{
    resync(out);
    return 1;
}
