// The array's pages, seen from a fresh process: nothing of it but word 0's
// page is touched before the count, and the count runs on huge pages where
// the system offers them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sieve/sieve.hpp"
#include "sieve/sieve_core.hpp"

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

std::uintptr_t address_of(const std::int32_t* word) {
    return reinterpret_cast<std::uintptr_t>(word);
}

// Resident pages of [begin, end), both page-aligned.
std::vector<std::uintptr_t> resident_pages(std::uintptr_t begin, std::uintptr_t end) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency((end - begin) / page);
    std::vector<std::uintptr_t> resident;
    if (mincore(reinterpret_cast<void*>(begin), end - begin, residency.data()) != 0) {
        ADD_FAILURE() << "mincore failed";
        return resident;
    }
    for (std::size_t n = 0; n < residency.size(); ++n) {
        if ((residency[n] & 1U) != 0U) {
            resident.push_back(begin + n * page);
        }
    }
    return resident;
}

// The system's THP mode: the bracketed word of the setting.
std::string huge_page_mode() {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string setting((std::istreambuf_iterator<char>(file)), {});
    const std::size_t open = setting.find('[');
    const std::size_t close = setting.find(']', open);
    return open == std::string::npos || close == std::string::npos
               ? "unsupported"
               : setting.substr(open + 1, close - open - 1);
}

// Bytes of huge pages (AnonHugePages) in the mappings that overlap [begin, end).
std::uintptr_t huge_page_bytes(std::uintptr_t begin, std::uintptr_t end) {
    std::ifstream smaps("/proc/self/smaps");
    std::uintptr_t total = 0;
    bool overlaps = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t first = 0;
        std::uintptr_t last = 0;
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> first >> dash >> last && dash == '-') {
            overlaps = first < end && begin < last;
        } else if (overlaps && line.rfind("AnonHugePages:", 0) == 0) {
            std::istringstream value(line.substr(14));
            std::uintptr_t kilobytes = 0;
            value >> kilobytes;
            total += kilobytes * 1024;
        }
    }
    return total;
}

// Word 0 is written before main, so a huge page over its 2 MiB range would
// be faulted in, 2 MiB touched, before the count. Its own process, like the
// test below, so that no count has run.
TEST(ArrayStorage, NoHugePageCoversWordZerosRangeBeforeTheCount) {
    const std::uintptr_t first = address_of(&composite_bits[1]);
    ASSERT_EQ(first % huge_page, 0U) << "word 1 must start a 2 MiB page";
    ASSERT_EQ(composite_bits[0], 1);
    const std::string mode = huge_page_mode();
    if (mode != "always" && mode != "madvise") {
        GTEST_SKIP() << "transparent huge pages are " << mode << ": no page can be huge";
    }

    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(huge_page_bytes(first - huge_page, first), 0U)
        << "huge pages in the mapping of word 0's 2 MiB range";
    EXPECT_EQ(resident_pages(first - huge_page, first), std::vector<std::uintptr_t>{first - page})
        << "pages of word 0's 2 MiB range resident besides word 0's own";
}

// One test, as the count must be the first in its process.
TEST(ArrayStorage, OnlyWordZerosPageIsTouchedBeforeTheCountAndHugePagesAfter) {
    const std::uintptr_t first = address_of(&composite_bits[1]);
    const std::uintptr_t end =
        (address_of(std::end(composite_bits)) + huge_page - 1) & ~(huge_page - 1);
    ASSERT_EQ(first % huge_page, 0U) << "word 1 must start a 2 MiB page";
    ASSERT_EQ(composite_bits[0], 1);

    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(resident_pages(first - page, first), std::vector<std::uintptr_t>{first - page})
        << "word 0's page is written before main";
    EXPECT_EQ(resident_pages(first, end).size(), 0U) << "pages touched before the count";

    ASSERT_EQ(count_primes(), 5'761'455);

    const std::string mode = huge_page_mode();
    if (mode != "always" && mode != "madvise") {
        GTEST_SKIP() << "transparent huge pages are " << mode << ": the array has normal pages";
    }
    EXPECT_EQ(huge_page_bytes(first, end), end - first)
        << "the array's pages after the count are not all huge pages (memory too fragmented?)";
}

}  // namespace
