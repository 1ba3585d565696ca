// Keys an attacker would craft offline against an unkeyed hash: byte
// strings whose fold h = h * 31 + byte (as address tables hashed them) is
// the same, and text ids whose h = h * 33 + c from 5381 (as session ids
// were hashed) is the same. Tests hand them to the keyed bucket functions
// and count how many share the fullest bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The folds the crafted keys collide under.
uint32_t fold31(const uint8_t *bytes, size_t len);
uint32_t fold33(const std::string &text);

// Up to count copies of base (len bytes) that differ in the byte pairs
// starting at the given offsets: each pair (b, b + 1) holds (k, 255 - 31k)
// for k = 0..8, which leaves fold31 unchanged. 9^pairs keys at most.
std::vector<std::vector<uint8_t>> fold31_twins(const uint8_t *base, size_t len, const std::vector<size_t> &pairs,
                                               size_t count);

// count ids of prefix followed by blocks of "Ez" or "FY" (equal under
// fold33, so every id of one length is): 2^blocks ids at most.
std::vector<std::string> fold33_twins(const std::string &prefix, int blocks, size_t count);

// The most values any one bucket number holds.
size_t fullest_bucket(const std::vector<uint32_t> &buckets);
