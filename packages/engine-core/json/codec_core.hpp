// json/codec_core: what every codec shares: the Codec template, the kinds of
// shapes, what counts as absent, and the tree reader's type and integer checks.
// Internal to the JSON layer (json/codec.hpp puts the parts together).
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

namespace tessivar::json::detail {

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
bool is_absent(const T&) {
  return false;
}
template <class X>
bool is_absent(const std::optional<X>& v) {
  return !v.has_value();
}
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

}  // namespace tessivar::json::detail
