/*
 * Checks the exact bytes the JSON writers produce, first for single numbers and strings, then for
 * whole records and free values, and last by reading the text back. Key order is part of what is
 * compared: write_pretty and write_compact on a record follow its shape, while to_value yields a
 * JSON value whose keys come out sorted by byte. The same record therefore has two expected texts,
 * and adding, moving or renaming a field in the shared records changes both.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "json/value.hpp"
#include "json_test_records.hpp"

namespace tessivar::json::test {
namespace {

std::string number(double v) {
  std::string out;
  append_number(out, v);
  return out;
}

TEST(JsonWriter, NumberForm) {
  struct Row {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change of form: 1e-5 is still written out as 0.00001 but
  // 9.9e-6 takes an exponent, and 9999999999999998.0, the last double below 1e16, stays plain
  // while 1e16 does not. Whole numbers in plain form keep ".0". Doubles near 1.2e16 are 2 apart,
  // so 12345678901234567.0 is already ...568 before it is written.
  const Row rows[] = {
      {10.0, "10.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.2345e20, "-1.2345e20"},
      {1e21, "1e21"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& r : rows) EXPECT_EQ(number(r.value), r.text) << r.text;
  // Every written float reads back to the same bits.
  for (const Row& r : rows) {
    // NaN and the infinities are written as null, which holds no number to compare.
    if (!std::isfinite(r.value)) continue;
    auto v = parse(number(r.value));
    ASSERT_TRUE(v) << r.text;
    // -0.0 == 0.0 is true, so the value check below can't see a lost sign.
    EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(r.value));
    EXPECT_EQ(v->get<double>(), r.value) << r.text;
  }
}

TEST(JsonWriter, TextForm) {
  std::string out;
  // All 16 bytes are passed by length. The slash, 0x7f and the two bytes of the UTF-8 letter come
  // out unchanged; the quote, the backslash and the bytes below 0x20 are escaped.
  append_string(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  std::string nul;
  // The length is given because a C string would end at the NUL and be empty.
  append_string(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

// Plain text is scanned 32, then eight bytes at a time: a byte to escape
// must be found wherever it stands in either block, or in the tail.
TEST(JsonWriter, TextFormFindsEscapesAtEveryOffset) {
  // A byte-by-byte escaper that serves as the expected result for the block scan.
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    // Unsigned, or bytes from 0x80 up could turn negative and pass the c < 0x20 test.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        static constexpr char kShort[] = "btn\0fr";
        if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
          out += '\\';
          out += kShort[c - 0x08];
        } else {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Besides bytes to escape, the list has their plain neighbours: the space after 0x1f, '!' and
  // '#' around the quote, '[' and ']' around the backslash. A range or bit test that is off by one
  // shows up there.
  for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\0', ' ', '\x7f', '\x80', '\xff', '!', '#', '[', ']'}) {
    // 72 is two blocks of 32 and one of eight; 47, as 32 + 8 + 7, passes through both block sizes
    // and the tail.
    for (std::size_t len = 1; len <= 72; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        text[at] = special;
        std::string out;
        append_string(out, text);
        EXPECT_EQ(out, reference(text)) << "byte " << int(special) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(JsonWriter, PrettyCompactAndValueForms) {
  Kinds k;
  // With defaults, free, choice, note and only are left out, but maybe appears as null.
  EXPECT_EQ(write_pretty(k),
            "{\n"
            "  \"u8\": 0,\n"
            "  \"u32\": 0,\n"
            "  \"u64\": 0,\n"
            "  \"size\": 0,\n"
            "  \"i64\": 0,\n"
            "  \"f64\": 0.0,\n"
            "  \"flag\": false,\n"
            "  \"text\": \"\",\n"
            "  \"list\": [],\n"
            "  \"table\": {},\n"
            "  \"pair\": {\n"
            "    \"a\": 0,\n"
            "    \"b\": 0\n"
            "  },\n"
            "  \"missed\": \"skip\",\n"
            "  \"effort\": \"off\",\n"
            "  \"maybe\": null\n"
            "}");
  k.list = {1, 2};
  k.table = {{"b", 2}, {"B", 1}};
  k.free = nlohmann::json{{"z", nullptr}, {"a", nlohmann::json::array()}};
  k.f64 = std::nan("");
  k.choice = Choice{Custom{"x", 3}};
  k.note = "\t";
  k.effort = Effort::high;
  EXPECT_EQ(
      write_compact(k),
      R"({"u8":0,"u32":0,"u64":0,"size":0,"i64":0,"f64":null,"flag":false,"text":"","list":[1,2],)"
      R"("table":{"B":1,"b":2},"free":{"a":[],"z":null},"pair":{"a":0,"b":0},)"
      R"("choice":{"kind":"custom","id":"x","weight":3},"missed":"skip","effort":"high","maybe":null,"note":"\t"})");
  // Sorting reaches nested objects too: in choice, "id" now comes before "kind".
  EXPECT_EQ(write_compact(to_value(k)),
            R"({"choice":{"id":"x","kind":"custom","weight":3},"effort":"high","f64":null,"flag":false,)"
            R"("free":{"a":[],"z":null},"i64":0,"list":[1,2],"maybe":null,"missed":"skip","note":"\t",)"
            R"("pair":{"a":0,"b":0},"size":0,"table":{"B":1,"b":2},"text":"","u32":0,"u64":0,"u8":0})");
  EXPECT_TRUE(to_value(k)["u8"].is_number_unsigned());
  EXPECT_TRUE(to_value(k)["i64"].is_number_integer());
  EXPECT_EQ(write_pretty(Choice{Local{"m"}}), "{\n  \"kind\": \"local\",\n  \"model\": \"m\"\n}");
  EXPECT_EQ(write_compact(std::vector<Pair>{}), "[]");
  EXPECT_EQ(write_pretty(std::vector<Pair>{{1, 2}}), "[\n  {\n    \"a\": 1,\n    \"b\": 2\n  }\n]");
}

TEST(JsonWriter, RecordsThatKeepOtherKeysWriteThemBack) {
  auto s = read<Step>(R"({"z":[1,{"y":2}],"id":"a","b":true})");
  ASSERT_TRUE(s);
  // The kept keys b and z follow the declared id, sorted among themselves; in the JSON value
  // below, b moves ahead of id.
  EXPECT_EQ(write_compact(*s), R"({"id":"a","b":true,"z":[1,{"y":2}]})");
  EXPECT_EQ(write_compact(to_value(*s)), R"({"b":true,"id":"a","z":[1,{"y":2}]})");
  s->retries = 2;
  EXPECT_EQ(write_pretty(*s),
            "{\n  \"id\": \"a\",\n  \"retries\": 2,\n  \"b\": true,\n  \"z\": [\n    1,\n    {\n      \"y\": 2\n    "
            "}\n  ]\n}");
}

TEST(JsonWriter, FreeValues) {
  auto v = parse(R"({"b":[1,-2,3.5,{}],"a":{"x":[]},"c":"\u0001"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"a":{"x":[]},"b":[1,-2,3.5,{}],"c":"\u0001"})");
  EXPECT_EQ(write_pretty(*v),
            "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    -2,\n    3.5,\n    {}\n  ],\n"
            "  \"c\": \"\\u0001\"\n}");
  EXPECT_EQ(write_compact(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(write_pretty(nlohmann::json(1.0)), "1.0");
}

TEST(JsonWriter, RoundTrips) {
  Kinds k;
  k.u8 = 255;
  k.u64 = UINT64_MAX;
  k.size = 12;
  k.i64 = INT64_MIN;
  k.f64 = 5e-324;
  k.flag = true;
  k.text = "é\"\\\n\x01/";
  k.list = {0, 4294967295u};
  k.table = {{"", 1}, {"\xf0\x9f\x98\x80", 2}};
  k.free = nlohmann::json::array({1, -1, 1.5, -0.0, "s", nullptr, true, nlohmann::json::object({{"k", 1}})});
  k.pair = {3, 4};
  k.choice = Choice{Hosted{"h"}};
  k.missed = Missed::fly_once;
  // A present zero, which must come back as 0 and not as an empty optional.
  k.maybe = 0;
  k.only = Only::one;
  for (const std::string& text : {write_pretty(k), write_compact(k), write_compact(to_value(k))}) {
    auto back = read<Kinds>(text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    // Kinds declares no operator==, so the records are compared through their compact text.
    EXPECT_EQ(write_compact(*back), write_compact(k));
    auto value = parse(text);
    ASSERT_TRUE(value);
    auto from_value = read_value<Kinds>(*value);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(write_compact(*from_value), write_compact(k));
  }
}

}  // namespace
}  // namespace tessivar::json::test
