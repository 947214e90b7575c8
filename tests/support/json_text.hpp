// A JSON value written in a test, read by the engine's own reader; a text
// that does not read fails the test and gives null.
#pragma once

#include "json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string_view>

namespace tessivar::testing {

inline nlohmann::json json_of(std::string_view text) {
  // Qualified: a test file that says `using nlohmann::json` may come first
  // in a unity batch.
  auto value = ::tessivar::json::parse(text);
  if (!value) ADD_FAILURE() << "bad test JSON: " << text;
  return value ? *value : nlohmann::json();
}

}  // namespace tessivar::testing
