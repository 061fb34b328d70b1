// The elapsed-time text reads back to exactly the nanoseconds it was made from, and is
// the one canonical spelling of them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration_text.h"
#include "fuzz_check.h"

namespace {

using u128 = unsigned __int128;
constexpr std::string_view MICRO = "\xC2\xB5s";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool consumeSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// A whole number without leading zeros ("0" itself allowed); nothing on overflow.
std::optional<u128> wholeNumber(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 30) return std::nullopt;
  u128 v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// "I" or "I.F" with 1..maxFrac digits in F and no trailing zero, scaled by 10^maxFrac.
// intPart receives I on its own.
std::optional<u128> decimal(std::string_view s, int maxFrac, u128& intPart) {
  size_t dot = s.find('.');
  auto whole = wholeNumber(s.substr(0, dot));
  if (!whole) return std::nullopt;
  intPart = *whole;
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (dot != std::string_view::npos && (frac.empty() || frac.back() == '0')) return std::nullopt;
  if (frac.size() > static_cast<size_t>(maxFrac)) return std::nullopt;
  u128 v = *whole;
  for (int i = 0; i < maxFrac; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (k < frac.size() && !isDigit(frac[k])) return std::nullopt;
    v = v * 10 + (k < frac.size() ? static_cast<unsigned>(frac[k] - '0') : 0);
  }
  return v;
}

// The signed nanoseconds a text stands for, or nothing if it is not in canonical form.
std::optional<__int128> parseDuration(std::string_view s) {
  if (s == "0s") return 0;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  u128 mag = 0, intPart = 0;
  if (consumeSuffix(s, "ns")) {
    auto v = wholeNumber(s);
    if (!v || *v < 1 || *v > 999) return std::nullopt;
    mag = *v;
  } else if (consumeSuffix(s, MICRO)) {
    auto v = decimal(s, 3, intPart);
    if (!v || intPart < 1 || intPart > 999) return std::nullopt;
    mag = *v;
  } else if (consumeSuffix(s, "ms")) {
    auto v = decimal(s, 6, intPart);
    if (!v || intPart < 1 || intPart > 999) return std::nullopt;
    mag = *v;
  } else if (consumeSuffix(s, "s")) {
    std::optional<u128> hours, minutes;
    if (size_t h = s.find('h'); h != std::string_view::npos) {
      hours = wholeNumber(s.substr(0, h));
      if (!hours || *hours == 0) return std::nullopt;
      s.remove_prefix(h + 1);
    }
    if (size_t m = s.find('m'); m != std::string_view::npos) {
      minutes = wholeNumber(s.substr(0, m));
      if (!minutes || *minutes > 59 || (!hours && *minutes == 0)) return std::nullopt;
      s.remove_prefix(m + 1);
    } else if (hours) {
      return std::nullopt;  // with hours the minutes always show
    }
    auto secs = decimal(s, 9, intPart);
    if (!secs) return std::nullopt;
    // A minute or more always shows the minutes; without them there is at least a second.
    if (intPart > 59 || (!minutes && intPart < 1)) return std::nullopt;
    mag = ((hours.value_or(0) * 60 + minutes.value_or(0)) * 60) * 1000000000 + *secs;
  } else {
    return std::nullopt;
  }
  if (mag == 0) return std::nullopt;
  return negative ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
}

void checkRoundTrip(int64_t n) {
  const std::string text = ovx::formatDuration(std::chrono::nanoseconds(n));
  const auto back = parseDuration(text);
  OVX_FUZZ_CHECK(back.has_value(), text);
  OVX_FUZZ_CHECK(*back == static_cast<__int128>(n), text, std::to_string(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t n = 0;
  std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  // The value itself and its lower parts, so every unit is reached from any input.
  for (int64_t mod : {INT64_MAX, int64_t{1000}, int64_t{1000000}, int64_t{1000000000},
                      int64_t{3600} * 1000000000, int64_t{86400} * 1000000000}) {
    checkRoundTrip(mod == INT64_MAX ? n : n % mod);
  }
  checkRoundTrip(INT64_MIN);
  checkRoundTrip(INT64_MAX);

  // Any text that reads as a duration is exactly what that duration prints as.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parseDuration(text); v && *v >= INT64_MIN && *v <= INT64_MAX) {
    const std::string again = ovx::formatDuration(std::chrono::nanoseconds(static_cast<int64_t>(*v)));
    OVX_FUZZ_CHECK(again == text, again, text);
  }
  return 0;
}
