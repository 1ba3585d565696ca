// Target and gateway state: the evaluation that turns the checks' last
// good answers into the operational flag, every second from the
// once-a-second callback, with its messages, the automatic
// disabling of failing targets and the alerts it raises; and the status
// text that lists every check's state.
//
// lastok words are written by whichever thread answers the check (the hc
// module's reader, a script thread) and read here by the I/O thread, as
// single words without a lock.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "command/interpreter.h"
#include "command/log.h"
#include "command/process.h"
#include "config/addr.h"
#include "config/config_state.h"
#include "config/index_registry.h"
#include "config/parameters.h"
#include "config/vrrp_state.h"
#include "health/health.h"
#include "health/scripts.h"
#include "packet/arphash.h"
#include "packet/frame.h"
#include "packet/regular_callback.h"

namespace {

uint32_t
load(const uint32_t &word)
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

// The neighbour rule on one address entry: a loc entry passes; any other
// must have answered, and with arptimeout set, within that many seconds.
bool
entry_answers(const uint8_t key[16], uint32_t now)
{
    const AHENTRY *e = ah_lookup(arp_table, key);
    if (e == nullptr)
        return false;
    if (__atomic_load_n(&e->loc, __ATOMIC_RELAXED))
        return true;
    uint32_t last = __atomic_load_n(&e->last_answer, __ATOMIC_RELAXED);
    if (last == 0)
        return false;
    int limit = param_value(P_ARPTIMEOUT);
    return limit == 0 || now - last < (uint32_t)limit;
}

bool
has_entry(const uint8_t key[16])
{
    return ah_lookup(arp_table, key) != nullptr;
}

// Appends text at *pos within out[len], always terminated.
void
append(char *out, size_t len, size_t *pos, const char *text)
{
    if (*pos >= len)
        return;
    size_t n = strnlen(text, len - *pos - 1);
    memcpy(out + *pos, text, n);
    *pos += n;
    out[*pos] = '\0';
}

void
append_check(char *out, size_t len, size_t *pos, const char *name, bool up)
{
    char part[32];
    snprintf(part, sizeof part, ",%s:%s", name, up ? "up" : "down");
    append(out, len, pos, part);
}

void
append_value(char *out, size_t len, size_t *pos, const char *name, bool up, uint32_t value)
{
    char part[40];
    if (up)
        snprintf(part, sizeof part, ",%s:%u", name, value);
    else
        snprintf(part, sizeof part, ",%s:down", name);
    append(out, len, pos, part);
}

// Whether any enabled target of server s is operational; the backup list
// counts, since the server serves from it when its list fails.
bool
server_has_operational_target(int s)
{
    const SERVER &srv = cfg.servers[s];
    for (int i = 0; i < srv.ntargets; i++)
        if (target_operational(srv.targets[i]))
            return true;
    for (int i = 0; i < srv.nbackups; i++)
        if (target_operational(srv.backups[i]))
            return true;
    return false;
}

void
report_servers_down(int n)
{
    int ref = cfg.targets[n].server;
    if (ref == 0)
        return;
    for (int s = 1; s <= MAXSERVER; s++) {
        if (ref != SERVERREF_SEVERAL && s != ref)
            continue;
        if (!cfg.servers[s].registered || !server_lists(s, n))
            continue;
        if (!server_has_operational_target(s))
            log_message(5, "all enabled targets of server %d down", s);
    }
}

// Disables target n as `disable target` would, for autodisable.
void
autodisable(int n)
{
    CommandLockGuard hold;
    TARGET &t = cfg.targets[n];
    if (!t.enabled)
        return;
    t.enabled = 0;
    target_registry->enabled--;
}

// The verdict of one check that is on; a failing ping check is described
// on standard error in debug mode.
CHECKVERDICT
probe_verdict(const PROBE4 &c, uint32_t now)
{
    return check_verdict(load(c.lastok), load(c.started), c.timeout, now);
}

CHECKVERDICT
probe_verdict(const PROBE6 &c, uint32_t now)
{
    return check_verdict(load(c.lastok), load(c.started), c.timeout, now);
}

// Judges one target: the rules in order, each able to make it down. A
// target whose checks all pass but one or more of them are not yet known
// is itself not yet known: it keeps the state it had.
CHECKVERDICT
target_verdict(int n, uint32_t now)
{
    const TARGET &t = cfg.targets[n];
    if (!t.enabled)
        return CHECK_DOWN;
    uint8_t key4[16];
    bool has4 = !ipv4_is_zero(t.ipaddr), has6 = !ipv6_is_zero(t.ipaddr6);
    if (has4)
        ipv4_mapped(key4, t.ipaddr);
    if ((has4 && !has_entry(key4)) || (has6 && !has_entry(t.ipaddr6)))
        return CHECK_DOWN;
    if ((has6 || has4) && !entry_answers(has6 ? t.ipaddr6 : key4, now))
        return CHECK_DOWN;
    CHECKVERDICT result = CHECK_UP;
    auto judge = [&result](CHECKVERDICT v) {
        if (v == CHECK_UNKNOWN)
            result = CHECK_UNKNOWN;
        return v != CHECK_DOWN;
    };
    if (t.ping.interval > 0 && !judge(probe_verdict(t.ping, now))) {
        if (dmn.debug) {
            fprintf(stderr, "  targetindex: %d\n", n);
            fprintf(stderr, "ping_interval: %d\n", t.ping.interval);
            fprintf(stderr, "  ping_lastok: %d\n", (int)load(t.ping.lastok));
            fprintf(stderr, " ping_timeout: %d\n", t.ping.timeout);
            fprintf(stderr, " get_uptime(): %d\n", (int)now);
        }
        return CHECK_DOWN;
    }
    if (t.ping6.interval > 0 && !judge(probe_verdict(t.ping6, now)))
        return CHECK_DOWN;
    if (t.tcpopen.interval > 0 && !judge(probe_verdict(t.tcpopen, now)))
        return CHECK_DOWN;
    if (t.tcpopen6.interval > 0 && !judge(probe_verdict(t.tcpopen6, now)))
        return CHECK_DOWN;
    if (t.agent.interval > 0 && !judge(probe_verdict(t.agent, now)))
        return CHECK_DOWN;
    if (t.agent6.interval > 0 && !judge(probe_verdict(t.agent6, now)))
        return CHECK_DOWN;
    const SCRIPTCHECK *scripts[] = {&t.ascript, &t.script, &t.script6};
    for (const SCRIPTCHECK *c : scripts)
        if (c->cmd[0] != '\0' && c->interval > 0 &&
            !judge(check_verdict(load(c->lastok), load(c->started), c->timeout, now)))
            return CHECK_DOWN;
    return result;
}

// Stores the verdict as target n's state; a change is counted with its
// time (the metrics show both), logged and raises the alert (and, going down, counts towards autodisable). Nothing happens
// while the state stays as it is, so running this every second repeats
// no message, alert or count.
void
apply_verdict(int n, CHECKVERDICT verdict)
{
    TARGET &t = cfg.targets[n];
    bool was = t.operational != 0;
    bool is = verdict == CHECK_UNKNOWN ? was : verdict == CHECK_UP;
    if (was == is)
        return;
    __atomic_store_n(&t.operational, is ? 1 : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&t.transitions, t.transitions + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&t.changed_at, (int64_t)time(nullptr), __ATOMIC_RELAXED);
    char status[STATUSLEN];
    target_status_text(n, status, sizeof status);
    if (was) {
        if (t.name[0] != '\0')
            log_message(5, "target %d (%s) down (%s)", n, t.name, status);
        else
            log_message(5, "target %d down (%s)", n, status);
        report_servers_down(n);
        if (t.autodisable && t.enabled && ++t.failures >= t.autodisablecount) {
            autodisable(n);
            if (t.name[0] != '\0')
                log_message(5, "target %d (%s) automatically disabled (autodisable=on, failed %d times)", n, t.name,
                            t.failures);
            else
                log_message(5, "target %d automatically disabled (autodisable=on, failed %d times)", n, t.failures);
        }
        pthread_mutex_lock(&t.lock);
        memcpy(t.status_down, status, sizeof status);
        t.alert_pending = 1;
        pthread_mutex_unlock(&t.lock);
    } else {
        if (t.name[0] != '\0')
            log_message(5, "target %d (%s) operational (%s)", n, t.name, status);
        else
            log_message(5, "target %d operational (%s)", n, status);
        pthread_mutex_lock(&t.lock);
        memcpy(t.status_up, status, sizeof status);
        t.upalert_pending = 1;
        pthread_mutex_unlock(&t.lock);
    }
}

bool
gwcheck_fails(const GWCHECK &c, uint32_t now)
{
    return c.interval > 0 && !check_passes(load(c.lastok), c.timeout, now);
}

// The gateway address has an entry with a MAC.
bool
gateway_resolved(const uint8_t key[16])
{
    AHHOP hop;
    return ah_resolve(arp_table, key, &hop) && !mac_is_zero(hop.mac);
}

bool
gateway_passes(uint32_t now)
{
    const GATEWAY &gw = cfg.gateway;
    if (!gw.configured)
        return false;
    if (gw.active4) {
        if (gwcheck_fails(gw.ping, now) || gwcheck_fails(gw.arp, now))
            return false;
        uint8_t key[16];
        ipv4_mapped(key, gw.ipaddr);
        if (!ipv4_is_zero(gw.ipaddr) && !gateway_resolved(key))
            return false;
    }
    if (gw.active6) {
        if (!ipv6_is_zero(gw.ipaddr6) && !gateway_resolved(gw.ipaddr6))
            return false;
        if (gwcheck_fails(gw.ping6, now) || gwcheck_fails(gw.nd6, now))
            return false;
    }
    return true;
}

} // namespace

bool
check_passes(uint32_t lastok, int32_t timeout, uint32_t now)
{
    return lastok != 0 && now - lastok < (uint32_t)timeout;
}

CHECKVERDICT
check_verdict(uint32_t lastok, uint32_t started, int32_t timeout, uint32_t now)
{
    if (check_passes(lastok, timeout, now))
        return CHECK_UP;
    if (lastok == 0 && started != 0 && now - started < (uint32_t)timeout)
        return CHECK_UNKNOWN;
    return CHECK_DOWN;
}

void
check_answer_failed(uint32_t &lastok, uint32_t &started)
{
    __atomic_store_n(&started, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&lastok, 0, __ATOMIC_RELAXED);
}

bool
target_arp_up(int n)
{
    const TARGET &t = cfg.targets[n];
    if (ipv4_is_zero(t.ipaddr))
        return false;
    uint8_t key[16];
    ipv4_mapped(key, t.ipaddr);
    return entry_answers(key, get_uptime());
}

bool
target_nd6_up(int n)
{
    const TARGET &t = cfg.targets[n];
    return !ipv6_is_zero(t.ipaddr6) && entry_answers(t.ipaddr6, get_uptime());
}

void
target_status_text(int n, char *out, size_t len)
{
    if (len == 0)
        return;
    out[0] = '\0';
    if (!valid_target(n))
        return;
    const TARGET &t = cfg.targets[n];
    uint32_t now = get_uptime();
    size_t pos = 0;
    if (!ipv4_is_zero(t.ipaddr))
        append(out, len, &pos, target_arp_up(n) ? "arp:up" : "arp:down");
    if (!ipv6_is_zero(t.ipaddr6)) {
        if (pos != 0)
            append(out, len, &pos, ",");
        append(out, len, &pos, target_nd6_up(n) ? "nd6:up" : "nd6:down");
    }
    uint32_t value = __atomic_load_n(&t.agent_value, __ATOMIC_RELAXED);
    if (t.ping.interval > 0)
        append_check(out, len, &pos, "ping", check_passes(load(t.ping.lastok), t.ping.timeout, now));
    if (t.ping6.interval > 0)
        append_check(out, len, &pos, "ping6", check_passes(load(t.ping6.lastok), t.ping6.timeout, now));
    if (t.tcpopen.interval > 0)
        append_check(out, len, &pos, "tcpopen", check_passes(load(t.tcpopen.lastok), t.tcpopen.timeout, now));
    if (t.tcpopen6.interval > 0)
        append_check(out, len, &pos, "tcpopen6", check_passes(load(t.tcpopen6.lastok), t.tcpopen6.timeout, now));
    if (t.agent.interval > 0)
        append_value(out, len, &pos, "agent", check_passes(load(t.agent.lastok), t.agent.timeout, now), value);
    if (t.agent6.interval > 0)
        append_value(out, len, &pos, "agent6", check_passes(load(t.agent6.lastok), t.agent6.timeout, now), value);
    if (t.ascript.cmd[0] != '\0' && t.ascript.interval > 0)
        append_value(out, len, &pos, "ascript", check_passes(load(t.ascript.lastok), t.ascript.timeout, now),
                     value);
    if (t.script.cmd[0] != '\0' && t.script.interval > 0)
        append_check(out, len, &pos, "script", check_passes(load(t.script.lastok), t.script.timeout, now));
    if (t.script6.cmd[0] != '\0' && t.script6.interval > 0)
        append_check(out, len, &pos, "script6", check_passes(load(t.script6.lastok), t.script6.timeout, now));
}

bool
gateway_check_up(const GWCHECK &c)
{
    return check_passes(load(c.lastok), c.timeout, get_uptime());
}

void
evaluate_gateway()
{
    GATEWAY &gw = cfg.gateway;
    int before = gw.state;
    int now_state = gateway_passes(get_uptime()) ? 1 : 0;
    gw.state = now_state;
    if (before == now_state || !gw.configured)
        return;
    bool alerts = !(vrrp_backup() && param_value(P_BACKUPALERTS) == 0);
    if (now_state == 0) {
        log_message(5, "gateway down");
        if (alerts && gw.alert[0] != '\0')
            run_alert_command(gw.alert);
    } else {
        log_message(5, "gateway operational");
        if (alerts && gw.upalert[0] != '\0')
            run_alert_command(gw.upalert);
    }
}

void
evaluate_targets()
{
    // A reload rebuilds the running targets one command line after another
    // (disabled, unregistered, set, registered, enabled). The verdicts are
    // therefore taken first, side-effect free, and applied only when no
    // rebuild began or ended meanwhile; a second skipped so is judged at
    // the next one. The verdicts live only for this call (the I/O
    // thread's once-a-second step).
    uint8_t verdict[MAXTARGET + 1];
    uint32_t rebuild = reload_rebuild_count();
    if (rebuild % 2 != 0)
        return;
    uint32_t now = get_uptime();
    for (int n = 1; n <= MAXTARGET; n++)
        verdict[n] = cfg.targets[n].registered ? (uint8_t)target_verdict(n, now) : (uint8_t)CHECK_DOWN;
    if (reload_rebuild_count() != rebuild)
        return;
    for (int n = 1; n <= MAXTARGET; n++) {
        TARGET &t = cfg.targets[n];
        if (t.registered)
            apply_verdict(n, (CHECKVERDICT)verdict[n]);
        else
            t.operational = 0;
    }
}
