// The pass geometry in terms of p against the index arithmetic it replaced,
// kept here as the oracle: for every outer index the count visits, the same
// step, both starts and the outer loop's end.
#include <gtest/gtest.h>

#include <cstdint>

#include "sieve/sieve_core.hpp"
#include "sieve/wheel.hpp"

namespace {

namespace old {

std::int32_t bound(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return 2 * a * (a + (i >> 1) + 1);
}

std::int32_t pair_gap(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? 2 * a + 3 : 4 * a + 1;
}

std::int32_t pair_step(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? 10 + 4 * a + 2 * a : 2 + 4 * a + 2 * a;
}

std::int32_t start_offset(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return (i & 1) != 0 ? pair_gap(i) + 8 * a + 8 : pair_gap(i);
}

std::int32_t first_upper(std::int32_t i) {
    const std::int32_t a = i & ~1;
    return 2 * a * ((a >> 1) + a + 1) + start_offset(i);
}

}  // namespace old

TEST(Wheel, GeometryInTermsOfPMatchesTheIndexArithmeticUpToTheLastSievingPrime) {
    std::int32_t i = 1;
    for (; old::bound(i) < SIEVE_LIMIT; ++i) {
        const std::int32_t p = wheel::number_at(i);
        ASSERT_EQ(wheel::outer_bound(i), old::bound(i)) << "index " << i;
        ASSERT_EQ(wheel::pair_step(p), old::pair_step(i)) << "p = " << p;
        ASSERT_EQ(wheel::upper_start(p), old::first_upper(i)) << "p = " << p;
        ASSERT_EQ(wheel::lower_start(p), old::first_upper(i) - old::pair_gap(i)) << "p = " << p;
        ASSERT_EQ(wheel::pair_gap(p), old::pair_gap(i)) << "p = " << p;
    }
    // The loop ends at the same index: the first whose pair's square lies
    // past the limit (10,003^2 > 100,000,000).
    EXPECT_EQ(wheel::outer_bound(i), old::bound(i));
    EXPECT_GE(wheel::outer_bound(i), SIEVE_LIMIT);
    EXPECT_EQ(i, 3'334);
}

TEST(Wheel, NumbersAndIndicesOfTheFirstPrimes) {
    EXPECT_EQ(wheel::number_at(1), 5);
    EXPECT_EQ(wheel::index_of(5), 1);
    EXPECT_EQ(wheel::lower_start(5), wheel::index_of(25));
    EXPECT_EQ(wheel::upper_start(5), wheel::index_of(35));
    EXPECT_EQ(wheel::upper_start(7), wheel::index_of(77));
    EXPECT_EQ(wheel::index_of(100'000'001), SIEVE_LIMIT);
}

}  // namespace
