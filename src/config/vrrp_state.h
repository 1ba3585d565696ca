// The node's VRRP state as every subsystem asks about it. The VRRP
// subsystem (src/ha) sets the state; the questions read only the
// configuration record, so the packet path, the health checks and the
// session table ask them here, below the subsystem that runs VRRP.
//
// These are the only definitions of what "VRRP is configured" and "this
// node is backup" mean; every subsystem asks them here instead of testing
// the VRRP settings itself.
#pragma once

#include "config/config_state.h"

// Every frame's modules ask them, so they are defined here, inline.

// vrid and priority are set (the VRRP network may still be missing). An
// IPv6 network needs this much VRRP, and `show vrrp` reports the state
// from here on instead of OFF.
inline bool vrrp_identity_set() { return cfg.vrrp.vrid != 0 && cfg.vrrp.priority != 0; }

// vrid, priority and the VRRP network are set (the network may be
// disabled): the once-a-second timer step runs, the virt addresses of the
// networks take the virtual MAC, and only a master sends the reminder
// announcements.
inline bool vrrp_settings_complete() { return vrrp_identity_set() && cfg.vrrp.network != 0; }

// VRRP is configured: vrid, priority and the VRRP network are set and that
// network is enabled. Servers with IPv6 addresses, the strict MAC test and
// the VRRP start and stop depend on it.
inline bool vrrp_configured()
{
    int n = cfg.vrrp.network;
    return vrrp_settings_complete() && valid_network(n) && cfg.networks[n].enabled;
}

// This node is a VRRP backup: VRRP is configured and the state is BACKUP.
// A backup drops the traffic for the shared addresses and stays silent.
inline bool vrrp_backup() { return vrrp_configured() && cfg.vrrp.state == VRRP_BACKUP; }

// The VRRP state is MASTER.
inline bool vrrp_is_master() { return __atomic_load_n(&cfg.vrrp.state, __ATOMIC_ACQUIRE) == VRRP_MASTER; }

// The word `show vrrp` gives the state once vrid and priority are set
// ("OFF" before is the listing's own): INITIALIZE, MASTER or BACKUP.
inline const char *vrrp_state_word()
{
    static const char *const words[] = {"INITIALIZE", "MASTER", "BACKUP"};
    int s = __atomic_load_n(&cfg.vrrp.state, __ATOMIC_ACQUIRE);
    return s >= 0 && s <= 2 ? words[s] : words[0];
}
