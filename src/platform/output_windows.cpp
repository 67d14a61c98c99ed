// The CRT may abort on a write to a missing stdout; a handler that returns makes it just fail.
#include <cstdint>
#include <cstdlib>

namespace {

void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                              std::uintptr_t) {}

bool make_bad_writes_fail_quietly() {
    _set_invalid_parameter_handler(ignore_invalid_parameter);
    return true;
}

[[maybe_unused]] const bool bad_writes_fail_quietly = make_bad_writes_fail_quietly();

}  // namespace
