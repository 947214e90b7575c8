// json/shape: the descriptor builders a record type's json_shape returns
// (see json/record.hpp for how to describe a record).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace tessivar::json {

// The undeclared keys a record keeps, with their values (keys sorted).
using Others = nlohmann::json::object_t;

inline constexpr unsigned has_default = 1;
inline constexpr unsigned omit_absent = 2;
inline constexpr unsigned as_usize = 4;
// Left out when written while it equals its value in a default-constructed
// record (a flag written only when set, a map written only when it holds
// something).
inline constexpr unsigned omit_default = 8;
// Written, never read: a reader passes over its key like an undeclared one,
// and the array form has no place for it. Declare it last, and not in a
// record that keeps the others.
inline constexpr unsigned write_only = 16;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T, class... Fs>
struct RecordShape {
  std::string_view name;
  std::tuple<Fs...> fields;
  Others T::*others = nullptr;

  constexpr RecordShape keep_others(Others T::*member) const {
    RecordShape s = *this;
    s.others = member;
    return s;
  }
};

template <class T, class... Fs>
constexpr RecordShape<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...), nullptr};
}

template <class E, std::size_t N>
struct WordsShape {
  std::array<std::string_view, N> words;
};

template <class E, class... S>
constexpr WordsShape<E, sizeof...(S)> words(S... w) {
  return {{std::string_view(w)...}};
}

template <class A>
struct Variant {
  std::string_view word;  // the tag value
  std::string_view name;  // "<Enum>::<name>" in error texts
};

template <class A>
constexpr Variant<A> variant(std::string_view word, std::string_view name) {
  return {word, name};
}

template <class T, class... As>
struct TaggedShape {
  std::string_view name;
  std::string_view tag;
  std::tuple<Variant<As>...> variants;
};

template <class T, class... As>
constexpr TaggedShape<T, As...> tagged(std::string_view name, std::string_view tag, Variant<As>... vs) {
  return {name, tag, std::tuple<Variant<As>...>(vs...)};
}

}  // namespace tessivar::json
