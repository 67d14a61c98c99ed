/*
 * Replaces platform::clock with scripted readings: the first call returns START, later calls END,
 * and a missing script aborts the program.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.hpp"
#include "scripted.hpp"

namespace platform {

std::int32_t clock() {
    static int calls = 0;
    const char* script = std::getenv(scripted_ticks_variable);
    if (script == nullptr) {
        std::abort();
    }
    char* rest = nullptr;
    const long start = std::strtol(script, &rest, 10);
    // For "5,89", rest points at the comma, so parsing resumes at 89.
    const long end = std::strtol(rest + 1, nullptr, 10);
    if (std::getenv(scripted_trace_variable) != nullptr) {
        std::printf("[clock]");
    }
    return static_cast<std::int32_t>(calls++ == 0 ? start : end);
}

}  // namespace platform
