// The SNMP bridge, daemon side: the two pipes, the thread that serves them
// and the reading of one request (see snmp.h).
#include "snmp/snmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command/log.h"
#include "command/process.h"
#include "config/parameters.h"
#include "snmp/snmp_state.h"

namespace {

// Makes one FIFO, narrower than its final mode until snmp_init has set its
// group and mode on the open descriptor. A leftover that is not a FIFO (a
// file, a link) is replaced.
void make_pipe(const char *pattern)
{
    char path[512], shown[512];
    kvn_path(path, sizeof path, pattern);
    kvn_shown_path(shown, sizeof shown, pattern);
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(path);
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        log_message(0, "cannot create snmp pipe %s, errno=%d", shown, errno);
        daemon_exit(EXIT_OSERR);
    }
}

// Opens a pipe for reading and writing, so that it never reports an end
// while no client has it open, and gives it its mode whatever the umask
// and whatever an earlier run left.
int open_pipe(const char *pattern, mode_t mode, int extra_flags)
{
    char path[512], shown[512];
    kvn_path(path, sizeof path, pattern);
    kvn_shown_path(shown, sizeof shown, pattern);
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | extra_flags);
    if (fd < 0) {
        log_message(0, "cannot open snmp pipe %s", shown);
        daemon_exit(EXIT_OSERR);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || fchmod(fd, mode) != 0) {
        log_message(0, "cannot create snmp pipe %s, errno=%d", shown, errno);
        daemon_exit(EXIT_OSERR);
    }
    return fd;
}

// Gives both pipes to the group `snmpgroup` names (its default when unset):
// the SNMP agent runs its pass programs as a user of that group, which
// writes requests and reads answers; nobody else may. Start-up, and every
// change of the parameter, call it.
void snmp_regroup()
{
    gid_t gid;
    char name[64];
    if (!param_snmpgroup(false, &gid, name, sizeof name))
        log_message(4, "snmp group %s unknown, snmp pipes go to group %s", text_params[PT_SNMPGROUP].current,
                    name);
    const struct {
        int fd;
        const char *pattern;
    } pipes[] = {{snmp_state.pipe_in, SNMP_PIPE_IN}, {snmp_state.pipe_out, SNMP_PIPE_OUT}};
    for (const auto &p : pipes) {
        if (p.fd >= 0 && fchown(p.fd, (uid_t)-1, gid) != 0) {
            char shown[512];
            kvn_shown_path(shown, sizeof shown, p.pattern);
            log_message(4, "cannot give snmp pipe %s to group %s, errno=%d", shown, name, errno);
        }
    }
}

// Reads a 4-digit field as the scanf conversion "%04d" does: optional
// white space and sign, then at most four characters of sign and digits.
bool scan4(const char **p, int *out)
{
    const char *s = *p;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    int width = 0, sign = 1, value = 0, digits = 0;
    if (*s == '-' || *s == '+') {
        sign = *s == '-' ? -1 : 1;
        s++;
        width++;
    }
    while (width < 4 && *s >= '0' && *s <= '9') {
        value = value * 10 + (*s - '0');
        s++;
        width++;
        digits++;
    }
    if (digits == 0)
        return false;
    *out = sign * value;
    *p = s;
    return true;
}

} // namespace

int snmp_answer(const char *request, int len, char *out, int cap)
{
    // The request as a terminated text; anything after a zero byte is not
    // part of it.
    char text[SNMP_REQUEST_MAX + 1];
    if (len < 1 || len > SNMP_REQUEST_MAX || cap < 2) {
        out[0] = '\n';
        out[1] = '\0';
        return 1;
    }
    memcpy(text, request, (size_t)len);
    text[len] = '\0';
    SNMPREQ r = {text[0], 0, 0, 0, 0};
    int *fields[4] = {&r.x, &r.y, &r.z, &r.inst};
    const char *p = text + 1;
    bool ok = r.kind == 'g' || r.kind == 'n';
    for (int i = 0; i < 4 && ok; i++) {
        ok = scan4(&p, fields[i]);
        if (ok && i < 3)
            ok = *p++ == ':';
    }
    // An instance outside 0..128 has no OID to answer under.
    if (!ok || r.inst < 0 || r.inst > KVN_MAXINSTANCE + 1) {
        out[0] = '\n';
        out[1] = '\0';
        return 1;
    }
    if (r.kind == 'g')
        snmp_get(r.x, r.y, r.z, r.inst, out, cap);
    else
        snmp_get_next(r.x, r.y, r.z, r.inst, out, cap);
    return (int)strlen(out);
}

bool snmp_discard_due(unsigned now, unsigned *count)
{
    snmp_state.discarded++;
    if (snmp_state.warned && now - snmp_state.warned_at < SNMP_WARN_INTERVAL)
        return false;
    *count = snmp_state.discarded;
    snmp_state.discarded = 0;
    snmp_state.warned_at = now;
    snmp_state.warned = true;
    return true;
}

void snmp_init()
{
    make_pipe(SNMP_PIPE_IN);
    make_pipe(SNMP_PIPE_OUT);
    snmp_state.pipe_in = open_pipe(SNMP_PIPE_IN, SNMP_PIPE_IN_MODE, 0);
    // Answers nobody reads must not stop the thread: a full pipe drops them.
    snmp_state.pipe_out = open_pipe(SNMP_PIPE_OUT, SNMP_PIPE_OUT_MODE, O_NONBLOCK);
    snmp_regroup();
    param_on_change(PT_SNMPGROUP, snmp_regroup);
}

void *snmp_thread(void *)
{
    // One request at a time: both buffers are this thread's, on its stack
    // (at least PTHREAD_STACK_MIN, 16 KiB, whatever pthreadstacksize says).
    char request[SNMP_READ_SIZE];
    char reply[SNMP_READ_SIZE + 64];
    for (;;) {
        ssize_t n = read(snmp_state.pipe_in, request, sizeof request);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log_message(5, "error %d reading from snmp pipe, snmp thread exiting", errno);
            return nullptr;
        }
        // Whatever arrives gets an answer, a single newline for anything
        // that is not a request, so a waiting client stays in step, and
        // the thread goes on. An oversized request is discarded; a writer
        // that keeps sending them gets one warning a minute, not a flood.
        unsigned count;
        if (n > SNMP_REQUEST_MAX && snmp_discard_due(get_uptime(), &count))
            log_message(4, "too much data in snmp pipe, %u request%s discarded", count, count == 1 ? "" : "s");
        int len = snmp_answer(request, (int)n, reply, (int)sizeof reply);
        if (write(snmp_state.pipe_out, reply, (size_t)len) < 0 && errno != EAGAIN)
            log_message(7, "error %d writing to snmp pipe", errno);
    }
    return nullptr;
}
