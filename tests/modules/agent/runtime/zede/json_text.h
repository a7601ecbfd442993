#pragma once
// JSON written as text in the tests of the built-in runtime.
#include <gtest/gtest.h>

#include <string_view>

#include "platform/json/json.h"

namespace orv::test {

// The value of a JSON text; a text that does not parse fails the test and gives null.
inline Json J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

}  // namespace orv::test
