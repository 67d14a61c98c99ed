#include <cstdint>
#include <cstdio>

#include "platform/clock.hpp"
#include "sieve/sieve.hpp"

namespace {

// Two's-complement difference, wrapping modulo 2^32 like the 32-bit
// subtraction it stands for, without signed overflow.
std::int32_t wrapping_difference(std::int32_t end_ticks, std::int32_t start_ticks) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(end_ticks) -
                                     static_cast<std::uint32_t>(start_ticks));
}

}  // namespace

// Arguments, if any, are ignored: the workload is fixed.
int main() {
    const std::int32_t start_ticks = platform::clock();
    const std::int32_t count = count_primes();
    std::printf("Prime Count: %d\n", count);
    const std::int32_t end_ticks = platform::clock();

    const std::int32_t elapsed_ticks = wrapping_difference(end_ticks, start_ticks);
    const double elapsed_seconds = static_cast<double>(elapsed_ticks) / 1000.0;
    std::printf("Time: %f seconds\n", elapsed_seconds);
    return 0;
}
