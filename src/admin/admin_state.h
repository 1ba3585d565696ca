// The admin subsystem's state in one record: the configuration files'
// state (remark, reload output, line format, the load's node-specific
// values) and the rename step of saving.
//
// The object tables the admin commands change (cfg, the registries,
// params) belong to the object model below; the admin rooms' keyword,
// help and row tables are constant.
#pragma once

#include "admin/config_files.h"

struct ADMINSTATE {
    CONFFILES files;  // config_files.cpp; commands and loads, under the command lock
    // The rename step of save_file: rename(2); tests replace it to simulate
    // a failure between writing and renaming.
    int (*save_rename)(const char *from, const char *to);
};

extern ADMINSTATE admin_state;

// Back to the start values: no remark, no reload in progress, the file
// line format, no values given by a load, the real rename.
void admin_state_reset();
