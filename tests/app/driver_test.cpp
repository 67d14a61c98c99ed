#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "run_program.hpp"
#include "scripted.hpp"

namespace {

using testing_support::Outcome;
using testing_support::run_program;
using testing_support::Stdout;

Outcome run_scripted(const std::string& ticks, bool trace = false) {
    std::vector<std::string> env{std::string(scripted_ticks_variable) + "=" + ticks};
    if (trace) {
        env.push_back(std::string(scripted_trace_variable) + "=1");
    }
    return run_program(SCRIPTED_PATH, {}, Stdout::captured, env);
}

struct Readings {
    const char* ticks;  // start and end reading
    const char* time;   // what the time line must show
};

void PrintTo(const Readings& readings, std::ostream* os) { *os << readings.ticks; }

class DriverReport : public ::testing::TestWithParam<Readings> {};

TEST_P(DriverReport, PrintsTheDifferenceInSeconds) {
    const Outcome outcome = run_scripted(GetParam().ticks);
    EXPECT_EQ(outcome.out,
              std::string("Prime Count: 5761455\nTime: ") + GetParam().time + " seconds\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverReport,
    ::testing::Values(Readings{"0,0", "0.000000"},      // never "-0.000000"
                      Readings{"777,777", "0.000000"},  //
                      Readings{"0,1", "0.001000"},      //
                      Readings{"1000,2234", "1.234000"}, Readings{"5,4", "-0.001000"},
                      Readings{"1235,0", "-1.235000"},
                      Readings{"-1,-1", "0.000000"},    // a clock with no origin
                      Readings{"250,-1", "-0.251000"},  // the end reading failed
                      Readings{"-1,5", "0.006000"},     // the start reading failed
                      // The only pair whose difference does not fit in 32 bits wraps.
                      Readings{"-1,2147483647", "-2147483.648000"},
                      Readings{"2147483647,-2147483648", "0.001000"},
                      Readings{"0,2147483647", "2147483.647000"}),
    [](const ::testing::TestParamInfo<Readings>& param_info) {
        // "-1,250" becomes "m1_to_250": test names allow only letters, digits and _.
        std::string name;
        for (const char* c = param_info.param.ticks; *c != '\0'; ++c) {
            name += *c == '-'   ? std::string("m")
                    : *c == ',' ? std::string("_to_")
                                : std::string(1, *c);
        }
        return name;
    });

// The interval holds the count and the printing of its line, and nothing else.
TEST(Driver, ReadsTheClockAroundTheCountAndItsLineOnly) {
    const Outcome outcome = run_scripted("1000,2234", true);
    EXPECT_EQ(outcome.out, "[clock][count]Prime Count: 5761455\n[clock]Time: 1.234000 seconds\n");
    EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace
