// The admin subsystem's state record and its reset.
#include "admin/admin_state.h"

#include <cstdio>

#include "config/config_writer.h"

// Designated initializers must name the members in their declared order; the members of CONFFILES
// left out start as zero.
ADMINSTATE admin_state = {
    .files = {.remark = "",
              .remark_set = 0,
              .reload_out = nullptr,
              .lineformat = LINEFMT_FILE,
              .given_real = {},
              .given_real6 = {},
              .given_priority = 0,
              .check = {}},
    .save_rename = rename,
};

void admin_state_reset()
{
    // The files' state is reset first, then the rename a test may have replaced is put back.
    config_files_reset();
    admin_state.save_rename = rename;
}
