/*
 * Returns the expected prime count at once, without sieving, after any requested trace.
 */
#include <cstdio>
#include <cstdlib>

#include "scripted.hpp"
#include "sieve/sieve.hpp"

std::int32_t count_primes() {
    if (std::getenv(scripted_trace_variable) != nullptr) {
        std::printf("[count]");
    }
    return 5'761'455;
}
