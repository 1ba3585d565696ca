// The routing step: delivers an IP frame at layer 2 towards its
// destination, directly on one of the daemon's networks or through the
// gateway. The `rt` module runs it when `ipforwarding` is 1; the `out`
// module runs it unconditionally; `nat`, `tnat` and the balancing modules
// run it after translating. The IP header is not touched (no TTL change,
// no checksum change): only the Ethernet addresses are rewritten and an
// output interface is chosen.
#pragma once

#include <cstdint>

#include "packet/frame.h"

// Routes one frame (the reader's parse in *fi, which stays valid: only the
// MAC addresses change). Always consumes the frame: returns 1, whether it
// was sent or dropped. Dropped are frames to a group MAC, non-IP frames,
// frames to an unresolved address (which starts its resolution), and
// frames without a gateway or a gateway without an ARP entry. A next hop
// whose MAC is not (or no longer) in the MAC table is sent to on every
// interface of its network (route_send).
int route_frame(int slot, int len, uint8_t *frame, const FRAMEINFO *fi);

// The same step for a frame sent on behalf of one of the daemon's own
// addresses: the source MAC becomes `smac` (that address's MAC) instead of
// the network's, so switches keep learning where the MAC clients send to
// is. Everything else, the verdict included, is route_frame's.
int route_frame_from(int slot, int len, uint8_t *frame, const FRAMEINFO *fi, const uint8_t smac[6]);

// Sends a frame whose Ethernet addresses are set to a neighbour on
// `network`: on the interface where its destination MAC was learnt, or,
// when the MAC table does not hold it (not seen yet, or given way to newer
// ones), on every enabled interface of the network, where the neighbour
// must be, as a switch floods a frame to an unknown MAC. Nothing is sent
// without either. With `last` the caller is done with the frame
// (interface_send_last).
void route_send(int network, uint8_t *frame, int len, bool last);
