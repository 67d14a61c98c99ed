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

// Visit V of the period: loads its word when the visit before was in
// another one, stores it when the next visit is in another one.
template <std::int32_t I, std::size_t V>
[[gnu::always_inline]] inline void visit(std::int32_t* period, std::uint32_t& word,
                                         std::int32_t& counter) {
    constexpr std::int32_t at = pattern<I>.word[V];
    if constexpr (V == 0 || pattern<I>.word[V - 1] != at) {
        word = static_cast<std::uint32_t>(period[at]);
    }
    bits::read_set_count(word, pattern<I>.bit[V], counter);
    if constexpr (V + 1 == visits_per_period || pattern<I>.word[V + 1] != at) {
        period[at] = static_cast<std::int32_t>(word);
    }
}

template <std::int32_t I, std::size_t... V>
[[gnu::always_inline]] inline void run_period(std::int32_t* period, std::int32_t& c0,
                                              std::int32_t& c1, std::int32_t& c2, std::int32_t& c3,
                                              std::index_sequence<V...> /*visits*/) {
    std::uint32_t word = 0;
    (visit<I, V>(period, word, counter_of<V>(c0, c1, c2, c3)), ...);
}

}  // namespace dense
