/*
 * Turns a run's console output into lines a test can compare with an expected list. shapeOf splits
 * the text, has parseDuration check the time after each known prefix and masks it as "<d>".
 * copiedShape and successShape build the expected lists with the same mask, so their timed lines
 * and the prefixes in shapeOf must change together.
 */
#include "support/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ovx::test {
namespace {

// Reads a decimal with at most maxFrac fraction digits, no trailing zero after the point,
// as an integer scaled by 10^maxFrac.
std::optional<int64_t> scaledDecimal(const std::string& s, int maxFrac) {
  // Example: "1.5" with maxFrac 3 splits into "1" and "5", the fraction is padded to "500", and
  // "1500" is read. Without a dot, whole takes the entire text and frac stays empty.
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (dot != std::string::npos && (frac.empty() || frac.back() == '0')) return std::nullopt;
  if (frac.find_first_not_of("0123456789") != std::string::npos || frac.size() > static_cast<size_t>(maxFrac)) {
    return std::nullopt;
  }
  frac.append(static_cast<size_t>(maxFrac) - frac.size(), '0');
  return std::stoll(whole + frac);
}

}  // namespace

// A last line reads the same with or without its newline, which is why shapeOf adds a marker for a
// missing one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::optional<int64_t> parseDuration(std::string s) {
  auto cut = [&s](const std::string& suffix) {
    if (!s.ends_with(suffix)) return false;
    s.resize(s.size() - suffix.size());
    return true;
  };
  if (s == "0s") return 0;
  // The two-letter units must be tried before the plain "s", because they end in "s" too: cutting
  // that first would leave "5m" of "5ms".
  if (cut("ns")) {
    auto v = scaledDecimal(s, 0);
    return v && *v > 0 && *v < 1000 ? v : std::nullopt;
  }
  if (cut("\u00b5s")) {
    // Three fraction digits of a microsecond make whole nanoseconds, so "1.5" gives 1500. The
    // range check then refuses 0.5µs and 1000µs.
    auto v = scaledDecimal(s, 3);
    return v && *v >= 1000 && *v < 1000000 ? v : std::nullopt;
  }
  if (cut("ms")) {
    auto v = scaledDecimal(s, 6);
    return v && *v >= 1000000 && *v < 1000000000 ? v : std::nullopt;
  }
  if (!cut("s")) return std::nullopt;
  int64_t total = 0;
  bool hours = false, minutes = false;
  if (size_t h = s.find('h'); h != std::string::npos) {
    auto v = scaledDecimal(s.substr(0, h), 0);
    if (!v || *v == 0) return std::nullopt;
    total += *v * 3600'000'000'000;
    s.erase(0, h + 1);
    hours = true;
  }
  if (size_t m = s.find('m'); m != std::string::npos) {
    auto v = scaledDecimal(s.substr(0, m), 0);
    if (!v || *v >= 60 || (*v == 0 && !hours)) return std::nullopt;
    total += *v * 60'000'000'000;
    s.erase(0, m + 1);
    minutes = true;
  }
  if (hours && !minutes) return std::nullopt;
  // For "2m3.0004s" total is 120'000'000'000 by now and v is 3'000'400'000, so the result is
  // 123'000'400'000.
  auto v = scaledDecimal(s, 9);
  if (!v || ((hours || minutes) && *v >= 60'000'000'000) || (!minutes && *v < 1'000'000'000)) return std::nullopt;
  return total + *v;
}

std::vector<std::string> shapeOf(const std::string& out, std::vector<int64_t>* durations) {
  std::vector<std::string> lines = splitLines(out);
  for (auto& l : lines) {
    for (const std::string prefix : {"Copy operation took ", "Program took "}) {
      if (!l.starts_with(prefix)) continue;
      const auto ns = parseDuration(l.substr(prefix.size()));
      // A malformed time fails the test but is still masked, and it adds nothing to durations,
      // which can then be shorter than the number of timed lines.
      EXPECT_TRUE(ns.has_value()) << "not an elapsed-time text: \"" << l << "\"";
      if (durations && ns) durations->push_back(*ns);
      l = prefix + "<d>";
    }
  }
  // Every line the program prints ends with a newline; a line cut short must show.
  if (!out.empty() && !out.ends_with('\n')) lines.push_back("<no newline at end>");
  return lines;
}

std::vector<std::string> copiedShape() {
  return {kCopyingFromTo, "Copy operation took <d>", "Copy operation completed."};
}

std::vector<std::string> successShape(const std::string& depsOnlyType, const std::string& nssAddress) {
  std::vector<std::string> lines;
  if (!depsOnlyType.empty()) lines.push_back("deps-only mode active for session type " + depsOnlyType);
  for (auto& l : copiedShape()) lines.push_back(l);
  if (!nssAddress.empty()) {
    lines.push_back("Wrote in-session NSS config to /mnt/init/nss/brammock-nss.conf (server-address=" + nssAddress + ")");
  }
  lines.push_back("Program took <d>");
  return lines;
}

}  // namespace ovx::test
