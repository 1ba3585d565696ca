// The kernel's part of a receive ring, for tests and benchmarks that run
// the readers' ring serving on a ring over their own memory (ring_over).
#pragma once

#include <cstdint>

#include "packet/ring.h"

// Where a TPACKET_V2 ring of a SOCK_RAW socket puts the Ethernet header in
// a slot (the kernel's macoff for a 14-byte link-layer header).
uint32_t ring_kernel_macoff();

// Writes a frame into slot k as the kernel does: `snap` bytes of it (all
// when negative), the status flags beside TP_STATUS_USER, and a VLAN tag
// the kernel took off (TPID 0x8100) when tci is not negative. False when
// the slot is still the reader's.
bool ring_kernel_put(RXRING *r, uint32_t k, const uint8_t *frame, int len, uint32_t flags = 0, int tci = -1,
                     int snap = -1);
