// The packet subsystem's state record (see packet_state.h) and its reset.
#include "packet/packet_state.h"

#include <cstring>

#include "packet/snat.h"
#include "packet/tnat.h"

constinit PACKETSTATE packet_state = {};

void packet_state_reset()
{
    // The wire first: its slots' descriptors are closed through their
    // interface records, so this runs before those are reset.
    tw_detach_all();
    memset(packet_state.wire.fail_errno, 0, sizeof packet_state.wire.fail_errno);
    snat_clear();
    tnat_clear();

    IOSTATE &io = packet_state.io;
    for (int s = 0; s < IFSLOTS; s++)
        interface_counts_clear(s);
    io.rebuild.store(0);
    pthread_mutex_lock(&io.open_list_lock);
    io.open = {};
    pthread_mutex_unlock(&io.open_list_lock);
    io.rings.store(0, std::memory_order_relaxed);

    for (RXSTATE &st : packet_state.loop.rx) {
        ring_unmap(&st.ring);
        st = {};
    }
    packet_state.loop.batch.count = 0;
    packet_state.loop.batch.used = 0;
    packet_state.loop.batch.ready = false;  // every frame buffer spare again

    // The link-detection threads a test's interfaces left behind end at
    // their next step; one in its step finishes it first.
    pthread_mutex_lock(&packet_state.link.lock);
    packet_state.link.epoch.fetch_add(1, std::memory_order_acq_rel);
    packet_state.link.sysfs_root = nullptr;
    pthread_mutex_unlock(&packet_state.link.lock);
    packet_state.arp.routed_pending.store(0, std::memory_order_relaxed);
    packet_state.arp.routed_made.store(0, std::memory_order_relaxed);
    memset(packet_state.nat_cursor, 0, sizeof packet_state.nat_cursor);
}
