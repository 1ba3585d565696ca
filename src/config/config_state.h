// The one global configuration state: the four object tables, the gateway,
// the VRRP settings, the lifecycle counts and the nat outside holder, plus
// the initial values every record takes at start-up; and the object
// model's own state record (CONFIGSTATE: the reload's scratch copy, the
// rebuild counter, the table generations).
#pragma once

#include <atomic>

#include "config/object_types.h"
#include "config/slot_lock.h"

struct CONFIG {
    std::array<INTERFACE, MAXINTERFACE + 1> interfaces; // interfaces 1..29, slot 0 unused
    std::array<NETWORK, MAXNETWORK + 1> networks;       // networks 1..10, slot 0 unused
    std::array<SERVER, MAXSERVER + 1> servers;          // servers 1..1024, slot 0 unused
    std::array<TARGET, MAXTARGET + 1> targets;          // targets 1..2048, slot 0 unused

    // The server registry and the target registry (INDEXREGISTRY, mapping
    // (address, port) to a server or target number) live with their
    // operations in config/index_registry.h; each carries its own count of
    // entries and count of enabled objects, kept by the lifecycle commands.

    GATEWAY gateway;                  // the default gateway and its checks
    VRRPCONF vrrp;                    // VRRP settings and node state
    NATOUTSIDE natoutside;            // the enabled nat outside network, if any

    int32_t registered_interfaces;    // interfaces with registered = 1
    int32_t enabled_interfaces;       // interfaces with enabled = 1
    int32_t registered_networks;      // networks with registered = 1
    int32_t enabled_networks;         // networks with enabled = 1

    int32_t proxy_in_use;             // some enabled server has proxy on (set by the configuration check)
    std::array<SESSIONGROUP, MAXSESSIONGROUP + 1> sessiongroups; // groups 0..100 (set by the check)

    // Every server and target record as it was just before pass 2 of a
    // configuration reload; read by `enable target` and the post-reload
    // session sweep.
    std::array<SERVER, MAXSERVER + 1> shadow_servers;
    std::array<TARGET, MAXTARGET + 1> shadow_targets;
};

extern CONFIG cfg;

// Whether server s (a valid number) lists target n in its target list or
// its backup list.
inline bool server_lists(int s, int n)
{
    const SERVER &srv = cfg.servers[s];
    for (int i = 0; i < srv.ntargets; i++)
        if (srv.targets[i] == n)
            return true;
    for (int i = 0; i < srv.nbackups; i++)
        if (srv.backups[i] == n)
            return true;
    return false;
}

struct INDEXREGISTRY;

// The configuration that commands read and change: cfg itself, or during
// the dry run of a reload (reload pass 1) the scratch copy that
// cfg_scratch_begin took, so the dry run can register, enable and change
// servers and targets for real while the packet path goes on reading cfg.
// The offline check's dry run edits cfg: that process has no packet path.
// Writers, show items and the packet path read cfg directly.
CONFIG &cfg_edit();
// The registry that goes with cfg_edit(): `running` (server_registry or
// target_registry) itself, or its scratch copy.
INDEXREGISTRY *registry_edit(INDEXREGISTRY *running);
// Makes the scratch copy, both registries included, equal to the running
// configuration. The storage is taken from the heap on the first call and
// kept; allocation failure ends the process (exit code 71).
void cfg_scratch_begin();

// What the records' defaults take from the subsystems above the model:
// the balancer fills it in at start-up (slb_install_hooks), before the
// first config_init_tables.
struct MODELHOOKS {
    SIDHANDLER server_sid;           // a server's session identifier ("src")
    SIDHANDLER target_sid;           // a target's reply session identifier ("dst")
    void (*target_cleared)(int n);   // target n went back to its defaults: its traffic counters restart
};
extern MODELHOOKS model_hooks;

// Puts every table into its start-up state: all records zero and
// unregistered, then server_init on every server, target_defaults on every
// target, network_defaults on every network, one reading thread per
// interface, and the VRRP virtual MAC prefix. Also clears the gateway,
// VRRP settings, counts, nat outside holder and session groups. Called once
// at start-up (and by tests to start from a clean state); it must not run
// while per-object threads are alive.
void config_init_tables();

// The server initialisation applied at start-up and by `purge server`:
// GSLB TTL 600, session identifier "src", snat off, session counters, bound
// networks and round-robin cursors cleared, lock re-initialised. Addresses,
// ports, protocol, method, timeouts, lists, name and plugin are kept.
void server_init(SERVER &s);

// The target defaults applied at start-up and by `purge target`: pseudo,
// autodisable, screate, snat, dsr, softdisabled off; autodisablecount 1;
// no lgrp; weight 1, offset 0, scale 1.0; the three scripts, alert and
// upalert cleared; trackval and the session/agent limits 0; session
// identifier "dst"; run-time probe results, counters, history and pending
// alerts cleared, no sticky interface. Name, addresses, router, port,
// protocol and the ping, agent and tcpopen settings are kept, and so are
// registered/enabled, probes_started and the lock (probe and sampler
// threads may be using it).
void target_defaults(TARGET &t);

// The network start-up state: the whole record zeroed, no sync interface.
void network_defaults(NETWORK &n);

// Advanced by one when reload pass 2 begins to rebuild the running servers
// and targets and again when it ends, so it is odd meanwhile. A reader in
// another thread that finds the same even value before and after reading
// the targets read no half-rebuilt target.
uint32_t reload_rebuild_count();
// Reload pass 2 calls them around its rebuild: the counter advances, and
// no frame is between model_frame_begin and model_frame_end meanwhile
// (begin waits for the frames in flight; new ones wait for end).
void reload_rebuild_begin();
void reload_rebuild_end();

// The packet path's hold on servers and targets: a module that finds a
// server or target for a frame, selects a target and makes or moves a
// session (slb, llb) holds it for the frame, so that no frame sees a
// server or target that a reload has torn down and not yet rebuilt, and
// no session moves because its target was gone for those milliseconds.
// A per-thread reader lock (config/slot_lock.h): frames on different
// threads share nothing. Taken before any table's lock.
void model_frame_begin();
void model_frame_end();

// After a successful reload: true when a session of server `server` on
// target `target` may stay, i.e. both objects kept their IPv4 and IPv6
// addresses (compared with the shadow copies taken before pass 2) and the
// target is still in the server's target or backup list.
bool reload_session_survives(int server, int target);

// The object model's state beside cfg, params and the registries.
struct CONFIGSTATE {
    // The dry run's copy of the configuration and its registries, made by
    // cfg_scratch_begin on the first reload (ten megabytes that a daemon
    // never reloaded does not need); written by reload pass 1 under the
    // command lock.
    CONFIG *scratch_cfg;
    INDEXREGISTRY *scratch_servers;
    INDEXREGISTRY *scratch_targets;
    // reload_rebuild_count's counter: reload pass 2 (command lock) advances
    // it, other threads read it with acquire-release operations.
    uint32_t rebuild_count;
    // The frames' hold on servers and targets (model_frame_begin), which
    // reload pass 2 takes as writer. Zeroed memory is an unheld lock.
    SLOTLOCK frames;
    // The last generation handed to an index registry, drawn at creation and
    // under a registry's writer lock (config/index_registry.cpp). One
    // counter for every registry, so that a registry made where a
    // discarded one was never repeats one of its generations.
    std::atomic<uint64_t> registry_generation;
    // The same for the pool-backed locked tables (config/pool.cpp).
    std::atomic<uint64_t> pool_generation;
};

extern CONFIGSTATE config_state;

// Back to the start values: the rebuild counter at 0. Kept: the scratch
// copy's storage (the next reload overwrites it whole) and the two
// generation counters, which only ever grow: the lookup caches of every
// thread may still hold rows of an old generation, and a counter that
// started again would hand that generation out a second time.
void config_state_reset();
