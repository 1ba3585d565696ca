// What the tests of the tables with a learnt list check of it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "packet/learnt_list.h"

// The entries on a learnt list, each marked as on it.
inline int learnt_listed(const LEARNTLIST *l)
{
    int n = 0;
    for (const AGELINK *k = l->list.head; k != nullptr; k = k->next) {
        EXPECT_EQ(((const LEARNTLINK *)((const char *)k - offsetof(LEARNTLINK, link)))->on, 1);
        n++;
    }
    return n;
}
