// json/codec_containers: the codecs of optional values, lists, sets and maps with
// string keys, over the codec of their element.
// Internal to the JSON layer (json/codec.hpp puts the parts together).
#pragma once

#include "json/codec_core.hpp"

namespace tessivar::json::detail {

// Null in the document and an unset optional stand for each other. Anything else goes to the codec
// of X with the same flags.
template <class X>
struct Codec<std::optional<X>> {
  static constexpr bool kKnown = true;
  // Its presence is what counts: is_optional_field looks for this name, and a record then leaves
  // the field unset when its key is missing instead of failing.
  static constexpr bool kOptional = true;
  static bool read(Reader& r, std::optional<X>& v, unsigned flags) {
    // Negative is a failure and 1 a null that has been read; otherwise the value is still to be
    // read by the codec of X.
    int n = r.read_null_or_some();
    if (n < 0) return false;
    if (n == 1) {
      v.reset();
      return true;
    }
    // X is read on its own and moved in after success, so a failed read leaves v as it was.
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

// Lists, and the element loop that sets use as well. The target is cleared once the input is known
// to be an array, and elements are read in place, so after a failure v holds what was read up to
// then, the failed element included.
template <class X>
struct Codec<std::vector<X>> {
  static constexpr bool kKnown = true;
  static bool read(Reader& r, std::vector<X>& v, unsigned flags) {
    if (!r.begin_seq(Expect{"a sequence"})) return false;
    v.clear();
    bool ok = true;
    for (bool first = true;;) {
      // Positive means another element, 0 the end of the array, negative a failure; of the two
      // that leave the loop, 0 alone keeps ok true.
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
    // Each way out of the loop passes here, so end_seq is told the outcome of a failed array too.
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
    // The array inside the value is filled directly, as it can reserve the known size up front.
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
    // Reading goes through a list first, so v is replaced only when the whole array was good. [2,
    // 1, 2] ends as {1, 2}.
    std::vector<X> items;
    return Codec<std::vector<X>>::read(r, items, flags) && assign(v, items);
  }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, std::set<X>& v, unsigned flags) {
    std::vector<X> items;
    return Codec<std::vector<X>>::read_tree(tr, t, items, flags) && assign(v, items);
  }
  // Returns true so that it can close the && chain of both readers. The items are moved from and
  // must not be used afterwards.
  static bool assign(std::set<X>& v, std::vector<X>& items) {
    v = std::set<X>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }
  static void write(Writer& w, const std::set<X>& v, unsigned flags) { Codec<std::vector<X>>::write(w, v, flags); }
  static nlohmann::json to_value(const std::set<X>& v, unsigned flags) {
    return Codec<std::vector<X>>::to_value(v, flags);
  }
};

// Objects whose keys are data rather than declared fields. Both readers clear the map first, so
// earlier entries do not survive, and a failure leaves the entries read before it.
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
      // The key is copied before the reader moves on to the value, so storing the entry does not
      // depend on k still being valid by then. Keeping the string outside the loop lets its buffer
      // be used again.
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
      // As in read, a later entry with the same key replaces the earlier one.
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
    // Both maps are sorted by key, so each entry belongs at the end and the hint saves a search.
    for (const auto& [k, x] : v) obj.emplace_hint(obj.end(), k, Codec<X>::to_value(x, flags));
    return o;
  }
};

}  // namespace tessivar::json::detail
