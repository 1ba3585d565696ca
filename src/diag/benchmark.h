// The loopback benchmark: frames sent on one interface come back on
// another through whatever joins them, where the `benchmark` module
// counts each one and answers it with the next, so that a window of
// `bmwsize` frames stays in flight for `bmduration` seconds. While a run
// is in progress the I/O loop skips its once-a-second callback.
//
// Frames have the Ethernet type 0x8B00. The announce frame (14 bytes,
// broadcast from 06:02:02:02:02:02) goes out on the receiving interface
// first, so that switches learn where that address lives; test frames of
// `bmpsize` bytes go from 06:01:01:01:01:01 to 06:02:02:02:02:02 with a
// big-endian sequence number in bytes 16 to 19.
#pragma once

#include <cstdio>

#include <cstdint>

#include "packet/frame.h"

constexpr int BM_ETHERTYPE = 0x8B00;
constexpr int BM_SEQ_OFFSET = 16;

// The state of the last run, read together under the benchmark lock.
struct BMSTATE {
    int running;             // a run is in progress
    int send_slot;           // interface the test frames go out on
    int recv_slot;           // interface they come back on
    int psize;               // packet size, window and duration, copied
    int wsize;               //   from the parameters at the start
    int duration;
    int started;             // a run was ever started
    unsigned start;          // uptime at the start
    uint32_t sent;           // test frames sent
    uint32_t received;       // test frames received
    uint32_t in_order;       // received with the sequence number expected
    uint32_t next_expected;  // the sequence number expected next
};
BMSTATE benchmark_state();

// The test frame with sequence number seq of psize bytes (20 to 1514) into
// out; returns psize.
int benchmark_frame(uint8_t *out, int psize, uint32_t seq);

// Whether a loopback benchmark run holds the I/O loop's once-a-second
// callback back at this uptime. A run whose duration has passed ends here,
// even when no frame comes back any more to end it.
bool benchmark_holds_callback(unsigned now);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int cmd_benchmark(int argc, char **argv, FILE *out);
int cmd_v3benchmark(int argc, char **argv, FILE *out);
int show_benchmark(int argc, char **argv, FILE *out);

// The `benchmark` module, installed into the module table at start-up.
int mod_benchmark(int slot, int len, uint8_t *frame, FRAMEINFO *fi);
