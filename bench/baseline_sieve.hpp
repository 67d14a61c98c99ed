// A literal, branchy transcription of the sieve's steps: the yardstick that
// the optimised core is measured against.
#pragma once

#include <cstdint>

std::int32_t baseline_count_primes_in(std::int32_t* words, std::int32_t limit);
