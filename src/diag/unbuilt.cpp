// The snapshot commands, not built into this release yet: they answer
// "command not available".
#include "command/command_table.h"

int cmd_snapshot(int argc, char **argv, FILE *out)
{
    return cmd_not_available(argc, argv, out);
}

int cmd_snapshot_full(int argc, char **argv, FILE *out)
{
    return cmd_not_available(argc, argv, out);
}
