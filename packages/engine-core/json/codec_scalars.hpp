// json/codec_scalars: the codecs of one value: integers, floats, booleans,
// strings, free values and string enums.
// Internal to the JSON layer (json/codec.hpp puts the parts together).
#pragma once

#include "json/codec_core.hpp"

namespace tessivar::json::detail {

// Common base of the unsigned codecs. Values are read as 64 bits together with the upper limit of
// U, and are narrowed only after that check, so v is left alone on failure.
template <class U>
struct UnsignedCodec {
  static constexpr bool kKnown = true;
  // The type name shown in errors. For the 64-bit type as_usize changes this name but not the
  // accepted range; the narrower types ignore it.
  static constexpr std::string_view name(unsigned flags) {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return (flags & as_usize) ? "usize" : "u64";
  }
  static bool read(Reader& r, U& v, unsigned flags) {
    std::uint64_t x = 0;
    if (!r.read_unsigned(static_cast<U>(-1), name(flags), x)) return false;
    v = static_cast<U>(x);
    return true;
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, U& v, unsigned flags) {
    std::uint64_t x = 0;
    // The cast of -1 gives the largest U. For a one-byte type that is 255, so 256 is refused by
    // tree_unsigned and the narrowing below loses nothing.
    if (!tree_unsigned(tr, t, static_cast<U>(-1), name(flags), x)) return false;
    v = static_cast<U>(x);
    return true;
  }
  static void write(Writer& w, U v, unsigned) { w.unsigned_(v); }
  // Widened so that the value is held as a 64-bit unsigned number whatever U is.
  static nlohmann::json to_value(U v, unsigned) { return static_cast<std::uint64_t>(v); }
};

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};

template <>
struct Codec<std::int64_t> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::int64_t& v, unsigned) { return r.read_signed("i64", v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::int64_t& v, unsigned) {
    using Ops = TreeOps<Tree>;
    // A tree may hold a positive number as signed or unsigned, so both kinds are taken; a float is
    // refused even when it is whole, such as 3.0.
    switch (Ops::kind(t)) {
      case TreeKind::Signed: v = Ops::signed_(t); return true;
      case TreeKind::Unsigned: {
        std::uint64_t u = Ops::unsigned_(t);
        // Beyond this limit the cast would turn the number negative: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
          return tr.fail(invalid_value(Unexpected::unsigned_(u), Expect{"i64"}));
        v = static_cast<std::int64_t>(u);
        return true;
      }
      default: return tree_fail_type(tr, t, Expect{"i64"});
    }
  }
  static void write(Writer& w, std::int64_t v, unsigned) { w.signed_(v); }
  static nlohmann::json to_value(std::int64_t v, unsigned) { return v; }
};

template <>
struct Codec<double> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, double& v, unsigned) { return r.read_float(v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, double& v, unsigned) {
    using Ops = TreeOps<Tree>;
    // Integers are accepted as well, so 3 is as good as 3.0. Above 2^53 the conversion may round,
    // as a double cannot hold each integer there.
    switch (Ops::kind(t)) {
      case TreeKind::Float: v = Ops::float_(t); return true;
      case TreeKind::Unsigned: v = static_cast<double>(Ops::unsigned_(t)); return true;
      case TreeKind::Signed: v = static_cast<double>(Ops::signed_(t)); return true;
      default: return tree_fail_type(tr, t, Expect{"f64"});
    }
  }
  static void write(Writer& w, double v, unsigned) { w.number(v); }
  static nlohmann::json to_value(double v, unsigned) {
    // JSON has no form for NaN or infinity, so they become null. Reading that null back as a
    // double from a tree is a type error.
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

template <>
struct Codec<bool> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, bool& v, unsigned) { return r.read_bool(v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, bool& v, unsigned) {
    if (TreeOps<Tree>::kind(t) != TreeKind::Bool) return tree_fail_type(tr, t, Expect{"a boolean"});
    v = TreeOps<Tree>::boolean(t);
    return true;
  }
  static void write(Writer& w, bool v, unsigned) { w.boolean(v); }
  static nlohmann::json to_value(bool v, unsigned) { return v; }
};

template <>
struct Codec<std::string> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::string& v, unsigned) { return r.read_string(v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::string& v, unsigned) {
    if (TreeOps<Tree>::kind(t) != TreeKind::String) return tree_fail_type(tr, t, Expect{"a string"});
    v = TreeOps<Tree>::string(t);
    return true;
  }
  static void write(Writer& w, const std::string& v, unsigned) { w.string(v); }
  static nlohmann::json to_value(const std::string& v, unsigned) { return v; }
};

// A free value has no wrong type, so reading one from a tree does not fail, and null is a value
// like others. A missing key is different: without a default it still fails in settle_one.
template <>
struct Codec<nlohmann::json> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, nlohmann::json& v, unsigned) { return r.read_any(v); }
  template <class Tree>
  static bool read_tree(TreeReader&, const Tree& t, nlohmann::json& v, unsigned) {
    v = TreeOps<Tree>::to_json(t);
    return true;
  }
  static void write(Writer& w, const nlohmann::json& v, unsigned) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v, unsigned) { return v; }
};

// ---- string enums -------------------------------------------------------------

template <class Tree>
bool tree_word(TreeReader& tr, const Tree& t, std::span<const std::string_view> words, std::size_t& index) {
  using Ops = TreeOps<Tree>;
  // Sets index only on a match; an unknown word is reported together with the list of known ones.
  auto find_word = [&](std::string_view text) {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == text) {
        index = i;
        return true;
      }
    return tr.fail(unknown_variant(text, words));
  };
  // Two forms are accepted: the bare string "word", and an object with that word as its single key
  // and null as the value, {"word": null}.
  TreeKind k = Ops::kind(t);
  if (k == TreeKind::String) return find_word(Ops::string(t));
  if (k != TreeKind::Object) return tr.fail(invalid_type(unexpected(t), Expect{"string or map"}));
  if (Ops::size(t) != 1) return tr.fail(invalid_value(Unexpected::map(), Expect{"map with a single key"}));
  return Ops::each_entry(t, [&](std::string_view key, const Tree& v) {
    // The key is tested before its value, so {"nope": 1} is reported as an unknown word and not as
    // a wrong type.
    if (!find_word(key)) return false;
    if (Ops::kind(v) != TreeKind::Null) return tr.fail(invalid_type(unexpected(v), Expect{"unit"}));
    return true;
  });
}

// The numeric value of an enumerator is its index in the word list. The enumerators must therefore
// count up from 0 in the order of the words; changing one order without the other changes what is
// read and written.
template <DescribedWords T>
struct Codec<T, void> {
  static constexpr bool kKnown = true;
  static constexpr auto kWords = shape_v<T>.words;
  static bool read(Reader& r, T& v, unsigned) {
    std::size_t i = 0;
    // The index goes to a local first, so v changes only after a known word was found.
    if (!r.read_word(kWords, i)) return false;
    v = static_cast<T>(i);
    return true;
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& v, unsigned) {
    std::size_t i = 0;
    if (!tree_word(tr, t, kWords, i)) return false;
    v = static_cast<T>(i);
    return true;
  }
  static std::string_view word(T v) {
    auto i = static_cast<std::size_t>(v);
    // A value outside the list gives an empty word instead of reading past the table, so it is
    // written as an empty string.
    return i < kWords.size() ? kWords[i] : std::string_view();
  }
  static void write(Writer& w, T v, unsigned) { w.string(word(v)); }
  static nlohmann::json to_value(T v, unsigned) { return std::string(word(v)); }
};

}  // namespace tessivar::json::detail
