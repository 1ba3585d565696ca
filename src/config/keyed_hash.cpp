#include "config/keyed_hash.h"

#include <bit>
#include <cstring>
#include <ctime>
#include <sys/random.h>

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// Eight bytes as the little-endian word SipHash reads.
inline uint64_t word_le(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

struct PROCESSKEY {
    uint64_t w[2];
    PROCESSKEY() { hash_key_draw(w); }
};

// Drawn on first use, so a table built while the program starts hashes
// with the key every later lookup uses.
const uint64_t *process_key()
{
    static const PROCESSKEY key;
    return key.w;
}

// The rounds are arguments so that one body serves both forms; inlined
// into each caller with constant rounds, its loops unroll.
[[gnu::always_inline]] inline uint64_t sip(int c, int d, const uint64_t key[2], const void *data, size_t len)
{
    const unsigned char *in = (const unsigned char *)data;
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ull, v1 = key[1] ^ 0x646f72616e646f6dull;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ull, v3 = key[1] ^ 0x7465646279746573ull;
    size_t whole = len & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = word_le(in + i);
        v3 ^= m;
        for (int r = 0; r < c; r++)
            sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word: the remaining bytes, and the length in its top byte.
    uint64_t b = (uint64_t)len << 56;
    for (size_t i = whole; i < len; i++)
        b |= (uint64_t)in[i] << (8 * (i - whole));
    v3 ^= b;
    for (int r = 0; r < c; r++)
        sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int r = 0; r < d; r++)
        sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

uint64_t siphash(int c, int d, const uint64_t key[2], const void *data, size_t len)
{
    return sip(c, d, key, data, len);
}

uint64_t keyed_hash(const void *data, size_t len)
{
    return sip(1, 3, process_key(), data, len);
}

void hash_key_draw(uint64_t key[2])
{
    if (getrandom(key, 2 * sizeof(uint64_t), GRND_NONBLOCK) == (ssize_t)(2 * sizeof(uint64_t)))
        return;
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    uint64_t m[2] = {(uint64_t)a.tv_sec * 1000000000ull + (uint64_t)a.tv_nsec, (uint64_t)(uintptr_t)key};
    uint64_t k[2] = {(uint64_t)b.tv_nsec, (uint64_t)b.tv_sec};
    key[0] = siphash(2, 4, k, m, sizeof m);
    m[1] ^= 0x9e3779b97f4a7c15ull;
    key[1] = siphash(2, 4, k, m, sizeof m);
}
