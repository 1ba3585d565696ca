// Telling systemd how the daemon stands, through sd_notify: READY=1 once
// the configuration is loaded and the interfaces and command pipes are
// open, RELOADING=1 and READY=1 around a reload, and a STATUS= line that
// names the servers and targets in service and the VRRP state and is sent
// again whenever they change. Only a daemon in the foreground (`kvn -f
// start`, as the unit runs it) whose environment names NOTIFY_SOCKET
// speaks; everywhere else every call here does nothing.
#pragma once

#include <cstddef>
#include <pthread.h>

constexpr size_t NOTIFY_STATUS_SIZE = 256;

// What the STATUS= line tells after its head.
struct NOTIFYCOUNTS {
    int servers;       // enabled servers
    int targets;       // enabled targets
    const char *vrrp;  // the VRRP state word of `show vrrp`, null when VRRP is off
};

// The daemon floor's notification state, a member of daemon_state.
struct NOTIFYSTATE {
    pthread_mutex_t lock;                // orders the reload's messages and the second's refresh
    bool active;                         // foreground daemon with NOTIFY_SOCKET set
    bool reloading;                      // between RELOADING=1 and its READY=1
    char head[NOTIFY_STATUS_SIZE];       // "running", "reloaded" or "reload failed: <why>"
    char sent[NOTIFY_STATUS_SIZE];       // the last STATUS= text sent
};

// "<head>, <n> server(s), <m> target(s)[, VRRP <state>]", cut to size;
// false when it was cut.
bool notify_status_text(char *buf, size_t size, const char *head, const NOTIFYCOUNTS &c);

// The counts of the running configuration.
NOTIFYCOUNTS notify_counts();

// Decides whether this process speaks to systemd: a foreground daemon with
// NOTIFY_SOCKET set. Start-up calls it once it knows whether it detaches.
void notify_start();

// READY=1 with the first STATUS= line; start-up calls it right before the
// I/O loop.
void notify_ready();

// The reload's two ends (the admin floor's reload hooks): RELOADING=1 with
// MONOTONIC_USEC= (systemd 253 pairs it with the reload it started;
// earlier ones ignore the field), then READY=1 with the outcome in STATUS=;
// failure is null when the reload applied the files.
void notify_reload_begun();
void notify_reload_ended(const char *failure);

// Once a second (the daemon's regular callback): STATUS= again when the
// text has changed since the last one sent, outside a reload.
void notify_second();

// Back to inactive with no text; the lock is made anew.
void notify_reset(NOTIFYSTATE &n);
