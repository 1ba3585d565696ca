// sd_notify for the unit's Type=notify: readiness, reloads and a status
// line. sd_notify opens a datagram socket per call, so the messages cost a
// few system calls at start-up, per reload and per change of the status
// text, never per frame.
#include "daemon/notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <systemd/sd-daemon.h>

#include "command/process.h"
#include "config/config_state.h"
#include "config/vrrp_state.h"
#include "daemon/daemon_state.h"

bool notify_status_text(char *buf, size_t size, const char *head, const NOTIFYCOUNTS &c)
{
    if (size == 0)
        return false;
    // The counts, of bounded length, go behind the head, and the whole is
    // cut to size.
    char tail[128];
    if (c.vrrp != nullptr)
        snprintf(tail, sizeof tail, ", %d server%s, %d target%s, VRRP %.32s", c.servers, c.servers == 1 ? "" : "s",
                 c.targets, c.targets == 1 ? "" : "s", c.vrrp);
    else
        snprintf(tail, sizeof tail, ", %d server%s, %d target%s", c.servers, c.servers == 1 ? "" : "s", c.targets,
                 c.targets == 1 ? "" : "s");
    size_t h = strnlen(head, size - 1);
    size_t t = strnlen(tail, size - 1 - h);
    memcpy(buf, head, h);
    memcpy(buf + h, tail, t);
    buf[h + t] = '\0';
    return head[h] == '\0' && tail[t] == '\0';
}

NOTIFYCOUNTS notify_counts()
{
    NOTIFYCOUNTS c = {0, 0, nullptr};
    // Read beside the command threads that change them: a count a moment
    // old is corrected by the next second's refresh.
    for (int n = 1; n <= MAXSERVER; n++)
        if (__atomic_load_n(&cfg.servers[n].enabled, __ATOMIC_RELAXED))
            c.servers++;
    for (int n = 1; n <= MAXTARGET; n++)
        if (__atomic_load_n(&cfg.targets[n].enabled, __ATOMIC_RELAXED))
            c.targets++;
    if (vrrp_identity_set())
        c.vrrp = vrrp_state_word();
    return c;
}

void notify_reset(NOTIFYSTATE &n)
{
    n.lock = PTHREAD_MUTEX_INITIALIZER;
    n.active = false;
    n.reloading = false;
    n.head[0] = '\0';
    n.sent[0] = '\0';
}

void notify_start()
{
    NOTIFYSTATE &n = daemon_state.notify;
    const char *socket = getenv("NOTIFY_SOCKET");
    // A detaching start leaves its parent behind: the process systemd would
    // hear from is not the one it started, so only the foreground speaks.
    n.active = dmn.foreground && socket != nullptr && socket[0] != '\0';
}

// Sends "<first>STATUS=<n.sent>"; the caller holds the lock.
static void send_locked(const NOTIFYSTATE &n, const char *first)
{
    // The first lines are at most "RELOADING=1", "MONOTONIC_USEC=<n>" and
    // "READY=1", each with its newline.
    char msg[64 + sizeof "STATUS=" + NOTIFY_STATUS_SIZE];
    snprintf(msg, sizeof msg, "%.63sSTATUS=%s", first, n.sent);
    sd_notify(0, msg);
}

// The status text anew into n.sent, then sent after first.
static void send_status_locked(NOTIFYSTATE &n, const char *first)
{
    notify_status_text(n.sent, sizeof n.sent, n.head, notify_counts());
    send_locked(n, first);
}

void notify_ready()
{
    NOTIFYSTATE &n = daemon_state.notify;
    if (!n.active)
        return;
    pthread_mutex_lock(&n.lock);
    snprintf(n.head, sizeof n.head, "running");
    send_status_locked(n, "READY=1\n");
    pthread_mutex_unlock(&n.lock);
}

void notify_reload_begun()
{
    NOTIFYSTATE &n = daemon_state.notify;
    if (!n.active)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long usec = (unsigned long long)now.tv_sec * 1000000ULL + (unsigned long long)now.tv_nsec / 1000;
    char first[64];
    snprintf(first, sizeof first, "RELOADING=1\nMONOTONIC_USEC=%llu\n", usec);
    pthread_mutex_lock(&n.lock);
    n.reloading = true;
    snprintf(n.sent, sizeof n.sent, "reloading");
    send_locked(n, first);
    pthread_mutex_unlock(&n.lock);
}

void notify_reload_ended(const char *failure)
{
    NOTIFYSTATE &n = daemon_state.notify;
    if (!n.active)
        return;
    pthread_mutex_lock(&n.lock);
    if (failure == nullptr)
        snprintf(n.head, sizeof n.head, "reloaded");
    else
        snprintf(n.head, sizeof n.head, "reload failed: %s", failure);
    n.reloading = false;
    send_status_locked(n, "READY=1\n");
    pthread_mutex_unlock(&n.lock);
}

void notify_second()
{
    NOTIFYSTATE &n = daemon_state.notify;
    if (!n.active)
        return;
    pthread_mutex_lock(&n.lock);
    if (!n.reloading && n.head[0] != '\0') {
        char text[NOTIFY_STATUS_SIZE];
        notify_status_text(text, sizeof text, n.head, notify_counts());
        if (strcmp(text, n.sent) != 0) {
            memcpy(n.sent, text, sizeof n.sent);
            send_locked(n, "");
        }
    }
    pthread_mutex_unlock(&n.lock);
}
