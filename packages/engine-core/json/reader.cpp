/*
 * Reads JSON text from a byte buffer by recursive descent, into scalars, json or Node trees, and
 * offers the steps from which record readers are built. A read skips whitespace, looks at the next
 * byte and then decides what to consume; next_element and next_key drive the container loops, and
 * end_seq or end_map close them. Failures come back as false or a special number, while the first
 * error is held in the reader for take_error. Errors raised through fail_data have no position
 * until an enclosing container is closed.
 */
#include "json/reader.hpp"

#include "base/ascii.hpp"
#include "json/value.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace tessivar::json::detail {

namespace {

using ascii::is_digit;

const char* code_text(Code code) {
  switch (code) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidUnicode: return "invalid unicode code point";
    case Code::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::RecursionLimit: return "recursion limit exceeded";
  }
  return "";
}

// Keeps the number's kind, so that the message can say integer or floating point.
Unexpected unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return Unexpected::unsigned_(n.u);
    case Number::Kind::Signed: return Unexpected::signed_(n.i);
    case Number::Kind::Float: return Unexpected::float_(n.f);
  }
  return Unexpected::null();
}

// The two trees a value can be read into, behind one set of calls.
void set_null(nlohmann::json& v) { v = nullptr; }
void set_bool(nlohmann::json& v, bool b) { v = b; }
void set_number(nlohmann::json& v, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: v = n.u; break;
    case Number::Kind::Signed: v = n.i; break;
    case Number::Kind::Float: v = n.f; break;
  }
}
void set_string(nlohmann::json& v, std::string_view s) { v = std::string(s); }
void make_array(nlohmann::json& v) { v = nlohmann::json::array(); }
// The reference holds until the next push, when the vector may move its elements, so each element
// must be filled before another is added.
nlohmann::json& push_element(nlohmann::json& v) { return v.get_ref<nlohmann::json::array_t&>().emplace_back(); }
void make_object(nlohmann::json& v) { v = nlohmann::json::object(); }
nlohmann::json& add_entry(nlohmann::json& v, std::string_view key) {
  auto& obj = v.get_ref<nlohmann::json::object_t&>();
  auto [it, inserted] = obj.try_emplace(std::string(key));
  if (!inserted) it->second = nullptr;  // a repeated key keeps its later value
  return it->second;
}

// The Node setters write the kind and the one field that goes with it and leave the rest alone, so
// `kind` must be checked before a field is used.
void set_null(Node& v) { v.kind = Node::Kind::Null; }
void set_bool(Node& v, bool b) {
  v.kind = Node::Kind::Bool;
  v.b = b;
}
void set_number(Node& v, const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      v.kind = Node::Kind::Unsigned;
      v.u = n.u;
      break;
    case Number::Kind::Signed:
      v.kind = Node::Kind::Signed;
      v.i = n.i;
      break;
    case Number::Kind::Float:
      v.kind = Node::Kind::Float;
      v.f = n.f;
      break;
  }
}
void set_string(Node& v, std::string_view s) {
  v.kind = Node::Kind::String;
  v.s.assign(s);
}
// The item list is not emptied, so this relies on a fresh Node, as push_element and add_entry hand
// out.
void make_array(Node& v) { v.kind = Node::Kind::Array; }
Node& push_element(Node& v) { return v.items.emplace_back(); }
void make_object(Node& v) { v.kind = Node::Kind::Object; }
// Appended without a search, so text order and repeated keys survive for whoever reads the record.
Node& add_entry(Node& v, std::string_view key) {
  NodeEntry& e = v.entries.emplace_back();
  e.key.assign(key);
  return e.value;
}

}  // namespace

// ---- errors ----------------------------------------------------------------

Error Reader::take_error() { return std::move(error_); }

// Returns false in every case, so that callers can return the call itself. `i` is a byte index
// into the document, from which line and column are worked out.
bool Reader::fail_message(Error::Kind kind, std::string message, std::size_t i) {
  if (failed_) return false;  // the first error stands
  failed_ = true;
  error_.kind = kind;
  error_.message = std::move(message);
  // The position rule (see reader.hpp).
  std::size_t line = 1, start_of_line = 0;
  for (const char* p = data_; (p = static_cast<const char*>(std::memchr(p, '\n', data_ + i - p))) != nullptr;) {
    ++line;
    ++p;
    start_of_line = static_cast<std::size_t>(p - data_);
  }
  error_.line = line;
  error_.column = i - start_of_line;
  return false;
}

bool Reader::fail_at(Code code, std::size_t i) { return fail_message(Error::Kind::Syntax, code_text(code), i); }
bool Reader::fail(Code code) { return fail_at(code, index_); }
// For a byte that was looked at but not consumed. With index_ at 4 on the first line, fail gives
// column 4, the last byte consumed, and fail_peek column 5, the byte ahead; at the end of input
// the index is capped to len_.
bool Reader::fail_peek(Code code) { return fail_at(code, std::min(len_, index_ + 1)); }

bool Reader::fail_data(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.kind = Error::Kind::Data;
  error_.message = std::move(message);
  error_.line = error_.column = 0;
  return false;
}

// Gives an unplaced error the current index. An error that already has a line keeps it, so the
// innermost container to close decides the position.
void Reader::fix_position() {
  if (!failed_ || error_.line != 0) return;
  std::string message = std::move(error_.message);
  // fail_message ignores calls while failed_ is set, so the flag is lifted to let the same message
  // in again.
  failed_ = false;
  fail_message(Error::Kind::Data, std::move(message), index_);
}

// What stands where a value of another kind was expected, read through so
// that the error can name it.
bool Reader::invalid_type_here(const Expect& expected) {
  Unexpected found;
  // A malformed value keeps its own syntax error, and the type error is not raised.
  if (!read_unexpected(found)) return false;
  return fail_message(Error::Kind::Data, invalid_type(found, expected), index_);
}

// Scalars are consumed whole, which also proves them well-formed. Whitespace must already be
// skipped, as the current byte decides the kind.
bool Reader::read_unexpected(Unexpected& found) {
  Number n;
  std::string_view s;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = Unexpected::null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = Unexpected::boolean(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = Unexpected::boolean(false);
      break;
    case '-':
      eat();
      if (!parse_number(false, n)) return false;
      found = unexpected_number(n);
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!parse_number(true, n)) return false;
      found = unexpected_number(n);
      break;
    case '"':
      eat();
      if (!parse_str(s)) return false;
      found = Unexpected::str(s);
      break;
    // Containers are named by their bracket alone and stay unread, so index_ still stands at the
    // bracket when the error is placed.
    case '[': found = Unexpected::seq(); break;
    case '{': found = Unexpected::map(); break;
    default: return fail_peek(Code::ExpectedValue);
  }
  return true;
}

// ---- lexical ---------------------------------------------------------------

bool Reader::end() {
  // Nothing but whitespace may follow the document; the 2 in `1 2` is an error.
  if (parse_whitespace() >= 0) return fail_peek(Code::TrailingCharacters);
  return true;
}

// Matches the rest of a literal whose first letter is already consumed. The byte is consumed
// before it is compared, so a mismatch is placed on the wrong byte itself: `nuxl` fails at column
// 3. What follows the literal is left to the caller's next step.
bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (index_ >= len_) return fail(Code::EofValue);
    if (data_[index_++] != *rest) return fail(Code::ExpectedIdent);
  }
  return true;
}

// Runs before the opening bracket is eaten, hence fail_peek. The count drops before the test, so a
// starting value of 3 allows two open levels and the third fails.
bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_peek(Code::RecursionLimit);
  return true;
}

// ---- scalars ---------------------------------------------------------------

int Reader::read_null_or_some() {
  // 1 is a consumed null and -1 a broken literal. 0 is any other start, end of input included, and
  // leaves that byte for the reader of the actual value.
  if (parse_whitespace() != 'n') return 0;
  eat();
  return parse_ident("ull") ? 1 : -1;
}

bool Reader::read_bool(bool& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (c == 't') {
    eat();
    // Set before the literal is checked, so `out` means something only when the call succeeds.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here(Expect{"a boolean"});
}

bool Reader::read_string(std::string& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (c != '"') return invalid_type_here(Expect{"a string"});
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  out.assign(s);
  return true;
}

namespace {

bool number_start(int c) { return c == '-' || is_digit(c); }

}  // namespace

// `max` bounds the narrower integer types and `name` is what the error says was expected. With max
// 255, an Unsigned 300 and a Signed -1 are invalid values, while a Float is an invalid type
// whatever its amount.
bool Reader::read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (!number_start(c)) return invalid_type_here(Expect{name});
  Number n;
  // parse_number learns the sign from its first argument, so the minus must be gone before the
  // call.
  if (c == '-') eat();
  if (!parse_number(c != '-', n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > max) return fail_message(Error::Kind::Data, invalid_value(unexpected_number(n), Expect{name}), index_);
      out = n.u;
      return true;
    case Number::Kind::Signed:
      return fail_message(Error::Kind::Data, invalid_value(unexpected_number(n), Expect{name}), index_);
    case Number::Kind::Float:
      return fail_message(Error::Kind::Data, invalid_type(unexpected_number(n), Expect{name}), index_);
  }
  return false;
}

bool Reader::read_signed(std::string_view name, std::int64_t& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (!number_start(c)) return invalid_type_here(Expect{name});
  Number n;
  if (c == '-') eat();
  if (!parse_number(c != '-', n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Anything above 9223372036854775807 would come out negative from the cast below.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail_message(Error::Kind::Data, invalid_value(unexpected_number(n), Expect{name}), index_);
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::Signed: out = n.i; return true;
    case Number::Kind::Float:
      return fail_message(Error::Kind::Data, invalid_type(unexpected_number(n), Expect{name}), index_);
  }
  return false;
}

bool Reader::read_float(double& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (!number_start(c)) return invalid_type_here(Expect{"f64"});
  Number n;
  if (c == '-') eat();
  if (!parse_number(c != '-', n)) return false;
  switch (n.kind) {
    // Integers are accepted where a double is wanted; beyond 2^53 the cast may round.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

// ---- free values -----------------------------------------------------------

template <class V>
bool Reader::parse_value(V& out) {
  int c = parse_whitespace();
  Number n;
  std::string_view s;
  switch (c) {
    case -1: return fail_peek(Code::EofValue);
    case 'n':
      eat();
      set_null(out);
      return parse_ident("ull");
    case 't':
      eat();
      set_bool(out, true);
      return parse_ident("rue");
    case 'f':
      eat();
      set_bool(out, false);
      return parse_ident("alse");
    case '-':
      eat();
      if (!parse_number(false, n)) return false;
      set_number(out, n);
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!parse_number(true, n)) return false;
      set_number(out, n);
      return true;
    case '"':
      eat();
      if (!parse_str(s)) return false;
      set_string(out, s);
      return true;
    case '[': {
      // parse_value calls itself for each element, so the depth taken here is what bounds the call
      // stack.
      if (!enter()) return false;
      eat();
      make_array(out);
      bool ok = true;
      for (bool first = true;;) {
        // 1 announces an element, 0 the closing bracket and -1 an error, so only 0 leaves the loop
        // with `ok` still true.
        int has = next_element(first);
        if (has <= 0) {
          ok = has == 0;
          break;
        }
        if (!parse_value(push_element(out))) {
          ok = false;
          break;
        }
      }
      return end_seq(ok);
    }
    case '{': {
      if (!enter()) return false;
      eat();
      make_object(out);
      bool ok = true;
      for (bool first = true;;) {
        std::string_view key;
        int has = next_key(first, key);
        if (has <= 0) {
          ok = has == 0;
          break;
        }
        // The key is stored before the value is parsed, since it is only a view and the value's
        // strings go through parse_str as well. `slot` stays valid meanwhile, because nested
        // values are added inside it and not beside it.
        V& slot = add_entry(out, key);
        if (!object_colon() || !parse_value(slot)) {
          ok = false;
          break;
        }
      }
      return end_map(ok);
    }
    default: return fail_peek(Code::ExpectedValue);
  }
}

bool Reader::read_any(nlohmann::json& out) { return parse_value(out); }
bool Reader::read_content(Node& out) { return parse_value(out); }

// Iterative: the brackets still open are kept on a stack of bytes, so a
// passed-over value of any depth costs no recursion.
bool Reader::ignore_value() {
  std::string stack;
  // The innermost open bracket, kept apart from the stack of those around it; 0 when none is held
  // here.
  int enclosing = 0;
  for (;;) {
    int peek_byte = parse_whitespace();
    // The container to go on with after this value. In `[1,[2]]` the 1 makes the first bracket the
    // frame and the comma is taken; the second bracket then pushes the first onto the stack. After
    // 2, the first `]` pops the outer bracket back into frame, and the second finds the stack
    // empty and ends the value.
    int frame = 0;
    switch (peek_byte) {
      case -1: return fail_peek(Code::EofValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_number()) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!ignore_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) stack += static_cast<char>(enclosing);
        enclosing = 0;
        eat();
        frame = peek_byte;
        break;
      default: return fail_peek(Code::ExpectedValue);
    }
    bool accept_comma;
    if (frame) {
      // Right after an opening bracket a comma separates nothing, so `[,1]` drops through to the
      // value switch and fails there with "expected value".
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    for (;;) {
      int c = parse_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        // The outer loop now wants a value, so `[1,]` ends in "expected value" here, where
        // next_element reports "trailing comma".
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        // The container just closed was itself an entry of the outer one, so a comma or another
        // close may follow.
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(frame == '[' ? Code::EofList : Code::EofObject);
      if (accept_comma) return fail_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      break;
    }
    // In an object the next key and its colon must be passed before the value switch runs again.
    if (frame == '{') {
      int c = parse_whitespace();
      if (c < 0) return fail_peek(Code::EofObject);
      if (c != '"') return fail_peek(Code::KeyMustBeAString);
      eat();
      if (!ignore_str()) return false;
      c = parse_whitespace();
      if (c < 0) return fail_peek(Code::EofObject);
      if (c != ':') return fail_peek(Code::ExpectedColon);
      eat();
    }
    if (enclosing) stack += static_cast<char>(enclosing);
    enclosing = frame;
  }
}

// ---- arrays ----------------------------------------------------------------

bool Reader::begin_seq(const Expect& expected) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (c != '[') return invalid_type_here(expected);
  // From here on the caller owes an end_seq, which gives the depth back and takes the closing
  // bracket.
  if (!enter()) return false;
  eat();
  return true;
}

// Steps over the "," between two entries: the byte that starts the next
// entry (-1 at the end of input), kClosed when `close` follows, kFailed.
int Reader::next_entry(bool& first, char close, Code comma_or_end, Code eof) {
  int c = parse_whitespace();
  // The close is reported but not consumed; seq_end or map_end takes it.
  if (c == close) return kClosed;
  if (c == ',' && !first) {
    eat();
    // A close or the end of input is handed back as it is, so that callers can tell what followed
    // the comma: `[1,]` becomes a trailing comma and `[1,` a missing value, while `[1` without the
    // comma is an unfinished list.
    return parse_whitespace();
  }
  if (c < 0) return fail_peek(eof), kFailed;
  if (!first) return fail_peek(comma_or_end), kFailed;
  // A leading comma also gets here and is passed on as the entry's first byte, to fail where the
  // element or key is read.
  first = false;
  return c;
}

int Reader::next_element(bool& first) {
  int c = next_entry(first, ']', Code::ExpectedListCommaOrEnd, Code::EofList);
  if (c == kClosed) return 0;
  if (c == kFailed) return -1;
  if (c == ']') return fail_peek(Code::TrailingComma), -1;
  if (c < 0) return fail_peek(Code::EofValue), -1;
  return 1;
}

bool Reader::seq_end() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  // A comma here means that the caller stopped before the array did: `[1,2]` read as one element
  // gives "trailing characters", `[1,]` gives "trailing comma".
  if (c == ',') {
    eat();
    return fail_peek(parse_whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  return fail_peek(c < 0 ? Code::EofList : Code::TrailingCharacters);
}

// The closing steps run even after an error, as they decide where the reader
// stands when the error is placed.
bool Reader::end_seq(bool ok) {
  leave();
  bool closed = seq_end();
  // Comes after seq_end so that an unplaced error lands behind the bracket: a tag missing from the
  // document `[]` is reported at column 2.
  fix_position();
  return ok && closed;
}

// ---- objects ---------------------------------------------------------------

int Reader::begin_struct(const Expect& expected, bool allow_seq) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue), 0;
  if (c != '{' && !(c == '[' && allow_seq)) return invalid_type_here(expected), 0;
  if (!enter()) return 0;
  eat();
  // The opening byte tells the caller which form it is in, and so whether end_map or end_seq must
  // close it; 0 stands for failure.
  return c;
}

int Reader::next_key(bool& first, std::string_view& key) {
  int c = next_entry(first, '}', Code::ExpectedObjectCommaOrEnd, Code::EofObject);
  if (c == kClosed) return 0;
  if (c == kFailed) return -1;
  if (c == '"') {
    eat();
    // The colon is left for object_colon, so the caller can act on the key first.
    return parse_str(key) ? 1 : -1;
  }
  if (c == '}') return fail_peek(Code::TrailingComma), -1;
  if (c >= 0) return fail_peek(Code::KeyMustBeAString), -1;
  // Reached when the input ends after a comma; a lone `{` has already failed in next_entry as an
  // unfinished object.
  return fail_peek(Code::EofValue), -1;
}

bool Reader::object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? Code::EofObject : Code::ExpectedColon);
}

bool Reader::map_end() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  // The comma stays unread and is itself the place of the error, whereas seq_end looks at the byte
  // after it.
  if (c == ',') return fail_peek(Code::TrailingComma);
  return fail_peek(c < 0 ? Code::EofObject : Code::TrailingCharacters);
}

// Keeps end_seq's order: depth, bracket, then position, even when `ok` is false.
bool Reader::end_map(bool ok) {
  leave();
  bool closed = map_end();
  fix_position();
  return ok && closed;
}

// ---- enums and tagged records ------------------------------------------------

bool Reader::read_variant_name(const Expect& expected, std::span<const std::string_view> words, std::size_t& index) {
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (c != '"') return invalid_type_here(expected);
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  // The position in `words` is the result, and the first match wins. `index` keeps its old value
  // when nothing matches.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == s) {
      index = i;
      return true;
    }
  }
  return fail_message(Error::Kind::Data, unknown_variant(s, words), index_);
}

// Well-formed JSON that is neither form is a value that does not fit, so a
// data error; its text is the syntax error's "expected value", and it stands
// where that error stood.
bool Reader::not_a_word(std::size_t i) { return fail_message(Error::Kind::Data, code_text(Code::ExpectedValue), i); }

bool Reader::read_word(std::span<const std::string_view> words, std::size_t& index) {
  int c = parse_whitespace();
  if (c == '"') return read_variant_name(Expect{"variant identifier"}, words, index);
  if (c < 0) return fail_peek(Code::EofValue);
  if (c != '{') {
    // Read through as a value of the wrong type is, so that a malformed
    // scalar stays a syntax error.
    std::size_t at = std::min(len_, index_ + 1);
    Unexpected found;
    // `at` was taken before the value was consumed, so the error points at the value's first byte
    // and not past its end.
    return read_unexpected(found) && not_a_word(at);
  }
  // The one-key object form: {"word":null}.
  if (!enter()) return false;
  eat();
  // `{}` is well-formed but names no word, so it is a data error like the scalars above.
  if (parse_whitespace() == '}') return not_a_word(std::min(len_, index_ + 1));
  if (!read_variant_name(Expect{"variant identifier"}, words, index) || !object_colon()) return false;
  c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  // The key alone carries the word, so {"word":1} is a type error against "unit".
  if (c != 'n') return invalid_type_here(Expect{"unit"});
  eat();
  if (!parse_ident("ull")) return false;
  leave();
  c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return not_a_word(index_);  // a second key
  return fail(c < 0 ? Code::EofObject : Code::ExpectedValue);
}

// Splits the tag from the rest, so that the record can be read once its type is known, wherever
// the tag stands. For {"x":1,"t":"b"} with tag t and words a and b, `index` becomes 1 and
// `content` holds x alone.
bool Reader::read_tagged(const Expect& expected, std::string_view tag, std::span<const std::string_view> words,
                         std::size_t& index, Node& content) {
  static constexpr Expect kVariant{"variant identifier"};
  int c = parse_whitespace();
  if (c < 0) return fail_peek(Code::EofValue);
  if (c == '[') {
    if (!enter()) return false;
    eat();
    content.kind = Node::Kind::Array;
    bool first = true;
    int has = next_element(first);
    // Element 0 must be the word and is not stored, so content.items begins with the element after
    // it.
    bool ok = has > 0 && read_variant_name(kVariant, words, index);
    // An empty array has already made `ok` false through has > 0, so the loop is skipped and
    // end_seq places this error.
    if (has == 0) fail_data(missing_field(tag));
    while (ok) {
      has = next_element(first);
      if (has <= 0) {
        ok = has == 0;
        break;
      }
      ok = parse_value(content.items.emplace_back());
    }
    return end_seq(ok);
  }
  if (c != '{') {
    // Not an object: read it through to name it.
    return invalid_type_here(expected);
  }
  if (!enter()) return false;
  eat();
  content.kind = Node::Kind::Object;
  bool ok = true, found = false;
  for (bool first = true; ok;) {
    std::string_view key;
    int has = next_key(first, key);
    if (has <= 0) {
      ok = has == 0;
      break;
    }
    if (key == tag) {
      if (found) {
        ok = fail_data(duplicate_field(tag));
        break;
      }
      found = true;
      // An unknown word fails at once, before later entries are read.
      ok = object_colon() && read_variant_name(kVariant, words, index);
      continue;
    }
    // Other keys are buffered unjudged, repeats included; whether they fit is settled when the
    // record is read from `content`.
    Node& value = add_entry(content, key);
    ok = object_colon() && parse_value(value);
  }
  // Absence is certain only at the closing brace. An earlier failure keeps its own error, and
  // end_map gives this one its position.
  if (ok && !found) ok = fail_data(missing_field(tag));
  return end_map(ok);
}

}  // namespace tessivar::json::detail
