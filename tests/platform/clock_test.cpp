#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <thread>

namespace {

constexpr std::int64_t ns = 1'000'000'000;  // a counter in nanoseconds
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

struct Conversion {
    std::int64_t origin;
    std::int64_t now;
    std::int64_t rate;
    std::int32_t expected;
};

void PrintTo(const Conversion& c, std::ostream* os) {
    *os << c.now << " - " << c.origin << " counts at " << c.rate << "/s";
}

class ClockConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(ClockConversion, GivesWholeMillisecondsOrMinusOne) {
    const Conversion& c = GetParam();
    EXPECT_EQ(platform::elapsed_milliseconds(c.origin, c.now, c.rate), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RoundsDown, ClockConversion,
    ::testing::Values(Conversion{0, 0, ns, 0}, Conversion{7, 7 + 999'999, ns, 0},
                      Conversion{7, 7 + 1'000'000, ns, 1}, Conversion{0, 1'999'999'999, ns, 1'999},
                      Conversion{100, 100 + 12'345'678, 10'000'000, 1'234},
                      Conversion{0, 2, 3, 666},
                      Conversion{0, 3'579'545LL * 3'600, 3'579'545, 3'600'000},
                      // Rates too large to scale a remainder by 1000 directly.
                      Conversion{0, int64_max - 1, int64_max, 999},
                      Conversion{0, int64_max / 1000 * 7 + 5, int64_max / 1000, 7'000}));

INSTANTIATE_TEST_SUITE_P(
    LargestReading, ClockConversion,
    ::testing::Values(Conversion{0, 2'147'483'647, 1'000, 2'147'483'647},
                      Conversion{0, 2'147'483'647'999'999LL, ns, 2'147'483'647},
                      Conversion{5, 5 + 2'147'483'648'000'000LL, ns, -1},
                      Conversion{0, 2'147'483'648, 1'000, -1}, Conversion{0, int64_max, 1, -1},
                      Conversion{0, int64_max, ns, -1}));

INSTANTIATE_TEST_SUITE_P(Unavailable, ClockConversion,
                         ::testing::Values(Conversion{0, 1'000, 0, -1},       // rate 0
                                           Conversion{0, 1'000, -1'000, -1},  // no rate
                                           Conversion{-1, 1'000, 1'000, -1},  // no origin
                                           Conversion{5'000, 4'999, 1'000,
                                                      -1}));  // negative elapsed time

// Each test runs in a process of its own, so this is the process's first
// reading. An origin fixed at start-up puts it at least the sleep past 0; one
// fixed at the first call would give 0, and an origin never fixed would count
// from boot. Start-up before main is allowed a generous few seconds.
TEST(Clock, CountsFromAnOriginFixedBeforeMain) {
    const auto test_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int32_t first_reading = platform::clock();
    const auto since_test_start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - test_start)
                                      .count();
    EXPECT_GE(first_reading, 100);
    EXPECT_LE(first_reading, since_test_start + 5'000);
}

TEST(Clock, CountsRealTimeInMilliseconds) {
    const auto steady_before = std::chrono::steady_clock::now();
    const std::int32_t before = platform::clock();
    // Sleeping uses no processor time: a processor-time clock would not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const std::int32_t after = platform::clock();
    const auto steady_after = std::chrono::steady_clock::now();

    ASSERT_GE(before, 0);
    const auto steady_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_after - steady_before).count();
    EXPECT_GE(after - before, 120);
    EXPECT_LE(after - before, steady_ms + 1);
}

TEST(Clock, ReadingsNeverDecrease) {
    std::int32_t previous = platform::clock();
    ASSERT_GE(previous, 0);
    const std::int32_t first = previous;
    while (previous - first < 20) {
        const std::int32_t now = platform::clock();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
