// Times the sieve core against the branchy baseline, on the whole workload
// and on bands of sieving primes, each run on an array reset for every
// iteration outside the timed region.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "baseline_sieve.hpp"
#include "sieve/sieve_core.hpp"

namespace {

using CountFunction = std::int32_t (*)(std::int32_t*, std::int32_t);

// Aligned and advised like the program's own array, so that the sparse
// primes run with the same TLB reach (huge pages, where THP allows them).
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
alignas(huge_page_bytes) std::int32_t bench_words[(SIEVE_LIMIT + 31) >> 5];

void advise_huge_pages() {
#if defined(__linux__)
    static_cast<void>(madvise(bench_words, sizeof(bench_words), MADV_HUGEPAGE));
#endif
}

// Index 3,334 ends the outer loop, so candidates lie below it.
constexpr std::int32_t candidate_end = 3'334;
bool candidate_is_prime[candidate_end];

void reset_words() {
    std::fill(std::begin(bench_words), std::end(bench_words), 0);
    bench_words[0] = 1;
}

bool bit_is_set(std::int32_t k) {
    return ((static_cast<std::uint32_t>(bench_words[k >> 5]) >> (k & 31)) & 1U) != 0U;
}

// Both variants must do the same work before either is timed.
bool variants_agree() {
    reset_words();
    const std::int32_t baseline = baseline_count_primes_in(bench_words, SIEVE_LIMIT);
    reset_words();
    const std::int32_t core = count_primes_in(bench_words, SIEVE_LIMIT);
    if (baseline != 5'761'455 || core != baseline) {
        std::fprintf(stderr, "wrong counts: baseline %d, core %d\n", baseline, core);
        return false;
    }
    return true;
}

// Run right after a whole count, which leaves the bit of each composite set.
void find_candidate_primes() {
    for (std::int32_t i = 1; i < candidate_end; ++i) {
        candidate_is_prime[i] = !bit_is_set(i);
    }
}

std::int32_t wheel_number(std::int32_t k) { return 3 * k + 1 + (k & 1); }

void run_whole(benchmark::State& state, CountFunction count) {
    for (auto _ : state) {
        state.PauseTiming();
        reset_words();
        state.ResumeTiming();
        const std::int32_t primes = count(bench_words, SIEVE_LIMIT);
        benchmark::DoNotOptimize(primes);
        if (primes != 5'761'455) {
            state.SkipWithError("wrong count");
            break;
        }
    }
}

// Only the primes p with first <= p < last sieve: every other candidate's bit
// is preset, so it is skipped as if already known to be composite.
void run_band(benchmark::State& state, CountFunction count) {
    const auto first = static_cast<std::int32_t>(state.range(0));
    const auto last = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        reset_words();
        for (std::int32_t i = 1; i < candidate_end; ++i) {
            const std::int32_t p = wheel_number(i);
            if (!candidate_is_prime[i] || p < first || p >= last) {
                bench_words[i >> 5] = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(bench_words[i >> 5]) | (1U << (i & 31)));
            }
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(count(bench_words, SIEVE_LIMIT));
    }
}

void register_all() {
    const struct {
        const char* name;
        CountFunction count;
    } variants[] = {{"baseline", baseline_count_primes_in}, {"core", count_primes_in}};
    for (const auto& variant : variants) {
        benchmark::RegisterBenchmark((std::string("whole/") + variant.name).c_str(), run_whole,
                                     variant.count)
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& variant : variants) {
        benchmark::RegisterBenchmark((std::string("band/") + variant.name).c_str(), run_band,
                                     variant.count)
            ->Args({5, 100})
            ->Args({100, 1'000})
            ->Args({1'000, 10'000})
            ->Unit(benchmark::kMillisecond);
    }
    // The smallest primes one at a time, where the unrolled loops choose
    // between one step per word and one bts/adc per visit.
    for (const auto& variant : variants) {
        auto* prime = benchmark::RegisterBenchmark(
            (std::string("prime/") + variant.name).c_str(), run_band, variant.count);
        for (const std::int64_t p : {5, 7, 11, 13, 17, 19, 23}) {
            prime->Args({p, p + 1});
        }
        prime->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    advise_huge_pages();
    if (!variants_agree()) {
        return 1;
    }
    find_candidate_primes();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
