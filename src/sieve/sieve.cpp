#include "sieve/sieve.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sieve/bits.hpp"
#include "sieve/dense.hpp"
#include "sieve/sieve_core.hpp"
#include "sieve/wheel.hpp"

namespace {

// A prime whose pass spans a cache line or more prefetches the words of its
// visits this many pairs ahead: its visits jump further than the hardware
// prefetcher follows, and 8 pairs were too short for an array in L3. 16 pairs
// are 32p indices, exactly p words, so the word to prefetch is the visit's
// word plus p: no index arithmetic of its own.
constexpr std::int32_t prefetch_min_step = 512;
constexpr std::int32_t prefetch_pairs = 16;
static_assert(prefetch_pairs % 16 == 0, "a distance of whole words: 32p indices per 16 pairs");

// Indices are never negative, so the word is found with an unsigned shift:
// the same word, without a sign extension on 64-bit targets.
inline std::uint32_t word_number(std::int32_t k) { return static_cast<std::uint32_t>(k) >> 5; }

inline bool bit_is_set(const std::int32_t* words, std::int32_t k) {
    return ((static_cast<std::uint32_t>(words[word_number(k)]) >> (k & 31)) & 1U) != 0U;
}

// Reads bit k, sets it, and lowers the count when it was clear.
inline void mark(std::int32_t* words, std::int32_t k, std::int32_t& prime_count) {
    std::uint32_t word = static_cast<std::uint32_t>(words[word_number(k)]);
    bits::read_set_count(word, k, prime_count);
    words[word_number(k)] = static_cast<std::int32_t>(word);
}

// The same, on the word that holds bit k.
inline void mark_word(std::int32_t* word, std::int32_t k, std::int32_t& prime_count) {
    std::uint32_t value = static_cast<std::uint32_t>(*word);
    bits::read_set_count(value, k, prime_count);
    *word = static_cast<std::int32_t>(value);
}

// Marks k, k + step, k + 2 step, ... below `end`; returns the first one not
// marked.
inline std::int32_t mark_progression(std::int32_t* words, std::int32_t k, std::int32_t step,
                                     std::int32_t end, std::int32_t& prime_count) {
    for (; k < end; k += step) {
        mark(words, k, prime_count);
    }
    return k;
}

// Fetches the cache line of `address`, a word of the array of `limit`
// indices at `words`, ahead of its visit.
inline void prefetch_for_write(const std::int32_t* address,
                               [[maybe_unused]] const std::int32_t* words,
                               [[maybe_unused]] std::int32_t limit) {
#if defined(PRIMEBENCH_CHECK_PREFETCH)
    // Sanitizers do not see prefetches: sanitized builds check each address.
    if (address < words || address >= words + word_number(limit + 31)) {
        std::fprintf(stderr, "prefetch of word %td, outside the array of %d indices\n",
                     address - words, limit);
        std::abort();
    }
#endif
#if defined(__GNUC__) && defined(__i386__) && !defined(__SSE__)
    // GCC drops __builtin_prefetch for a target without SSE, as the 32-bit
    // programs' is. prefetcht0 (0F 18) lies in the hint space that CPUs from
    // before SSE run as a no-op; it is what x86-64 gets from the builtin.
    asm("prefetcht0 %0" : : "m"(*address));
#elif defined(__GNUC__)
    __builtin_prefetch(address, 1);
#else
    static_cast<void>(address);
#endif
}

// The pass of the dense prime with outer index I: the visits before the first
// whole period and after the last one go one by one, the whole periods through
// the unrolled loop.
template <std::int32_t I>
std::int32_t sieve_dense(std::int32_t* words, std::int32_t limit, std::int32_t prime_count) {
    constexpr dense::Pattern pattern = dense::pattern<I>;
    constexpr std::int32_t p = wheel::number_at(I);
    constexpr std::int32_t step = wheel::pair_step(p);
    constexpr std::int32_t upper = wheel::upper_start(p);
    constexpr std::int32_t lower = wheel::lower_start(p);

    const std::int32_t head_end = std::min(pattern.first_word * 32, limit);
    mark_progression(words, lower, step, head_end, prime_count);
    mark_progression(words, upper, step, head_end, prime_count);

    std::int32_t c0 = 0;
    std::int32_t c1 = 0;
    std::int32_t c2 = 0;
    std::int32_t c3 = 0;
    const std::int32_t last_start = (limit >> 5) - pattern.period_words;
    std::int32_t word = pattern.first_word;
    for (; word <= last_start; word += pattern.period_words) {
        dense::run_period<I>(words + word, c0, c1, c2, c3,
                             std::make_index_sequence<dense::visits_per_period>{});
    }
    prime_count += c0 + c1 + c2 + c3;

    const std::int32_t origin = word * 32;
    mark_progression(words, origin + pattern.lower_offset, step, limit, prime_count);
    mark_progression(words, origin + pattern.upper_offset, step, limit, prime_count);
    return prime_count;
}

using DenseLoop = std::int32_t (*)(std::int32_t*, std::int32_t, std::int32_t);

// Loops are generated for the prime indices only; trial division here, at
// compile time, just decides which loops to generate: the sieve still reads
// every candidate's bit, and an index without a loop takes the generic one.
constexpr bool is_prime(std::int32_t n) {
    for (std::int32_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return n >= 2;
}

template <std::int32_t I>
constexpr DenseLoop dense_loop() {
    if constexpr (I >= 1 && is_prime(wheel::number_at(I))) {
        return &sieve_dense<I>;
    } else {
        return nullptr;
    }
}

template <std::int32_t... I>
constexpr std::array<DenseLoop, sizeof...(I)> dense_loop_table(
    std::integer_sequence<std::int32_t, I...> /*indices*/) {
    return {dense_loop<I>()...};
}

constexpr std::array<DenseLoop, dense::loop_end> dense_loops =
    dense_loop_table(std::make_integer_sequence<std::int32_t, dense::loop_end>{});

// Two counters, one per progression, break the sparse loop's chain of
// additions in two; on i386 the second would push a loop variable out of the
// registers (measured by instruction count: 11.5 against 11 per visit).
constexpr std::int32_t sparse_counters = sizeof(void*) == 4 ? 1 : 2;

// The pass of any other prime, two visits per pair as the pairs come.
std::int32_t sieve_sparse(std::int32_t* words, std::int32_t limit, std::int32_t i,
                          std::int32_t prime_count) {
    const std::int32_t p = wheel::number_at(i);
    const std::int32_t pair_step = wheel::pair_step(p);
    std::int32_t upper = wheel::upper_start(p);
    std::int32_t lower = wheel::lower_start(p);
    std::int32_t upper_count = 0;
    std::int32_t lower_own_count = 0;
    std::int32_t& lower_count = sparse_counters == 2 ? lower_own_count : upper_count;
    if (pair_step >= prefetch_min_step) {
        // Split where the prefetch would reach past the limit, so that no
        // address outside the array is formed and no clamping is needed.
        const std::int32_t prefetch_end = limit - prefetch_pairs * pair_step;
        const std::int32_t ahead_words = prefetch_pairs / 16 * p;
        for (; upper < prefetch_end; upper += pair_step, lower += pair_step) {
            std::int32_t* const upper_word = words + word_number(upper);
            std::int32_t* const lower_word = words + word_number(lower);
            prefetch_for_write(upper_word + ahead_words, words, limit);
            prefetch_for_write(lower_word + ahead_words, words, limit);
            mark_word(upper_word, upper, upper_count);
            mark_word(lower_word, lower, lower_count);
        }
    }
    for (; upper < limit; upper += pair_step, lower += pair_step) {
        mark(words, upper, upper_count);
        mark(words, lower, lower_count);
    }
    if (lower < limit) {
        mark(words, lower, lower_count);
    }
    return prime_count + upper_count + lower_own_count;
}

}  // namespace

std::int32_t count_primes_in(std::int32_t* words, std::int32_t limit) {
    std::int32_t prime_count = limit + 1;
    for (std::int32_t i = 1;; ++i) {
        if (wheel::outer_bound(i) >= limit) {
            return prime_count;
        }
        if (bit_is_set(words, i)) {
            continue;
        }
        if (i < dense::loop_end && dense_loops[static_cast<std::size_t>(i)] != nullptr) {
            prime_count = dense_loops[static_cast<std::size_t>(i)](words, limit, prime_count);
        } else {
            prime_count = sieve_sparse(words, limit, i, prime_count);
        }
    }
}

std::int32_t count_primes() { return count_primes_in(composite_bits, SIEVE_LIMIT); }
