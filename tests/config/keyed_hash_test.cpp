// The keyed hash: SipHash against the reference vectors of its authors
// (SipHash-2-4, key 00..0f), the 1-3 form of the tables taking every byte,
// the length and the key into account, and keys drawn apart.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "config/keyed_hash.h"

namespace {

const uint64_t REFERENCE_KEY[2] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

TEST(KeyedHash, SipHash24ReferenceVectors)
{
    uint8_t msg[15];
    for (int i = 0; i < 15; i++)
        msg[i] = (uint8_t)i;
    EXPECT_EQ(siphash(2, 4, REFERENCE_KEY, msg, 0), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(siphash(2, 4, REFERENCE_KEY, msg, 15), 0xa129ca6149be45e5ull);
}

TEST(KeyedHash, EveryByteLengthAndKeyCount)
{
    uint8_t msg[40];
    for (int i = 0; i < 40; i++)
        msg[i] = (uint8_t)(i * 7);
    std::set<uint64_t> seen;
    for (size_t len = 0; len <= sizeof msg; len++)
        seen.insert(siphash(1, 3, REFERENCE_KEY, msg, len));
    EXPECT_EQ(seen.size(), sizeof msg + 1) << "every length hashes apart";
    const uint64_t whole = siphash(1, 3, REFERENCE_KEY, msg, sizeof msg);
    EXPECT_NE(whole, siphash(2, 4, REFERENCE_KEY, msg, sizeof msg));
    for (size_t i = 0; i < sizeof msg; i++) {
        msg[i] ^= 1;
        EXPECT_NE(siphash(1, 3, REFERENCE_KEY, msg, sizeof msg), whole) << "byte " << i;
        msg[i] ^= 1;
    }
    const uint64_t other_key[2] = {REFERENCE_KEY[0] ^ 1, REFERENCE_KEY[1]};
    EXPECT_NE(siphash(1, 3, other_key, msg, sizeof msg), whole);
    // The process key stays the same for the life of the process.
    EXPECT_EQ(keyed_hash(msg, sizeof msg), keyed_hash(msg, sizeof msg));
}

TEST(KeyedHash, DrawnKeysDiffer)
{
    uint64_t a[2], b[2];
    hash_key_draw(a);
    hash_key_draw(b);
    EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
    EXPECT_FALSE(a[0] == 0 && a[1] == 0);
}

} // namespace
