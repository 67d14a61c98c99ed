// The geometry of one sieving prime's pass over the wheel indices, in terms
// of the prime p: where its two progressions start, how far apart their
// members lie, and where the outer loop over the primes ends.
//
// The wheel holds the numbers coprime to 6, 1, 5, 7, 11, 13, ...; number n
// has index n / 3. A pass marks the multiples p*q with q coprime to 6 and
// q >= p: they come in two progressions, one per residue of q mod 6, each
// stepping 6p in value, 2p in indices.
#pragma once

#include <cstdint>

namespace wheel {

// The index of a number coprime to 6: 1 -> 0, 5 -> 1, 7 -> 2, 11 -> 3.
constexpr std::int32_t index_of(std::int32_t n) { return n / 3; }

// The number that index k stands for: 3k + 1 for even k, 3k + 2 for odd k.
constexpr std::int32_t number_at(std::int32_t k) { return 3 * k + 1 + (k & 1); }

// Pass length per pair of visits: 2p indices, 6p in value (p = 5: 10).
constexpr std::int32_t pair_step(std::int32_t p) { return 2 * p; }

// The lower progression starts at p^2 (p = 5: 25, index 8).
constexpr std::int32_t lower_start(std::int32_t p) { return index_of(p * p); }

// The upper one starts at the next multiple of p coprime to 6 after p^2:
// p(p + 4) for p = 6m + 1, p(p + 2) for p = 6m - 1 (p = 5: 35, index 11).
constexpr std::int32_t upper_start(std::int32_t p) {
    return index_of(p * (p % 6 == 1 ? p + 4 : p + 2));
}

// Distance from each upper visit down to the lower one of its pair
// (p = 5: 35 - 25 = 10 in value, 3 indices).
constexpr std::int32_t pair_gap(std::int32_t p) { return upper_start(p) - lower_start(p); }

// The outer loop at index i ends where the square of the smaller number of
// i's pair, 6m + 1 with m = i / 2, reaches the limit: index_of((6m + 1)^2)
// (i = 2 and 3, p = 7 and 11: 49, index 16).
constexpr std::int32_t outer_bound(std::int32_t i) {
    const std::int32_t smaller = number_at(i & ~1);
    return index_of(smaller * smaller);
}

}  // namespace wheel
