// A plain sieve of Eratosthenes over every number, written independently of
// the wheel, to check the wheel sieve against.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<bool> composite_numbers_below(std::int64_t n) {
    std::vector<bool> composite(static_cast<std::size_t>(n), false);
    for (std::int64_t p = 2; p * p < n; ++p) {
        if (!composite[static_cast<std::size_t>(p)]) {
            for (std::int64_t q = p * p; q < n; q += p) {
                composite[static_cast<std::size_t>(q)] = true;
            }
        }
    }
    return composite;
}

// The number that wheel index k stands for.
inline std::int64_t wheel_number(std::int64_t k) { return 3 * k + 1 + (k & 1); }

inline bool bit_is_set(const std::int32_t* words, std::int64_t k) {
    return ((static_cast<std::uint32_t>(words[k >> 5]) >> (k & 31)) & 1U) != 0U;
}
