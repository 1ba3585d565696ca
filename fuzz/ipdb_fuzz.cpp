// libFuzzer target: arbitrary bytes as an IPv4 or IPv6 location database
// file or as location group definitions (see ipdb_harness.h); a broken
// table invariant stops the run like a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/ipdb_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ipdb_harness_run(data, size))
        abort();
    return 0;
}
