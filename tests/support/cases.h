// Test support: naming the cases of table-driven tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ovx::test {

// The test's name is the case's own `name` field.
template <typename Case>
std::string nameOf(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace ovx::test
