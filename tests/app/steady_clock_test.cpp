// The real program with the system's date clock moved and running at another
// speed (libfaketime, preloaded), its monotonic clock left alone: the time it
// prints must still be real elapsed time. A program timed by the date clock
// would print about a hundred times too much or too little.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "faked_date.hpp"
#include "run_program.hpp"

namespace {

using testing_support::FakedDate;
using testing_support::Outcome;
using testing_support::run_program;

// What a date clock reads, so that the libfaketime settings are known to
// take hold; ASan would refuse to start behind a preloaded library.
std::vector<std::string> faked_date(const std::string& setting) {
    return {"LD_PRELOAD=" FAKETIME_LIBRARY, "FAKETIME=" + setting, "DONT_FAKE_MONOTONIC=1",
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// The seconds on the time line, or -1 when there is none.
double printed_seconds(const std::string& out) {
    const std::string label = "\nTime: ";
    const std::size_t at = out.find(label);
    return at == std::string::npos ? -1.0 : std::strtod(out.c_str() + at + label.size(), nullptr);
}

// A static program would ignore the preload and pass unchecked.
TEST(DateClockPreload, ReachesTheProgram) {
    std::vector<std::string> env = faked_date("@2000-01-01 00:00:00");
    env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
    const Outcome outcome =
        run_program(PRIMEBENCH_PATH, {}, testing_support::Stdout::captured, env);
    EXPECT_NE(outcome.out.find("libfaketime"), std::string::npos) << outcome.out;
}

// Processor seconds, user and system, of the child processes reaped so far.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class SteadyClock : public ::testing::TestWithParam<FakedDate> {};

TEST_P(SteadyClock, PrintsRealElapsedTime) {
    const std::vector<std::string> env = faked_date(GetParam().setting);
    ASSERT_EQ(run_program("/bin/date", {"-u", "+%Y"}, testing_support::Stdout::captured, env).out,
              std::string(GetParam().year) + "\n");

    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome =
        run_program(PRIMEBENCH_PATH, {}, testing_support::Stdout::captured, env);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = children_cpu_seconds() - cpu_before;
    ASSERT_TRUE(outcome.exited && outcome.exit_status == 0 && outcome.err.empty()) << outcome.err;

    // Both bounds hold however busy or idle the machine is. The printed
    // interval lies inside the process's lifetime, so it cannot be longer: a
    // date clock run a hundred times faster breaks that. The count runs on one
    // thread, so its real time is at least the processor time it took. Here,
    // with the sanitizers and the date library loaded, start-up and exit take
    // about half of the process's processor time (0.06 of 0.12 s on an idle
    // machine) but far from nine tenths, so the count's real time is above a
    // tenth of it. A date clock run a hundred times slower prints a hundredth of the
    // count's real time: under that tenth unless the count's real time
    // outgrew ten times the whole process's processor time (twenty-five
    // times the count's own), far more than load 16 on two cores makes.
    const double seconds = printed_seconds(outcome.out);
    EXPECT_LE(seconds, elapsed.count()) << outcome.out;
    EXPECT_GE(seconds, cpu / 10) << outcome.out << "processor time " << cpu << " s";
}

INSTANTIATE_TEST_SUITE_P(
    DateClock, SteadyClock,
    ::testing::Values(FakedDate{"BackAndFaster", "@2000-01-01 00:00:00 x100", "2000"},
                      FakedDate{"AheadAndSlower", "@2030-06-01 00:00:00 x0.01", "2030"}),
    testing_support::faked_date_name);

}  // namespace
