// The VRRP state questions: one row per combination of settings, network
// state and node state, with the answer of every question.
#include <gtest/gtest.h>

#include "config/config_state.h"
#include "ha/vrrp.h"
#include "support/support.h"

namespace {

// One table row: the VRRP settings and node state written into cfg, then the answers the five
// questions must give for them.
struct Row {
    const char *what;
    int vrid, priority, network, network_enabled, state;
    bool identity, complete, configured, backup, master;
};

// From the rows, each answer needs the one before it: identity needs vrid and priority nonzero,
// completeness also a network, configured that network enabled, and backup or master the matching
// state on top. For example, BACKUP with vrid 0 is not backup.
const Row rows[] = {
    {"nothing set", 0, 0, 0, 0, VRRP_INITIALIZE, false, false, false, false, false},
    {"vrid only", 7, 0, 1, 1, VRRP_INITIALIZE, false, false, false, false, false},
    {"priority only", 0, 100, 1, 1, VRRP_BACKUP, false, false, false, false, false},
    {"vrid and priority, no network", 7, 100, 0, 0, VRRP_INITIALIZE, true, false, false, false, false},
    {"network set but disabled", 7, 100, 1, 0, VRRP_INITIALIZE, true, true, false, false, false},
    {"backup state on a disabled network", 7, 100, 1, 0, VRRP_BACKUP, true, true, false, false, false},
    {"configured, INITIALIZE", 7, 100, 1, 1, VRRP_INITIALIZE, true, true, true, false, false},
    {"configured, BACKUP", 7, 100, 1, 1, VRRP_BACKUP, true, true, true, true, false},
    {"configured, MASTER", 7, 100, 1, 1, VRRP_MASTER, true, true, true, false, true},
    {"another network enabled only", 7, 100, 2, 0, VRRP_BACKUP, true, true, false, false, false},
};

TEST(VrrpState, EveryQuestionHasOneAnswer)
{
    for (const Row &r : rows) {
        // Resetting before each row keeps one row's settings out of the next.
        kvn_test_reset();
        cfg.vrrp.vrid = r.vrid;
        cfg.vrrp.priority = r.priority;
        cfg.vrrp.network = r.network;
        cfg.vrrp.state = r.state;
        // Only network 1's flag follows the row, so a row naming network 2 never enables its own
        // network.
        cfg.networks[1].enabled = r.network == 1 && r.network_enabled;
        // Network 3 is enabled in every row, so any answer that checked for any enabled network,
        // rather than the VRRP one, would fail the last row.
        cfg.networks[3].enabled = 1;  // an enabled network that is not the VRRP one
        EXPECT_EQ(vrrp_identity_set(), r.identity) << r.what;
        EXPECT_EQ(vrrp_settings_complete(), r.complete) << r.what;
        EXPECT_EQ(vrrp_configured(), r.configured) << r.what;
        EXPECT_EQ(vrrp_backup(), r.backup) << r.what;
        EXPECT_EQ(vrrp_is_master(), r.master) << r.what;
    }
}

}  // namespace
