#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "reference.hpp"
#include "sieve/sieve_core.hpp"

namespace {

// Exactly (limit + 31) / 32 words with only bit 0 set, on the heap so that
// AddressSanitizer catches any word touched past the end.
std::vector<std::int32_t> initial_words(std::int32_t limit) {
    std::vector<std::int32_t> words(static_cast<std::size_t>((limit + 31) >> 5), 0);
    words[0] = 1;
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

}  // namespace
