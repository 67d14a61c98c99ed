#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <vector>

#include "reference.hpp"
#include "sieve/dense.hpp"
#include "sieve/sieve_core.hpp"

namespace {

// Exactly (limit + 31) / 32 words with only bit 0 set, on the heap so that
// AddressSanitizer catches any word touched past the end.
std::vector<std::int32_t> initial_words(std::int32_t limit) {
    std::vector<std::int32_t> words(static_cast<std::size_t>((limit + 31) >> 5), 0);
    words.at(0) = 1;  // at(): GCC cannot tell that the vector is never empty
    return words;
}

struct KnownLimit {
    std::int32_t limit;
    std::int32_t primes;
};

void PrintTo(const KnownLimit& known, std::ostream* os) { *os << "limit " << known.limit; }

class KnownLimits : public ::testing::TestWithParam<KnownLimit> {};

TEST_P(KnownLimits, CountsThePrimesBelowTheNumberOfIndexLimit) {
    std::vector<std::int32_t> words = initial_words(GetParam().limit);
    EXPECT_EQ(count_primes_in(words.data(), GetParam().limit), GetParam().primes);
}

INSTANTIATE_TEST_SUITE_P(Sieve, KnownLimits,
                         ::testing::Values(KnownLimit{2, 3}, KnownLimit{10, 10},
                                           KnownLimit{100, 62}, KnownLimit{1'000, 430},
                                           KnownLimit{3'333, 1'229}, KnownLimit{33'333, 9'592},
                                           KnownLimit{333'333, 78'498},
                                           KnownLimit{3'333'333, 664'579}));

// Every limit up to a few thousand moves the end of the array across words
// and across the last pair of each prime, where the final lower member is
// taken on its own.
TEST(Sieve, MatchesAPlainSieveForEverySmallLimit) {
    constexpr std::int32_t largest = 4'000;
    const std::vector<bool> composite = composite_numbers_below(wheel_number(largest) + 1);
    for (std::int32_t limit = 2; limit <= largest; ++limit) {
        std::vector<std::int32_t> words = initial_words(limit);
        const std::int32_t count = count_primes_in(words.data(), limit);

        std::int32_t expected = 0;
        for (std::int64_t n = 2; n < wheel_number(limit); ++n) {
            expected += composite[static_cast<std::size_t>(n)] ? 0 : 1;
        }
        ASSERT_EQ(count, expected) << "limit " << limit;
        ASSERT_TRUE(bit_is_set(words.data(), 0)) << "limit " << limit;
        for (std::int32_t k = 1; k < limit; ++k) {
            ASSERT_EQ(bit_is_set(words.data(), k),
                      static_cast<bool>(composite[static_cast<std::size_t>(wheel_number(k))]))
                << "limit " << limit << ", index " << k;
        }
        for (std::int32_t k = limit; k < static_cast<std::int32_t>(words.size()) * 32; ++k) {
            ASSERT_FALSE(bit_is_set(words.data(), k))
                << "limit " << limit << ", bit " << k << " lies beyond the limit";
        }
    }
}

// The primes from 521 on prefetch the words of later visits; sanitized builds
// stop the count at a prefetch past the array's last word, which the
// sanitizers themselves do not see. Limits at the first sparse prime's first
// visits, at and just past word ends, and where many primes end their passes.
TEST(Sieve, SparsePrefetchesStayInsideTheArray) {
    const std::vector<std::int32_t> limits = {90'481, 90'560, 100'000, 100'001, 333'344,
                                              333'345, 1'000'000, 1'000'031};
    const std::vector<bool> composite = composite_numbers_below(wheel_number(limits.back()) + 1);
    for (const std::int32_t limit : limits) {
        std::int32_t expected = 2;
        for (std::int32_t k = 1; k < limit; ++k) {
            expected += composite[static_cast<std::size_t>(wheel_number(k))] ? 0 : 1;
        }
        std::vector<std::int32_t> words = initial_words(limit);
        ASSERT_EQ(count_primes_in(words.data(), limit), expected) << "limit " << limit;
    }
}

// Each dense prime's unrolled loop runs whole periods of its bit pattern and
// leaves the visits before and after them to the generic code: limits one
// index short of its first whole period, exactly at its end, and in the middle
// of later periods move that hand-over to every place that matters.
TEST(Sieve, DenseLoopsMatchAPlainSieveAtTheirPeriodEnds) {
    std::set<std::int32_t> limits;
    std::int32_t primes_with_loops = 0;
    const std::vector<bool> small = composite_numbers_below(wheel_number(dense::loop_end));
    for (std::int32_t i = 1; i < dense::loop_end; ++i) {
        if (small[static_cast<std::size_t>(wheel_number(i))]) {
            continue;
        }
        ++primes_with_loops;
        const dense::Pattern pattern = dense::pattern_of(i);
        const std::int32_t first_end = 32 * (pattern.first_word + pattern.period_words);
        const std::int32_t half_period = 16 * pattern.period_words;
        for (const std::int32_t limit : {first_end - 1, first_end, first_end + half_period + 5,
                                         first_end + 4 * half_period + 33}) {
            limits.insert(limit);
        }
    }
    ASSERT_GT(primes_with_loops, 0);

    // The state a whole count leaves below each limit, and the primes below.
    const std::int32_t largest = *limits.rbegin();
    const std::vector<bool> composite = composite_numbers_below(wheel_number(largest) + 1);
    std::vector<std::int32_t> expected_words = initial_words(largest);
    std::vector<std::int32_t> primes_below(static_cast<std::size_t>(largest) + 1, 2);
    for (std::int32_t k = 1; k < largest; ++k) {
        const bool set = composite[static_cast<std::size_t>(wheel_number(k))];
        if (set) {
            expected_words[static_cast<std::size_t>(k >> 5)] |=
                static_cast<std::int32_t>(1U << (k & 31));
        }
        primes_below[static_cast<std::size_t>(k) + 1] =
            primes_below[static_cast<std::size_t>(k)] + (set ? 0 : 1);
    }

    for (const std::int32_t limit : limits) {
        std::vector<std::int32_t> words = initial_words(limit);
        ASSERT_EQ(count_primes_in(words.data(), limit),
                  primes_below[static_cast<std::size_t>(limit)])
            << "limit " << limit;
        const std::size_t whole = static_cast<std::size_t>(limit >> 5);
        for (std::size_t w = 0; w < whole; ++w) {
            ASSERT_EQ(words[w], expected_words[w]) << "limit " << limit << ", word " << w;
        }
        if (whole < words.size()) {
            // Bits at and past the limit stay clear.
            const std::uint32_t below = (1U << (limit & 31)) - 1U;
            ASSERT_EQ(static_cast<std::uint32_t>(words[whole]),
                      static_cast<std::uint32_t>(expected_words[whole]) & below)
                << "limit " << limit << ", last word";
        }
    }
}

}  // namespace
