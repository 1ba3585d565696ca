// Session synchronisation's steps and announcements, until it lands: the
// once-a-second step, the tables' announcements and the receiving side.
#include "ha/sync.h"
#include "packet/module.h"
#include "packet/regular_callback.h"

void sync_second()
{
    // Acknowledged synchronisation step: belongs to session synchronisation.
}

void sync_announce_session(const char *, int, int, uint32_t)
{
    // Session announcement: belongs to session synchronisation.
}

void sync_announce_gnat(const GNATPAIR &)
{
    // GNAT announcement: belongs to session synchronisation.
}

void sync_announce_nat(const NATPAIR &)
{
    // NAT entry announcement: belongs to session synchronisation.
}

void sync_receive(int, uint8_t, int, const uint8_t *, int)
{
    // Synchronisation frames: belong to session synchronisation.
}

void sync_after_advert()
{
    // Autoresync request step: belongs to session synchronisation.
}

bool sync_may_preempt()
{
    return true;  // no autoresync to wait for until synchronisation lands
}
