// normalizeVerifySsl answers "1" or "0" only, whatever the case and surrounding white space.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nss/nss_config.h"

namespace {

// Every Unicode White_Space character, as UTF-8.
constexpr std::string_view SPACES[] = {
    " ",            "\t",           "\n",           "\v",           "\f",           "\r",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// The length of the white space character s starts with, or 0.
size_t spaceAtFront(std::string_view s) {
  for (std::string_view w : SPACES) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}
size_t spaceAtBack(std::string_view s) {
  for (std::string_view w : SPACES) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  }
  return 0;
}

std::string trim(std::string_view s) {
  for (size_t n; (n = spaceAtFront(s)) != 0;) s.remove_prefix(n);
  for (size_t n; (n = spaceAtBack(s)) != 0;) s.remove_suffix(n);
  return std::string(s);
}

std::string mapCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// White space made from the bytes of pad (each picks one of the characters).
std::string whiteSpace(std::string_view pad) {
  std::string out;
  for (char c : pad) out += SPACES[static_cast<unsigned char>(c) % std::size(SPACES)];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = ovx::fuzz::splitInput(data, size, 3);
  const std::string& value = parts[0];
  const std::string answer = ovx::normalizeVerifySsl(value);
  OVX_FUZZ_CHECK(answer == "1" || answer == "0", answer, value);

  OVX_FUZZ_CHECK(ovx::normalizeVerifySsl(mapCase(value, true)) == answer, value);
  OVX_FUZZ_CHECK(ovx::normalizeVerifySsl(mapCase(value, false)) == answer, value);
  const std::string padded = whiteSpace(parts[1]) + value + whiteSpace(parts[2]);
  OVX_FUZZ_CHECK(ovx::normalizeVerifySsl(padded) == answer, padded, value);

  // The accepted words, in any case and padding, are "1"; everything else is "0".
  const std::string core = mapCase(trim(value), false);
  const bool yes = core.empty() || core == "1" || core == "true" || core == "yes" || core == "on";
  OVX_FUZZ_CHECK(answer == (yes ? "1" : "0"), answer, value);
  return 0;
}
