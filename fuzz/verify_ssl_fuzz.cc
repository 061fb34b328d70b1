// normalizeVerifySsl answers "1" or "0" only, whatever the case and surrounding white space.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "nss/nss_config.h"

namespace {

constexpr std::string_view SPACE = " \t\n\v\f\r";

std::string mapCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// White space made from the bytes of pad (each picks one of the six characters).
std::string whiteSpace(std::string_view pad) {
  std::string out;
  for (char c : pad) out += SPACE[static_cast<unsigned char>(c) % SPACE.size()];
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
  size_t b = value.find_first_not_of(SPACE);
  const std::string core =
      b == std::string::npos ? std::string() : mapCase(value.substr(b, value.find_last_not_of(SPACE) - b + 1), false);
  const bool yes = core.empty() || core == "1" || core == "true" || core == "yes" || core == "on";
  OVX_FUZZ_CHECK(answer == (yes ? "1" : "0"), answer, value);
  return 0;
}
