// The benchmark's workload: counting the primes below 100,000,000.
#pragma once

#include <cstdint>

// Sieves the static bit array and returns the number of primes below
// 100,000,000 (5,761,455). The array is never reset, so only the first call
// in a process gives that count; a second call returns 33,333,334.
std::int32_t count_primes();
