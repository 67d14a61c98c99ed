/*
 * Converts two readings of a counter into whole milliseconds. The difference is split into whole
 * seconds and a remainder, which thousandths scales without a wide product, and input that cannot
 * be converted gives -1.
 */
#include "platform/clock.hpp"

#include <limits>

namespace platform {
namespace {

// floor(remainder * 1000 / rate) for 0 <= remainder < rate, exact for every
// positive 64-bit rate: shift-and-subtract over the bits of 1000, keeping
// every partial remainder below 2 * rate so nothing overflows.
std::int64_t thousandths(std::uint64_t remainder, std::uint64_t rate) {
    constexpr unsigned factor = 1000;
    std::uint64_t quotient = 0;
    std::uint64_t partial = 0;
    // After each pass, quotient * rate + partial equals remainder times the bits of 1000 read so
    // far, with partial below rate. Remainder 1 at rate 3 ends with quotient 333.
    for (int bit = 9; bit >= 0; --bit) {
        quotient *= 2;
        partial *= 2;
        if (partial >= rate) {
            partial -= rate;
            ++quotient;
        }
        if (((factor >> bit) & 1U) != 0U) {
            partial += remainder;
            if (partial >= rate) {
                partial -= rate;
                ++quotient;
            }
        }
    }
    return static_cast<std::int64_t>(quotient);
}

}  // namespace

std::int32_t elapsed_milliseconds(std::int64_t origin_count, std::int64_t now_count,
                                  std::int64_t counts_per_second) {
    constexpr std::int64_t max_ms = std::numeric_limits<std::int32_t>::max();
    // With both counts non-negative and in order, the subtraction below cannot overflow.
    if (counts_per_second <= 0 || origin_count < 0 || now_count < origin_count) {
        return -1;
    }
    const std::int64_t counts = now_count - origin_count;
    const std::int64_t whole_seconds = counts / counts_per_second;
    // This bounds the product below; 2,147,483 s passes, but with 648 ms more the last check
    // rejects it.
    if (whole_seconds > max_ms / 1000) {
        return -1;
    }
    const std::int64_t ms =
        whole_seconds * 1000 + thousandths(static_cast<std::uint64_t>(counts % counts_per_second),
                                           static_cast<std::uint64_t>(counts_per_second));
    return ms > max_ms ? -1 : static_cast<std::int32_t>(ms);
}

}  // namespace platform
