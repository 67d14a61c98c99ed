#include "sieve/sieve.hpp"

#include <algorithm>

#include "sieve/sieve_core.hpp"

// The initial state comes with the process: bit 0 (the number 1) is set by
// the definition and no code ever clears or fills the array.
std::int32_t composite_bits[(SIEVE_LIMIT + 31) >> 5] = {1};

namespace {

// A prime whose pass spans a cache line or more gets a prefetch this many
// passes ahead: its visits jump further than the hardware prefetcher follows.
constexpr std::int32_t prefetch_min_step = 512;
constexpr std::int32_t prefetch_passes = 8;

// Indices are never negative, so the word is found with an unsigned shift:
// the same word, without a sign extension on 64-bit targets.
inline std::uint32_t word_number(std::int32_t k) { return static_cast<std::uint32_t>(k) >> 5; }

inline bool bit_is_set(const std::int32_t* words, std::int32_t k) {
    return ((static_cast<std::uint32_t>(words[word_number(k)]) >> (k & 31)) & 1U) != 0U;
}

// Reads bit k, sets it, and lowers the count when it was clear, without a
// branch on the bit.
inline void mark(std::int32_t* words, std::int32_t k, std::int32_t& prime_count) {
    std::uint32_t word = static_cast<std::uint32_t>(words[word_number(k)]);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(PRIMEBENCH_PORTABLE_BITS)
    // bts sets bit k & 31 and leaves its old value in the carry flag, and adc
    // adds carry - 1 to the count; a variable shift alone costs more here.
    asm("btsl %2, %0\n\tadcl $-1, %1" : "+r"(word), "+r"(prime_count) : "r"(k) : "cc");
#else
    const std::uint32_t bit = 1U << (k & 31);
    prime_count -= (word & bit) == 0U ? 1 : 0;
    word |= bit;
#endif
    words[word_number(k)] = static_cast<std::int32_t>(word);
}

inline void prefetch_for_write([[maybe_unused]] const std::int32_t* words,
                               [[maybe_unused]] std::int32_t k) {
#if defined(__GNUC__)
    __builtin_prefetch(words + word_number(k), 1);
#endif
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
        if (pair_step < prefetch_min_step) {
            while (j < limit) {
                mark(words, j, prime_count);
                mark(words, j - pair_gap, prime_count);
                j += pair_step;
            }
        } else {
            const std::int32_t ahead = prefetch_passes * pair_step;
            while (j < limit) {
                // Clamped so that no address outside the array is formed.
                prefetch_for_write(words, std::min(j + ahead, limit - 1));
                prefetch_for_write(words, std::min(j - pair_gap + ahead, limit - 1));
                mark(words, j, prime_count);
                mark(words, j - pair_gap, prime_count);
                j += pair_step;
            }
        }
        if (j - pair_gap < limit) {
            mark(words, j - pair_gap, prime_count);
        }
    }
}

std::int32_t count_primes() { return count_primes_in(composite_bits, SIEVE_LIMIT); }
