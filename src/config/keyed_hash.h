// Keyed hashing for tables whose keys a client chooses (session ids,
// addresses, MACs, translation keys): SipHash-1-3 under a key this process
// draws from the kernel's random bytes on first use. Nobody outside the
// process knows the key, so nobody can compute offline which keys share a
// bucket and fill one chain.
#pragma once

#include <cstddef>
#include <cstdint>

// SipHash-1-3 of len bytes under the process key.
uint64_t keyed_hash(const void *data, size_t len);

// SipHash with c compression and d finalisation rounds under a given key;
// keyed_hash is siphash(1, 3, the process key, ...). For the reference
// vectors and for tables that draw keys of their own.
uint64_t siphash(int c, int d, const uint64_t key[2], const void *data, size_t len);

// Draws a 128-bit key: the kernel's random bytes, or, should they be
// unavailable, the clocks and an address of this run mixed by SipHash.
void hash_key_draw(uint64_t key[2]);
