// FRAGTABLE on the test clock: what is remembered is found until its
// lifetime ends, keys differing in any field are apart, a window with no
// free slot gives its oldest entry up (counted), a renewed key keeps one
// slot, and lookups that find nothing are counted.
#include <gtest/gtest.h>

#include <cstring>

#include "command/process.h"
#include "packet/fragtable.h"
#include "support/frames.h"

namespace {

FRAGKEY key(const char *src, const char *dst, uint8_t proto, uint8_t dir, uint16_t id)
{
    FRAGKEY k;
    memcpy(k.src, ip4_bytes(src).data(), 4);
    memcpy(k.dst, ip4_bytes(dst).data(), 4);
    k.proto = proto;
    k.dir = dir;
    k.id = id;
    return k;
}

std::string found(FRAGTABLE *t, const FRAGKEY &k)
{
    uint8_t a[4];
    if (!frag_lookup(t, k, a))
        return "-";
    char s[16];
    snprintf(s, sizeof s, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    return s;
}

class FragTable : public ::testing::Test {
protected:
    void SetUp() override { set_uptime(1000); }
    void TearDown() override { frag_free(t); }
    FRAGTABLE *t = frag_create(64);
};

TEST_F(FragTable, FoundUntilItsLifetimeEnds)
{
    FRAGKEY k = key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, 0x4242);
    frag_remember(t, k, ip4_bytes("203.0.113.1").data());
    struct ROW {
        uint32_t at;
        const char *want;
    } rows[] = {{1000, "203.0.113.1"}, {1000 + FRAG_LIFETIME - 1, "203.0.113.1"}, {1000 + FRAG_LIFETIME, "-"},
                {1000 + 3600, "-"}};
    for (const ROW &r : rows) {
        set_uptime(r.at);
        EXPECT_EQ(found(t, k), r.want) << "at " << r.at;
    }
    // A first fragment of the same datagram again renews it.
    frag_remember(t, k, ip4_bytes("203.0.113.1").data());
    EXPECT_EQ(found(t, k), "203.0.113.1");
    FRAGSTATS st;
    frag_stats(t, &st);
    EXPECT_EQ(st.live, 1);
    EXPECT_EQ(st.remembered, 2u);
    EXPECT_EQ(st.unmatched, 2u);
}

TEST_F(FragTable, EveryFieldOfTheKeyCounts)
{
    FRAGKEY k = key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, 0x4242);
    frag_remember(t, k, ip4_bytes("203.0.113.1").data());
    const FRAGKEY others[] = {
        key("198.51.100.11", "203.0.113.10", 17, FRAG_OUT, 0x4242),
        key("198.51.100.10", "203.0.113.11", 17, FRAG_OUT, 0x4242),
        key("198.51.100.10", "203.0.113.10", 6, FRAG_OUT, 0x4242),
        key("198.51.100.10", "203.0.113.10", 17, FRAG_IN, 0x4242),
        key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, 0x4243),
        key("203.0.113.10", "198.51.100.10", 17, FRAG_OUT, 0x4242),
    };
    for (const FRAGKEY &o : others)
        EXPECT_EQ(found(t, o), "-");
    EXPECT_EQ(found(t, k), "203.0.113.1");
    FRAGSTATS st;
    frag_stats(t, &st);
    EXPECT_EQ(st.unmatched, 6u);
}

// A table of one window (FRAG_PROBE slots): once full, each new datagram
// takes the place of the oldest; expired entries are free again without
// an eviction; the table never holds more than its slots.
TEST_F(FragTable, FullWindowGivesUpItsOldest)
{
    FRAGTABLE *small = frag_create(1);
    for (int i = 0; i < FRAG_PROBE; i++) {
        set_uptime(i < FRAG_PROBE / 2 ? 1000 : 1001);
        frag_remember(small, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, (uint16_t)i), ip4_bytes("203.0.113.1").data());
    }
    FRAGSTATS st;
    frag_stats(small, &st);
    EXPECT_EQ(st.live, FRAG_PROBE);
    EXPECT_EQ(st.evicted, 0u);
    set_uptime(1002);
    frag_remember(small, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, 100), ip4_bytes("203.0.113.2").data());
    frag_stats(small, &st);
    EXPECT_EQ(st.live, FRAG_PROBE);
    EXPECT_EQ(st.evicted, 1u);
    // One of the oldest (the first half, from uptime 1000) gave way.
    int gone = 0;
    for (int i = 0; i < FRAG_PROBE; i++)
        if (found(small, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, (uint16_t)i)) == "-") {
            gone++;
            EXPECT_LT(i, FRAG_PROBE / 2) << "id " << i << " was not among the oldest";
        }
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(found(small, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, 100)), "203.0.113.2");
    // Once they expire the slots are free: no eviction for the next ones.
    set_uptime(1002 + FRAG_LIFETIME);
    for (int i = 0; i < FRAG_PROBE; i++)
        frag_remember(small, key("198.51.100.20", "203.0.113.10", 17, FRAG_IN, (uint16_t)i), ip4_bytes("198.51.100.20").data());
    frag_stats(small, &st);
    EXPECT_EQ(st.evicted, 1u);
    EXPECT_EQ(st.live, FRAG_PROBE);
    frag_clear(small);
    frag_stats(small, &st);
    EXPECT_EQ(st.live, 0);
    EXPECT_EQ(st.remembered + st.evicted + st.unmatched, 0u);
    frag_free(small);
}

// Many datagrams through a table of the real size: the table stays
// within its slots, and the ones still live are found.
TEST_F(FragTable, ManyDatagramsStayWithinTheSlots)
{
    FRAGTABLE *big = frag_create(FRAG_CAPACITY);
    const int n = 4 * FRAG_CAPACITY;
    for (int i = 0; i < n; i++)
        frag_remember(big, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, (uint16_t)i), ip4_bytes("203.0.113.1").data());
    FRAGSTATS st;
    frag_stats(big, &st);
    EXPECT_LE(st.live, FRAG_CAPACITY);
    EXPECT_EQ(st.remembered, (uint64_t)n);
    EXPECT_EQ(st.evicted, (uint64_t)(n - st.live));
    // The most recent datagram is always there.
    EXPECT_EQ(found(big, key("198.51.100.10", "203.0.113.10", 17, FRAG_OUT, (uint16_t)(n - 1))), "203.0.113.1");
    frag_free(big);
}

} // namespace
