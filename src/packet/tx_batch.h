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
//
// The reader receives each frame into one of the batch's frame buffers
// (tx_batch_reader_buffer). A module that sends the received frame as the
// last thing it does with it (interface_send_last: forwarded, consumed)
// lends that buffer to the batch instead of having it copied, and the
// next frame is received into a spare buffer; the buffers come back when
// the batch has gone out. So a frame forwarded with its length unchanged
// is copied once, from the ring, not twice.
#pragma once

#include <cstdint>

#include "packet/frame.h"

constexpr int TXBATCH_FRAMES = 64;            // frames one batch holds
constexpr int TXBATCH_BYTES = 64 * 2048;      // bytes one batch holds

// One reader's batch. Large: the select loop has one of its own, every
// reader thread allocates its own when it starts. A zeroed batch is ready.
struct TXBATCH {
    int count;                                // frames queued
    uint32_t used;                            // bytes of data used
    int slot[TXBATCH_FRAMES];                 // interface slot of each frame
    int len[TXBATCH_FRAMES];                  // length of each frame
    uint32_t offset[TXBATCH_FRAMES];          // where each copied frame starts in data
    int lent[TXBATCH_FRAMES];                 // 1 + the frame buffer a lent frame is in; 0 = copied
    int reading;                              // the frame buffer the reader receives into
    int spare_count;                          // frame buffers free besides it
    int spare[TXBATCH_FRAMES + 1];            // which ones (only the first spare_count)
    bool ready;                               // reading and spare set up
    alignas(64) uint8_t data[TXBATCH_BYTES];  // the copied frames, each at a 64-byte boundary
    alignas(64) uint8_t frames[TXBATCH_FRAMES + 1][FRAMEBUF];  // the reader's frame buffers
};

// The buffer the reader receives its next frame into (FRAMEBUF bytes).
uint8_t *tx_batch_reader_buffer(TXBATCH *b);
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
// tx_batch_queue for a frame its sender is done with: when it is the
// reader's current buffer, the buffer itself is queued (no copy) and the
// reader goes on in a spare one; any other frame is copied.
bool tx_batch_queue_last(int slot, uint8_t *frame, int len);
// Sends every queued frame: per interface in the order queued, each
// interface's frames with one interface_write_frames call; lent buffers
// become spare again.
void tx_batch_flush();
