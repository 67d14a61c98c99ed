// Environment variables that steer the scripted stand-ins for the clock and
// the count in the driver tests.
#pragma once

// "START,END": the two readings the clock returns, in order.
inline constexpr const char* scripted_ticks_variable = "PRIMEBENCH_SCRIPTED_TICKS";
// When set, each stand-in prints a marker to standard output as it is called,
// so the order of calls and output shows in what the program wrote.
inline constexpr const char* scripted_trace_variable = "PRIMEBENCH_SCRIPTED_TRACE";
