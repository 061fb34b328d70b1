// The environment, read the one way the program reads it: unset and empty are the same.
#pragma once

#include <cstdlib>
#include <string>

namespace ovx {

inline std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace ovx
