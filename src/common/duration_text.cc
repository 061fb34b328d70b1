/*
 * Picks the unit from the size of the duration and prints an exact decimal, using integers
 * throughout so that no nanosecond is lost to rounding.
 */
#include "common/duration_text.h"

#include <cstdint>

namespace ovx {
namespace {

// value / 10^prec as a decimal, trailing zeros and a bare point dropped.
std::string decimal(uint64_t value, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  // A nonzero fraction guarantees that the trimming below stops at some digit. For value 1050 and
  // prec 3 the fraction is 50, filled from the right as "050" and trimmed to "05", giving "1.05".
  if (frac != 0) {
    std::string digits(static_cast<size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Unsigned negation keeps the most negative value exact.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = negative ? "-" : "";
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out += decimal(u, 3) + "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else if (u < 1000000000) {
    out += decimal(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1000000000;
    const uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      out += std::to_string(hours) + "h" + std::to_string(minutes) + "m";
    } else if (minutes > 0) {
      out += std::to_string(minutes) + "m";
    }
    // Only the seconds within the minute remain here: 123000400000 ns has printed "2m", and
    // 3000400000 becomes "3.0004".
    out += decimal(secs % 60 * 1000000000 + u % 1000000000, 9) + "s";
  }
  return out;
}

}  // namespace ovx
