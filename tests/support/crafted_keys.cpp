/*
 * Builds keys that collide under two fixed, unkeyed folds, and scores how unevenly a list of
 * bucket numbers is filled. The twin generators make the keys, fold31 and fold33 confirm they
 * collide, and fullest_bucket measures where a bucket function put them.
 */
#include "support/crafted_keys.h"

#include <unordered_map>

uint32_t fold31(const uint8_t *bytes, size_t len)
{
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++)
        h = h * 31u + bytes[i];
    return h;
}

uint32_t fold33(const std::string &text)
{
    uint32_t h = 5381;
    // The signed char cast makes bytes from 0x80 up add negative values, sign-extended to 32 bits.
    for (char c : text)
        h = h * 33u + (uint32_t)(int32_t)(signed char)c;
    return h;
}

std::vector<std::vector<uint8_t>> fold31_twins(const uint8_t *base, size_t len, const std::vector<size_t> &pairs,
                                               size_t count)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<int> k(pairs.size(), 0);
    while (out.size() < count) {
        std::vector<uint8_t> key(base, base + len);
        for (size_t p = 0; p < pairs.size(); p++) {
            key[pairs[p]] = (uint8_t)k[p];
            // A pair (k, 255 - 31k) adds 31k + 255 - 31k = 255 to the fold at these two positions,
            // so every k from 0 to 8 leaves it unchanged, while k = 9 would go below zero. Each
            // offset plus one must lie inside len.
            key[pairs[p] + 1] = (uint8_t)(255 - 31 * k[p]);
        }
        out.push_back(key);
        size_t p = 0;
        // Steps k like an odometer in base 9. When every digit wraps, all 9^pairs combinations are
        // out and the loop stops; with no pairs, only base itself is returned.
        while (p < pairs.size() && ++k[p] == 9)
            k[p++] = 0;
        if (p == pairs.size())
            break;
    }
    return out;
}

std::vector<std::string> fold33_twins(const std::string &prefix, int blocks, size_t count)
{
    std::vector<std::string> out;
    for (uint64_t n = 0; out.size() < count && n < (1ull << blocks); n++) {
        std::string id = prefix;
        // Bit b of n picks the block. "Ez" and "FY" both add 69*33 + 122 = 70*33 + 89 = 2399 to
        // the same running value.
        for (int b = 0; b < blocks; b++)
            id += (n >> b & 1) ? "FY" : "Ez";
        out.push_back(id);
    }
    return out;
}

size_t fullest_bucket(const std::vector<uint32_t> &buckets)
{
    std::unordered_map<uint32_t, size_t> n;
    // An empty list gives 0.
    size_t most = 0;
    for (uint32_t b : buckets)
        most = std::max(most, ++n[b]);
    return most;
}
