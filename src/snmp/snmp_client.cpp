// The SNMP bridge, client side: `kvn -g <oid>` and `kvn -n <oid>` as an
// SNMP agent's pass-through program, and `kvn -p` as its persistent one
// (see snmp.h). Every problem other than a pipe that cannot be opened ends
// without output and with exit code 0, which the agent reads as "no such
// object"; the persistent program answers NONE then and goes on.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "command/process.h"
#include "snmp/snmp.h"

namespace {

constexpr unsigned long SUBTREE[] = {1, 3, 6, 1, 4, 1, 32473};
constexpr int SUBTREE_LEN = 7;
constexpr int FIELD_MAX = 9999;          // the request's fields have four digits
constexpr int ANSWER_WAIT_MS = 2000;     // a daemon that does not answer by then is taken as silent
constexpr int LOCK_WAIT_MS = 2000;       // nor is a lock held longer than that waited for

int field(unsigned long v)
{
    return v > (unsigned long)FIELD_MAX ? FIELD_MAX : (int)v;
}

SNMPREQ request(char kind, const SNMPOID *oid, int first, int inst)
{
    return SNMPREQ{kind, field(oid->n[first]), field(oid->n[first + 1]), field(oid->n[first + 2]), inst};
}

// Where the OID lies against the subtree .1.3.6.1.4.1.32473: -1 before it
// (a prefix of it included), 0 inside it, 1 after it.
int against_subtree(const SNMPOID *oid)
{
    for (int i = 0; i < SUBTREE_LEN; i++) {
        if (i >= oid->count)
            return -1;
        if (oid->n[i] != SUBTREE[i])
            return oid->n[i] < SUBTREE[i] ? -1 : 1;
    }
    return 0;
}

long elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// Takes the in-pipe's lock, waiting at most LOCK_WAIT_MS; false on a
// failure (errno set) or at the deadline (errno 0).
bool take_lock(int fd)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (lockf(fd, F_TLOCK, 0) == 0)
            return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR)
            return false;
        if (elapsed_ms(start) >= LOCK_WAIT_MS) {
            errno = 0;
            return false;
        }
        usleep(5000);
    }
}

// One request to an instance and its answer. Returns the exit code when the
// pipes fail (69), else 0 with the answer's bytes in *len (-1: none came).
int exchange(int instance, const SNMPREQ &req, char *answer, int *len)
{
    *len = -1;
    char in_path[512], out_path[512], shown[512];
    kvn_instance_path(in_path, sizeof in_path, SNMP_PIPE_IN, instance);
    kvn_instance_path(out_path, sizeof out_path, SNMP_PIPE_OUT, instance);
    int in = open(in_path, O_RDWR | O_CLOEXEC);
    if (in < 0) {
        kvn_instance_shown_path(shown, sizeof shown, SNMP_PIPE_IN, instance);
        fprintf(stderr, "cannot open snmp pipe %s\n", shown);
        return EXIT_UNAVAILABLE;
    }
    // Not blocking: a pipe without a daemon at the other end must not
    // hold the open.
    int out = open(out_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) {
        kvn_instance_shown_path(shown, sizeof shown, SNMP_PIPE_OUT, instance);
        fprintf(stderr, "cannot open snmp pipe %s\n", shown);
        close(in);
        return EXIT_UNAVAILABLE;
    }
    // Clients take turns: one request and its answer at a time.
    if (!take_lock(in)) {
        int err = errno;
        close(in);
        close(out);
        return err != 0 ? EXIT_UNAVAILABLE : 0;
    }
    // An answer a client before us never read would otherwise be ours.
    char stale[SNMP_READ_SIZE];
    while (read(out, stale, sizeof stale) > 0) {
    }

    char text[32];
    snmp_request_text(&req, text, sizeof text);
    if (dmn.debug)
        fprintf(stderr, "sending [%s] to send-pipe\n", text);
    if (write(in, text, strlen(text)) == (ssize_t)strlen(text)) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            long left = ANSWER_WAIT_MS - elapsed_ms(start);
            if (left <= 0)
                break;
            struct pollfd p = {out, POLLIN, 0};
            int r = poll(&p, 1, (int)left);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            ssize_t n = read(out, answer, SNMP_READ_SIZE);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            *len = (int)n;
            break;
        }
    }
    if (dmn.debug && *len >= 0) {
        fprintf(stderr, "received %d bytes from receive-pipe\n", *len);
        fprintf(stderr, "received [%.*s]\n", *len, answer);
    }
    close(in);
    close(out);
    return 0;
}

} // namespace

void snmp_parse_oid(const char *text, SNMPOID *oid)
{
    memset(oid, 0, sizeof *oid);
    const char *p = text;
    if (*p == '.')
        p++;
    while (*p >= '0' && *p <= '9') {
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned long)(*p++ - '0');
            if (v > 0xFFFFFFFFul)
                v = 0xFFFFFFFFul;
        }
        if (oid->count < (int)(sizeof oid->n / sizeof oid->n[0]))
            oid->n[oid->count] = v;
        if (oid->count < 1000)
            oid->count++;
        if (*p != '.')
            break;
        p++;
    }
}

void snmp_request_text(const SNMPREQ *req, char *out, size_t cap)
{
    snprintf(out, cap, "%c%04d:%04d:%04d:%04d", req->kind, req->x, req->y, req->z, req->inst);
}

bool snmp_client_next_instance(int after, int (*running)(int instance), int *instance, SNMPREQ *req)
{
    for (int j = after + 1; j <= KVN_MAXINSTANCE; j++) {
        if (running(j)) {
            *instance = j;
            *req = SNMPREQ{'n', 0, 0, 0, j + 1};
            return true;
        }
    }
    return false;
}

bool snmp_client_request(const SNMPOID *oid, bool next, int (*running)(int instance), int *instance,
                         SNMPREQ *req)
{
    int where = against_subtree(oid);
    int k = oid->count - 8;   // numbers after the form number
    if (!next) {
        if (where != 0 || oid->count < 8)
            return false;
        if (oid->n[7] == 1 && k <= 3) {
            *instance = 0;
            *req = request('g', oid, 8, 0);
            return true;
        }
        if (oid->n[7] == 2 && k <= 4 && oid->n[8] <= (unsigned long)KVN_MAXINSTANCE) {
            *instance = (int)oid->n[8];
            *req = request('g', oid, 9, *instance + 1);
            return true;
        }
        return false;
    }

    // Get-next: the first object after the OID. An OID longer than an
    // object's lies between that object and the next, so its extra
    // numbers change nothing.
    if (where > 0)
        return false;
    unsigned long form = where < 0 || oid->count < 8 ? 0 : oid->n[7];
    if (form == 0 || form == 1) {
        // Before the subtree, its prefix, or the instance 0 form: instance
        // 0's tree, or when it does not run the first running instance's.
        if (running(0)) {
            *instance = 0;
            *req = form == 0 ? SNMPREQ{'n', 0, 0, 0, 0} : request('n', oid, 8, 0);
            return true;
        }
        return snmp_client_next_instance(-1, running, instance, req);
    }
    if (form == 2) {
        unsigned long i = oid->n[8];
        if (i > (unsigned long)KVN_MAXINSTANCE)
            return false;
        if (!running((int)i))
            return snmp_client_next_instance((int)i, running, instance, req);
        *instance = (int)i;
        *req = request('n', oid, 9, (int)i + 1);
        return true;
    }
    return false;
}

int snmp_client_ask(const char *text, bool next, int (*instance_runs)(int instance), char *answer, int *len)
{
    *len = 0;
    SNMPOID oid;
    snmp_parse_oid(text, &oid);
    int instance;
    SNMPREQ req;
    if (!snmp_client_request(&oid, next, instance_runs, &instance, &req))
        return 0;
    if (!next && !instance_runs(instance))
        return 0;
    // A get-next that finds nothing more in one instance's tree goes on
    // with the next running instance's, so a walk of the whole subtree
    // visits every running instance.
    for (int hops = 0; hops <= KVN_MAXINSTANCE + 1; hops++) {
        int n;
        int rc = exchange(instance, req, answer, &n);
        if (rc != 0)
            return rc;
        if (n < 0 || n > SNMP_REQUEST_MAX)
            return 0;
        bool none = n == 1 && answer[0] == '\n';
        if (!none) {
            *len = n;
            answer[n] = '\0';
            return 0;
        }
        if (!next)
            return 0;
        int after = req.inst == 0 ? -1 : instance;
        if (!snmp_client_next_instance(after, instance_runs, &instance, &req))
            return 0;
    }
    return 0;
}

int snmp_client_get(const char *text, int next, int (*instance_runs)(int instance))
{
    char answer[SNMP_READ_SIZE + 1];
    int len;
    int rc = snmp_client_ask(text, next != 0, instance_runs, answer, &len);
    if (len > 0)
        fwrite(answer, 1, (size_t)len, stdout);
    return rc;
}

namespace {

enum LINE { LINE_END, LINE_LONG, LINE_OK };

// Reads one line of the agent's into line (cap bytes) without its line
// end: LINE_OK; LINE_END at the end of the input. A line longer than the
// buffer is read to its end and dropped: LINE_LONG, line empty.
LINE persist_line(FILE *in, char *line, size_t cap)
{
    if (fgets(line, (int)cap, in) == nullptr)
        return LINE_END;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = '\0';
    } else if (!feof(in)) {
        int c;
        while ((c = fgetc(in)) != EOF && c != '\n') {
        }
        line[0] = '\0';
        return LINE_LONG;
    }
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
    return LINE_OK;
}

// An answer the agent can take in the persistent protocol: exactly three
// lines. One line more or less would put every later answer out of step.
bool three_lines(const char *answer, int len)
{
    int lines = 0;
    for (int i = 0; i < len; i++)
        lines += answer[i] == '\n';
    return lines == 3 && answer[len - 1] == '\n';
}

} // namespace

int snmp_client_persist(FILE *in, FILE *out, int (*instance_runs)(int instance))
{
    char line[SNMP_PERSIST_LINE], oid[SNMP_PERSIST_LINE];
    char answer[SNMP_READ_SIZE + 1];
    for (;;) {
        LINE got = persist_line(in, line, sizeof line);
        if (got == LINE_END || (got == LINE_OK && line[0] == '\0'))
            return 0;
        if (strcmp(line, "PING") == 0) {
            fputs("PONG\n", out);
        } else if (strcmp(line, "get") == 0 || strcmp(line, "getnext") == 0) {
            got = persist_line(in, oid, sizeof oid);
            if (got == LINE_END)
                return 0;
            int len = 0;
            if (got == LINE_OK)
                snmp_client_ask(oid, line[3] == 'n', instance_runs, answer, &len);
            if (len > 0 && three_lines(answer, len))
                fwrite(answer, 1, (size_t)len, out);
            else
                fputs("NONE\n", out);
        } else if (strcmp(line, "set") == 0) {
            // The OID, then the type and the value on one line.
            if (persist_line(in, oid, sizeof oid) == LINE_END || persist_line(in, oid, sizeof oid) == LINE_END)
                return 0;
            fputs("not-writable\n", out);
        } else {
            // Not a command of the protocol (or too long to be one):
            // nothing is answered, so the agent's next command and its
            // answer stay in step.
            continue;
        }
        if (fflush(out) != 0)
            return 0;
    }
}
