// Packet injection: `inject <if> <pcap> <first> [<last>]` replays frames
// of a capture file through the module chain as if interface <if> had
// received them, printing each frame in hexadecimal and each module's
// verdict, until a module consumes the frame.
#include "diag/inject.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/log.h"
#include "config/config_state.h"
#include "diag/diag_state.h"
#include "packet/chain.h"
#include "packet/frame.h"

namespace {

// The injection in progress, handed to the reader's callback.
struct INJECTION {
    int slot;        // the interface the frames seem to arrive on
    long first;      // first packet number to run
    long last;       // last packet number to run
    long number;     // number of the packet being read (the first is 1)
    pcap_t *reader;  // the capture file
    FILE *out;       // the command's output
};

void print_hex(FILE *out, const uint8_t *p, int len)
{
    for (int k = 0; k < len; k++) {
        fprintf(out, "%02X ", p[k]);
        if (k % 16 == 15)
            fputc('\n', out);
    }
    if (len % 16 != 0)
        fputc('\n', out);
}

void one_packet(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes)
{
    INJECTION &inj = *reinterpret_cast<INJECTION *>(user);
    FILE *out = inj.out;
    inj.number++;
    if (inj.number > inj.last) {
        pcap_breakloop(inj.reader);
        return;
    }
    if (inj.number < inj.first)
        return;
    int len = (int)h->caplen;
    fprintf(out, "no: %6ld len: %6d\n", inj.number, len);
    if (h->caplen >= (bpf_u_int32)FRAMEBUF) {
        fprintf(out, "error: hdr->caplen %d exceeds max MTU, calling pcap_breakloop()\n", len);
        pcap_breakloop(inj.reader);
        return;
    }
    print_hex(out, bytes, len);
    log_message(6, "test inject_interface=%d", inj.slot);
    uint8_t *frame_buffer = diag_state.inject_frame;
    memcpy(frame_buffer, bytes, (size_t)len);
    FRAMEINFO fi;
    frame_parse(frame_buffer, len, &fi);
    int n = chain.count;
    for (int p = 0; p < n && p < MAXCHAIN; p++) {
        fprintf(out, "%10s ... ", chain.name[p] != nullptr ? chain.name[p] : "");
        if (chain_run(p, inj.slot, len, frame_buffer, &fi) == 1) {
            fputs("done.\n", out);
            return;
        }
        fputs("continue\n", out);
    }
}

// A packet number word: a decimal number, or -1.
long packet_number(const char *w)
{
    long v;
    return parse_number(w, false, &v) ? v : -1;
}

// Opens a capture file for reading: only a regular file, since a pipe or
// a device could keep the command thread (and every command) waiting, and
// opened without blocking so that a FIFO cannot hold up the open itself.
pcap_t *open_capture(const char *path, char *err)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s", path, fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s", path, strerror(errno));
        return nullptr;
    }
    pcap_t *p = pcap_fopen_offline(f, err);
    if (p == nullptr)
        fclose(f);
    return p;
}

} // namespace

int cmd_inject(int argc, char **argv, FILE *out)
{
    // A dry run (a reload's first pass, the offline check) runs no frame.
    if (reload_dry_run())
        return 1;
    long slot;
    if (!parse_number(argv[1], false, &slot) || slot < 1 || slot > MAXINTERFACE)
        return cmd_error("invalid interface index\n");
    const INTERFACE &i = cfg.interfaces[slot];
    if (!i.registered)
        return cmd_error("interface %ld not registered\n", slot);
    if (!i.enabled)
        return cmd_error("interface %ld not enabled\n", slot);
    long first = packet_number(argv[3]);
    long last = argc == 5 ? packet_number(argv[4]) : first;
    if (first <= 0 || last <= 0 || last < first)
        return cmd_error("invalid packet numbers or range error\n");

    // From here on the command succeeds and reports what went wrong.
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *reader = open_capture(argv[2], err);
    if (reader == nullptr)
        return cmd_warning("cannot open pcap file \"%s\"\n", err);
    if (pcap_datalink(reader) != DLT_EN10MB) {
        const char *type = pcap_datalink_val_to_name(pcap_datalink(reader));
        pcap_close(reader);
        return cmd_warning("pcap file \"%s\" has link type %s, only Ethernet (EN10MB) can be injected\n", argv[2],
                           type != nullptr ? type : "unknown");
    }
    INJECTION inj = {(int)slot, first, last, 0, reader, out};
    if (pcap_loop(reader, -1, one_packet, reinterpret_cast<u_char *>(&inj)) == -1)
        fputs("error during pcap_loop(), return code -1\n", out);
    pcap_close(reader);
    return 1;
}
