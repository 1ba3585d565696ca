// VRRP (version 2) between two balancers: the state machine, the
// advertisement as sent and as accepted, the effective priority with
// tracking, preemption, and what each transition does (the virtual MAC on
// the shared addresses, gratuitous ARPs, the master and backup scripts and
// the plugins' state report).
//
// The state and the time of the last accepted advertisement change in the
// command threads (start, stop), the main thread (the timer step) and the
// packet threads (a received advertisement). One mutex
// (ha_state.vrrp_transitions) orders these transitions, so that a stop
// racing the timer ends in INITIALIZE; the packet path reads the state as
// a plain word (vrrp_backup()). The scripts and the plugins' report of a
// transition run after the mutex is released.
#include "ha/vrrp.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/networks.h"
#include "config/parameters.h"
#include "ha/ha_state.h"
#include "ha/sync.h"
#include "health/health.h"
#include "health/scripts.h"
#include "packet/arp.h"
#include "packet/frame.h"
#include "packet/interface_io.h"
#include "packet/machash.h"
#include "packet/module.h"
#include "packet/regular_callback.h"

namespace {

bool debug8() { return param_value(P_DEBUGSCOPE) == 8; }

void
set_state(int32_t state)
{
    __atomic_store_n(&cfg.vrrp.state, state, __ATOMIC_RELEASE);
}

void
set_last_advert(uint32_t t)
{
    __atomic_store_n(&cfg.vrrp.last_advert, t, __ATOMIC_RELEASE);
}


struct ADDRLIST {
    uint8_t *out;          // where the next address goes
    int count;             // addresses written
    const uint8_t *only;   // the one address to list (4 bytes), or null for all
};

void
list_vip(const uint8_t addr[16], void *arg)
{
    ADDRLIST *l = static_cast<ADDRLIST *>(arg);
    if (!is_ipv4_mapped(addr) || l->count >= VRRP_MAXADDRS)
        return;
    if (l->only != nullptr && memcmp(addr + 12, l->only, 4) != 0)
        return;
    memcpy(l->out + 4 * l->count, addr + 12, 4);
    l->count++;
}

// What a transition leaves to be done after the mutex is released.
enum class AFTER { NOTHING, MASTER, BACKUP, OFF };

void
after(AFTER a)
{
    switch (a) {
    case AFTER::MASTER:
        if (dmn.debug)
            fputs("this VRRP node is now MASTER\n", stderr);
        vrrp_state_scripts(VRRP_MASTER);
        break;
    case AFTER::BACKUP:
        if (dmn.debug)
            fputs("this VRRP node is now BACKUP\n", stderr);
        vrrp_state_scripts(VRRP_BACKUP);
        break;
    default:
        break;
    }
}

// BACKUP (or INITIALIZE after a start with priority 255) to MASTER.
AFTER
become_master(const char *where)
{
    if (debug8())
        log_message(7, "vrrp_send_gratuitous_arps() in %s", where);
    vrrp_send_gratuitous_arps();
    set_state(VRRP_MASTER);
    log_message(5, "this VRRP node is now MASTER");
    return AFTER::MASTER;
}

AFTER
become_backup(uint32_t now)
{
    set_last_advert(now);
    set_state(VRRP_BACKUP);
    log_message(5, "this VRRP node is now BACKUP");
    return AFTER::BACKUP;
}

// An advertisement holds its address list and authentication data, and
// its VRRP checksum sums to zero over them.
bool
advert_valid(const uint8_t *frame, int len)
{
    const uint8_t *v = frame + VRRP_OFF;
    int vlen = VRRP_HDRLEN + 4 * v[VRRP_COUNT] + VRRP_AUTHLEN;
    return len >= VRRP_OFF + vlen && inet_checksum(v, vlen) == 0;
}

// Remembers the sender of an accepted advertisement as the peer, and
// says so when it is a new one. Transition mutex held.
void
learn_peer(const uint8_t *frame)
{
    VRRPCONF &v = cfg.vrrp;
    const uint8_t *src = frame + ETH_HDRLEN + IP4_SRC;
    const uint8_t *mac = frame + ETH_SRC;
    if (v.peer_heard && memcmp(v.peer_addr, src, 4) == 0 && memcmp(v.peer_mac, mac, 6) == 0)
        return;
    memcpy(v.peer_addr, src, 4);
    memcpy(v.peer_mac, mac, 6);
    v.peer_heard = 1;
    log_message(6, "VRRP peer is %d.%d.%d.%d (%02x:%02x:%02x:%02x:%02x:%02x)", src[0], src[1], src[2], src[3],
                mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The synchronisation types only the master sends.
bool
master_sends(uint8_t type)
{
    return type == SYNC_NAT || type == SYNC_SESSION || type == SYNC_GNAT || type == SYNC_RESYNC_ACK ||
           type == SYNC_RESYNC_DONE;
}

// The VRRPDROP reason a synchronisation frame is refused for, or -1 when
// its sender is the peer.
int
sync_refusal(int slot, const uint8_t *frame, uint8_t type)
{
    const VRRPCONF &v = cfg.vrrp;
    if (!valid_network(v.network))
        return VRRP_DROP_INTERFACE;
    const NETWORK &nw = cfg.networks[v.network];
    bool sync_link = nw.synciface != SYNCIFACE_NONE && valid_interface(nw.synciface);
    if (slot < 0 || slot >= IFSLOTS || (sync_link ? slot != nw.synciface : nw.member[slot] == 0))
        return VRRP_DROP_INTERFACE;
    const uint8_t *src = frame + ETH_HDRLEN + IP4_SRC;
    uint8_t a16[16];
    ipv4_mapped(a16, src);
    if (network_containing(a16) != v.network)
        return VRRP_DROP_OUTSIDE;
    if (!vrrp_peer_listed(src))
        return VRRP_DROP_NOT_LISTED;
    if (v.peer_heard) {
        if (memcmp(src, v.peer_addr, 4) != 0)
            return VRRP_DROP_NOT_PEER;
    } else if (master_sends(type)) {
        return VRRP_DROP_UNHEARD;
    }
    uint8_t mac[6];
    if (type == SYNC_NAT || type == SYNC_SESSION || type == SYNC_GNAT)
        memcpy(mac, v.peer_mac, 6);
    else
        own_mac_of(mac, src);
    if (!mac_equal(frame + ETH_SRC, mac))
        return VRRP_DROP_MAC;
    return -1;
}

// Characters rather than pointers: no relocation, so the table sits in
// read-only data.
const char drop_texts[VRRP_DROPS][48] = {
    "sender not in the peer list",
    "sender outside the VRRP network",
    "interface does not carry synchronisation",
    "sender is not the VRRP peer",
    "MAC address is not the peer's",
    "no advertisement heard from the peer yet",
    "a resync is already running",
};

} // namespace

const char *
vrrp_drop_text(int reason)
{
    return reason >= 0 && reason < VRRP_DROPS ? drop_texts[reason] : "";
}

bool
vrrp_peer_listed(const uint8_t addr[4])
{
    const VRRPCONF &v = cfg.vrrp;
    int n = __atomic_load_n(&v.npeers, __ATOMIC_ACQUIRE);
    if (n <= 0)
        return true;
    for (int i = 0; i < n && i < VRRP_MAXPEERS; i++)
        if (memcmp(v.peers[i], addr, 4) == 0)
            return true;
    return false;
}

void
vrrp_count_drop(int reason, int slot, const uint8_t *frame)
{
    if (reason < 0 || reason >= VRRP_DROPS)
        return;
    VRRPCONF &v = cfg.vrrp;
    __atomic_fetch_add(&v.dropped[reason], 1, __ATOMIC_RELAXED);
    // One message in an interval, from whichever thread claims it.
    uint32_t now = get_uptime();
    uint32_t last = __atomic_load_n(&v.drop_logged, __ATOMIC_RELAXED);
    if (last != 0 && now - last < VRRP_DROP_LOG_INTERVAL)
        return;
    if (!__atomic_compare_exchange_n(&v.drop_logged, &last, now == 0 ? 1 : now, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return;
    uint32_t total = 0;
    for (int i = 0; i < VRRP_DROPS; i++)
        total += __atomic_load_n(&v.dropped[i], __ATOMIC_RELAXED);
    const uint8_t *src = frame + ETH_HDRLEN + IP4_SRC;
    const uint8_t *mac = frame + ETH_SRC;
    log_message(4,
                "dropped VRRP frame type 0x%02x from %d.%d.%d.%d (%02x:%02x:%02x:%02x:%02x:%02x) on interface %d: %s "
                "(%u dropped in all)",
                frame[VRRP_OFF + VRRP_VERTYPE], src[0], src[1], src[2], src[3], mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5], slot, drop_texts[reason], total);
}

bool
vrrp_sync_from_peer(int slot, const uint8_t *frame, uint8_t type)
{
    int reason = sync_refusal(slot, frame, type);
    if (reason < 0)
        return true;
    vrrp_count_drop(reason, slot, frame);
    return false;
}

const uint8_t *
vrrp_own_real()
{
    int n = cfg.vrrp.network;
    if (!valid_network(n) || ipv4_is_zero(cfg.networks[n].real))
        return nullptr;
    return cfg.networks[n].real;
}

int
vrrp_effective_priority()
{
    const VRRPCONF &v = cfg.vrrp;
    if (!v.tracking || !vrrp_configured() || v.priority == 255)
        return v.priority;
    int sum = 0;
    const GATEWAY &gw = cfg.gateway;
    if (gw.configured && gw.state == 0)
        sum += gw.trackval;
    for (int n = 1; n <= MAXTARGET; n++) {
        const TARGET &t = cfg.targets[n];
        if (t.registered && t.trackval != 0 && (!t.enabled || !target_operational(n)))
            sum += t.trackval;
    }
    for (int i = 1; i <= MAXINTERFACE; i++) {
        const INTERFACE &f = cfg.interfaces[i];
        if (f.registered && f.enabled && f.trackval > 0 && interface_link_state(i) == 0)
            sum += f.trackval;
    }
    if (sum == 0 || v.priority == 1)
        return v.priority;
    int e = v.priority - sum;
    return e < 1 ? 1 : e;
}

int
vrrp_write_frame(uint8_t *buf, uint8_t type, int priority, int count, int len, const uint8_t smac[6], uint16_t etype)
{
    memcpy(buf + ETH_DST, VRRP_MCAST_MAC, 6);
    memcpy(buf + ETH_SRC, smac, 6);
    wr16(buf + ETH_TYPE, etype);
    uint8_t *ip = buf + ETH_HDRLEN;
    ip[IP4_VIHL] = 0x45;
    ip[IP4_TOS] = 0;
    wr16(ip + IP4_TOTLEN, (uint16_t)(IP4_MINHDR + VRRP_HDRLEN + 4 * count + VRRP_AUTHLEN));
    wr16(ip + IP4_ID, 0);
    wr16(ip + IP4_FRAG, 0x4000);
    ip[IP4_TTL] = 255;
    ip[IP4_PROTO] = IPPROTO_VRRP_;
    wr16(ip + IP4_CSUM, 0);
    memcpy(ip + IP4_SRC, vrrp_own_real(), 4);
    memcpy(ip + IP4_DST, VRRP_MCAST_ADDR, 4);
    ip4_set_checksum(ip, IP4_MINHDR);
    uint8_t *v = buf + VRRP_OFF;
    v[VRRP_VERTYPE] = type;
    v[VRRP_VRID] = (uint8_t)cfg.vrrp.vrid;
    v[VRRP_PRIORITY] = (uint8_t)priority;
    v[VRRP_COUNT] = (uint8_t)count;
    v[VRRP_AUTHTYPE] = 0;
    v[VRRP_INTERVAL] = 1;
    wr16(v + VRRP_CSUM, 0);
    wr16(v + VRRP_CSUM, inet_checksum(v, len - VRRP_OFF));
    return len;
}

int
vrrp_build_advertisement(uint8_t *buf, int priority)
{
    if (vrrp_own_real() == nullptr)
        return 0;
    // A peer that checks the list against its own (keepalived drops an
    // advertisement whose count differs) is given the network's virt
    // address alone.
    const uint8_t *only = nullptr;
    if (cfg.vrrp.advertise == VRRP_ADVERTISE_NETWORK)
        only = cfg.networks[cfg.vrrp.network].virt;
    ADDRLIST l{buf + VRRP_OFF + VRRP_HDRLEN, 0, only};
    arp_walk_vips(cfg.vrrp.vmac, list_vip, &l);
    memset(buf + VRRP_OFF + VRRP_HDRLEN + 4 * l.count, 0, VRRP_AUTHLEN);
    return vrrp_write_frame(buf, VRRP_TYPE_ADVERT, priority, l.count, vrrp_framelen(l.count), cfg.vrrp.vmac,
                            ETHTYPE_IPV4);
}

void
vrrp_send_advertisement(int priority)
{
    uint8_t buf[vrrp_framelen(VRRP_MAXADDRS)];
    int len = vrrp_build_advertisement(buf, priority);
    if (len > 0)
        interface_send_set(buf, len, cfg.networks[cfg.vrrp.network].member);
}

void
vrrp_startup()
{
    AFTER a = AFTER::NOTHING;
    {
        std::lock_guard<std::recursive_mutex> hold(ha_state.vrrp_transitions);
        if (!vrrp_configured() || cfg.vrrp.state != VRRP_INITIALIZE)
            return;
        if (cfg.vrrp.priority == 255) {
            // The first advertisement lists no address yet: their MACs
            // become the virtual MAC only now.
            vrrp_send_advertisement(vrrp_effective_priority());
            arp_switch_vip_macs(1);
            a = become_master("vrrp_startup()");
        } else {
            arp_switch_vip_macs(1);
            a = become_backup(get_uptime());
        }
    }
    after(a);
}

void
vrrp_shutdown()
{
    {
        std::lock_guard<std::recursive_mutex> hold(ha_state.vrrp_transitions);
        if (cfg.vrrp.state == VRRP_MASTER && vrrp_own_real() != nullptr && valid_network(cfg.vrrp.network))
            vrrp_send_advertisement(0);
        arp_switch_vip_macs(0);
        if (debug8())
            log_message(7, "vrrp_send_gratuitous_arps() in vrrp_shutdown()");
        vrrp_send_gratuitous_arps();
        set_state(VRRP_INITIALIZE);
        log_message(5, "vrrp off and in state INITIALIZE");
    }
}

void
vrrp_resign_if_master()
{
    std::lock_guard<std::recursive_mutex> hold(ha_state.vrrp_transitions);
    if (vrrp_configured() && cfg.vrrp.state == VRRP_MASTER && vrrp_own_real() != nullptr)
        vrrp_send_advertisement(0);
}

void
vrrp_setup_addresses()
{
    if (cfg.vrrp.vrid != 0)
        cfg.vrrp.vmac[5] = (uint8_t)cfg.vrrp.vrid;
}

void
vrrp_callback()
{
    AFTER a = AFTER::NOTHING;
    {
        std::lock_guard<std::recursive_mutex> hold(ha_state.vrrp_transitions);
        uint32_t now = get_uptime();
        if (cfg.vrrp.state == VRRP_MASTER) {
            vrrp_send_advertisement(vrrp_effective_priority());
        } else if (cfg.vrrp.state == VRRP_BACKUP) {
            uint32_t last = cfg.vrrp.last_advert;
            int down = param_value(P_VRRPMASTERDOWN);
            if (now - last > (uint32_t)down) {
                if (dmn.debug)
                    fprintf(stderr, "BACKUP CHANGING TO MASTER uptime=%d master_down_timer=%d para=%d\n", (int)now,
                            (int)last, down);
                vrrp_send_advertisement(vrrp_effective_priority());
                a = become_master("vrrp_callback()");
            }
        }
    }
    after(a);
}

bool
vrrp_receives_on(int slot)
{
    int n = cfg.vrrp.network;
    if (!valid_network(n) || slot < 0 || slot >= IFSLOTS)
        return false;
    const NETWORK &nw = cfg.networks[n];
    return nw.member[slot] != 0 || nw.synciface == slot;
}

int
mod_vrrp(int slot, int len, uint8_t *frame, FRAMEINFO *)
{
    if (!frame_has(len, ETH_DST, 6) || !mac_equal(frame + ETH_DST, VRRP_MCAST_MAC))
        return 0;
    if (!vrrp_configured())
        return 1;
    // Every field is read only once the frame is known to hold it, and only
    // from the interfaces that carry the VRRP network (or its sync link).
    // Session frames may come with their own Ethernet type; all have a
    // plain 20-byte IPv4 header with protocol 112 and a right checksum.
    if (len < VRRP_OFF + VRRP_HDRLEN)
        return 1;
    uint16_t etype = rd16(frame + ETH_TYPE);
    const uint8_t *ip = frame + ETH_HDRLEN;
    const uint8_t *v = frame + VRRP_OFF;
    if ((etype != ETHTYPE_IPV4 && etype != SYNC_ETHTYPE) || ip[IP4_VIHL] != 0x45 || ip[IP4_PROTO] != IPPROTO_VRRP_)
        return 1;
    if (!vrrp_receives_on(slot)) {
        // Synchronisation of this VRID on an interface of another network.
        if (v[VRRP_VRID] == (uint8_t)cfg.vrrp.vrid && v[VRRP_VERTYPE] > VRRP_TYPE_ADVERT &&
            v[VRRP_VERTYPE] <= SYNC_RESYNC_ACK)
            vrrp_count_drop(VRRP_DROP_INTERFACE, slot, frame);
        return 1;
    }
    if (v[VRRP_VRID] != (uint8_t)cfg.vrrp.vrid) {
        mh_learn(mac_table, frame + ETH_SRC, (uint32_t)slot);
        return 1;
    }
    uint8_t type = v[VRRP_VERTYPE];
    int prio = v[VRRP_PRIORITY];
    if (dmn.debug)
        fprintf(stderr, "VRRP advertisement type %0X reveived for VRID %d PRIO %d\n", type, v[VRRP_VRID], prio);
    const uint8_t *real = vrrp_own_real();
    if (ip[IP4_TTL] != 255 || type < VRRP_TYPE_ADVERT || type > SYNC_RESYNC_DONE || v[VRRP_AUTHTYPE] != 0 ||
        real == nullptr || memcmp(ip + IP4_SRC, real, 4) == 0)
        return 1;
    if (etype == SYNC_ETHTYPE && type != SYNC_SESSION && type != SYNC_ACK)
        return 1;
    if (inet_checksum(ip, IP4_MINHDR) != 0 || (type == VRRP_TYPE_ADVERT && !advert_valid(frame, len)))
        return 1;
    // With a peer list, another sender's advertisement counts for nothing:
    // any host of the network could otherwise take the addresses away.
    if (type == VRRP_TYPE_ADVERT && !vrrp_peer_listed(ip + IP4_SRC)) {
        vrrp_count_drop(VRRP_DROP_NOT_LISTED, slot, frame);
        return 1;
    }

    AFTER a = AFTER::NOTHING;
    {
        std::lock_guard<std::recursive_mutex> hold(ha_state.vrrp_transitions);
        int32_t state = cfg.vrrp.state;
        uint32_t now = get_uptime();
        if (type == VRRP_TYPE_ADVERT && state != VRRP_INITIALIZE)
            learn_peer(frame);
        if (state == VRRP_MASTER && type == VRRP_TYPE_ADVERT) {
            if (prio == 0) {
                vrrp_send_advertisement(vrrp_effective_priority());
            } else {
                int e = vrrp_effective_priority();
                if (prio > e || (prio == e && memcmp(ip + IP4_SRC, real, 4) > 0))
                    a = become_backup(now);
            }
        } else if (state == VRRP_BACKUP && type == VRRP_TYPE_ADVERT) {
            if (prio == 0) {
                if (dmn.debug)
                    fprintf(stderr, "BECOME MASTER ASAP type %0X VRID %d PRIO %d\n", type, v[VRRP_VRID], 0);
                // The master resigned: nobody serves the shared addresses
                // until this node takes them, so it does so at once
                // instead of at the next timer step, up to a second on.
                set_last_advert(0);
                vrrp_send_advertisement(vrrp_effective_priority());
                a = become_master("mod_vrrp()");
            } else {
                // A preempting backup lets the timer run out only when it
                // outranks the master by more than the margin; the margin
                // is compared with sign, so that one larger than the own
                // priority never lets it take over from a better master.
                // A backup that has not got the master's sessions yet does
                // not preempt it: it would take over with an empty table.
                int e = vrrp_effective_priority();
                if (param_value(P_VRRPPREEMPT) == 0 || prio >= e - param_value(P_VRRPPREEMPTTS) ||
                    !sync_may_preempt())
                    set_last_advert(now);
                sync_after_advert();
            }
        } else if (state == VRRP_MASTER || state == VRRP_BACKUP) {
            sync_receive(state, type, slot, frame, len);
        }
    }
    after(a);
    return 1;
}
