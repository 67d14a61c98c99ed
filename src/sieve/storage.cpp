#include <cstddef>
#include <cstdint>

#include "sieve/sieve_core.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Word 1 starts a page and word 0 ends the page before it, so that the only
// page written before main is word 0's: every other page is first touched by
// the count itself. On Linux the page is a 2 MiB huge page, which the kernel
// can then back with two faults instead of about a thousand. A PE section
// cannot be aligned beyond 8 KiB, so Windows gets normal pages.
#if defined(__linux__)
constexpr std::size_t page_bytes = std::size_t{2} << 20;
#else
constexpr std::size_t page_bytes = 4096;
#endif

constexpr std::size_t word_count = (SIEVE_LIMIT + 31) >> 5;

// Zero-initialised, so the executable file carries none of it. Its size is
// rounded up to whole pages by the alignment: the last page is the array's
// own, so no other object's writes fault it in.
struct alignas(page_bytes) Storage {
    std::int32_t unused[page_bytes / sizeof(std::int32_t) - 1];
    std::int32_t words[word_count];
};

Storage storage;

#if defined(__linux__)
// Huge pages for the words from word 1 on, normal ones for the page before
// (else, with huge pages always on, writing word 0 would fault in 2 MiB).
// Refusals (no THP support, THP set to never) leave normal pages: no harm.
void advise_pages() {
    auto* const first = reinterpret_cast<unsigned char*>(&storage);
    static_cast<void>(madvise(first, page_bytes, MADV_NOHUGEPAGE));
    static_cast<void>(madvise(first + page_bytes, sizeof(Storage) - page_bytes, MADV_HUGEPAGE));
}
#else
void advise_pages() {}
#endif

// Runs during static initialisation, before main: word 0 holds 1 (the number
// 1 is not prime), the state that the count starts from.
bool prepare_storage() {
    advise_pages();
    storage.words[0] = 1;
    return true;
}

[[maybe_unused]] const bool storage_prepared = prepare_storage();

}  // namespace

std::int32_t (&composite_bits)[word_count] = storage.words;
