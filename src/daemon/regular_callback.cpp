// The once-a-second callback of the I/O loop. Order matters: the ARP
// refresh runs before the probes so probes use fresh MACs, expiry runs
// before VRRP so a backup taking over starts from a cleaned table, and the
// state evaluation comes last so it sees this second's probe answers.
// Its steps belong to the floors from the packet path up to VRRP, so it
// sits above them; start-up puts it into the I/O loop's hook.
#include "daemon/regular_callback.h"

#include "balance/session_table.h"
#include "command/process.h"
#include "config/parameters.h"
#include "config/vrrp_state.h"
#include "daemon/notify.h"
#include "packet/arp_hooks.h"
#include "packet/regular_callback.h"
#include "packet/snat.h"

void regular_callback()
{
    unsigned now = get_uptime();

    interface_ring_stats_collect();
    arp_refresh();
    probe_send_due();
    st_scan(session_table);
    for (int k = 0; k < param_value(P_NATSCAN); k++)
        nat_scan();
    snat_expire();
    if (vrrp_settings_complete())
        vrrp_callback();
    int remind = param_value(P_GRATARPREMIND);
    if (remind != 0 && now % (unsigned)(remind * 60) == 0)
        arp_gratuitous_reminders();
    gateway_probes();
    sync_second();
    // Every second, so a target is down within a second of its check's
    // timeout and back within a second of the answer that brings it back;
    // only a change of state logs or alerts.
    evaluate_gateway();
    evaluate_targets();
    // After the evaluation, so a VRRP change of this second is in it.
    notify_second();
}
