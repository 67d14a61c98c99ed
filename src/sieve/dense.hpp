// The loops of the dense primes, generated at compile time: one per prime,
// unrolled over the period of its bit pattern.
//
// A prime's pass visits two progressions of step 2p (the lower and the upper
// members of its pairs), so after 32 pairs the pattern of visited bits
// repeats, 2p words further on. Its loop walks one such period at a time,
// word by word in increasing order: each word is loaded once, every visit in
// it reads, sets and counts its bit in a register, and the word is stored once
// when the loop leaves it. The visits are the pass's own; only their order
// inside the pass differs. The count is split across a few counters, which
// breaks the chain of additions into shorter ones that run side by side.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sieve/bits.hpp"
#include "sieve/wheel.hpp"

namespace dense {

// The primes 5 to 509 have a loop of their own; the rest take the generic
// loop. Measured on the whole count, loops up to 509 took 6 % off loops up to
// 97; loops up to 997 only 2 % more, for twice the code and compile time.
inline constexpr std::int32_t largest_prime = 509;

// The outer indices below this one, 170, are those of the numbers up to 509.
inline constexpr std::int32_t loop_end = wheel::index_of(largest_prime) + 1;

// Visits of one period: 32 pairs.
inline constexpr std::int32_t visits_per_period = 64;

struct Pattern {
    std::int32_t first_word;    // where the first whole period starts
    std::int32_t period_words;  // 2p
    std::int32_t lower_offset;  // first lower member at or after first_word's bit 0, from there
    std::int32_t upper_offset;  // the same for the upper members
    // The period's visits in increasing order, as word (from the period's
    // first word) and bit position.
    std::int32_t word[visits_per_period];
    std::int32_t bit[visits_per_period];
};

// The first member of a progression at or after index `from`.
constexpr std::int32_t first_at_or_after(std::int32_t start, std::int32_t step, std::int32_t from) {
    while (start < from) {
        start += step;
    }
    return start;
}

// The first whole period starts at the first word boundary at or after the
// index of p^2, the first visit of the pass: from there on, both progressions
// are whole.
constexpr Pattern pattern_of(std::int32_t i) {
    Pattern pattern{};
    const std::int32_t p = wheel::number_at(i);
    const std::int32_t step = wheel::pair_step(p);
    const std::int32_t upper = wheel::upper_start(p);
    const std::int32_t lower = wheel::lower_start(p);
    pattern.first_word = (lower + 31) >> 5;
    pattern.period_words = step;
    const std::int32_t origin = pattern.first_word * 32;
    pattern.lower_offset = first_at_or_after(lower, step, origin) - origin;
    pattern.upper_offset = first_at_or_after(upper, step, origin) - origin;

    std::int32_t offsets[visits_per_period]{};
    for (std::int32_t t = 0; t < visits_per_period / 2; ++t) {
        offsets[2 * t] = pattern.lower_offset + t * step;
        offsets[2 * t + 1] = pattern.upper_offset + t * step;
    }
    for (std::int32_t v = 1; v < visits_per_period; ++v) {  // insertion sort
        for (std::int32_t w = v; w > 0 && offsets[w - 1] > offsets[w]; --w) {
            std::swap(offsets[w - 1], offsets[w]);
        }
    }
    for (std::int32_t v = 0; v < visits_per_period; ++v) {
        pattern.word[v] = offsets[v] >> 5;
        pattern.bit[v] = offsets[v] & 31;
    }
    return pattern;
}

template <std::int32_t I>
inline constexpr Pattern pattern = pattern_of(I);

// Counters that the visits of a period take turns on. On i386 too the four
// stay in registers: only one word is held at a time.
inline constexpr std::size_t counter_count = 4;

// The counter that visit V adds to. Named locals, not an array: GCC keeps an
// array that the asm updates in memory.
template <std::size_t V>
[[gnu::always_inline]] inline std::int32_t& counter_of(std::int32_t& c0, std::int32_t& c1,
                                                       std::int32_t& c2, std::int32_t& c3) {
    static_assert(counter_count <= 4);
    constexpr std::size_t n = V % counter_count;
    if constexpr (n == 0) {
        return c0;
    } else if constexpr (n == 1) {
        return c1;
    } else if constexpr (n == 2) {
        return c2;
    } else {
        return c3;
    }
}

// Several visits in one word can go in one step: an AND with the word's mask
// reads them, an OR sets them, and a multiply counts the already-set ones.
// Counting with a multiply: with bits b_j visited, the multiplier holds a bit
// at W - f - b_j for each, so that every visited bit that is set adds 1 at bit
// W - f of the W-bit product, and the top f bits hold their count. The other
// partial products land above the product or far enough below its top that
// their carries never reach it; compile-time checks try every subset.

// The primes up to this one take the one-step form for each word with two
// visits or more; the rest keep one read-set-count per visit. Decided per
// architecture, only where it was measured:
// - x86-64 (Linux and Windows): each prime from 5 to 23 ran faster in one step
//   (prime/ micro-benchmarks: 5 in 0.32x the time, 23 in 0.85x); from 29 on,
//   the band 5-97 showed no difference.
// - 32-bit x86 keeps bts/adc throughout: with seven registers, GCC spilled in
//   the one-step loops, which took more instructions from 7 on.
// - Every other architecture (64-bit ARM among them) keeps the plain form: it
//   runs here only under qemu, whose times say nothing and which counts no
//   instructions, so no measurement backs the one-step form there.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::int32_t one_step_largest_prime = 23;
#else
inline constexpr std::int32_t one_step_largest_prime = 0;
#endif

// The visited bits of word w of the period.
constexpr std::uint32_t mask_of(const Pattern& pattern, std::int32_t w) {
    std::uint32_t mask = 0;
    for (std::int32_t v = 0; v < visits_per_period; ++v) {
        if (pattern.word[v] == w) {
            mask |= 1U << pattern.bit[v];
        }
    }
    return mask;
}

// Bits the count needs: up to 32 visits per word.
constexpr std::int32_t count_bits(std::uint32_t mask) {
    return static_cast<std::int32_t>(
        std::bit_width(static_cast<std::uint32_t>(std::popcount(mask))));
}

// A 32-bit product is enough when the highest visited bit leaves the top f
// bits free for the count; otherwise the product is 64 bits wide.
constexpr std::int32_t product_bits(std::uint32_t mask) {
    const std::int32_t highest = 31 - std::countl_zero(mask);
    return highest <= 32 - count_bits(mask) ? 32 : 64;
}

// The multiplier: one bit at W - f - b for each visited bit b.
constexpr std::uint64_t multiplier_of(std::uint32_t mask) {
    std::uint64_t multiplier = 0;
    for (std::int32_t b = 0; b < 32; ++b) {
        if ((mask >> b & 1U) != 0U) {
            multiplier |= std::uint64_t{1} << (product_bits(mask) - count_bits(mask) - b);
        }
    }
    return multiplier;
}

// The shift that leaves the top f bits of the product.
constexpr std::int32_t shift_of(std::uint32_t mask) {
    return product_bits(mask) - count_bits(mask);
}

// A word's multiply, held in constants: a variable template's value is fixed
// at compile time by every compiler, whatever it inlines or folds.
template <std::uint32_t Mask>
inline constexpr std::int32_t product_width = product_bits(Mask);
template <std::uint32_t Mask>
inline constexpr std::uint64_t multiplier = multiplier_of(Mask);
template <std::uint32_t Mask>
inline constexpr std::int32_t count_shift = shift_of(Mask);

// The number of set bits in `visited`, a subset of `mask`, by the multiply.
template <std::uint32_t Mask>
[[gnu::always_inline]] constexpr std::uint32_t set_visited_count(std::uint32_t visited) {
    if constexpr (product_width<Mask> == 32) {
        return (visited * static_cast<std::uint32_t>(multiplier<Mask>)) >> count_shift<Mask>;
    } else {
        return static_cast<std::uint32_t>((visited * multiplier<Mask>) >> count_shift<Mask>);
    }
}

// Tries the multiply on every subset of the mask.
template <std::uint32_t Mask>
constexpr bool counts_every_subset() {
    std::uint32_t subset = 0;
    do {
        if (set_visited_count<Mask>(subset) != static_cast<std::uint32_t>(std::popcount(subset))) {
            return false;
        }
        subset = (subset - Mask) & Mask;  // the next subset of the mask
    } while (subset != 0U);
    return true;
}

template <std::int32_t I>
constexpr bool takes_one_step(std::int32_t w) {
    return wheel::number_at(I) <= one_step_largest_prime &&
           std::popcount(mask_of(pattern<I>, w)) >= 2;
}

// The visits of the period that the one-step words hold, counted as if all
// were clear; each word's count of set ones is added back.
template <std::int32_t I>
constexpr std::int32_t one_step_visits() {
    std::int32_t visits = 0;
    for (std::int32_t w = 0; w < pattern<I>.period_words; ++w) {
        visits += takes_one_step<I>(w) ? std::popcount(mask_of(pattern<I>, w)) : 0;
    }
    return visits;
}

// Visit V of the period: loads its word when the visit before was in
// another one, stores it when the next visit is in another one. In a one-step
// word, its first visit does all of them.
template <std::int32_t I, std::size_t V>
[[gnu::always_inline]] inline void visit(std::int32_t* period, std::uint32_t& word,
                                         std::int32_t& counter) {
    constexpr std::int32_t at = pattern<I>.word[V];
    constexpr bool first_in_word = V == 0 || pattern<I>.word[V - 1] != at;
    if constexpr (takes_one_step<I>(at)) {
        if constexpr (first_in_word) {
            constexpr std::uint32_t mask = mask_of(pattern<I>, at);
            static_assert(counts_every_subset<mask>());
            const std::uint32_t value = static_cast<std::uint32_t>(period[at]);
            counter += static_cast<std::int32_t>(set_visited_count<mask>(value & mask));
            period[at] = static_cast<std::int32_t>(value | mask);
        }
    } else {
        if constexpr (first_in_word) {
            word = static_cast<std::uint32_t>(period[at]);
        }
        bits::read_set_count(word, pattern<I>.bit[V], counter);
        if constexpr (V + 1 == visits_per_period || pattern<I>.word[V + 1] != at) {
            period[at] = static_cast<std::int32_t>(word);
        }
    }
}

template <std::int32_t I, std::size_t... V>
[[gnu::always_inline]] inline void run_period(std::int32_t* period, std::int32_t& c0,
                                              std::int32_t& c1, std::int32_t& c2, std::int32_t& c3,
                                              std::index_sequence<V...> /*visits*/) {
    std::uint32_t word = 0;
    constexpr std::int32_t counted_as_clear = one_step_visits<I>();
    c0 -= counted_as_clear;
    (visit<I, V>(period, word, counter_of<V>(c0, c1, c2, c3)), ...);
}

}  // namespace dense
