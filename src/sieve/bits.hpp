// The sieve's one bit operation, on a word held in a register: shared by the
// generic loop and the unrolled loops of the dense primes.
#pragma once

#include <cstdint>

namespace bits {

// Reads bit k & 31 of `word`, sets it, and adds -1 to `counter` when it was
// clear, without a branch on the bit.
[[gnu::always_inline]] inline void read_set_count(std::uint32_t& word, std::int32_t k,
                                                  std::int32_t& counter) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(PRIMEBENCH_PORTABLE_BITS)
    // bts takes the position mod 32 by itself and leaves the old bit in the
    // carry flag; adc adds carry - 1. A constant k becomes an immediate.
    asm("btsl %2, %0\n\tadcl $-1, %1" : "+r"(word), "+r"(counter) : "Ir"(k) : "cc");
#else
    const std::uint32_t bit = 1U << (k & 31);
    counter -= (word & bit) == 0U ? 1 : 0;
    word |= bit;
#endif
}

}  // namespace bits
