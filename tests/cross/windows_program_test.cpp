// A Windows build of the program (WINDOWS_PROGRAM_PATH, 32- or 64-bit), run
// under the Wine loader for it (WINE_PATH) as a user would run it on
// Windows: standard output is a text stream, so each line ends in CR LF, and
// the process exits 0 whatever becomes of its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "faked_date.hpp"
#include "run_program.hpp"

namespace {

using testing_support::FakedDate;
using testing_support::Outcome;
using testing_support::run_program;
using testing_support::Stdout;

Outcome run_under_wine(const std::vector<std::string>& args, Stdout where,
                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> wine_args{WINDOWS_PROGRAM_PATH};
    wine_args.insert(wine_args.end(), args.begin(), args.end());
    return run_program(WINE_PATH, wine_args, where, env);
}

bool is_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly two lines, each ended by CR LF: the count, then a time that is not
// negative, with six decimals of which the last three are 0.
bool is_expected_windows_output(const std::string& out) {
    const std::string head = "Prime Count: 5761455\r\nTime: ";
    const std::string tail = "000 seconds\r\n";
    if (out.size() < head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // The rest of the time, such as "0.127" or "12.034".
    const std::string seconds = out.substr(head.size(), out.size() - head.size() - tail.size());
    const std::size_t point = seconds.find('.');
    if (point == std::string::npos) {
        return false;
    }
    const std::string whole = seconds.substr(0, point);
    const std::string thousandths = seconds.substr(point + 1);
    return is_digits(whole) && (whole == "0" || whole[0] != '0') && is_digits(thousandths) &&
           thousandths.size() == 3;
}

void expect_clean_exit(const Outcome& outcome) {
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
}

struct Run {
    const char* name;
    std::vector<std::string> args;
    Stdout where;
};

// Names a run in test messages, in place of its bytes.
void PrintTo(const Run& run, std::ostream* os) { *os << run.name; }

std::string run_name(const ::testing::TestParamInfo<Run>& param_info) {
    return param_info.param.name;
}

class WindowsOutput : public ::testing::TestWithParam<Run> {};

TEST_P(WindowsOutput, IsTwoCrLfLinesAndExitStatusZero) {
    const Outcome outcome = run_under_wine(GetParam().args, GetParam().where);
    EXPECT_TRUE(is_expected_windows_output(outcome.out))
        << "output: " << ::testing::PrintToString(outcome.out);
    // The count takes tens of milliseconds on any machine: a zero time means
    // that the performance counter clock read -1 or did not move.
    EXPECT_EQ(outcome.out.find("Time: 0.000000 "), std::string::npos);
    expect_clean_exit(outcome);
}

INSTANTIATE_TEST_SUITE_P(Wine, WindowsOutput,
                         ::testing::Values(Run{"ToAPipe", {}, Stdout::captured},
                                           Run{"ToAFile", {}, Stdout::file},
                                           Run{"WithArguments",
                                               {"/?", "--help", "", "100", "two words", "%s%n"},
                                               Stdout::captured}),
                         run_name);

class WindowsFailingOutput : public ::testing::TestWithParam<Run> {};

// Nothing reaches standard error and the exit status is still 0.
TEST_P(WindowsFailingOutput, StillExitsZeroAndWritesNothingElse) {
    const Outcome outcome = run_under_wine(GetParam().args, GetParam().where);
    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.out, "");
}

// Left out: a file size limit, as Windows has no such signal to ignore, and a
// full non-blocking pipe, as a Windows pipe makes the writer wait (Wine too).
INSTANTIATE_TEST_SUITE_P(Wine, WindowsFailingOutput,
                         ::testing::Values(Run{"Closed", {}, Stdout::closed},
                                           Run{"DeviceFull", {}, Stdout::full_device},
                                           Run{"BrokenPipe", {}, Stdout::broken_pipe},
                                           Run{"ReadOnly", {}, Stdout::read_only}),
                         run_name);

#ifdef FAKETIME_LIBRARY
class WindowsClock : public ::testing::TestWithParam<FakedDate> {};

// libfaketime, preloaded into the Wine loader, moves and speeds up the date
// that Windows programs read, and leaves the performance counter alone: the
// printed time is still real elapsed time. A program timed by the date clock
// would print about a hundred times too much, or nothing but zeros.
TEST_P(WindowsClock, PrintsRealElapsedTime) {
    const std::vector<std::string> env{"LD_PRELOAD=" FAKETIME_LIBRARY,
                                       std::string("FAKETIME=") + GetParam().setting,
                                       "DONT_FAKE_MONOTONIC=1", "NO_FAKE_STAT=1"};
    const Outcome date = run_program(WINE_PATH, {"cmd", "/c", "date", "/t"}, Stdout::captured, env);
    ASSERT_NE(date.out.find(GetParam().year), std::string::npos) << date.out;

    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_under_wine({}, Stdout::captured, env);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(is_expected_windows_output(outcome.out))
        << "output: " << ::testing::PrintToString(outcome.out);
    expect_clean_exit(outcome);

    // The printed interval lies inside the process's lifetime, and the count
    // takes tens of milliseconds on any machine.
    const double seconds =
        std::strtod(outcome.out.c_str() + outcome.out.find("Time: ") + 6, nullptr);
    EXPECT_LE(seconds, elapsed.count());
    EXPECT_GE(seconds, 0.010);
}

INSTANTIATE_TEST_SUITE_P(
    DateClock, WindowsClock,
    ::testing::Values(FakedDate{"BackAndFaster", "@2000-01-01 00:00:00 x100", "2000"},
                      FakedDate{"AheadAndSlower", "@2030-06-01 00:00:00 x0.001", "2030"}),
    testing_support::faked_date_name);
#endif

}  // namespace
