// Helpers of the record golden tables: read a text or a parsed value into a
// record and give back the error text, so each table row is one line.
#pragma once

#include "json/record.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace tessivar::records::testing {

inline constexpr std::string_view kRead = "<read>";

// The reader's full error text (with its position), or "<read>".
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  if (r) return std::string(kRead);
  return r.error().text();
}

// The same through the value reading of a parsed document.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse: " + v.error().text() + ">";
  auto r = json::read_value<T>(*v);
  if (r) return std::string(kRead);
  return r.error().text();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = json::read<T>(text);
  EXPECT_TRUE(r) << text << "\n  -> " << (r ? std::string() : r.error().text());
  if (!r) return T{};
  return std::move(*r);
}

template <class T>
T value_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return T{};
  auto r = json::read_value<T>(*v);
  EXPECT_TRUE(r) << text << "\n  -> " << (r ? std::string() : r.error().text());
  if (!r) return T{};
  return std::move(*r);
}

// A row of an error table: the document and the reader's exact text.
struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.text), c.error) << c.text;
}

template <class T>
void expect_value_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(value_error<T>(c.text), c.error) << c.text;
}

// Reads, writes compact and reads again: the record survives unchanged.
template <class T>
void expect_round_trip(std::string_view text) {
  T first = read_ok<T>(text);
  std::string written = json::write_compact(first);
  T second = read_ok<T>(written);
  EXPECT_TRUE(first == second) << text << "\n  written " << written;
}

// Drops each key of a full object in turn: a required key is named by the
// missing-field error (in both readings), any other key takes its default.
template <class T>
void expect_required_keys(std::string_view full, std::initializer_list<std::string_view> required) {
  auto value = json::parse(full);
  ASSERT_TRUE(value) << full;
  ASSERT_EQ(read_error<T>(full), kRead) << full;
  for (const auto& [key, _] : value->items()) {
    nlohmann::json less = *value;
    less.erase(key);
    std::string text = json::write_compact(less);
    bool is_required = std::find(required.begin(), required.end(), key) != required.end();
    std::string want = is_required ? "missing field `" + key + "`" : std::string(kRead);
    std::string at = is_required ? " at line 1 column " + std::to_string(text.size()) : "";
    EXPECT_EQ(read_error<T>(text), want + at) << full << " without " << key;
    EXPECT_EQ(value_error<T>(text), want) << full << " without " << key;
  }
}

}  // namespace tessivar::records::testing
