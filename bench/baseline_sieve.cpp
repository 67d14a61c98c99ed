/*
 * Counts primes with one bit per number coprime to 6: index k stands for 3 * k + 1 + (k & 1), so 1
 * is 5, 2 is 7 and 3 is 11. The caller supplies the words with the candidates' bits clear, and a
 * bit set beforehand makes the outer loop skip that index as composite. Each prime then sets the
 * bits of its multiples from its square on, and the count falls as bits are set.
 */
#include "baseline_sieve.hpp"

namespace {

bool bit_is_clear(const std::int32_t* words, std::int32_t k) {
    return ((static_cast<std::uint32_t>(words[k >> 5]) >> (k & 31)) & 1U) == 0U;
}

void set_bit(std::int32_t* words, std::int32_t k) {
    words[k >> 5] =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(words[k >> 5]) | (1U << (k & 31)));
}

}  // namespace

std::int32_t baseline_count_primes_in(std::int32_t* words, std::int32_t limit) {
    // Indices 1 to limit - 1 start as primes, plus 2 and 3, which have no index.
    std::int32_t prime_count = limit + 1;
    std::int32_t i = 1;
    for (;;) {
        const std::int32_t a = i & ~1;
        const std::int32_t m = i >> 1;
        const std::int32_t bound = 2 * a * (a + m + 1);
        if (bound >= limit) {
            return prime_count;
        }
        if (!bit_is_clear(words, i)) {
            i += 1;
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
        // For i = 3 (11), j starts at 47 (143) and j - pair_gap at 40 (121).
        std::int32_t j = 2 * a * ((a >> 1) + a + 1) + start_offset;
        while (j < limit) {
            // Testing first counts 175 once, though 5 and 7 both reach it.
            if (bit_is_clear(words, j)) {
                set_bit(words, j);
                prime_count -= 1;
            }
            if (bit_is_clear(words, j - pair_gap)) {
                set_bit(words, j - pair_gap);
                prime_count -= 1;
            }
            j += pair_step;
        }
        // The lower index of the last pair can still lie below limit.
        if (j - pair_gap < limit && bit_is_clear(words, j - pair_gap)) {
            set_bit(words, j - pair_gap);
            prime_count -= 1;
        }
        i += 1;
    }
}
