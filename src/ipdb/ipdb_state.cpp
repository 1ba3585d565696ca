// The location database's state record and its reset (see ipdb_state.h).
#include "ipdb/ipdb_state.h"

#include <cstring>

// Zero-initialized at compile time (constinit: no constructor runs over
// it), so it lies in .bss and the pages of the readers' blocks are touched
// only by the readers that use them.
constinit IPDBSTATE ipdb_state{};

// The published view is the one member that does not start as zero: it
// points at the empty view before main, before any thread runs. (An
// initializer in the definition would move the whole record into .data.)
__attribute__((constructor)) static void ipdb_state_start()
{
    ipdb_state.published.store(&ipdb_state.initial_view, std::memory_order_relaxed);
}

void ipdb_state_reset()
{
    memset(ipdb_state.files, 0, sizeof ipdb_state.files);
    ipdb_publish(&ipdb_state.initial_view);
    // No packet thread counts on the old locations any more.
    ipdb_clear_counts();
}
