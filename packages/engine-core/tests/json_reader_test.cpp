/*
 * Feeds texts to the JSON reader and compares the outcome as one string, either the record written
 * back compactly or the error text. There are two routes to a record: read<T> goes straight from
 * text, and read_value<T> takes a value that parse has already built. The helpers doc, val and
 * free_value wrap these routes, and run walks a table of cases through them. Errors from text
 * carry a line and column, errors from a value do not. Later tests also cover error kinds and
 * nesting depth.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json_test_records.hpp"

namespace tessivar::json::test {
namespace {

// A document read as T: its compact form, or "ERR " and the error text.
template <class T>
std::string doc(std::string_view text) {
  // Writing the record back shows filled-in defaults and the record's own key order, so expected
  // texts may hold keys that the input lacks.
  auto r = read<T>(text);
  if (!r) return "ERR " + r.error().text();
  return write_compact(*r);
}

// The same document parsed first, then read as T from the value.
template <class T>
std::string val(std::string_view text) {
  // A parse failure gets a prefix of its own, so a case meant to fail while filling the record
  // cannot pass on a syntax error.
  auto v = parse(text);
  if (!v) return "ERR parse: " + v.error().text();
  auto r = read_value<T>(*v);
  if (!r) return "ERR " + r.error().text();
  return write_compact(*r);
}

std::string free_value(std::string_view text) {
  auto v = parse(text);
  if (!v) return "ERR " + v.error().text();
  return write_compact(*v);
}

// Holds the reader as a function, so one table can mix record types and both routes.
struct Case {
  std::string input;
  std::function<std::string(std::string_view)> read;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

const auto kValue = free_value;
const auto kClient = doc<Client>;
const auto kKinds = doc<Kinds>;
const auto kChoice = doc<Choice>;

TEST(JsonReader, SyntaxErrorsNameWhereTheReaderStood) {
  // Columns count bytes from 1 and usually name the byte that was refused: in "[1 2]" that is the
  // 2, at column 4. For a trailing comma it is the closing bracket, not the comma. At the end of
  // the input the column is the number of bytes on that line. Faults in a string's encoding show
  // up only at its closing quote, so the three bad bytes after the opening quote give column 5.
  run({
      {"", kValue, "ERR EOF while parsing a value at line 1 column 0"},
      {"   ", kValue, "ERR EOF while parsing a value at line 1 column 3"},
      {"[1", kValue, "ERR EOF while parsing a list at line 1 column 2"},
      {"[1,", kValue, "ERR EOF while parsing a value at line 1 column 3"},
      {"{", kValue, "ERR EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", kValue, "ERR EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", kValue, "ERR EOF while parsing a value at line 1 column 7"},
      {R"({"a")", kValue, "ERR EOF while parsing an object at line 1 column 4"},
      {R"("abc)", kValue, "ERR EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", kValue, "ERR EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", kValue, "ERR expected `:` at line 1 column 6"},
      {"[1 2]", kValue, "ERR expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", kValue, "ERR expected `,` or `}` at line 1 column 8"},
      {"trux", kValue, "ERR expected ident at line 1 column 4"},
      {"nul", kValue, "ERR EOF while parsing a value at line 1 column 3"},
      {"[x]", kValue, "ERR expected value at line 1 column 2"},
      {"{1:2}", kValue, "ERR key must be a string at line 1 column 2"},
      {"[1,]", kValue, "ERR trailing comma at line 1 column 4"},
      {R"({"a":1,})", kValue, "ERR trailing comma at line 1 column 8"},
      {"1 2", kValue, "ERR trailing characters at line 1 column 3"},
      {"{}\n x", kValue, "ERR trailing characters at line 2 column 2"},
      {R"("\x")", kValue, "ERR invalid escape at line 1 column 3"},
      {R"("\u00g0")", kValue, "ERR invalid escape at line 1 column 6"},
      {"\"\xff\"", kValue, "ERR invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", kValue, "ERR invalid unicode code point at line 1 column 5"},
      {R"("\udc00")", kValue, "ERR lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", kValue, "ERR lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", kValue, "ERR unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", kValue, "ERR unexpected end of hex escape at line 1 column 9"},
      {"\"a\x01b\"", kValue, "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", kValue, "ERR control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", kValue, "ERR invalid number at line 1 column 2"},
      {"-x", kValue, "ERR invalid number at line 1 column 2"},
      {"-", kValue, "ERR EOF while parsing a value at line 1 column 1"},
      {"1.x", kValue, "ERR invalid number at line 1 column 3"},
      {"1.", kValue, "ERR EOF while parsing a value at line 1 column 2"},
      {"1e", kValue, "ERR EOF while parsing a value at line 1 column 2"},
      {"1e+x", kValue, "ERR invalid number at line 1 column 4"},
      {"1e400", kValue, "ERR number out of range at line 1 column 5"},
      {"-1e400", kValue, "ERR number out of range at line 1 column 6"},
      {"1e9999999999", kValue, "ERR number out of range at line 1 column 12"},
      {"[\n  1,\n  trux\n]", kValue, "ERR expected ident at line 3 column 6"},
      // A fault found on a line feed the reader just consumed is placed at
      // column 0 of the next line.
      {"[\n  1,\n  tru\n]", kValue, "ERR expected ident at line 4 column 0"},
  });
}

TEST(JsonReader, FreeValuesKeepTheirNumbersAndTheLaterKey) {
  // An integer that fits 64 bits stays an integer, and one past either end turns into a floating
  // point number: 18446744073709551615 is kept, one more becomes 1.8446744073709552e19. Minus zero
  // has no integer form, so it becomes -0.0. Too small an exponent gives zero, while too large a
  // one was an error in the test above, unless the digits are themselves zero. Keys come out
  // sorted.
  run({
      {R"({"b":1,"a":2,"b":3})", kValue, R"({"a":2,"b":3})"},
      {"[0,-0,1.0,1e3,-5,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]", kValue,
       "[0,-0.0,1.0,1000.0,-5,18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
       "-9.223372036854776e18]"},
      {"1e-400", kValue, "0.0"},
      {"-1e-400", kValue, "-0.0"},
      {"0e9999999999", kValue, "0.0"},
      {"1e-9999999999", kValue, "0.0"},
      {"123456789012345678901234567890", kValue, "1.2345678901234568e29"},
      {" \t\r\n\"\\u00e9\\ud83d\\ude00\\/\" ", kValue, "\"é😀/\""},
      {"5e-324", kValue, "5e-324"},
  });
  auto v = parse("[1,-1,1.5]");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  // nlohmann also reports unsigned numbers as integers, so the second test is needed to show that
  // -1 is stored as signed.
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(JsonReader, PassedOverValuesAreCheckedByTheSkippingRules) {
  // Client has no key x, so its value is only skipped, yet it must still be well formed. The
  // wording differs from a value that is kept: a trailing comma in an array is "expected value",
  // and in an object "key must be a string". A control character is placed one byte earlier here,
  // at column 7 although it is the eighth byte. The results also show createdAt filled with 0 when
  // absent.
  run({
      {R"({"x":{"deep":[[{"a":[1,{"b":null}]}]]},"app":"a","secret":"s"})", kClient,
       R"({"app":"a","secret":"s","createdAt":0})"},
      // Lone surrogates are not looked at in a value that is dropped.
      {R"({"x":"\ud800","app":"a","secret":"s"})", kClient, R"({"app":"a","secret":"s","createdAt":0})"},
      {R"({"x":[1,],"app":"a","secret":"s"})", kClient, "ERR expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", kClient, "ERR key must be a string at line 1 column 13"},
      {R"({"x":-})", kClient, "ERR invalid number at line 1 column 7"},
      {R"({"x":"a\u00zz"})", kClient, "ERR invalid escape at line 1 column 12"},
      {"{\"x\":\"a\x01\"}", kClient,
       "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":[1 2]})", kClient, "ERR expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", kClient, "ERR expected `:` at line 1 column 11"},
      {R"({"x":[[)", kClient, "ERR EOF while parsing a list at line 1 column 7"},
      {R"({"x":1.})", kClient, "ERR invalid number at line 1 column 8"},
  });
}

TEST(JsonReader, KeyedForm) {
  // Keys may come in any order. A missing one is noticed when the object closes, so its place is
  // the closing brace: the 11 bytes of {"app":"a"} give column 11. When several are missing, the
  // first in the record's order is named. A duplicate is refused as soon as its key has been read,
  // at the key's closing quote and before its value, so an equal value does not help.
  run({
      {R"({"app":"a","secret":"s","createdAt":1})", kClient, R"({"app":"a","secret":"s","createdAt":1})"},
      {R"({"createdAt":1,"secret":"s","app":"a"})", kClient, R"({"app":"a","secret":"s","createdAt":1})"},
      {R"({"app":"a"})", kClient, "ERR missing field `secret` at line 1 column 11"},
      {"{\"app\":\"a\"\n  }", kClient, "ERR missing field `secret` at line 2 column 3"},
      {R"({})", kClient, "ERR missing field `app` at line 1 column 2"},
      {R"({"app":"a","secret":"s","app":"b"})", kClient, "ERR duplicate field `app` at line 1 column 29"},
      {R"({"app":"a","app" :"a"})", kClient, "ERR duplicate field `app` at line 1 column 17"},
      {R"([{"app":"a"} , 1])", doc<std::vector<Client>>, "ERR missing field `secret` at line 1 column 12"},
      {"5", kClient, "ERR invalid type: integer `5`, expected struct Client at line 1 column 1"},
      {"null", kClient, "ERR invalid type: null, expected struct Client at line 1 column 4"},
      {R"({"app":"a","secret":"s"} x)", kClient, "ERR trailing characters at line 1 column 26"},
      {R"({"app":"a","secret":"s",})", kClient, "ERR trailing comma at line 1 column 25"},
  });
}

TEST(JsonReader, ArrayForm) {
  // Elements are matched to keys by position. A missing element takes its key's default if there
  // is one, so [5,"x"] gets timeout 60. Otherwise the error gives the number of keys already
  // passed: [5] stops at label with length 1, although the record has 3. For a tagged record the
  // first element is the tag and is not counted, hence length 0 for ["local"]. Step, which keeps
  // unknown keys, has no array form.
  run({
      {R"(["a","s",1])", kClient, R"({"app":"a","secret":"s","createdAt":1})"},
      {R"(["a"])", kClient, "ERR invalid length 1, expected struct Client with 3 elements at line 1 column 5"},
      {R"([])", kClient, "ERR invalid length 0, expected struct Client with 3 elements at line 1 column 2"},
      {R"(["a","s",1,2])", kClient, "ERR trailing characters at line 1 column 12"},
      {R"(["a","s",1,])", kClient, "ERR trailing comma at line 1 column 12"},
      {R"([5,"x"])", doc<Limits>, R"({"perDay":5,"label":"x","timeout":60})"},
      {R"([5])", doc<Limits>, "ERR invalid length 1, expected struct Limits with 3 elements at line 1 column 3"},
      // A key with a default that was passed over still counts.
      {R"([])", doc<Limits>, "ERR invalid length 1, expected struct Limits with 3 elements at line 1 column 2"},
      {R"([1])", doc<Pair>, "ERR invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      // An optional key without a default is required in this form.
      {R"([null,"x"])", doc<Limits>, "ERR invalid type: null, expected u32 at line 1 column 5"},
      {R"(["local"])", kChoice,
       "ERR invalid length 0, expected struct variant Choice::Local with 1 element at line 1 column 9"},
      {R"(["a"])", doc<Step>, "ERR invalid type: sequence, expected struct Step at line 1 column 0"},
  });
}

TEST(JsonReader, NullAndNumberRules) {
  // "Invalid type" means the wrong sort of value, "invalid value" an integer out of range:
  // 4294967296 is one past the largest u32. A floating point number never fits an integer field,
  // even 6.0. That also decides the wording for large numbers: 2^63 is still an integer and is out
  // of range for i64, but 2^64 has already become floating point. A wrong scalar is placed at its
  // last byte, a wrong list or map just before its opening bracket.
  run({
      {R"({"u32":null})", kKinds, "ERR invalid type: null, expected u32 at line 1 column 11"},
      {R"({"maybe":null,"note":null})", kKinds, doc<Kinds>("{}")},
      {R"({"u32":6.0})", kKinds, "ERR invalid type: floating point `6.0`, expected u32 at line 1 column 10"},
      {R"({"u32":1e3})", kKinds, "ERR invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
      {R"({"u32":-1})", kKinds, "ERR invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":4294967296})", kKinds, "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u8":256})", kKinds, "ERR invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"size":-0})", kKinds, "ERR invalid type: floating point `-0.0`, expected usize at line 1 column 10"},
      {R"({"u64":18446744073709551616})", kKinds,
       "ERR invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i64":9223372036854775808})", kKinds,
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})", kKinds,
       "ERR invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
      {R"({"maybe":1.5})", kKinds, "ERR invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"text":5})", kKinds, "ERR invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":1.5})", kKinds, "ERR invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"flag":"yes"})", kKinds, "ERR invalid type: string \"yes\", expected a boolean at line 1 column 13"},
      {R"({"u32":"a\"b\\c\td"})", kKinds,
       "ERR invalid type: string \"a\\\"b\\\\c\\td\", expected u32 at line 1 column 19"},
      {R"({"list":{}})", kKinds, "ERR invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"list":[1,true]})", kKinds, "ERR invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"table":[]})", kKinds, "ERR invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"pair":true})", kKinds, "ERR invalid type: boolean `true`, expected struct Pair at line 1 column 12"},
      {R"({"free":tru})", kKinds, "ERR expected ident at line 1 column 12"},
  });
  // The extreme values of both 64-bit types must survive unchanged, and an f64 field accepts a
  // plain integer.
  auto k = read<Kinds>(
      R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f64":10,"table":{"a":1,"a":2},"maybe":7})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->i64, INT64_MIN);
  EXPECT_EQ(k->u64, UINT64_MAX);
  EXPECT_EQ(k->f64, 10.0);
  // Repeated keys in a map field are allowed and the later one wins, unlike repeated keys of a
  // record.
  EXPECT_EQ(k->table.at("a"), 2u);
  EXPECT_EQ(k->maybe, 7u);
}

TEST(JsonReader, StringEnums) {
  // A word may stand alone or as the only key of an object whose value is null, and both forms
  // give the same record. Words are case-sensitive. The list of choices in the error depends on
  // their number: one is named alone, two are joined by "or", three follow "one of". Null is
  // refused for missed but leaves only as if it were absent.
  run({
      {R"({"missed":"fly_once"})", kKinds, doc<Kinds>(R"({"missed":{"fly_once":null}})")},
      {R"({"missed":"never"})", kKinds,
       "ERR unknown variant `never`, expected `skip` or `fly_once` at line 1 column 17"},
      {R"({"missed":"Skip"})", kKinds, "ERR unknown variant `Skip`, expected `skip` or `fly_once` at line 1 column 16"},
      {R"({"effort":"max"})", kKinds,
       "ERR unknown variant `max`, expected one of `off`, `low`, `high` at line 1 column 15"},
      {R"({"only":"two"})", kKinds, "ERR unknown variant `two`, expected `one` at line 1 column 13"},
      {R"({"missed":{"skip":1}})", kKinds, "ERR invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"missed":{"skip":null,"x":1}})", kKinds, "ERR expected value at line 1 column 22"},
      {R"({"missed":{"never":null}})", kKinds,
       "ERR unknown variant `never`, expected `skip` or `fly_once` at line 1 column 18"},
      {R"({"missed":5})", kKinds, "ERR expected value at line 1 column 11"},
      {R"({"missed":null})", kKinds, "ERR expected value at line 1 column 11"},
      {R"({"missed":{}})", kKinds, "ERR expected value at line 1 column 12"},
      {R"({"missed":{"skip":null)", kKinds, "ERR EOF while parsing an object at line 1 column 22"},
      {R"({"only":null})", kKinds, doc<Kinds>("{}")},
  });
}

// Well-formed JSON that is neither form of a word is a value that does not
// fit (a data error), with the text and place of "expected value"; what is
// not well-formed stays a syntax error.
TEST(JsonReader, StringEnumsRefuseOtherValuesAsData) {
  using Kind = Error::Kind;
  // A refused value has to be read through before the kind is known, because null is a data error
  // while nul} is a syntax error. The place of the data error is still where the value begins:
  // null, -1.5e3 and ["skip"] are all at column 11. An object is different, as the fault lies
  // inside it, so {} is placed at its closing brace.
  const struct {
    std::string input;
    Kind kind;
    std::string text;
  } cases[] = {
      {R"({"missed":null})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":0})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":-1.5e3})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":true})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":false})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":[]})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":["skip"]})", Kind::Data, "expected value at line 1 column 11"},
      {R"({"missed":{}})", Kind::Data, "expected value at line 1 column 12"},
      {R"({"missed":{ }})", Kind::Data, "expected value at line 1 column 13"},
      {R"({"missed":{"skip":null,"x":1}})", Kind::Data, "expected value at line 1 column 22"},
      {"{\"missed\":\n  null}", Kind::Data, "expected value at line 2 column 3"},
      {R"({"missed":{"skip":1}})", Kind::Data, "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"missed":nul})", Kind::Syntax, "expected ident at line 1 column 14"},
      {R"({"missed":tru)", Kind::Syntax, "EOF while parsing a value at line 1 column 13"},
      {R"({"missed":01})", Kind::Syntax, "invalid number at line 1 column 12"},
      {R"({"missed":})", Kind::Syntax, "expected value at line 1 column 11"},
      {R"({"missed":)", Kind::Syntax, "EOF while parsing a value at line 1 column 10"},
      {R"({"missed":{"skip":null x}})", Kind::Syntax, "expected value at line 1 column 23"},
      {R"({"missed":{"skip":null)", Kind::Syntax, "EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto r = read<Kinds>(c.input);
    // Ends the test when a text is accepted, since the following lines need an error to look at.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind, c.kind) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

TEST(JsonReader, TaggedRecords) {
  const std::string local = R"({"choice":{"kind":"local","model":"m"}})";
  // The tag may stand anywhere in the object, and keys the chosen variant lacks, such as id for
  // local, are ignored. Tag errors are raised on the spot, but the variant's own errors only after
  // the object has closed and the reader has looked at the next byte. So in [{"kind":"local"} ]
  // the object ends at column 17 and the missing model is reported at 19, on the closing bracket.
  // Array lengths leave out the tag: ["local","m",3] counts as 2.
  run({
      {local, kKinds, doc<Kinds>(R"({"choice":{"model":"m","kind":"local"}})")},
      {R"({"choice":{"kind":"local","id":"x","model":"m"}})", kKinds, doc<Kinds>(local)},
      {R"({"choice":["local","m"]})", kKinds, doc<Kinds>(local)},
      {R"({"choice":{"model":"m"}})", kKinds, "ERR missing field `kind` at line 1 column 23"},
      {R"({"choice":{"kind":"local","kind":"local"}})", kKinds, "ERR duplicate field `kind` at line 1 column 32"},
      {R"({"choice":{"kind":5}})", kKinds,
       "ERR invalid type: integer `5`, expected variant identifier at line 1 column 19"},
      {R"({"choice":{"kind":"cloud"}})", kKinds,
       "ERR unknown variant `cloud`, expected one of `local`, `custom`, `tessivar` at line 1 column 25"},
      {R"({"choice":"local"})", kKinds,
       "ERR invalid type: string \"local\", expected internally tagged enum Choice at line 1 column 17"},
      // Errors of the variant's own keys are found once the whole object is
      // read, and placed where the reader then stands.
      {R"({"choice":{"kind":"local","model":5}})", kKinds,
       "ERR invalid type: integer `5`, expected a string at line 1 column 37"},
      {R"({"choice":{"kind":"custom","id":"x","id":"y"}})", kKinds, "ERR duplicate field `id` at line 1 column 46"},
      {R"({"choice":["custom","x"]})", kKinds, doc<Kinds>(R"({"choice":{"kind":"custom","id":"x","weight":1}})")},
      {R"({"choice":["custom","x",2,3]})", kKinds,
       "ERR invalid length 3, expected 2 elements in sequence at line 1 column 29"},
      {R"({"choice":[]})", kKinds, "ERR missing field `kind` at line 1 column 12"},
      {R"({"kind":"local"})", kChoice, "ERR missing field `model` at line 1 column 16"},
      {R"(["local","m",3])", kChoice, "ERR invalid length 2, expected 1 element in sequence at line 1 column 15"},
      {R"([{"kind":"local"} ])", doc<std::vector<Choice>>, "ERR missing field `model` at line 1 column 19"},
      {R"({"kind":"tessivar","id":"h"})", kChoice, R"({"kind":"tessivar","id":"h"})"},
      {R"({"kind":"custom","id":"x","weight":4294967296})", kChoice,
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
  });
}

TEST(JsonReader, RecordsThatKeepOtherKeys) {
  // For Step an unknown key is kept, not skipped, which changes two things. Its value is read
  // under the full rules, so [1,] is a "trailing comma" here and not "expected value" as in
  // Client. A repeated unknown key takes the later value, while a repeated id is still an error.
  run({
      {R"({"x":1,"id":"a","y":{"z":[1]},"x":2})", doc<Step>, R"({"id":"a","x":2,"y":{"z":[1]}})"},
      {R"({"x":1})", doc<Step>, "ERR missing field `id` at line 1 column 7"},
      {R"({"id":"a","id":"b"})", doc<Step>, "ERR duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","retries":3,"x":[1,]})", doc<Step>, "ERR trailing comma at line 1 column 30"},
  });
  auto s = read<Step>(R"({"id":"a","x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(nlohmann::json(s->others), nlohmann::json::parse(R"({"x":1})"));
}

TEST(JsonReader, DepthLimit) {
  // The enclosing object is itself one level, so only levels - 1 brackets are written and the
  // argument is the total depth.
  auto nested = [](std::size_t levels) {
    return R"({"free":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels are allowed. The first three characters are enough to tell a written record from
  // "ERR".
  EXPECT_EQ(doc<Kinds>(nested(127)).substr(0, 3), "{\"u");
  // The text before the brackets is 8 bytes long, so the 127th bracket, which opens level 128, is
  // byte 135.
  EXPECT_EQ(doc<Kinds>(nested(128)), "ERR recursion limit exceeded at line 1 column 135");
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(free_value(std::string(128, '[') + std::string(128, ']')),
            "ERR recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, TaggedRecordsBufferTheirOtherKeysUnderTheDepthLimit) {
  // The record counts as one level here too, so 126 brackets just fit and 127 do not. The prefix
  // is 20 bytes, which puts the refused bracket at 20 + 127 = 147. An ignored key in a tagged
  // record is thus held to the limit even when the tag has already been read, unlike one in a
  // plain record such as Client.
  auto with_unknown = [](std::size_t depth) {
    return R"({"kind":"local","x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"model":"m"})";
  };
  EXPECT_EQ(doc<Choice>(with_unknown(126)), R"({"kind":"local","model":"m"})");
  EXPECT_EQ(doc<Choice>(with_unknown(127)), "ERR recursion limit exceeded at line 1 column 147");
  EXPECT_EQ(word_of(Missed::fly_once), "fly_once");
}

TEST(JsonReader, PassedOverValuesHaveNoDepthLimit) {
  // Must be even. Objects and arrays alternate, starting with an object, so an even count makes
  // the innermost one an empty array. An odd count would end in {"k":} with no value, which is a
  // syntax error.
  constexpr std::size_t kDeep = 100'000;
  std::string text = R"({"x":)";
  for (std::size_t i = 0; i < kDeep; ++i) text += i % 2 ? "[" : R"({"k":)";
  // Runs backwards so that each closing bracket matches its opener.
  for (std::size_t i = kDeep; i-- > 0;) text += i % 2 ? "]" : "}";
  text += R"(,"app":"a","secret":"s"})";
  // Client skips x, so the depth does not matter. The free value below does count it: after the 5
  // opening bytes each pair of levels takes 6, so 63 pairs reach byte 383 at level 127, and the
  // next brace, at column 384, is one too many.
  EXPECT_EQ(doc<Client>(text), R"({"app":"a","secret":"s","createdAt":0})");
  // The same depth read as a value is refused, not overflowed.
  EXPECT_EQ(free_value(text), "ERR recursion limit exceeded at line 1 column 384");
}

TEST(JsonReader, ErrorKindsSplitSyntaxFromData) {
  // Takes the error without checking for one, so it may be used only on texts that fail.
  auto kind = [](std::string_view text) { return read<Kinds>(text).error().kind; };
  EXPECT_EQ(kind(R"({"u32":)"), Error::Kind::Syntax);
  EXPECT_EQ(kind(R"({"u32":1,})"), Error::Kind::Syntax);
  EXPECT_EQ(kind(R"({"missed":5})"), Error::Kind::Data);
  EXPECT_EQ(kind(R"({"u32":-1})"), Error::Kind::Data);
  // A duplicate or missing key is a data error: the text is valid JSON but does not make a valid
  // record.
  EXPECT_EQ(kind(R"({"u32":1,"u32":1})"), Error::Kind::Data);
  EXPECT_EQ(kind(R"({"pair":{}})"), Error::Kind::Data);
  EXPECT_EQ(kind(R"({"choice":{"kind":"local"}})"), Error::Kind::Data);
  // The message leaves out the position, which is held in line and column. Column 10 is the
  // closing brace of the inner object.
  auto e = read<Kinds>(R"({"pair":{}})").error();
  EXPECT_EQ(e.message, "missing field `a`");
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.column, 10u);
}

TEST(JsonValueReader, DiffersFromTheDocumentReaderAsDocumented) {
  // The parsed value has lost its positions and its repeated keys, so the later app wins here
  // where the direct reader refuses it. Arrays are judged by their whole length, so a fourth
  // element gives "invalid length 4" instead of trailing characters. A bad word field is described
  // by its type or as a map without a single key, where the direct reader says only "expected
  // value". Two expectations are built with doc from the other spelling, which ties both routes to
  // the same result.
  run({
      {R"({"app":"a","app":"b","secret":"s"})", val<Client>, R"({"app":"b","secret":"s","createdAt":0})"},
      {R"({"app":"a"})", val<Client>, "ERR missing field `secret`"},
      {R"(["a","s",1])", val<Client>, R"({"app":"a","secret":"s","createdAt":1})"},
      {R"(["a","s",1,2])", val<Client>, "ERR invalid length 4, expected fewer elements in array"},
      {R"(["a"])", val<Client>, "ERR invalid length 1, expected struct Client with 3 elements"},
      {R"([])", val<Limits>, "ERR invalid length 1, expected struct Limits with 3 elements"},
      {R"({"u32":6.0})", val<Kinds>, "ERR invalid type: floating point `6.0`, expected u32"},
      {R"({"u32":-1})", val<Kinds>, "ERR invalid value: integer `-1`, expected u32"},
      {R"({"u32":null})", val<Kinds>, "ERR invalid type: null, expected u32"},
      {R"({"i64":9223372036854775808})", val<Kinds>, "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"missed":{}})", val<Kinds>, "ERR invalid value: map, expected map with a single key"},
      {R"({"missed":{"skip":null,"x":null}})", val<Kinds>, "ERR invalid value: map, expected map with a single key"},
      {R"({"missed":5})", val<Kinds>, "ERR invalid type: integer `5`, expected string or map"},
      {R"({"missed":{"skip":1}})", val<Kinds>, "ERR invalid type: integer `1`, expected unit"},
      {R"({"missed":{"never":null}})", val<Kinds>, "ERR unknown variant `never`, expected `skip` or `fly_once`"},
      {R"({"missed":{"fly_once":null}})", val<Kinds>, doc<Kinds>(R"({"missed":"fly_once"})")},
      {R"({"choice":{"model":"m","kind":"local"}})", val<Kinds>, doc<Kinds>(R"({"choice":["local","m"]})")},
      {R"({"choice":{"kind":"local"}})", val<Kinds>, "ERR missing field `model`"},
      {R"({"choice":{"kind":5}})", val<Kinds>, "ERR invalid type: integer `5`, expected variant identifier"},
      {R"({"choice":{}})", val<Kinds>, "ERR missing field `kind`"},
      {R"({"choice":true})", val<Kinds>, "ERR invalid type: boolean `true`, expected internally tagged enum Choice"},
      // A tagged record's variant reads as buffered content, arrays included.
      {R"({"choice":["custom","x",2,3]})", val<Kinds>, "ERR invalid length 3, expected 2 elements in sequence"},
      {R"(["a"])", val<Step>, "ERR invalid type: sequence, expected struct Step"},
      {R"({"id":"a","z":1,"b":[2]})", val<Step>, R"({"id":"a","b":[2],"z":1})"},
  });
}

}  // namespace
}  // namespace tessivar::json::test
