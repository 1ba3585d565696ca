// The once-a-second callback of the I/O loop.
#pragma once

// Runs the steps in their order (ARP refresh, probes, session expiry, NAT
// and SNAT expiry, VRRP timer, reminder announcements, gateway probes,
// synchronisation, state evaluation; packet/regular_callback.h names
// them); start-up puts it into regular_callback_hook, which the I/O loop
// calls once per uptime second.
void regular_callback();
