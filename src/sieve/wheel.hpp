// The geometry of one sieving prime's pass over the wheel indices, as
// constexpr functions of its outer index i, for the loop that runs it and for
// the loops generated at compile time for the dense primes.
#pragma once

#include <cstdint>

namespace wheel {

// Index k stands for 3k + 1 + (k & 1).
constexpr std::int32_t number_at(std::int32_t k) { return 3 * k + 1 + (k & 1); }

// The outer loop ends at the first i whose bound reaches the limit: the
// index of (6m + 1)^2, with a = i & ~1 and m = i >> 1.
constexpr std::int32_t bound(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return 2 * a * (a + (i >> 1) + 1);
}

// Distance from the upper member of a pair down to its lower member.
constexpr std::int32_t pair_gap(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? 2 * a + 3 : 4 * a + 1;
}

// Distance from one pair to the next: 2p indices, 6p in value.
constexpr std::int32_t pair_step(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? 10 + 4 * a + 2 * a : 2 + 4 * a + 2 * a;
}

constexpr std::int32_t start_offset(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? pair_gap(i) + 8 * a + 8 : pair_gap(i);
}

// The upper member of the first pair; its lower member is the index of p^2.
constexpr std::int32_t first_upper(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return 2 * a * ((a >> 1) + a + 1) + start_offset(i);
}

}  // namespace wheel
