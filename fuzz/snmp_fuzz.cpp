// libFuzzer target: arbitrary bytes as an OID for the client's parser or
// as a request on the daemon's SNMP pipe (see snmp_harness.h); an answer or
// a request that breaks the protocol stops the run like a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "support/snmp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!snmp_harness_run(data, size))
        abort();
    return 0;
}
