#include <ctime>

#include "platform/clock.hpp"

namespace platform {
namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// CLOCK_MONOTONIC counts real time and is not moved by changes to the date.
// Returns -1 when the counter cannot be read.
std::int64_t read_counter() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second +
           static_cast<std::int64_t>(now.tv_nsec);
}

// Fixed during static initialisation, before main runs; -1 when unavailable.
const std::int64_t origin_count = read_counter();

}  // namespace

std::int32_t clock() {
    const std::int64_t now_count = read_counter();
    if (now_count < 0) {
        return -1;
    }
    return elapsed_milliseconds(origin_count, now_count, nanoseconds_per_second);
}

}  // namespace platform
