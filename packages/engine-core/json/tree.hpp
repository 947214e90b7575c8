// json/tree: one view over the two trees a record can be read from: a parsed
// free value (nlohmann::json, keys sorted, each once) and a buffered tagged
// record (Node, text order, repeated keys kept). Internal to the JSON layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/content.hpp"
#include "json/kind.hpp"
#include "json/messages.hpp"

namespace tessivar::json::detail {

template <class Tree>
struct TreeOps;

template <>
struct TreeOps<nlohmann::json> {
  using Tree = nlohmann::json;
  static TreeKind kind(const Tree& t) {
    switch (t.type()) {
      case Tree::value_t::boolean: return TreeKind::Bool;
      case Tree::value_t::number_unsigned: return TreeKind::Unsigned;
      case Tree::value_t::number_integer: return TreeKind::Signed;
      case Tree::value_t::number_float: return TreeKind::Float;
      case Tree::value_t::string: return TreeKind::String;
      case Tree::value_t::array: return TreeKind::Array;
      case Tree::value_t::object: return TreeKind::Object;
      default: return TreeKind::Null;
    }
  }
  static bool boolean(const Tree& t) { return t.get_ref<const Tree::boolean_t&>(); }
  static std::uint64_t unsigned_(const Tree& t) { return t.get_ref<const Tree::number_unsigned_t&>(); }
  static std::int64_t signed_(const Tree& t) { return t.get_ref<const Tree::number_integer_t&>(); }
  static double float_(const Tree& t) { return t.get_ref<const Tree::number_float_t&>(); }
  static const std::string& string(const Tree& t) { return t.get_ref<const Tree::string_t&>(); }
  static std::size_t size(const Tree& t) {
    return kind(t) == TreeKind::Array ? t.get_ref<const Tree::array_t&>().size()
                                      : t.get_ref<const Tree::object_t&>().size();
  }
  static const Tree& at(const Tree& t, std::size_t i) { return t.get_ref<const Tree::array_t&>()[i]; }
  // f(key, value) returns false to stop; each_entry returns false then.
  template <class F>
  static bool each_entry(const Tree& t, F&& f) {
    for (const auto& [k, v] : t.get_ref<const Tree::object_t&>())
      if (!f(std::string_view(k), v)) return false;
    return true;
  }
  static nlohmann::json to_json(const Tree& t) { return t; }
};

template <>
struct TreeOps<Node> {
  using Tree = Node;
  static TreeKind kind(const Tree& t) { return t.kind; }
  static bool boolean(const Tree& t) { return t.b; }
  static std::uint64_t unsigned_(const Tree& t) { return t.u; }
  static std::int64_t signed_(const Tree& t) { return t.i; }
  static double float_(const Tree& t) { return t.f; }
  static const std::string& string(const Tree& t) { return t.s; }
  static std::size_t size(const Tree& t) { return t.kind == Node::Kind::Array ? t.items.size() : t.entries.size(); }
  static const Tree& at(const Tree& t, std::size_t i) { return t.items[i]; }
  template <class F>
  static bool each_entry(const Tree& t, F&& f) {
    for (const auto& e : t.entries)
      if (!f(std::string_view(e.key), e.value)) return false;
    return true;
  }
  static nlohmann::json to_json(const Tree& t) { return detail::to_json(t); }
};

template <class Tree>
Unexpected unexpected(const Tree& t) {
  using Ops = TreeOps<Tree>;
  switch (Ops::kind(t)) {
    case TreeKind::Null: return Unexpected::null();
    case TreeKind::Bool: return Unexpected::boolean(Ops::boolean(t));
    case TreeKind::Unsigned: return Unexpected::unsigned_(Ops::unsigned_(t));
    case TreeKind::Signed: {
      std::int64_t v = Ops::signed_(t);
      return v >= 0 ? Unexpected::unsigned_(static_cast<std::uint64_t>(v)) : Unexpected::signed_(v);
    }
    case TreeKind::Float: return Unexpected::float_(Ops::float_(t));
    case TreeKind::String: return Unexpected::str(Ops::string(t));
    case TreeKind::Array: return Unexpected::seq();
    case TreeKind::Object: return Unexpected::map();
  }
  return Unexpected::null();
}

// State of one read from a tree. Values read from a parsed value name extra
// array-form elements "fewer elements in array"; values read from buffered
// content (a tagged record's variant and all it holds) "N elements in sequence".
struct TreeReader {
  bool content = false;
  std::string message;

  bool fail(std::string m) {
    message = std::move(m);
    return false;
  }
};

}  // namespace tessivar::json::detail
