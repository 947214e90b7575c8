// Small records for the JSON layer's tests: together they use every field
// kind, flag and shape the descriptor layer offers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace tessivar::json::test {

// Plain structs and enums, each paired with a constexpr json_shape overload that states its keys,
// words or tags. The overload's pointer parameter has no name: its type alone picks the shape.
// Records list their keys in field calls, and the writers follow the order of those calls. Shapes
// nest: Kinds holds a Pair, an optional Choice and the enums, so writing one Kinds passes through
// their shapes too.
struct Client {
  std::string app;
  std::string secret;
  std::uint64_t created_at = 0;
};
constexpr auto json_shape(const Client*) {
  return record<Client>("Client", field("app", &Client::app), field("secret", &Client::secret),
                        field("createdAt", &Client::created_at, has_default));
}

enum class Missed { skip, fly_once };
// The words pair with the enumerators by position, as none is named here: Missed::skip is written
// as "skip". Reordering the enum or the list alone would swap the meanings.
constexpr auto json_shape(const Missed*) { return words<Missed>("skip", "fly_once"); }

enum class Effort { off, low, high };
constexpr auto json_shape(const Effort*) { return words<Effort>("off", "low", "high"); }

enum class Only { one };
constexpr auto json_shape(const Only*) { return words<Only>("one"); }

struct Local {
  std::string model;
};
constexpr auto json_shape(const Local*) { return record<Local>("Local", field("model", &Local::model)); }
struct Custom {
  std::string id;
  std::uint32_t weight = 1;
};
constexpr auto json_shape(const Custom*) {
  return record<Custom>("Custom", field("id", &Custom::id), field("weight", &Custom::weight, has_default));
}
struct Hosted {
  std::string id;
};
constexpr auto json_shape(const Hosted*) { return record<Hosted>("Hosted", field("id", &Hosted::id)); }
// The inherited constructors let a Choice be built straight from one alternative, as in
// Choice{Local{"m"}}.
struct Choice : std::variant<Local, Custom, Hosted> {
  using variant::variant;
};
constexpr auto json_shape(const Choice*) {
  // The tag stands under "kind" beside the alternative's own keys: Custom{"x", 3} is written as
  // {"kind":"custom","id":"x","weight":3}. Hosted is tagged "tessivar", so a tag need not resemble
  // its type's name.
  return tagged<Choice>("Choice", "kind", variant<Local>("local", "Local"), variant<Custom>("custom", "Custom"),
                        variant<Hosted>("tessivar", "Tessivar"));
}

struct Pair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
constexpr auto json_shape(const Pair*) { return record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b)); }

// Every kind, every key defaulted, so one key at a time can be tried.
struct Kinds {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // Same C++ type as u64; the as_usize flag in the shape sets the two apart.
  std::uint64_t size = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  std::string text;
  std::vector<std::uint32_t> list;
  std::map<std::string, std::uint32_t> table;
  nlohmann::json free;
  Pair pair;
  std::optional<Choice> choice;
  Missed missed = Missed::skip;
  Effort effort = Effort::off;
  // Carries no flag in the shape: when empty it is still written, as null, while an empty note
  // leaves its key out.
  std::optional<std::uint32_t> maybe;
  std::optional<std::string> note;
  std::optional<Only> only;
};
constexpr auto json_shape(const Kinds*) {
  return record<Kinds>("Kinds", field("u8", &Kinds::u8, has_default), field("u32", &Kinds::u32, has_default),
                       field("u64", &Kinds::u64, has_default), field("size", &Kinds::size, has_default | as_usize),
                       field("i64", &Kinds::i64, has_default), field("f64", &Kinds::f64, has_default),
                       field("flag", &Kinds::flag, has_default), field("text", &Kinds::text, has_default),
                       field("list", &Kinds::list, has_default), field("table", &Kinds::table, has_default),
                       field("free", &Kinds::free, has_default | omit_absent), field("pair", &Kinds::pair, has_default),
                       field("choice", &Kinds::choice, omit_absent), field("missed", &Kinds::missed, has_default),
                       field("effort", &Kinds::effort, has_default), field("maybe", &Kinds::maybe),
                       field("note", &Kinds::note, omit_absent), field("only", &Kinds::only, omit_absent));
}

// Keeps the keys it does not declare.
struct Step {
  std::string id;
  std::optional<std::uint32_t> retries;
  // Holds the undeclared keys of the text read; they are written after the declared ones.
  Others others;
};
constexpr auto json_shape(const Step*) {
  return record<Step>("Step", field("id", &Step::id), field("retries", &Step::retries, omit_absent))
      .keep_others(&Step::others);
}

// A short array form takes the defaults of the keys left out.
struct Limits {
  // Not zero, like timeout's 60, so a default can be told from a zeroed field.
  std::uint32_t per_day = 10;
  std::string label;
  std::uint32_t timeout = 60;
};
constexpr auto json_shape(const Limits*) {
  return record<Limits>("Limits", field("perDay", &Limits::per_day, has_default), field("label", &Limits::label),
                        field("timeout", &Limits::timeout, has_default));
}

}  // namespace tessivar::json::test
