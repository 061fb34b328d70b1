// ASCII case folding: letters A to Z only, every other byte as it is (no locale is set).
#pragma once

#include <string>
#include <string_view>

namespace ovx {

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ovx
