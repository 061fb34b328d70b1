// Property checks shared by the fuzz targets: a violated property aborts with the case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ovx::fuzz {

// Prints what failed and the values involved (escaped), then aborts so libFuzzer
// keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, std::initializer_list<std::string_view> values) {
  std::fprintf(stderr, "property violated: %s\n", what);
  for (std::string_view v : values) {
    std::string shown;
    for (unsigned char c : v) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        shown += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        shown += buf;
      }
    }
    std::fprintf(stderr, "  \"%s\"\n", shown.c_str());
  }
  std::abort();
}

#define OVX_FUZZ_CHECK(cond, ...) \
  do {                              \
    if (!(cond)) ::ovx::fuzz::fail(#cond, {__VA_ARGS__}); \
  } while (0)

// The input cut at NUL bytes into at most maxParts texts (the last one takes the rest).
inline std::vector<std::string> splitInput(const uint8_t* data, size_t size, size_t maxParts) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < maxParts) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(maxParts);
  return parts;
}

// The "/"-separated elements of p (empty ones included).
inline std::vector<std::string_view> elementsOf(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(p.substr(i));
      return out;
    }
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
}

inline bool hasElement(std::string_view p, std::string_view elem) {
  for (std::string_view e : elementsOf(p)) {
    if (e == elem) return true;
  }
  return false;
}

}  // namespace ovx::fuzz
