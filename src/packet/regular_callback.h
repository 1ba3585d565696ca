// The once-a-second callback of the I/O loop and the steps it runs. Each
// step belongs to its subsystem; the callback that runs them in their
// order is above them all (daemon/regular_callback.h).
#pragma once

// What the I/O loop calls once per uptime second: start-up puts
// regular_callback in; until then it does nothing.
extern void (*regular_callback_hook)();

// Folds the kernel's statistics of every open slot's packet sockets into
// the slots' running totals (interface I/O), so no read is ever far
// enough apart for a socket's counter to wrap.
void interface_ring_stats_collect();
// Walks the target registry and sends the probes that are due (health).
void probe_send_due();
// One NAT table scan; the callback runs it `natscan` times (routing and NAT).
void nat_scan();
// The VRRP timer (ha); called only while vrrp_settings_complete().
void vrrp_callback();
// Sends the gateway probes that are due (health).
void gateway_probes();
// The per-second step of the acknowledged session synchronisation (ha).
void sync_second();
// Evaluates the gateway state, then every target's state (health); every
// second.
void evaluate_gateway();
void evaluate_targets();
