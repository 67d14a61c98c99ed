// The elapsed-time clock that the benchmark reads: real time in whole
// milliseconds since an origin fixed when the process starts.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of real time since the origin, rounded down, from a steady
// counter that the system's date and time do not move. -1 when no origin
// was fixed at start-up, the counter cannot be read now, the elapsed time
// is negative, or it exceeds 2,147,483,647 ms.
std::int32_t clock();

// The conversion behind clock(): counter values and the counter's rate in
// counts per second to whole milliseconds, with the same -1 cases. A rate
// of 0 or less means the counter had no usable rate.
std::int32_t elapsed_milliseconds(std::int64_t origin_count, std::int64_t now_count,
                                  std::int64_t counts_per_second);

}  // namespace platform
