// json/codec: how each field kind is read from a document, read from a tree,
// written and turned into a value, driven by the descriptors of json/shape.
// Internal to the JSON layer: records use json/record.hpp.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/shape.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace tessivar::json {

namespace detail {

template <class T>
concept Described = requires { json_shape(static_cast<const T*>(nullptr)); };

template <class T>
inline constexpr auto shape_v = json_shape(static_cast<const T*>(nullptr));

template <class S>
struct ShapeKind : std::integral_constant<int, 0> {};
template <class T, class... Fs>
struct ShapeKind<RecordShape<T, Fs...>> : std::integral_constant<int, 1> {};
template <class E, std::size_t N>
struct ShapeKind<WordsShape<E, N>> : std::integral_constant<int, 2> {};
template <class T, class... As>
struct ShapeKind<TaggedShape<T, As...>> : std::integral_constant<int, 3> {};

template <class T>
constexpr int shape_kind() {
  return ShapeKind<std::remove_cvref_t<decltype(shape_v<T>)>>::value;
}

template <class T, class = void>
struct Codec;

template <class T>
concept DescribedRecord = Described<T> && (shape_kind<T>() == 1);
template <class T>
concept DescribedWords = Described<T> && (shape_kind<T>() == 2);
template <class T>
concept DescribedTagged = Described<T> && (shape_kind<T>() == 3);

template <class T>
concept Encodable = requires { Codec<T>::kKnown; };

// Shared by every codec: what an absent value is, for omit_absent.
template <class T>
bool is_absent(const T&) { return false; }
template <class X>
bool is_absent(const std::optional<X>& v) { return !v.has_value(); }
inline bool is_absent(const nlohmann::json& v) { return v.is_null(); }

template <class Tree>
bool tree_fail_type(TreeReader& tr, const Tree& t, const Expect& e) {
  return tr.fail(invalid_type(unexpected(t), e));
}

// Integers accept only numbers without fraction or exponent, within range.
template <class Tree>
bool tree_unsigned(TreeReader& tr, const Tree& t, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  using Ops = TreeOps<Tree>;
  switch (Ops::kind(t)) {
    case TreeKind::Unsigned: {
      std::uint64_t v = Ops::unsigned_(t);
      if (v > max) return tr.fail(invalid_value(Unexpected::unsigned_(v), Expect{name}));
      out = v;
      return true;
    }
    case TreeKind::Signed: {
      std::int64_t v = Ops::signed_(t);
      if (v < 0) return tr.fail(invalid_value(Unexpected::signed_(v), Expect{name}));
      if (static_cast<std::uint64_t>(v) > max)
        return tr.fail(invalid_value(Unexpected::unsigned_(static_cast<std::uint64_t>(v)), Expect{name}));
      out = static_cast<std::uint64_t>(v);
      return true;
    }
    default: return tree_fail_type(tr, t, Expect{name});
  }
}

template <class U>
struct UnsignedCodec {
  static constexpr bool kKnown = true;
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
    if (!tree_unsigned(tr, t, static_cast<U>(-1), name(flags), x)) return false;
    v = static_cast<U>(x);
    return true;
  }
  static void write(Writer& w, U v, unsigned) { w.unsigned_(v); }
  static nlohmann::json to_value(U v, unsigned) { return static_cast<std::uint64_t>(v); }
};

template <> struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t> {};
template <> struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};

template <>
struct Codec<std::int64_t> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::int64_t& v, unsigned) { return r.read_signed("i64", v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::int64_t& v, unsigned) {
    using Ops = TreeOps<Tree>;
    switch (Ops::kind(t)) {
      case TreeKind::Signed: v = Ops::signed_(t); return true;
      case TreeKind::Unsigned: {
        std::uint64_t u = Ops::unsigned_(t);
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
    switch (Ops::kind(t)) {
      case TreeKind::Float: v = Ops::float_(t); return true;
      case TreeKind::Unsigned: v = static_cast<double>(Ops::unsigned_(t)); return true;
      case TreeKind::Signed: v = static_cast<double>(Ops::signed_(t)); return true;
      default: return tree_fail_type(tr, t, Expect{"f64"});
    }
  }
  static void write(Writer& w, double v, unsigned) { w.number(v); }
  static nlohmann::json to_value(double v, unsigned) {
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

template <class X>
struct Codec<std::optional<X>> {
  static constexpr bool kKnown = true;
  static constexpr bool kOptional = true;
  static bool read(Reader& r, std::optional<X>& v, unsigned flags) {
    int n = r.read_null_or_some();
    if (n < 0) return false;
    if (n == 1) {
      v.reset();
      return true;
    }
    X x{};
    if (!Codec<X>::read(r, x, flags)) return false;
    v = std::move(x);
    return true;
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::optional<X>& v, unsigned flags) {
    if (TreeOps<Tree>::kind(t) == TreeKind::Null) {
      v.reset();
      return true;
    }
    X x{};
    if (!Codec<X>::read_tree(tr, t, x, flags)) return false;
    v = std::move(x);
    return true;
  }
  static void write(Writer& w, const std::optional<X>& v, unsigned flags) {
    if (!v) return w.null();
    Codec<X>::write(w, *v, flags);
  }
  static nlohmann::json to_value(const std::optional<X>& v, unsigned flags) {
    if (!v) return nullptr;
    return Codec<X>::to_value(*v, flags);
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::vector<X>& v, unsigned flags) {
    if (!r.begin_seq(Expect{"a sequence"})) return false;
    v.clear();
    bool ok = true;
    for (bool first = true;;) {
      int has = r.next_element(first);
      if (has <= 0) {
        ok = has == 0;
        break;
      }
      X& x = v.emplace_back();
      if (!Codec<X>::read(r, x, flags)) {
        ok = false;
        break;
      }
    }
    return r.end_seq(ok);
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::vector<X>& v, unsigned flags) {
    using Ops = TreeOps<Tree>;
    if (Ops::kind(t) != TreeKind::Array) return tree_fail_type(tr, t, Expect{"a sequence"});
    std::size_t n = Ops::size(t);
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!Codec<X>::read_tree(tr, Ops::at(t, i), v.emplace_back(), flags)) return false;
    return true;
  }
  // Any sized range of X (a set too) is written as an array.
  template <class Range>
  static void write(Writer& w, const Range& v, unsigned flags) {
    w.begin_array();
    for (const X& x : v) {
      w.element();
      Codec<X>::write(w, x, flags);
    }
    w.end_array();
  }
  template <class Range>
  static nlohmann::json to_value(const Range& v, unsigned flags) {
    nlohmann::json a = nlohmann::json::array();
    auto& items = a.get_ref<nlohmann::json::array_t&>();
    items.reserve(v.size());
    for (const X& x : v) items.push_back(Codec<X>::to_value(x, flags));
    return a;
  }
};

// A set of values: read from an array (a value that stands twice counts
// once), written as an array in the set's order.
template <class X>
struct Codec<std::set<X>> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::set<X>& v, unsigned flags) {
    std::vector<X> items;
    return Codec<std::vector<X>>::read(r, items, flags) && assign(v, items);
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::set<X>& v, unsigned flags) {
    std::vector<X> items;
    return Codec<std::vector<X>>::read_tree(tr, t, items, flags) && assign(v, items);
  }
  static bool assign(std::set<X>& v, std::vector<X>& items) {
    v = std::set<X>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static void write(Writer& w, const std::set<X>& v, unsigned flags) { Codec<std::vector<X>>::write(w, v, flags); }
  static nlohmann::json to_value(const std::set<X>& v, unsigned flags) {
    return Codec<std::vector<X>>::to_value(v, flags);
  }
};

template <class X>
struct Codec<std::map<std::string, X>> {
  static constexpr bool kKnown = true;
  using Map = std::map<std::string, X>;
  static bool read(Reader& r, Map& v, unsigned flags) {
    if (!r.begin_map(Expect{"a map"})) return false;
    v.clear();
    bool ok = true;
    std::string key;
    for (bool first = true;;) {
      std::string_view k;
      int has = r.next_key(first, k);
      if (has <= 0) {
        ok = has == 0;
        break;
      }
      key.assign(k);
      X x{};
      if (!r.object_colon() || !Codec<X>::read(r, x, flags)) {
        ok = false;
        break;
      }
      v.insert_or_assign(key, std::move(x));  // a repeated key keeps its later value
    }
    return r.end_map(ok);
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, Map& v, unsigned flags) {
    using Ops = TreeOps<Tree>;
    if (Ops::kind(t) != TreeKind::Object) return tree_fail_type(tr, t, Expect{"a map"});
    v.clear();
    return Ops::each_entry(t, [&](std::string_view k, const Tree& e) {
      X x{};
      if (!Codec<X>::read_tree(tr, e, x, flags)) return false;
      v.insert_or_assign(std::string(k), std::move(x));
      return true;
    });
  }
  static void write(Writer& w, const Map& v, unsigned flags) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Codec<X>::write(w, x, flags);
    }
    w.end_object();
  }
  static nlohmann::json to_value(const Map& v, unsigned flags) {
    nlohmann::json o = nlohmann::json::object();
    auto& obj = o.get_ref<nlohmann::json::object_t&>();
    for (const auto& [k, x] : v) obj.emplace_hint(obj.end(), k, Codec<X>::to_value(x, flags));
    return o;
  }
};

template <class M>
constexpr bool is_optional_field() {
  return requires { Codec<M>::kOptional; };
}

// ---- records ----------------------------------------------------------------

template <class T, class Shape>
struct RecordOps;

template <class T, class... Fs>
struct RecordOps<T, RecordShape<T, Fs...>> {
  using Shape = RecordShape<T, Fs...>;
  static constexpr std::size_t N = sizeof...(Fs);
  using Seen = std::array<bool, N == 0 ? 1 : N>;

  template <std::size_t I>
  static constexpr const auto& field_at(const Shape& s) { return std::get<I>(s.fields); }
  static constexpr std::array<std::string_view, N == 0 ? 1 : N> names(const Shape& s) {
    std::array<std::string_view, N == 0 ? 1 : N> a{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((a[i++] = f.key), ...);
    }, s.fields);
    return a;
  }

  static constexpr std::array<bool, N == 0 ? 1 : N> written_only(const Shape& s) {
    std::array<bool, N == 0 ? 1 : N> a{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((a[i++] = (f.flags & write_only) != 0), ...);
    }, s.fields);
    return a;
  }
  // The fields a reader takes, in the array form too (write_only ones come last).
  static constexpr std::size_t readable() {
    std::size_t n = 0;
    for (bool w : written_only(shape_v<T>)) n += w ? 0 : 1;
    return N == 0 ? 0 : n;
  }

  // A write_only field's key reads as an undeclared one.
  static int find(const Shape& s, std::string_view key) {
    static constexpr auto kNames = names(shape_v<T>);
    static constexpr auto kWriteOnly = written_only(shape_v<T>);
    (void)s;
    for (std::size_t i = 0; i < N; ++i)
      if (kNames[i] == key && !kWriteOnly[i]) return static_cast<int>(i);
    return -1;
  }

  // Calls f(integral_constant<I>) for field `index`.
  template <class F, std::size_t... I>
  static bool dispatch(std::size_t index, F&& f, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
  }
  template <class F>
  static bool on_field(std::size_t index, F&& f) {
    return dispatch(index, std::forward<F>(f), std::index_sequence_for<Fs...>{});
  }

  // Missing keys, in declaration order: defaults stay, optionals are absent,
  // the first other one is missing.
  template <class Fail>
  static bool settle(const Shape& s, T& rec, const Seen& seen, Fail&& fail) {
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ([&] {
        std::size_t k = i++;
        if (!ok || seen[k] || settle_one(f, rec)) return;
        ok = fail(missing_field(f.key));
      }(), ...);
    }, s.fields);
    return ok;
  }
  template <class Fd>
  static bool settle_one(const Fd& f, T& rec) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if (f.flags & (has_default | write_only)) return true;
    if constexpr (is_optional_field<M>()) {
      (rec.*(f.member)).reset();
      return true;
    }
    return false;
  }

  static Expect expect(const Shape& s) { return Expect{"struct ", s.name}; }

  // -- document ----------------------------------------------------------------
  static bool read(Reader& r, T& rec, const Expect& e) {
    const Shape& s = shape_v<T>;
    int form = r.begin_struct(e, s.others == nullptr);
    if (form == 0) return false;
    bool ok = form == '{' ? read_keyed(r, s, rec) : read_seq(r, s, rec, e);
    return form == '{' ? r.end_map(ok) : r.end_seq(ok);
  }

  static bool read_keyed(Reader& r, const Shape& s, T& rec) {
    Seen seen{};
    std::vector<NodeEntry> others;
    for (bool first = true;;) {
      std::string_view key;
      int has = r.next_key(first, key);
      if (has < 0) return false;
      if (has == 0) break;
      int i = find(s, key);
      if (i < 0) {
        if (s.others == nullptr) {
          if (!r.object_colon() || !r.ignore_value()) return false;
          continue;
        }
        NodeEntry& e = others.emplace_back();
        e.key.assign(key);
        if (!r.object_colon() || !r.read_content(e.value)) return false;
        continue;
      }
      if (seen[static_cast<std::size_t>(i)]) return r.fail_data(duplicate_field(key));
      seen[static_cast<std::size_t>(i)] = true;
      if (!r.object_colon()) return false;
      bool ok = on_field(static_cast<std::size_t>(i), [&](auto I) {
        const auto& f = field_at<decltype(I)::value>(s);
        return Codec<std::remove_cvref_t<decltype(rec.*(f.member))>>::read(r, rec.*(f.member), f.flags);
      });
      if (!ok) return false;
    }
    if (!settle(s, rec, seen, [&](std::string m) { return r.fail_data(std::move(m)); })) return false;
    if (s.others != nullptr) {
      Others& o = rec.*(s.others);
      o.clear();
      for (const NodeEntry& e : others) o.insert_or_assign(e.key, to_json(e.value));
    }
    return true;
  }

  static bool read_seq(Reader& r, const Shape& s, T& rec, const Expect& e) {
    bool first = true, ended = false;
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ([&] {
        std::size_t k = i++;
        if (ok) ok = read_seq_one(r, f, rec, e, k, first, ended);
      }(), ...);
    }, s.fields);
    return ok;
  }
  template <class Fd>
  static bool read_seq_one(Reader& r, const Fd& f, T& rec, const Expect& e, std::size_t i, bool& first,
                           bool& ended) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if (f.flags & write_only) return true;
    int has = ended ? 0 : r.next_element(first);
    if (has < 0) return false;
    if (has == 0) {
      ended = true;
      if (f.flags & has_default) return true;
      return r.fail_data(invalid_length(i, with_elements(e, readable())));
    }
    return Codec<M>::read(r, rec.*(f.member), f.flags);
  }

  // -- tree --------------------------------------------------------------------
  // skip names a key to pass over (a tagged record's tag); offset the first
  // element of the array form that belongs to the record.
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& rec, const Expect& e, std::string_view skip = {},
                        std::size_t offset = 0) {
    using Ops = TreeOps<Tree>;
    const Shape& s = shape_v<T>;
    TreeKind k = Ops::kind(t);
    if (k == TreeKind::Object) return read_tree_keyed(tr, s, t, rec, skip);
    if (k == TreeKind::Array && s.others == nullptr) return read_tree_seq(tr, s, t, rec, e, offset);
    return tree_fail_type(tr, t, e);
  }

  template <class Tree>
  static bool read_tree_keyed(TreeReader& tr, const Shape& s, const Tree& t, T& rec, std::string_view skip) {
    using Ops = TreeOps<Tree>;
    Seen seen{};
    Others others;
    bool ok = Ops::each_entry(t, [&](std::string_view key, const Tree& v) {
      if (!skip.empty() && key == skip) return true;
      int i = find(s, key);
      if (i < 0) {
        if (s.others != nullptr) others.insert_or_assign(std::string(key), Ops::to_json(v));
        return true;
      }
      if (seen[static_cast<std::size_t>(i)]) return tr.fail(duplicate_field(key));
      seen[static_cast<std::size_t>(i)] = true;
      return on_field(static_cast<std::size_t>(i), [&](auto I) {
        const auto& f = field_at<decltype(I)::value>(s);
        return Codec<std::remove_cvref_t<decltype(rec.*(f.member))>>::read_tree(tr, v, rec.*(f.member), f.flags);
      });
    });
    if (!ok) return false;
    if (!settle(s, rec, seen, [&](std::string m) { return tr.fail(std::move(m)); })) return false;
    if (s.others != nullptr) rec.*(s.others) = std::move(others);
    return true;
  }

  template <class Tree>
  static bool read_tree_seq(TreeReader& tr, const Shape& s, const Tree& t, T& rec, const Expect& e,
                            std::size_t offset) {
    using Ops = TreeOps<Tree>;
    std::size_t size = Ops::size(t) - offset;
    bool ok = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
      ([&] {
        std::size_t k = i++;
        if (ok) ok = read_tree_seq_one(tr, f, t, rec, e, k, offset, size);
      }(), ...);
    }, s.fields);
    if (!ok) return false;
    if (size <= readable()) return true;
    if (tr.content) return tr.fail(invalid_length(size, elements_in_sequence(readable())));
    return tr.fail(invalid_length(size, "fewer elements in array"));
  }
  template <class Fd, class Tree>
  static bool read_tree_seq_one(TreeReader& tr, const Fd& f, const Tree& t, T& rec, const Expect& e,
                                std::size_t i, std::size_t offset, std::size_t size) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if (f.flags & write_only) return true;
    if (i >= size) {
      if (f.flags & has_default) return true;
      return tr.fail(invalid_length(i, with_elements(e, readable())));
    }
    return Codec<M>::read_tree(tr, TreeOps<Tree>::at(t, offset + i), rec.*(f.member), f.flags);
  }

  // -- writing -----------------------------------------------------------------
  static void write(Writer& w, const T& rec, std::string_view tag = {}, std::string_view word = {}) {
    const Shape& s = shape_v<T>;
    w.begin_object();
    if (!tag.empty()) {
      w.key(tag);
      w.string(word);
    }
    std::apply([&](const auto&... f) { (write_one(w, f, rec), ...); }, s.fields);
    if (s.others != nullptr) {
      for (const auto& [k, v] : rec.*(s.others)) {
        if (find(s, k) >= 0 || (!tag.empty() && k == tag)) continue;
        w.key(k);
        w.value(v);
      }
    }
    w.end_object();
  }
  template <class Fd, class M>
  static bool omitted(const Fd& f, const M& m) {
    if ((f.flags & omit_absent) && is_absent(m)) return true;
    // Scalars only: comparing a whole record or variant would need its ==.
    if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
      if (f.flags & omit_default) {
        static const T kDefault{};
        return m == kDefault.*(f.member);
      }
    }
    return false;
  }
  template <class Fd>
  static void write_one(Writer& w, const Fd& f, const T& rec) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    const M& m = rec.*(f.member);
    if (omitted(f, m)) return;
    w.key(f.key);
    Codec<M>::write(w, m, f.flags);
  }

  static nlohmann::json to_value(const T& rec, std::string_view tag = {}, std::string_view word = {}) {
    const Shape& s = shape_v<T>;
    nlohmann::json o = nlohmann::json::object();
    auto& obj = o.get_ref<nlohmann::json::object_t&>();
    if (s.others != nullptr) obj = rec.*(s.others);
    std::apply([&](const auto&... f) { (value_one(obj, f, rec), ...); }, s.fields);
    if (!tag.empty()) obj.insert_or_assign(std::string(tag), std::string(word));
    return o;
  }
  template <class Fd>
  static void value_one(nlohmann::json::object_t& obj, const Fd& f, const T& rec) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    const M& m = rec.*(f.member);
    if (omitted(f, m)) return;
    obj.insert_or_assign(std::string(f.key), Codec<M>::to_value(m, f.flags));
  }
};

template <DescribedRecord T>
struct Codec<T, void> {
  static constexpr bool kKnown = true;
  using Ops = RecordOps<T, std::remove_cvref_t<decltype(shape_v<T>)>>;
  static bool read(Reader& r, T& v, unsigned) { return Ops::read(r, v, Ops::expect(shape_v<T>)); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& v, unsigned) {
    return Ops::read_tree(tr, t, v, Ops::expect(shape_v<T>));
  }
  static void write(Writer& w, const T& v, unsigned) { Ops::write(w, v); }
  static nlohmann::json to_value(const T& v, unsigned) { return Ops::to_value(v); }
};

// ---- string enums -------------------------------------------------------------

template <class Tree>
bool tree_word(TreeReader& tr, const Tree& t, std::span<const std::string_view> words, std::size_t& index) {
  using Ops = TreeOps<Tree>;
  auto find_word = [&](std::string_view text) {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == text) {
        index = i;
        return true;
      }
    return tr.fail(unknown_variant(text, words));
  };
  TreeKind k = Ops::kind(t);
  if (k == TreeKind::String) return find_word(Ops::string(t));
  if (k != TreeKind::Object) return tr.fail(invalid_type(unexpected(t), Expect{"string or map"}));
  if (Ops::size(t) != 1) return tr.fail(invalid_value(Unexpected::map(), Expect{"map with a single key"}));
  return Ops::each_entry(t, [&](std::string_view key, const Tree& v) {
    if (!find_word(key)) return false;
    if (Ops::kind(v) != TreeKind::Null) return tr.fail(invalid_type(unexpected(v), Expect{"unit"}));
    return true;
  });
}

template <DescribedWords T>
struct Codec<T, void> {
  static constexpr bool kKnown = true;
  static constexpr auto kWords = shape_v<T>.words;
  static bool read(Reader& r, T& v, unsigned) {
    std::size_t i = 0;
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
    return i < kWords.size() ? kWords[i] : std::string_view();
  }
  static void write(Writer& w, T v, unsigned) { w.string(word(v)); }
  static nlohmann::json to_value(T v, unsigned) { return std::string(word(v)); }
};

// ---- tagged records -------------------------------------------------------------

template <class T, class Shape>
struct TaggedOps;

template <class T, class... As>
struct TaggedOps<T, TaggedShape<T, As...>> {
  using Shape = TaggedShape<T, As...>;
  using Var = std::variant<As...>;
  static constexpr std::size_t N = sizeof...(As);

  static constexpr std::array<std::string_view, N> words(const Shape& s) {
    return std::apply([](const auto&... v) { return std::array<std::string_view, N>{v.word...}; }, s.variants);
  }
  static constexpr auto kWords = words(shape_v<T>);

  static Expect expect() { return Expect{"internally tagged enum ", shape_v<T>.name}; }
  template <std::size_t I>
  static Expect variant_expect() {
    return Expect{"struct variant ", shape_v<T>.name, "::", std::get<I>(shape_v<T>.variants).name};
  }

  // Reads variant `index` from buffered content (or a value); the variant
  // and all it holds read as content.
  template <class Tree, std::size_t... I>
  static bool read_variant(TreeReader& tr, const Tree& t, std::size_t index, Var& v, std::string_view skip,
                           std::size_t offset, std::index_sequence<I...>) {
    bool saved = tr.content;
    tr.content = true;
    bool ok = false;
    (void)((index == I ? (ok = read_alt<I>(tr, t, v, skip, offset), true) : false) || ...);
    tr.content = saved;
    return ok;
  }
  template <std::size_t I, class Tree>
  static bool read_alt(TreeReader& tr, const Tree& t, Var& v, std::string_view skip, std::size_t offset) {
    using A = std::variant_alternative_t<I, Var>;
    A& a = v.template emplace<I>();
    return RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::read_tree(tr, t, a, variant_expect<I>(), skip,
                                                                              offset);
  }

  static bool read(Reader& r, T& v) {
    std::size_t index = 0;
    Node content;
    if (!r.read_tagged(expect(), shape_v<T>.tag, kWords, index, content)) return false;
    TreeReader tr;
    if (!read_variant(tr, content, index, static_cast<Var&>(v), {}, 0, std::index_sequence_for<As...>{}))
      return r.fail_data(std::move(tr.message));
    return true;
  }

  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& v) {
    using Ops = TreeOps<Tree>;
    std::string_view tag = shape_v<T>.tag;
    std::size_t index = 0;
    auto variant_of = [&](const Tree& x) {
      if (Ops::kind(x) != TreeKind::String)
        return tr.fail(invalid_type(unexpected(x), Expect{"variant identifier"}));
      const std::string& word = Ops::string(x);
      for (std::size_t i = 0; i < N; ++i)
        if (kWords[i] == word) {
          index = i;
          return true;
        }
      return tr.fail(unknown_variant(word, kWords));
    };
    TreeKind k = Ops::kind(t);
    if (k == TreeKind::Object) {
      bool found = false;
      bool ok = Ops::each_entry(t, [&](std::string_view key, const Tree& x) {
        if (key != tag) return true;
        if (found) return tr.fail(duplicate_field(tag));
        found = true;
        return variant_of(x);
      });
      if (!ok) return false;
      if (!found) return tr.fail(missing_field(tag));
      return read_variant(tr, t, index, static_cast<Var&>(v), tag, 0, std::index_sequence_for<As...>{});
    }
    if (k == TreeKind::Array) {
      if (Ops::size(t) == 0) return tr.fail(missing_field(tag));
      if (!variant_of(Ops::at(t, 0))) return false;
      return read_variant(tr, t, index, static_cast<Var&>(v), {}, 1, std::index_sequence_for<As...>{});
    }
    return tr.fail(invalid_type(unexpected(t), expect()));
  }

  static void write(Writer& w, const T& v) {
    const Var& var = static_cast<const Var&>(v);
    std::visit([&](const auto& a) {
      using A = std::remove_cvref_t<decltype(a)>;
      RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::write(w, a, shape_v<T>.tag, kWords[var.index()]);
    }, var);
  }
  static nlohmann::json to_value(const T& v) {
    const Var& var = static_cast<const Var&>(v);
    return std::visit([&](const auto& a) {
      using A = std::remove_cvref_t<decltype(a)>;
      return RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::to_value(a, shape_v<T>.tag,
                                                                               kWords[var.index()]);
    }, var);
  }
};

template <DescribedTagged T>
struct Codec<T, void> {
  static constexpr bool kKnown = true;
  using Ops = TaggedOps<T, std::remove_cvref_t<decltype(shape_v<T>)>>;
  static bool read(Reader& r, T& v, unsigned) { return Ops::read(r, v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& v, unsigned) { return Ops::read_tree(tr, t, v); }
  static void write(Writer& w, const T& v, unsigned) { Ops::write(w, v); }
  static nlohmann::json to_value(const T& v, unsigned) { return Ops::to_value(v); }
};

}  // namespace detail

}  // namespace tessivar::json
