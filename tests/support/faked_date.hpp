// A date clock moved and run at another speed by libfaketime, as the cases of
// the tests that check the printed time is still real elapsed time.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testing_support {

struct FakedDate {
    const char* name;
    const char* setting;  // FAKETIME: a start date and a speed
    const char* year;     // what the date clock reads at the start
};

inline void PrintTo(const FakedDate& date, std::ostream* os) { *os << date.setting; }

inline std::string faked_date_name(const ::testing::TestParamInfo<FakedDate>& param_info) {
    return param_info.param.name;
}

}  // namespace testing_support
