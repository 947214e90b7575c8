// json/codec_tagged: internally tagged enums: one key names the alternative,
// whose record the other keys are read as.
// Internal to the JSON layer (json/codec.hpp puts the parts together).
#pragma once

#include "json/codec_core.hpp"
#include "json/codec_records.hpp"

namespace tessivar::json::detail {

// Reads and writes a std::variant whose alternative is named by one tag key that stands among the
// record's own keys. Codec forwards to TaggedOps, which has two ways in: text is first buffered
// into a Node by Reader::read_tagged and then read as a tree, while an existing tree is searched
// for its tag in place. Both meet in read_variant, which turns the runtime index into a
// compile-time alternative and hands it to that record's RecordOps. Writing goes the other way,
// from the variant's active index to its word.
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
  // A position in this array doubles as the variant index: reading matches a word to get it and
  // writing looks up var.index(). The shape must therefore list its variants in the order of As.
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
    // Saved and put back rather than cleared, since a tagged record may sit inside another one
    // that is itself being read as content.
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
    // Emplacing drops what the variant held before, so after a failed read `v` holds a fresh or
    // half-read alternative and not its old value.
    A& a = v.template emplace<I>();
    return RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::read_tree(tr, t, a, variant_expect<I>(), skip,
                                                                              offset);
  }

  static bool read(Reader& r, T& v) {
    std::size_t index = 0;
    Node content;
    if (!r.read_tagged(expect(), shape_v<T>.tag, kWords, index, content)) return false;
    TreeReader tr;
    // read_tagged has already taken the tag out of `content` in both forms, hence no key to skip
    // and offset 0; read_tree must pass one or the other, as its tree still holds the tag.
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
      if (Ops::kind(x) != TreeKind::String) return tr.fail(invalid_type(unexpected(x), Expect{"variant identifier"}));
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
        // The walk goes on after the tag is found, so that a Node that kept a repeated tag is
        // caught as a duplicate.
        if (key != tag) return true;
        if (found) return tr.fail(duplicate_field(tag));
        found = true;
        return variant_of(x);
      });
      if (!ok) return false;
      if (!found) return tr.fail(missing_field(tag));
      return read_variant(tr, t, index, static_cast<Var&>(v), tag, 0, std::index_sequence_for<As...>{});
    }
    // Array form: element 0 names the variant, so the record is read with offset 1. With words a
    // and b, ["b", 5] selects index 1 and leaves 5 for the record.
    if (k == TreeKind::Array) {
      if (Ops::size(t) == 0) return tr.fail(missing_field(tag));
      if (!variant_of(Ops::at(t, 0))) return false;
      return read_variant(tr, t, index, static_cast<Var&>(v), {}, 1, std::index_sequence_for<As...>{});
    }
    return tr.fail(invalid_type(unexpected(t), expect()));
  }

  static void write(Writer& w, const T& v) {
    // index() and std::visit are used on the plain std::variant, so T can be that variant or a
    // type derived from it.
    const Var& var = static_cast<const Var&>(v);
    std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::write(w, a, shape_v<T>.tag, kWords[var.index()]);
        },
        var);
  }
  static nlohmann::json to_value(const T& v) {
    const Var& var = static_cast<const Var&>(v);
    return std::visit(
        [&](const auto& a) {
          using A = std::remove_cvref_t<decltype(a)>;
          return RecordOps<A, std::remove_cvref_t<decltype(shape_v<A>)>>::to_value(a, shape_v<T>.tag,
                                                                                   kWords[var.index()]);
        },
        var);
  }
};

template <DescribedTagged T>
struct Codec<T, void> {
  static constexpr bool kKnown = true;
  using Ops = TaggedOps<T, std::remove_cvref_t<decltype(shape_v<T>)>>;
  static bool read(Reader& r, T& v, unsigned) { return Ops::read(r, v); }
  template <class Tree>
  static bool read_tree(TreeReader& tr, const Tree& t, T& v, unsigned) {
    return Ops::read_tree(tr, t, v);
  }
  static void write(Writer& w, const T& v, unsigned) { Ops::write(w, v); }
  static nlohmann::json to_value(const T& v, unsigned) { return Ops::to_value(v); }
};

}  // namespace tessivar::json::detail
