// The kernel's part of a receive ring. See ring_kernel.h.
#include "support/ring_kernel.h"

#include <cstring>
#include <linux/if_packet.h>

// The header size plus 16 bytes, aligned, minus the 14-byte Ethernet header puts the network
// header at an aligned offset.
uint32_t ring_kernel_macoff() { return TPACKET_ALIGN(TPACKET2_HDRLEN + 16) - 14; }

bool ring_kernel_put(RXRING *r, uint32_t k, const uint8_t *frame, int len, uint32_t flags, int tci, int snap)
{
    tpacket2_hdr *h = reinterpret_cast<tpacket2_hdr *>(ring_slot(r, k));
    // The acquire load pairs with the reader's handing back of the slot. Only a slot still marked
    // TP_STATUS_KERNEL is written.
    if (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_KERNEL)
        return false;
    uint32_t macoff = ring_kernel_macoff();
    // A negative snap copies the whole frame; otherwise tp_snaplen is snap while tp_len stays len.
    uint32_t n = snap < 0 ? (uint32_t)len : (uint32_t)snap;
    h->tp_len = (uint32_t)len;
    h->tp_snaplen = n;
    h->tp_mac = (uint16_t)macoff;
    h->tp_net = (uint16_t)(macoff + 14);
    if (tci >= 0) {
        h->tp_vlan_tci = (uint16_t)tci;
        h->tp_vlan_tpid = 0x8100;
        flags |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
    }
    memcpy(reinterpret_cast<uint8_t *>(h) + macoff, frame, n);
    // The release store makes the header fields and the frame visible before the status hands the
    // slot to the reader.
    __atomic_store_n(&h->tp_status, TP_STATUS_USER | flags, __ATOMIC_RELEASE);
    return true;
}
