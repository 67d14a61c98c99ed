#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "reference.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_core.hpp"

namespace {

// One test, because the array is never reset: the first call must be the
// first in the process, and the state it leaves is what the rest checks.
TEST(FullSieve, FirstCallCountsAndLeavesEachCompositeMarked) {
    ASSERT_EQ(composite_bits[0], 1);
    ASSERT_TRUE(std::all_of(std::begin(composite_bits) + 1, std::end(composite_bits),
                            [](std::int32_t word) { return word == 0; }))
        << "the array must start with only bit 0 set";

    EXPECT_EQ(count_primes(), 5'761'455);

    EXPECT_TRUE(bit_is_set(composite_bits, 0));           // 1
    EXPECT_FALSE(bit_is_set(composite_bits, 1));          // 5
    EXPECT_FALSE(bit_is_set(composite_bits, 2));          // 7
    EXPECT_TRUE(bit_is_set(composite_bits, 3'333));       // 10,001 = 73 x 137
    EXPECT_TRUE(bit_is_set(composite_bits, 33'333'090));  // 9,973 x 10,027
    EXPECT_TRUE(bit_is_set(composite_bits, 33'333'332));  // 99,999,997 = 1,297 x 77,101
    // Positions 21 to 31 of the last word lie beyond the limit.
    EXPECT_EQ(static_cast<std::uint32_t>(std::end(composite_bits)[-1]) >> 21, 0U);

    const std::vector<bool> composite = composite_numbers_below(100'000'000);
    std::int64_t set_bits = 0;
    for (std::int32_t k = 1; k < SIEVE_LIMIT; ++k) {
        const bool set = bit_is_set(composite_bits, k);
        set_bits += set ? 1 : 0;
        ASSERT_EQ(set, static_cast<bool>(composite[static_cast<std::size_t>(wheel_number(k))]))
            << "index " << k;
    }
    EXPECT_EQ(set_bits, 27'571'879);

    // A second call finds every bit already set: it changes nothing and
    // returns the start value.
    const std::vector<std::int32_t> after_first(std::begin(composite_bits),
                                                std::end(composite_bits));
    EXPECT_EQ(count_primes(), 33'333'334);
    EXPECT_TRUE(std::equal(after_first.begin(), after_first.end(), std::begin(composite_bits)));
}

}  // namespace
