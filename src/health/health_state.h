// The state of the health subsystem in one record: the reaper's table of
// released children, the probe sender's counters, and what the external
// commands keep (the switch that allows them, the script threads' wait,
// the threads running, the detached commands and the plugins' links).
// The checks' own state (counters, last good answers, operational flags)
// is in the target and gateway records of the configuration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "config/object_types.h"
#include "health/probes.h"

// ---------------------------------------------------------------------------
// Children (health/children.cpp)

// Every server's plugin can be alive at once; the rest is room for killed
// plugins whose end the reaper has not seen yet.
constexpr int ORPHANMAX = MAXSERVER + 64;

// The reaper's table. Written by child_release (any thread) and the
// SIGCHLD handler, through atomics only (the handler may run on any
// thread, at any moment).
struct CHILDRENSTATE {
    std::array<std::atomic<pid_t>, ORPHANMAX> orphans{};  // released pids; 0 free, -1 a sweep is looking
    std::atomic<int> orphans_used{0};                     // entries below this index have been used
    std::atomic<unsigned> sigchld_seen{0};                // SIGCHLD handler runs
    std::atomic<bool> reaper_on{false};                   // children_install_reaper has run
};

// ---------------------------------------------------------------------------
// Probes (health/probes.cpp), written by the I/O thread alone

struct PROBESTATE {
    uint16_t syn_port = PROBE_PORT_FIRST;  // the connect check's next SYN source port
    // Targets already probed in the current walk of the target registry: a
    // target registered under both an IPv4 and an IPv6 key has two entries,
    // and probing it for each would run its checks twice as often as
    // configured. probed_in_walk[n] holds the number of the walk that
    // probed target n.
    uint32_t walk_number = 0;
    std::array<uint32_t, MAXTARGET + 1> probed_in_walk{};
};

// ---------------------------------------------------------------------------
// External commands and plugins (health/scripts.cpp)

// A command waiting in or run by a detached thread. The thread gets its
// own copy of the text: the caller's field may change while it runs.
struct DETACHEDCMD {
    std::atomic<int> busy{0};   // 1 from the start until the run has ended
    char text[CMDLEN]{};        // the command
};

// Alerts, init commands and VRRP scripts running at once. A thread that
// cannot be created (logged by run_thread_and_detach) keeps its slot.
constexpr int DETACHEDMAX = 64;

constexpr int PIDFD_GONE = -1;       // the process had ended before its pidfd was taken
constexpr int PIDFD_USE_KILL = -2;   // the kernel has no pidfds: signal by pid
constexpr int PLUGIN_LINEMAX = 1023; // longest reply line read

// What the daemon keeps per plugin beside the server record.
struct PLUGINLINK {
    std::mutex lock;                  // one exchange at a time; start and stop take it too
    int pidfd = PIDFD_GONE;           // pidfd of the running plugin
    int len = 0;                      // bytes held in buf
    char buf[PLUGIN_LINEMAX + 1]{};   // reply bytes read but not yet taken as a line
};

// The script threads' wait between rounds: sleeps the given seconds
// (through interruptions) and returns true. The start value of
// SCRIPTSSTATE::wait.
bool script_sleep(int seconds);

struct SCRIPTSSTATE {
    // 1 (the start value) lets the daemon start external commands; 0 keeps
    // plugin_start, the script threads, the commands run once and
    // run_command from starting any. For a process that runs command lines
    // nobody checked (the command fuzz harness), where a plugin, a script or
    // an alert would be any shell command the input names. Atomic: the
    // threads that run commands read it while the process that owns them
    // may change it.
    std::atomic<int> external_commands{1};
    // How the script threads wait between rounds: waits the given seconds
    // and returns true, or returns false to end the calling thread. The
    // daemon's wait (script_sleep) sleeps the whole time and never ends a
    // thread; tests put in a quicker wait that also ends the threads before
    // the tables are reset. Set before threads start; read by them.
    bool (*wait)(int seconds) = script_sleep;
    // Threads started by scripts_start that have not ended: counted up by
    // scripts_start before a thread starts, down by the thread as it ends.
    std::atomic<int> threads_running{0};
    // The commands run once; a slot is claimed by start_detached (busy 0
    // to 1) and given back by its thread.
    std::array<DETACHEDCMD, DETACHEDMAX> detached{};
    // Per server (1..MAXSERVER); each under its own lock.
    std::array<PLUGINLINK, MAXSERVER + 1> links{};
};

struct HEALTHSTATE {
    CHILDRENSTATE children;
    PROBESTATE probes;
    SCRIPTSSTATE scripts;
};

extern HEALTHSTATE health_state;

// Puts the record back to what a freshly started daemon holds: the probe
// counters at their start, every server's plugin ended (so the server
// records must still name them: call it before the configuration tables
// are cleared) and its link empty. Keeps, on purpose:
// - the reaper's table and flags: they mirror the process's SIGCHLD
//   handler, which stays installed, and children released to it must
//   still be collected;
// - external_commands and wait: choices of the process that runs the
//   commands (the fuzz harness keeps commands off across its resets, a
//   test's quick wait stays while its threads run);
// - threads_running and the detached slots: their threads are running and
//   give them back themselves;
// - the links' locks.
void health_state_reset();
