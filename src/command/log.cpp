// The daemon log and its two in-memory rings.
//
// The recent ring keeps the last 40 entries; its index names the slot the
// next entry goes to, which is also the oldest entry, so `show log` walks
// from the slot after it once around, showing at most 39. The start-up log
// keeps the first 40 entries of the process and is never overwritten.
#include "command/log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "command/command_state.h"
#include "command/process.h"

void log_init()
{
    pthread_mutex_init(&command_state.log.lock, nullptr);
}

void log_reset()
{
    LOGSTATE &lg = command_state.log;
    pthread_mutex_lock(&lg.lock);
    memset(lg.recent_ring, 0, sizeof lg.recent_ring);
    memset(lg.startup_log, 0, sizeof lg.startup_log);
    lg.ring_index = 0;
    lg.startup_count = 0;
    __atomic_store_n(&lg.no_syslog, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&lg.lock);
}

void log_without_syslog()
{
    LOGSTATE &lg = command_state.log;
    pthread_mutex_lock(&lg.lock);
    __atomic_store_n(&lg.no_syslog, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&lg.lock);
}

void log_open_system(const char *ident)
{
    SYSLOGSTATE &sl = command_state.syslog;
    pthread_mutex_lock(&sl.open_lock);
    snprintf(sl.ident, sizeof sl.ident, "%s", ident);
    pthread_mutex_unlock(&sl.open_lock);
}

void log_close_system()
{
    SYSLOGSTATE &sl = command_state.syslog;
    pthread_mutex_lock(&sl.open_lock);
    int fd = sl.fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    pthread_mutex_unlock(&sl.open_lock);
}

// How long this thread's lines may wait for room in the system log.
static thread_local int system_wait_ms = 200;

void log_never_wait()
{
    system_wait_ms = 0;
}

uint64_t log_system_dropped()
{
    return command_state.syslog.dropped.load(std::memory_order_relaxed);
}

// The connected socket, opened when there is none (or, with `stale`, in
// place of that one, whose reader went away). -1 when /dev/log takes no
// connection.
static int system_socket(int stale)
{
    SYSLOGSTATE &sl = command_state.syslog;
    int fd = sl.fd.load(std::memory_order_acquire);
    if (fd >= 0 && fd != stale)
        return fd;
    pthread_mutex_lock(&sl.open_lock);
    fd = sl.fd.load(std::memory_order_relaxed);
    if (fd < 0 || fd == stale) {
        if (fd >= 0)
            close(fd);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        kvn_root_path(a.sun_path, sizeof a.sun_path, "/dev/log");
        if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        sl.fd.store(fd, std::memory_order_release);
    }
    pthread_mutex_unlock(&sl.open_lock);
    return fd;
}

// One line to the system log, as syslog(3) writes it (priority, time,
// ident[pid]: message), sent without waiting. A full socket or a missing
// reader loses the line, counted; a reader that restarted is connected
// to again once.
static void system_log(int level, const char *message)
{
    SYSLOGSTATE &sl = command_state.syslog;
    if (sl.ident[0] == '\0')
        return;  // not opened: the tests' processes and the offline check
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char line[1200];
    int n = snprintf(line, sizeof line, "<%d>%s %s[%d]: %s", LOG_DAEMON | (level & 7), stamp, sl.ident,
                     (int)getpid(), message);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    int fd = system_socket(-1);
    for (int attempt = 0; fd >= 0 && attempt < 2; attempt++) {
        if (send(fd, line, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return;
        if (errno == EAGAIN && system_wait_ms > 0) {
            // Behind: a thread that may wait gives it a moment, once.
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, system_wait_ms) == 1 && send(fd, line, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                return;
            break;
        }
        if (errno != ECONNREFUSED && errno != ENOTCONN)
            break;  // still behind, or gone: the line is lost
        fd = system_socket(fd);
    }
    sl.dropped.fetch_add(1, std::memory_order_relaxed);
}

// One message to the system log and the rings. The system log is written
// outside the rings' lock and without waiting: a system log that is slow to
// take the message holds up no thread at all.
static void log_text(int level, const char *message)
{
    LOGSTATE &lg = command_state.log;
    if (!__atomic_load_n(&lg.no_syslog, __ATOMIC_RELAXED))
        system_log(level, message);
    pthread_mutex_lock(&lg.lock);

    // The level digit and blank, then at most 125 characters of the message.
    int head = snprintf(lg.line_buffer, sizeof lg.line_buffer, "%d ", level);
    snprintf(lg.line_buffer + head, sizeof lg.line_buffer - head, "%.125s", message);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char *entry = lg.recent_ring[lg.ring_index];
    // LOG_ENTRY_SIZE - 1 leaves room for 158 characters and the terminator;
    // cutting a longer entry is intended.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    snprintf(entry, LOG_ENTRY_SIZE - 1, "%4d/%02d/%02d %02d:%02d:%02d %s", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, lg.line_buffer);
#pragma GCC diagnostic pop
    if (lg.startup_count < LOG_RING_SIZE)
        memcpy(lg.startup_log[lg.startup_count++], entry, LOG_ENTRY_SIZE);
    if (dmn.debug) {
        fprintf(stderr, "%s\n", entry);
        fflush(stderr);
    }
    lg.ring_index = (lg.ring_index + 1) % LOG_RING_SIZE;
    pthread_mutex_unlock(&lg.lock);
}

void log_message(int level, const char *fmt, ...)
{
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    log_text(level, message);
}

void log_limited(LOGRATE &rate, int level, const char *fmt, ...)
{
    const uint32_t now = get_uptime() + 1;
    uint32_t last = rate.second.load(std::memory_order_relaxed);
    if (last == now || !rate.second.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        rate.left_out.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    uint32_t left = rate.left_out.exchange(0, std::memory_order_relaxed);
    if (left > 0 && n >= 0 && (size_t)n < sizeof message) {
        char more[48];
        snprintf(more, sizeof more, " (%u more like it left out)", left);
        size_t add = strnlen(more, sizeof message - 1 - (size_t)n);
        memcpy(message + n, more, add);
        message[(size_t)n + add] = '\0';
    }
    log_text(level, message);
}

// Copies a ring under the log lock, so that an entry being written by
// another thread is never printed half old, half new; the copy is printed
// without the lock, so a slow session does not hold up every logging thread.
static int
copy_ring(char copy[LOG_RING_SIZE][LOG_ENTRY_SIZE], const char ring[LOG_RING_SIZE][LOG_ENTRY_SIZE])
{
    LOGSTATE &lg = command_state.log;
    pthread_mutex_lock(&lg.lock);
    memcpy(copy, ring, sizeof(char[LOG_RING_SIZE][LOG_ENTRY_SIZE]));
    int index = lg.ring_index;
    pthread_mutex_unlock(&lg.lock);
    return index;
}

// The copy a listing prints from, one per thread (the command threads list
// at the same time); both listings use it, one after the other.
static thread_local char ring_copy[LOG_RING_SIZE][LOG_ENTRY_SIZE];

int show_log(int, char **, FILE *out)
{
    char (*copy)[LOG_ENTRY_SIZE] = ring_copy;
    int index = copy_ring(copy, command_state.log.recent_ring);
    for (int i = (index + 1) % LOG_RING_SIZE; i != index; i = (i + 1) % LOG_RING_SIZE) {
        if (copy[i][0] != '\0')
            fprintf(out, "  %s\n", copy[i]);
    }
    return 1;
}

int show_startuplog(int, char **, FILE *out)
{
    char (*copy)[LOG_ENTRY_SIZE] = ring_copy;
    copy_ring(copy, command_state.log.startup_log);
    for (int i = 0; i < LOG_RING_SIZE; i++) {
        if (copy[i][0] != '\0')
            fprintf(out, "  %s\n", copy[i]);
    }
    return 1;
}

static const char *const debugscope_texts[] = {
    "off",
    "target script debugging",
    "target ascript debugging",
    "server plugin debugging",
    "DNS library debugging",
    "location group (LGRP) debugging",
    "special session table (portrel) debugging",
    "debugging of session table syncing",
    "debugging of gratuitous ARP requests",
};

int show_debugscopes(int, char **, FILE *out)
{
    for (int i = 0; i < (int)(sizeof debugscope_texts / sizeof debugscope_texts[0]); i++)
        fprintf(out, "  %d %s\n", i, debugscope_texts[i]);
    return 1;
}
