#include "sieve/sieve.hpp"
#include "sieve/sieve_core.hpp"

// The initial state comes with the process: bit 0 (the number 1) is set by
// the definition and no code ever clears or fills the array.
std::int32_t composite_bits[(SIEVE_LIMIT + 31) >> 5] = {1};

namespace {

// Bits are handled as unsigned so that position 31 needs no signed shifts.
inline std::uint32_t word_at(const std::int32_t* words, std::int32_t k) {
    return static_cast<std::uint32_t>(words[k >> 5]);
}

inline bool bit_is_set(const std::int32_t* words, std::int32_t k) {
    return ((word_at(words, k) >> (k & 31)) & 1U) != 0U;
}

// Sets bit k and returns 1 when it was clear, 0 when it was already set, so
// the count can fall without a branch on the bit.
inline std::int32_t mark(std::int32_t* words, std::int32_t k) {
    const std::uint32_t word = word_at(words, k);
    words[k >> 5] = static_cast<std::int32_t>(word | (1U << (k & 31)));
    return static_cast<std::int32_t>(((word >> (k & 31)) & 1U) ^ 1U);
}

}  // namespace

std::int32_t count_primes_in(std::int32_t* words, std::int32_t limit) {
    std::int32_t prime_count = limit + 1;
    for (std::int32_t i = 1;; ++i) {
        const std::int32_t a = i & ~1;
        const std::int32_t m = i >> 1;
        const std::int32_t bound = 2 * a * (a + m + 1);
        if (bound >= limit) {
            return prime_count;
        }
        if (bit_is_set(words, i)) {
            continue;
        }
        std::int32_t pair_gap = 0;
        std::int32_t pair_step = 0;
        std::int32_t start_offset = 0;
        if ((i & 1) != 0) {
            pair_gap = 2 * a + 3;
            pair_step = 10 + 4 * a + 2 * a;
            start_offset = pair_gap + 8 * a + 8;
        } else {
            pair_gap = 4 * a + 1;
            pair_step = 2 + 4 * a + 2 * a;
            start_offset = pair_gap;
        }
        std::int32_t j = 2 * a * ((a >> 1) + a + 1) + start_offset;
        while (j < limit) {
            prime_count -= mark(words, j);
            prime_count -= mark(words, j - pair_gap);
            j += pair_step;
        }
        if (j - pair_gap < limit) {
            prime_count -= mark(words, j - pair_gap);
        }
    }
}

std::int32_t count_primes() {
    return count_primes_in(composite_bits, SIEVE_LIMIT);
}
