// Test support: naming the cases of table-driven tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ovx::test {

// The test's name is the case's own `name` field: every table's name generator,
// INSTANTIATE_TEST_SUITE_P(..., ValuesIn(kCases), nameOf).
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};
inline constexpr CaseName nameOf{};

// Listings and failures show a case by its name, never by its bytes. GoogleTest finds
// this by argument-dependent lookup, and the suites keep their cases in an unnamed
// namespace, which that lookup searches alone: each suite declares it there with
// `using test::PrintTo;`.
template <typename Case>
  requires requires(const Case& c, std::ostream& os) { os << c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace ovx::test
