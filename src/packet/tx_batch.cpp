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

void tx_batch_begin(TXBATCH *b)
{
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
    b->offset[k] = b->used;
    memcpy(b->data + b->used, frame, (size_t)len);
    b->used = align64(b->used + (uint32_t)len);
    if (b->used > (uint32_t)TXBATCH_BYTES)
        b->used = TXBATCH_BYTES;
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
            frames[n].iov_base = b->data + b->offset[k];
            frames[n].iov_len = (size_t)b->len[k];
            n++;
        }
        interface_write_frames(slot, frames, n);
    }
    b->count = 0;
    b->used = 0;
}
