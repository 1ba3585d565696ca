// The snapshot commands, not built into this release yet: they answer
// "command not available".
#include "diag/unbuilt.h"

#include "command/interpreter.h"

int cmd_snapshot(int argc, char **argv, FILE *out)
{
    return cmd_not_available(argc, argv, out);
}

int cmd_snapshot_full(int argc, char **argv, FILE *out)
{
    return cmd_not_available(argc, argv, out);
}
