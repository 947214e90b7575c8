#include "json/reader.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"

#include <array>
#include <charconv>
#include <limits>

// The reader's lexical half: numbers and strings.

namespace tessivar::json::detail {

namespace {

using ascii::is_digit;

// In strings: 1 for bytes that end a plain run ('"', '\\', control
// characters), 2 for bytes of multi-byte UTF-8 sequences.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

// ---- numbers ---------------------------------------------------------------

// After a "-" (consumed) or at the first digit.
bool Reader::parse_number(bool positive, Number& out) {
  std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= len_) return fail(Code::EofValue);
  char c = data_[index_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
  } else if (ascii::is_digit(c) && c != '0') {
    sig = static_cast<std::uint64_t>(c - '0');
    for (int p; is_digit(p = peek());) {
      auto d = static_cast<std::uint64_t>(p - '0');
      // Past the range of u64 the integer is read as a float.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        return parse_float_tail(start, positive, true, out);
      eat();
      sig = sig * 10 + d;
    }
  } else {
    return fail(Code::InvalidNumber);
  }
  int p = peek();
  if (p == '.' || p == 'e' || p == 'E') return parse_float_tail(start, positive, sig != 0, out);
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = sig;
    return true;
  }
  // -0 and integers below the range of i64 are floats.
  if (sig == 0 || sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(sig);
    return true;
  }
  out.kind = Number::Kind::Signed;
  out.i = static_cast<std::int64_t>(0 - sig);
  return true;
}

// The rest of a float: more integer digits, the fraction, the exponent.
bool Reader::parse_float_tail(std::size_t start, bool positive, bool nonzero, Number& out) {
  for (int p; is_digit(p = peek());) eat();
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    for (int p; is_digit(p = peek()); ++digits) {
      nonzero |= p != '0';
      eat();
    }
    if (digits == 0) return fail_peek(index_ < len_ ? Code::InvalidNumber : Code::EofValue);
  }
  int p = peek();
  if (p == 'e' || p == 'E') {
    eat();
    bool positive_exp = true;
    p = peek();
    if (p == '+' || p == '-') {
      positive_exp = p == '+';
      eat();
    }
    if (index_ >= len_) return fail(Code::EofValue);
    char c = data_[index_++];
    if (!is_digit(c)) return fail(Code::InvalidNumber);
    std::int32_t exp = c - '0';
    for (int q; is_digit(q = peek());) {
      eat();
      int d = q - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // An exponent past i32: infinite unless the digits are all zero or it
        // is negative, then zero.
        if (nonzero && positive_exp) return fail(Code::NumberOutOfRange);
        for (int r; is_digit(r = peek());) eat();
        out.kind = Number::Kind::Float;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
  }
  return to_float(start, out);
}

bool Reader::to_float(std::size_t start, Number& out) {
  const char* first = data_ + start;
  const char* last = data_ + index_;
  double v = 0;
  auto r = std::from_chars(first, last, v);
  out.kind = Number::Kind::Float;
  if (r.ec == std::errc()) {
    out.f = v;
    return true;
  }
  // Out of range: too large is an error, too small reads as zero. The
  // magnitude's decimal exponent tells which.
  bool negative = *first == '-';
  const char* p = negative ? first + 1 : first;
  long magnitude = 0;
  if (*p == '0') {
    ++p;
    if (p < last && *p == '.')
      for (++p, magnitude = -1; p < last && *p == '0'; ++p) --magnitude;
  } else {
    for (; p < last && is_digit(*p); ++p) ++magnitude;
    --magnitude;
  }
  const char* e = first;
  while (e < last && *e != 'e' && *e != 'E') ++e;
  if (e < last) {
    long exp = 0;
    bool neg = false;
    ++e;
    if (*e == '+' || *e == '-') neg = *e++ == '-';
    for (; e < last && exp < 100000; ++e) exp = exp * 10 + (*e - '0');
    magnitude += neg ? -exp : exp;
  }
  if (magnitude > 0) return fail(Code::NumberOutOfRange);
  out.f = negative ? -0.0 : 0.0;
  return true;
}

bool Reader::ignore_number() {
  int c = index_ < len_ ? static_cast<unsigned char>(data_[index_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
  } else if (ascii::is_digit(c) && c != '0') {
    while (is_digit(peek())) eat();
  } else {
    return fail(Code::InvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool digit = false;
    for (; is_digit(peek()); digit = true) eat();
    if (!digit) return fail_peek(Code::InvalidNumber);
  }
  int p = peek();
  if (p == 'e' || p == 'E') {
    eat();
    p = peek();
    if (p == '+' || p == '-') eat();
    c = index_ < len_ ? static_cast<unsigned char>(data_[index_++]) : 0;
    if (!is_digit(c)) return fail(Code::InvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

// ---- strings ---------------------------------------------------------------

// After the opening quote. `out` points into the document when the string
// has no escapes, else into the scratch buffer.
bool Reader::parse_str(std::string_view& out) {
  scratch_.clear();
  bool copied = false, non_ascii = false;
  std::size_t start = index_;
  for (;;) {
    std::uint8_t cls = 0;
    while (index_ < len_ && (cls = kStringClass[static_cast<unsigned char>(data_[index_])]) == 0) ++index_;
    if (index_ == len_) return fail(Code::EofString);
    if (cls == 2) {
      non_ascii = true;
      ++index_;
      continue;
    }
    char c = data_[index_];
    if (c == '"') {
      if (copied) {
        scratch_.append(data_ + start, index_ - start);
        out = scratch_;
      } else {
        out = std::string_view(data_ + start, index_ - start);
      }
      ++index_;
      if (non_ascii && !valid_utf8(out)) return fail(Code::InvalidUnicode);
      return true;
    }
    if (c == '\\') {
      scratch_.append(data_ + start, index_ - start);
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      start = index_;
      continue;
    }
    ++index_;
    return fail(Code::ControlCharacter);
  }
}

bool Reader::parse_escape() {
  if (index_ >= len_) return fail(Code::EofString);
  switch (data_[index_++]) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(Code::InvalidEscape);
  }
}

bool Reader::decode_hex(std::uint32_t& out) {
  if (index_ + 4 > len_) {
    index_ = len_;
    return fail(Code::EofString);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int v = ascii::hex_value(data_[index_++]);
    if (v < 0) return fail(Code::InvalidEscape);
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// A text's escapes must make whole characters: a trailing surrogate alone, or
// a leading one not followed by a trailing one, is refused.
bool Reader::parse_unicode_escape() {
  std::uint32_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(Code::LoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append_code_point(scratch_, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= len_) return fail(Code::EofString);
    if (data_[index_++] != expected) return fail(Code::UnexpectedEndOfHexEscape);
  }
  std::uint32_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Code::LoneLeadingSurrogate);
  utf8::append_code_point(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// A passed-over string is only checked for its end, control characters and
// the form of its escapes.
bool Reader::ignore_str() {
  for (;;) {
    while (index_ < len_ && kStringClass[static_cast<unsigned char>(data_[index_])] != 1) ++index_;
    if (index_ == len_) return fail(Code::EofString);
    char c = data_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c != '\\') return fail(Code::ControlCharacter);
    ++index_;
    if (!ignore_escape()) return false;
  }
}

bool Reader::ignore_escape() {
  if (index_ >= len_) return fail(Code::EofString);
  switch (data_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      std::uint32_t n = 0;
      return decode_hex(n);
    }
    default: return fail(Code::InvalidEscape);
  }
}

}  // namespace tessivar::json::detail

namespace tessivar::json {

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

}  // namespace tessivar::json
