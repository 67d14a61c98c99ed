/*
 * Runs the built program as a child process and judges it from outside, by its standard output,
 * its standard error and the way it ended. Runs whose output can be written must print the count
 * line and a well-formed time; runs whose output is closed, full or broken must end just as
 * cleanly with nothing captured. Each test starts its own process, so no state passes between
 * them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "run_program.hpp"

namespace {

using testing_support::Outcome;
using testing_support::run_program;
using testing_support::Stdout;

// Two lines, the count and a time that is not negative, with six decimals
// of which the last three are 0.
bool is_expected_output(const std::string& out) {
    const std::string count_line = "Prime Count: 5761455\nTime: ";
    const std::string tail = " seconds\n";
    // The size test comes before the subtraction, which would wrap around for an output shorter
    // than the tail. It counts both parts, so they cannot overlap and the length taken for the
    // number below cannot wrap either.
    if (out.rfind(count_line, 0) != 0 || out.size() < count_line.size() + tail.size() ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string number =
        out.substr(count_line.size(), out.size() - count_line.size() - tail.size());
    const std::size_t point = number.find('.');
    // For "12.034000" the point is at 2 and the size is 9, so 7 characters remain: the point and
    // six decimals. That test also keeps point + 4 inside the string. A leading 0 is allowed only
    // directly before the point, so "00.084000" fails.
    if (point == std::string::npos || point == 0 || number.size() - point != 7 ||
        number.compare(point + 4, 3, "000") != 0 || (number[0] == '0' && point != 1)) {
        return false;
    }
    for (std::size_t i = 0; i < number.size(); ++i) {
        // The cast is needed because isdigit is undefined for a negative char. Signs and a second
        // point fail here.
        if (i != point && std::isdigit(static_cast<unsigned char>(number[i])) == 0) {
            return false;
        }
    }
    return true;
}

void expect_clean_exit(const Outcome& outcome) {
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(Primebench, PrintsTheCountAndTheTime) {
    const Outcome outcome = run_program(PRIMEBENCH_PATH, {});
    EXPECT_TRUE(is_expected_output(outcome.out)) << outcome.out;
    expect_clean_exit(outcome);
}

TEST(Primebench, IgnoresItsArguments) {
    const Outcome outcome =
        run_program(PRIMEBENCH_PATH, {"--help", "-v", "", "100", "two words", "%s%n"});
    EXPECT_TRUE(is_expected_output(outcome.out)) << outcome.out;
    expect_clean_exit(outcome);
}

TEST(Primebench, WritesPlainLineEndsToAFile) {
    const Outcome outcome = run_program(PRIMEBENCH_PATH, {}, Stdout::file);
    EXPECT_TRUE(is_expected_output(outcome.out)) << outcome.out;
    expect_clean_exit(outcome);
}

struct Failure {
    const char* name;
    Stdout where;
};

// Names a case in test messages, in place of its bytes.
void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class FailingStdout : public ::testing::TestWithParam<Failure> {};

// Nothing reaches standard error, no signal ends the process, and it exits 0.
TEST_P(FailingStdout, StillExitsZeroAndWritesNothingElse) {
    const Outcome outcome = run_program(PRIMEBENCH_PATH, {}, GetParam().where);
    expect_clean_exit(outcome);
    EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(Primebench, FailingStdout,
                         ::testing::Values(Failure{"Closed", Stdout::closed},
                                           Failure{"DeviceFull", Stdout::full_device},
                                           Failure{"BrokenPipe", Stdout::broken_pipe},
                                           Failure{"FullPipe", Stdout::full_pipe},
                                           Failure{"ReadOnly", Stdout::read_only},
                                           Failure{"OverFileSizeLimit", Stdout::over_size_limit},
                                           Failure{"HungUpTerminal", Stdout::hung_up_terminal}),
                         [](const ::testing::TestParamInfo<Failure>& param_info) {
                             // This becomes part of the test's name, which GoogleTest limits to
                             // letters, digits and underscores, without duplicates.
                             return std::string(param_info.param.name);
                         });

}  // namespace
