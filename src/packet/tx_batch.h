// Batched sends of a reader.
//
// While a reader serves the frames it took from its ring (or read in a
// row), every frame the chain sends through interface_send is copied into
// the reader's batch instead of being written at once; at the end of the
// received batch, before the reader waits again, the batch goes out with
// one sendmmsg per interface. Frames of one interface leave in the order
// they were sent; a frame that does not fit any more sends what is queued
// first. Threads that are not serving a received batch (commands, probes,
// the once-a-second callback) send at once as before.
#pragma once

#include <cstdint>

constexpr int TXBATCH_FRAMES = 64;            // frames one batch holds
constexpr int TXBATCH_BYTES = 64 * 2048;      // bytes one batch holds

// One reader's batch. Large: the select loop has one of its own, every
// reader thread allocates its own when it starts.
struct TXBATCH {
    int count;                                // frames queued
    uint32_t used;                            // bytes of data used
    int slot[TXBATCH_FRAMES];                 // interface slot of each frame
    int len[TXBATCH_FRAMES];                  // length of each frame
    uint32_t offset[TXBATCH_FRAMES];          // where each frame starts in data
    alignas(64) uint8_t data[TXBATCH_BYTES];  // the frames, each at a 64-byte boundary
};

// From now on the calling thread's sends are queued in b (which starts
// empty) until tx_batch_end.
void tx_batch_begin(TXBATCH *b);
// Sends what the thread queued and makes its sends immediate again.
void tx_batch_end();
// Queues a frame in the calling thread's batch, sending the batch first
// when the frame does not fit beside what is queued. False when the
// thread has no batch, or the frame is larger than a whole batch (the
// caller then writes it itself, after the queued ones went out).
bool tx_batch_queue(int slot, const uint8_t *frame, int len);
// Sends every queued frame: per interface in the order queued, each
// interface's frames with one interface_write_frames call.
void tx_batch_flush();
