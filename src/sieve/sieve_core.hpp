// The sieve's working parts, shared with the tests and benchmarks so that
// they can run the same steps on arrays of their own and other limits.
#pragma once

#include <cstdint>

#include "sieve/wheel.hpp"

// The indices below this one, 33,333,333, stand for exactly the numbers
// below 100,000,000 that are coprime to 6; it stands for 100,000,001.
inline constexpr std::int32_t SIEVE_LIMIT = wheel::index_of(100'000'000);
static_assert(wheel::number_at(SIEVE_LIMIT - 1) < 100'000'000 &&
              wheel::number_at(SIEVE_LIMIT) > 100'000'000);

// One bit per wheel index; a set bit marks a number as not prime. The words
// live in page-aligned, zero-initialised storage (storage.cpp); word 0 is 1
// when main starts.
extern std::int32_t (&composite_bits)[(SIEVE_LIMIT + 31) >> 5];

// Sieves the first `limit` indices of `words`, whose initial state must be
// bit 0 set and every other bit clear, and returns the number of primes
// below the number that index `limit` stands for.
std::int32_t count_primes_in(std::int32_t* words, std::int32_t limit);
