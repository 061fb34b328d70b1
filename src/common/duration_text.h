// How a measured duration is printed: 999ns, 1.5µs, 250ms, 2m3.0004s, 1h0m5s.
#pragma once

#include <chrono>
#include <string>

namespace ovx {

std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ovx
