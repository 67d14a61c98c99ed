#include <windows.h>

#include "platform/clock.hpp"

namespace platform {
namespace {

// The performance counter runs at a fixed rate set at boot, counts real time
// and is not moved by changes to the date. -1 when it cannot be read.
std::int64_t read_counter() {
    LARGE_INTEGER now{};
    return QueryPerformanceCounter(&now) != 0 ? static_cast<std::int64_t>(now.QuadPart) : -1;
}

// A rate of 0 leaves the clock without an origin, and every reading is -1.
std::int64_t read_rate() {
    LARGE_INTEGER rate{};
    return QueryPerformanceFrequency(&rate) != 0 ? static_cast<std::int64_t>(rate.QuadPart) : 0;
}

// Fixed during static initialisation, before main runs.
const std::int64_t counts_per_second = read_rate();
const std::int64_t origin_count = counts_per_second > 0 ? read_counter() : -1;

}  // namespace

std::int32_t clock() {
    const std::int64_t now_count = read_counter();
    if (now_count < 0) {
        return -1;
    }
    return elapsed_milliseconds(origin_count, now_count, counts_per_second);
}

}  // namespace platform
