// The balancer's state record and its reset (see balance_state.h).
#include "balance/balance_state.h"

#include "balance/slb.h"

// Zero-initialized at compile time (constinit: no constructor runs over
// it), so it lies in .bss and the pages of an unused traffic block are
// never touched.
constinit BALANCESTATE balance_state{};

void balance_state_reset()
{
    __atomic_store_n(&balance_state.rnd, 0, __ATOMIC_RELAXED);
    for (uint16_t &c : balance_state.proxy_cursor)
        c = 0;
    for (int n = 1; n <= MAXTARGET; n++)
        target_traffic_clear(n);
}
