// The daemon log: every message goes to syslog (identity "Korvane",
// facility daemon) and into two in-memory rings, the recent ring shown by
// `show log` and the start-up log shown by `show startuplog`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

constexpr int LOG_RING_SIZE = 40;     // entries in each ring
constexpr int LOG_ENTRY_SIZE = 160;   // bytes per entry, 158 characters at most
constexpr int LOG_LINE_SIZE = 128;    // level digit, blank and 125 message characters

void log_init();  // the log lock; called once at start

// Writes one message at a syslog level (0 emergency .. 7 debug).
void log_message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A message a frame can cause (a frame that cannot be written or read, a
// hostile or broken frame) goes through a rate limit of its own: at most
// one line a second for its call site, and the first line after a quiet
// spell tells how many like it were left out. One static record per call
// site; threads share it, and a line left out costs one atomic add.
struct LOGRATE {
    std::atomic<uint32_t> second{0};      // uptime + 1 of the last line written; 0: none yet
    std::atomic<uint32_t> left_out{0};    // lines left out since then
};
void log_limited(LOGRATE &rate, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The system log: lines go to /dev/log (under KVN_ROOT) as ident[pid],
// facility daemon. A system log that takes nothing for a while costs lost
// lines (counted, log_system_dropped), never a frame thread that waits.
// The socket opens with the first message.
void log_open_system(const char *ident);
// A thread that reads frames calls this once: its lines are lost rather
// than wait when the system log is behind. Other threads (start-up, the
// commands, the checks) wait up to 200 ms for room before a line is lost,
// so a burst of start-up lines reaches a system log that reads them.
void log_never_wait();
void log_close_system();
uint64_t log_system_dropped();

// From now on messages go to the rings (and with -d to standard error)
// but not to the system log: the offline check is no daemon, and the
// connection to the system log would be a socket it must not open.
void log_without_syslog();

// Empties both rings; tests start from a clean log with it.
void log_reset();

// `show log`, `show startuplog`, `show debugscopes`.
int show_log(int argc, char **argv, FILE *out);
int show_startuplog(int argc, char **argv, FILE *out);
int show_debugscopes(int argc, char **argv, FILE *out);
