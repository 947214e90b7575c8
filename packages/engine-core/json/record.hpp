// json/record: records read from and written to JSON through one descriptor
// per record type. The descriptor drives both reading modes (a document's
// text, a parsed value) and all three written forms (pretty, compact, value).
//
// Describing a record: a constexpr `json_shape` found by argument-dependent
// lookup. We write it as a free function in the record's namespace, right
// after the struct:
//
//   struct Client {
//     std::string app, secret;
//     std::uint64_t created_at = 0;
//     std::optional<std::string> note;           // optional: absent, null or a string
//   };
//   constexpr auto json_shape(const Client*) {
//     return json::record<Client>("Client",      // "struct Client" in error texts
//         json::field("app", &Client::app),
//         json::field("secret", &Client::secret),
//         json::field("createdAt", &Client::created_at, json::has_default),
//         json::field("note", &Client::note, json::omit_absent));
//   }
//   auto client = json::read<Client>(text);      // Result<Client, json::Error>
//   std::string file = json::write_pretty(*client);
//
// Fields are listed in declaration order. A field's kind follows from the
// member's type: bool, std::string, std::uint8_t ("u8"), std::uint32_t
// ("u32"), std::uint64_t ("u64"; "usize" with json::as_usize), std::int64_t
// ("i64"), double ("f64"), nlohmann::json (any value), std::vector<X>,
// std::map<std::string, X>, std::set<X> (an array; repeats count once),
// std::optional<X>, and any type with a json_shape:
//   - a record: json::record<T>(name, fields...), optionally
//     .keep_others(&T::others) with `others` a json::Others (undeclared keys
//     are kept with their values and written back; such a record takes no
//     array form);
//   - a string enum: json::words<E>("skip", "fly_once") for an enum whose
//     values are 0, 1, ... in the order of the words;
//   - a tagged record: json::tagged<T>(name, tag key, json::variant<A>("word",
//     "A"), ...) for T a std::variant<A, ...> (or derived from one), each A a
//     record; its variants are named "struct variant <name>::<A>".
// Field flags: json::has_default (a missing key keeps the value the record
// was default-constructed with; also for a short array form),
// json::omit_absent (an absent optional, or a null free value, is left out
// when written; otherwise written as null), json::omit_default (left out
// while a scalar equals its value in a default-constructed record, such as a flag
// written only when true, or while a string, list, set or map is empty), json::write_only (written, never read; declared
// last), json::as_usize. An optional key reads null as absent; any other key
// refuses null, default or not.
//
// Records are default-constructible. read() takes a document (errors carry
// a position), read_value() a value parsed before (errors carry none);
// Error::kind tells a malformed text (Syntax) from one that does not fit
// the record (Data). write_pretty/write_compact keep declaration order,
// to_value sorts keys; append_pretty/append_compact reuse a buffer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"
#include "json/value.hpp"

namespace tessivar::json {

// Reads a record (or a list or map of them) from a document.
template <class T>
Result<T, Error> read(std::string_view document) {
  static_assert(detail::Encodable<T>, "a type with a json_shape, or a list, set, map or optional of one");
  detail::Reader r(document);
  T value{};
  if (!detail::Codec<T>::read(r, value, 0) || !r.end()) {
    r.fix_position();
    return Err{r.take_error()};
  }
  return value;
}

// Reads a record from a value parsed before: the same rules, no positions.
template <class T>
Result<T, Error> read_value(const nlohmann::json& value) {
  static_assert(detail::Encodable<T>, "a type with a json_shape, or a list, set, map or optional of one");
  detail::TreeReader tr;
  T out{};
  if (!detail::Codec<T>::read_tree(tr, value, out, 0)) return Err{Error{Error::Kind::Data, std::move(tr.message)}};
  return out;
}

template <class T>
void append_pretty(std::string& out, const T& value) {
  static_assert(detail::Encodable<T>, "a type with a json_shape, or a list, set, map or optional of one");
  detail::Writer w(out, true);
  detail::Codec<T>::write(w, value, 0);
}

template <class T>
void append_compact(std::string& out, const T& value) {
  static_assert(detail::Encodable<T>, "a type with a json_shape, or a list, set, map or optional of one");
  detail::Writer w(out, false);
  detail::Codec<T>::write(w, value, 0);
}

template <class T>
std::string write_pretty(const T& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

template <class T>
std::string write_compact(const T& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

// The word of a string enum value.
template <detail::DescribedWords E>
std::string_view word_of(E value) {
  return detail::Codec<E>::word(value);
}

// The value form: objects with keys in ascending byte order, absent keys
// that are left out when written left out here too, non-finite floats null.
template <class T>
nlohmann::json to_value(const T& value) {
  static_assert(detail::Encodable<T>, "a type with a json_shape, or a list, set, map or optional of one");
  return detail::Codec<T>::to_value(value, 0);
}

}  // namespace tessivar::json
