// Batched sends of a reader: the queue and its flush. See tx_batch.h.
#include "packet/tx_batch.h"

#include <cstring>
#include <sys/uio.h>

#include "config/object_types.h"
#include "packet/interface_io.h"

namespace {

thread_local TXBATCH *active = nullptr;   // the batch this thread queues in, if any

constexpr uint32_t align64(uint32_t n) { return (n + 63u) & ~63u; }

} // namespace

// Buffer 0 to read into, the others spare.
static void make_ready(TXBATCH *b)
{
    b->reading = 0;
    b->spare_count = TXBATCH_FRAMES;
    for (int k = 0; k < TXBATCH_FRAMES; k++)
        b->spare[k] = k + 1;
    b->ready = true;
}

uint8_t *tx_batch_reader_buffer(TXBATCH *b)
{
    if (!b->ready)
        make_ready(b);
    return b->frames[b->reading];
}

void tx_batch_begin(TXBATCH *b)
{
    if (!b->ready)
        make_ready(b);
    b->count = 0;
    b->used = 0;
    active = b;
}

void tx_batch_end()
{
    tx_batch_flush();
    active = nullptr;
}

bool tx_batch_queue(int slot, const uint8_t *frame, int len)
{
    TXBATCH *b = active;
    if (b == nullptr || len < 0)
        return false;
    if (len > TXBATCH_BYTES) {
        tx_batch_flush();
        return false;
    }
    if (b->count == TXBATCH_FRAMES || b->used + (uint32_t)len > (uint32_t)TXBATCH_BYTES)
        tx_batch_flush();
    int k = b->count++;
    b->slot[k] = slot;
    b->len[k] = len;
    b->lent[k] = 0;
    b->offset[k] = b->used;
    memcpy(b->data + b->used, frame, (size_t)len);
    b->used = align64(b->used + (uint32_t)len);
    if (b->used > (uint32_t)TXBATCH_BYTES)
        b->used = TXBATCH_BYTES;
    return true;
}

bool tx_batch_queue_last(int slot, uint8_t *frame, int len)
{
    TXBATCH *b = active;
    if (b == nullptr || frame != b->frames[b->reading] || len < 0 || len > FRAMEBUF)
        return tx_batch_queue(slot, frame, len);
    if (b->count == TXBATCH_FRAMES)
        tx_batch_flush();
    // With at most TXBATCH_FRAMES lent, one of the TXBATCH_FRAMES + 1
    // buffers is always spare.
    int k = b->count++;
    b->slot[k] = slot;
    b->len[k] = len;
    b->lent[k] = 1 + b->reading;
    b->offset[k] = 0;
    b->reading = b->spare[--b->spare_count];
    return true;
}

void tx_batch_flush()
{
    TXBATCH *b = active;
    if (b == nullptr || b->count == 0)
        return;
    // A reader's frames mostly go to one or two interfaces: one pass per
    // interface that still has frames, gathering them in queue order.
    bool done[TXBATCH_FRAMES] = {};
    struct iovec frames[TXBATCH_FRAMES];
    for (int first = 0; first < b->count; first++) {
        if (done[first])
            continue;
        int slot = b->slot[first];
        int n = 0;
        for (int k = first; k < b->count; k++) {
            if (done[k] || b->slot[k] != slot)
                continue;
            done[k] = true;
            frames[n].iov_base = b->lent[k] != 0 ? b->frames[b->lent[k] - 1] : b->data + b->offset[k];
            frames[n].iov_len = (size_t)b->len[k];
            n++;
        }
        interface_write_frames(slot, frames, n);
    }
    for (int k = 0; k < b->count; k++)
        if (b->lent[k] != 0)
            b->spare[b->spare_count++] = b->lent[k] - 1;
    b->count = 0;
    b->used = 0;
}
