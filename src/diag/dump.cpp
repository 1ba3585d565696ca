// The traffic dump: `dump` and `no dump`, recording and rotation (see
// dump.h).
#include "diag/dump.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/log.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "diag/diag_state.h"
#include "packet/interface_io.h"

namespace {

constexpr int SNAPLEN = 65535;
constexpr size_t WRITEBUF = 256 * 1024;        // the writer's stdio buffer
constexpr size_t RECORD_HEADER = 16;           // a pcap record's header
constexpr size_t FLUSH_MARGIN = 4096;          // kept free so that stdio never writes by itself

// Creates the capture file exclusively and without following a link: a
// name already taken (a rotation within the same second) gets ".1", ".2"
// and so on. Returns the stream, or nullptr.
FILE *create_file(const char *dir, const char *ifname)
{
    char name[DUMPDIRLEN + IFNAMELEN + 64];
    dump_file_name(name, sizeof name, dir, ifname, (long)time(nullptr));
    size_t base = strlen(name);
    for (int k = 0; k < 1000; k++) {
        if (k > 0)
            snprintf(name + base, sizeof name - base, ".%d", k);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            FILE *f = fdopen(fd, "wb");
            if (f == nullptr)
                close(fd);
            return f;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

// Opens a capture handle and a writer for interface n in dir; false when
// either fails (message set for the command).
bool open_dump(int n, const char *dir, const char **message)
{
    INTERFACE &i = cfg.interfaces[n];
    pcap_t *capture = pcap_open_dead(DLT_EN10MB, SNAPLEN);
    if (capture == nullptr) {
        *message = "cannot open dump device\n";
        return false;
    }
    FILE *f = create_file(dir, i.name);
    // A buffer of our own: stdio would take its default size otherwise.
    char *buffer = f != nullptr ? static_cast<char *>(malloc(WRITEBUF)) : nullptr;
    if (buffer != nullptr)
        setvbuf(f, buffer, _IOFBF, WRITEBUF);
    pcap_dumper_t *dumper = buffer != nullptr ? pcap_dump_fopen(capture, f) : nullptr;
    if (dumper == nullptr) {
        if (f != nullptr)
            fclose(f);
        free(buffer);
        pcap_close(capture);
        *message = "cannot open dumpfile\n";
        return false;
    }
    // The file header goes out at once: from here on the file is readable.
    if (pcap_dump_flush(dumper) != 0) {
        pcap_dump_close(dumper);
        free(buffer);
        pcap_close(capture);
        *message = "cannot open dumpfile\n";
        return false;
    }
    diag_state.dump[n] = DUMPFILE{0, pcap_dump_ftell(dumper), buffer};
    i.capture = capture;
    i.dumped_bytes = 0;
    std::atomic_ref<pcap_dumper *>(i.dumper).store(dumper, std::memory_order_release);
    return true;
}

// Flushes what the writer holds; on a failure the file is cut back to its
// last whole record. False on a failure.
bool flush(int n)
{
    INTERFACE &i = cfg.interfaces[n];
    DUMPFILE &d = diag_state.dump[n];
    FILE *f = pcap_dump_file(i.dumper);
    if (pcap_dump_flush(i.dumper) != 0 || ferror(f)) {
        // What the stream still holds is dropped, or closing would write
        // it again behind the cut.
        __fpurge(f);
        if (ftruncate(fileno(f), d.good_end) != 0)
            log_message(7, "cannot cut dump file of %s, errno=%d", i.name, errno);
        return false;
    }
    d.good_end = pcap_dump_ftell(i.dumper);
    d.pending = 0;
    return true;
}

// Closes interface n's writer and handle and clears them (lock held for
// writing). The file keeps every whole record written.
void close_dump(int n)
{
    INTERFACE &i = cfg.interfaces[n];
    pcap_dumper_t *dumper = i.dumper;
    if (dumper != nullptr) {
        if (!flush(n))
            log_message(3, "write error on the dump file of %s", i.name);
        std::atomic_ref<pcap_dumper *>(i.dumper).store(nullptr, std::memory_order_release);
        pcap_dump_close(dumper);
        free(diag_state.dump[n].buffer);
        diag_state.dump[n].buffer = nullptr;
    }
    if (i.capture != nullptr)
        pcap_close(i.capture);
    i.capture = nullptr;
    i.dumped_bytes = 0;
}

// The interface a dump command names (its device name), with the checks
// both commands share; -1 when a check failed (reported).
int dump_interface(const char *name)
{
    if (param_value(P_MULTITHREADING) == 1) {
        cmd_error("dump not available with multithreading scheduler\n");
        return -1;
    }
    int n = interface_slot_by_name(name);
    if (n < 1 || n > MAXINTERFACE) {
        cmd_error("invalid interface specifier\n");
        return -1;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------
// Recording

void dump_record(int slot, const uint8_t *frame, int len)
{
    INTERFACE &i = cfg.interfaces[slot];
    if (i.dumper == nullptr || len < 0)
        return;
    DUMPFILE &d = diag_state.dump[slot];
    // The stdio buffer never fills by itself: it is flushed here, before a
    // record would not fit, so the file only ever grows by whole records.
    if (d.pending + RECORD_HEADER + (size_t)len > WRITEBUF - FLUSH_MARGIN && !flush(slot)) {
        log_message(3, "write error on the dump file of %s, dumping stopped", i.name);
        close_dump(slot);
        i.dumpdir[0] = '\0';
        return;
    }
    struct pcap_pkthdr h;
    gettimeofday(&h.ts, nullptr);
    h.caplen = h.len = (bpf_u_int32)len;
    pcap_dump(reinterpret_cast<u_char *>(i.dumper), &h, frame);
    d.pending += RECORD_HEADER + (size_t)len;
    i.dumped_bytes += (uint64_t)len;
    if ((i.dumped_bytes >> 20) < (uint64_t)param_value(P_DUMPROTATION))
        return;
    // Rotation: the file is complete, the next one starts.
    char dir[DUMPDIRLEN];
    snprintf(dir, sizeof dir, "%s", i.dumpdir);
    close_dump(slot);
    const char *message;
    if (!open_dump(slot, dir, &message))
        i.dumpdir[0] = '\0';
}

void dump_close(int n)
{
    if (n < 1 || n > MAXINTERFACE)
        return;
    INTERFACE &i = cfg.interfaces[n];
    pthread_rwlock_wrlock(&i.lock);
    close_dump(n);
    i.dumpdir[0] = '\0';
    pthread_rwlock_unlock(&i.lock);
}

// ---------------------------------------------------------------------------
// Commands

int cmd_dump(int, char **argv, FILE *)
{
    int n = dump_interface(argv[1]);
    if (n < 0)
        return 0;
    struct stat st;
    if (stat(argv[2], &st) != 0)
        return cmd_error("cannot stat %s\n", argv[2]);
    if (!S_ISDIR(st.st_mode))
        return cmd_error("%s not a directory\n", argv[2]);
    if (strlen(argv[2]) >= DUMPDIRLEN)
        return cmd_error("cannot open dumpfile\n");
    // A dry run (a reload's first pass, the offline check) writes no capture.
    if (reload_dry_run())
        return 1;
    INTERFACE &i = cfg.interfaces[n];
    pthread_rwlock_wrlock(&i.lock);
    // A dump already running ends before the new one starts.
    close_dump(n);
    const char *message = nullptr;
    bool ok = open_dump(n, argv[2], &message);
    snprintf(i.dumpdir, sizeof i.dumpdir, "%s", ok ? argv[2] : "");
    pthread_rwlock_unlock(&i.lock);
    return ok ? 1 : cmd_error("%s", message);
}

int cmd_no_dump(int argc, char **argv, FILE *)
{
    if (argc < 2)
        return cmd_error("invalid interface specifier\n");
    int n = dump_interface(argv[1]);
    if (n < 0)
        return 0;
    if (reload_dry_run())
        return 1;
    INTERFACE &i = cfg.interfaces[n];
    pthread_rwlock_wrlock(&i.lock);
    bool open = i.dumper != nullptr && i.capture != nullptr;
    if (open) {
        close_dump(n);
        i.dumpdir[0] = '\0';
    }
    pthread_rwlock_unlock(&i.lock);
    return open ? 1 : cmd_error("not open\n");
}

void dump_file_name(char *out, size_t cap, const char *dir, const char *ifname, long when)
{
    time_t t = (time_t)when;
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(out, cap, "%s/%s.%04d%02d%02d%02d%02d%02d", dir, ifname, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
