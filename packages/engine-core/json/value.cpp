/*
 * Turns JSON text into nlohmann trees and trees back into text. Reading hands the document to
 * detail::Reader; writing wraps the caller's string in a detail::Writer, whose value walks the
 * tree and comes back to append_string, append_number and the integer functions here for strings
 * and numbers. Output is appended, so text already in the string stays, and nothing is kept
 * between calls.
 */
#include "json/value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/messages.hpp"
#include "json/reader.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace tessivar::json {

std::string string_text(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

// Words a signed value that is not negative as an unsigned one, so 5 reads the same whichever
// integer type holds it.
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return detail::invalid_type(detail::unexpected(found), detail::Expect{expected});
}

Result<nlohmann::json, Error> parse(std::string_view document) {
  detail::Reader r(document);
  nlohmann::json value;
  // The end is checked only after a whole value was read; if either step fails, the partly filled
  // value is dropped and just the error goes out.
  if (!r.read_any(value) || !r.end()) {
    r.fix_position();
    return Err{r.take_error()};
  }
  return value;
}

void append_compact(std::string& out, const nlohmann::json& value) {
  detail::Writer w(out, false);
  w.value(value);
}

void append_pretty(std::string& out, const nlohmann::json& value) {
  detail::Writer w(out, true);
  w.value(value);
}

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string write_pretty(const nlohmann::json& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

namespace {

// 0 for bytes written as they are, else the letter of a short escape, or 'u'.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // The control characters here must follow the loop, which would otherwise overwrite their short
  // escapes with 'u'.
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The high bit of each of eight bytes that is below 0x20, a '"' or a '\\'
// (exact for "any": zero only when none is).
std::uint64_t escape_bits(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // XOR turns a matching byte into zero, and subtracting one from it sets the high bit. A borrow
  // may also mark the byte above a match, so the result tells that there is one, not where.
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
}

}  // namespace

// The text must not point into out, since appending can move its buffer. Bytes from run up to p
// are plain but not yet copied; they go out in one append at the next escape or at the end.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    // Plain text goes 32 bytes at a time, with one branch for the four
    // words, then eight; long texts such as step output are mostly plain.
    if (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, 32);
      if ((escape_bits(w[0]) | escape_bits(w[1]) | escape_bits(w[2]) | escape_bits(w[3])) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (escape_bits(w) == 0) {
        p += 8;
        continue;
      }
    }
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      char pair[2] = {'\\', e};
      out.append(pair, 2);
    }
    run = ++p;
  }
  out.append(run, end);
  out += '"';
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, double value) {
  // Must come first: to_chars writes no 'e' for these, and the digit loop below stops only there.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde±x".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int len = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  // from_chars accepts a minus but no plus sign, so a plus is stepped over.
  std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, r.ptr, exp10);
  int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - len;    // value = digits * 10^k
  // 1500 comes as 1.5e+03: digits 15, kk 4, k 2, giving 1500.0. For 12.5 the digits are 125 and kk
  // is 2, so the next branch puts the point after two digits.
  if (0 <= k && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, len - kk);
  } else if (-5 < kk && kk <= 0) {
    // 1.2e-04 has kk -3: three zeros, then 12, giving 0.00012.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

namespace detail {

// Calls itself for nested values; key or element must precede each one, as they write the comma
// and the line break.
void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return boolean(v.get_ref<const nlohmann::json::boolean_t&>());
    case T::number_unsigned: return unsigned_(v.get_ref<const nlohmann::json::number_unsigned_t&>());
    case T::number_integer: return signed_(v.get_ref<const nlohmann::json::number_integer_t&>());
    case T::number_float: return number(v.get_ref<const nlohmann::json::number_float_t&>());
    case T::string: return string(v.get_ref<const nlohmann::json::string_t&>());
    case T::array:
      begin_array();
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        element();
        value(e);
      }
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        value(e);
      }
      return end_object();
    default: return null();  // null, and the binary and discarded kinds we never make
  }
}

}  // namespace detail
}  // namespace tessivar::json
