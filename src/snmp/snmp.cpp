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
#include "snmp/snmp_state.h"

namespace {

// Makes one FIFO with its mode, whatever the umask: the SNMP agent runs
// its pass programs as an unprivileged user of its own, which must write
// requests and read answers. A leftover that is not a FIFO is replaced.
void make_pipe(const char *pattern, mode_t mode)
{
    char path[512], shown[512];
    kvn_path(path, sizeof path, pattern);
    kvn_shown_path(shown, sizeof shown, pattern);
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(path);
    if ((mkfifo(path, mode) != 0 && errno != EEXIST) || chmod(path, mode) != 0) {
        log_message(0, "cannot create snmp pipe %s, errno=%d", shown, errno);
        daemon_exit(EXIT_OSERR);
    }
}

// Opens a pipe for reading and writing, so that it never reports an end
// while no client has it open.
int open_pipe(const char *pattern, int extra_flags)
{
    char path[512], shown[512];
    kvn_path(path, sizeof path, pattern);
    kvn_shown_path(shown, sizeof shown, pattern);
    int fd = open(path, O_RDWR | O_CLOEXEC | extra_flags);
    if (fd < 0) {
        log_message(0, "cannot open snmp pipe %s", shown);
        daemon_exit(EXIT_OSERR);
    }
    return fd;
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

void snmp_init()
{
    make_pipe(SNMP_PIPE_IN, 0666);
    make_pipe(SNMP_PIPE_OUT, 0644);
    snmp_state.pipe_in = open_pipe(SNMP_PIPE_IN, 0);
    // Answers nobody reads must not stop the thread: a full pipe drops them.
    snmp_state.pipe_out = open_pipe(SNMP_PIPE_OUT, O_NONBLOCK);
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
        // The request pipe is open to every local user: whatever arrives
        // gets an answer, a single newline for anything that is not a
        // request, and the thread goes on.
        if (n > SNMP_REQUEST_MAX)
            log_message(5, "too much data in snmp pipe, request discarded");
        int len = snmp_answer(request, (int)n, reply, (int)sizeof reply);
        if (write(snmp_state.pipe_out, reply, (size_t)len) < 0 && errno != EAGAIN)
            log_message(7, "error %d writing to snmp pipe", errno);
    }
    return nullptr;
}
