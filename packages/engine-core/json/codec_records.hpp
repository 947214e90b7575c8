// json/codec_records: records read and written field by field from their
// descriptors: required, optional and defaulted fields, omitted ones.
// Internal to the JSON layer (json/codec.hpp puts the parts together).
#pragma once

#include "json/codec_containers.hpp"
#include "json/codec_core.hpp"

namespace tessivar::json::detail {

// A field whose codec can be absent (std::optional).
template <class M>
constexpr bool is_optional_field() {
  // Asks whether the codec declares kOptional at all, not what its value is. The codec of
  // std::optional does.
  return requires { Codec<M>::kOptional; };
}

// Declared without a body, so a shape that does not match the specialization below fails to
// compile.
template <class T, class Shape>
struct RecordOps;

// Keyed reads go from the key to a field index (find), from the index to the typed member
// (on_field) and on to that member's codec, then settle deals with the fields that did not come.
// Array reads and writes walk the fields in declaration order instead. An index means the same
// field in the shape's tuple, in the name and flag tables and in Seen, so all of them must keep
// that one order.
template <class T, class... Fs>
struct RecordOps<T, RecordShape<T, Fs...>> {
  using Shape = RecordShape<T, Fs...>;
  // A record without fields still gets arrays of one slot, as the ternaries below show. That spare
  // slot is no field, so find runs to N and not to the size of the array.
  static constexpr std::size_t N = sizeof...(Fs);
  using Seen = std::array<bool, N == 0 ? 1 : N>;

  template <std::size_t I>
  static constexpr const auto& field_at(const Shape& s) {
    return std::get<I>(s.fields);
  }
  static constexpr std::array<std::string_view, N == 0 ? 1 : N> names(const Shape& s) {
    std::array<std::string_view, N == 0 ? 1 : N> a{};
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((a[i++] = f.key), ...);
        },
        s.fields);
    return a;
  }

  static constexpr std::array<bool, N == 0 ? 1 : N> written_only(const Shape& s) {
    std::array<bool, N == 0 ? 1 : N> a{};
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((a[i++] = (f.flags & write_only) != 0), ...);
        },
        s.fields);
    return a;
  }
  // The fields a reader takes, in the array form too (write_only ones come last).
  static constexpr std::size_t readable() {
    // Counts the slots that are not write_only. In a record without fields the spare slot would
    // count as 1, hence the test of N at the end.
    std::size_t n = 0;
    for (bool w : written_only(shape_v<T>)) n += w ? 0 : 1;
    return N == 0 ? 0 : n;
  }

  // A write_only field's key reads as an undeclared one.
  static int find(const Shape& s, std::string_view key) {
    // Both tables are computed at compile time from the shape; a lookup is a plain scan over them.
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
    // The comma makes the matching arm true whatever f returned, so the fold stops there and the
    // result of f travels in ok. For index 2 the arms 0 and 1 are false, then f runs with the
    // constant 2. An index that fits no field gives false.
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
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // The index advances for each field, also after a failure, so it stays in step
                // with Seen. settle_one runs only for fields that were not seen and so cannot
                // reset an optional that was read. With a seen, b optional, c and d required and
                // all three missing, b is reset, c is reported and d is not looked at.
                std::size_t k = i++;
                if (!ok || seen[k] || settle_one(f, rec)) return;
                ok = fail(missing_field(f.key));
              }(),
              ...);
        },
        s.fields);
    return ok;
  }
  template <class Fd>
  static bool settle_one(const Fd& f, T& rec) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    // Leaves in the member whatever rec held before the read, so the default is the one the
    // caller's object was built with. As this comes before the optional case, an optional with a
    // default keeps it instead of being reset.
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
    // Gives 0 on failure, '{' for the keyed form, and another value for the array form. The
    // closing call below has to match the form that was opened.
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
        // Without a catch-all member, the value of an undeclared key is still read past, so that
        // the reader stands at the next key. With one, the value is set aside until the record is
        // complete.
        if (s.others == nullptr) {
          if (!r.object_colon() || !r.ignore_value()) return false;
          continue;
        }
        NodeEntry& e = others.emplace_back();
        e.key.assign(key);
        if (!r.object_colon() || !r.read_content(e.value)) return false;
        continue;
      }
      // Tested before the value is read, so a second value does not overwrite the member. This is
      // stricter than the map codec, where the later value wins.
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
    // Filled last, so a failure above leaves the catch-all member as it was. A repeated undeclared
    // key keeps its later value.
    if (s.others != nullptr) {
      Others& o = rec.*(s.others);
      o.clear();
      for (const NodeEntry& e : others) o.insert_or_assign(e.key, to_json(e.value));
    }
    return true;
  }

  static bool read_seq(Reader& r, const Shape& s, T& rec, const Expect& e) {
    // These are shared by all the fields: first tracks the start of the array, and ended stops
    // further calls to next_element once the array is over. The fold cannot be left early, so ok
    // turns the remaining steps into no-ops.
    bool first = true, ended = false;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::size_t k = i++;
                if (ok) ok = read_seq_one(r, f, rec, e, k, first, ended);
              }(),
              ...);
        },
        s.fields);
    return ok;
  }
  template <class Fd>
  static bool read_seq_one(Reader& r, const Fd& f, T& rec, const Expect& e, std::size_t i, bool& first, bool& ended) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if (f.flags & write_only) return true;
    int has = ended ? 0 : r.next_element(first);
    if (has < 0) return false;
    if (has == 0) {
      ended = true;
      if (f.flags & has_default) return true;
      // Field i found no element, so i is also the number of elements that were there: with three
      // required fields and two elements, the reported length is 2.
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
    // A record with a catch-all member has no array form, as an element has no key to be stored
    // under.
    if (k == TreeKind::Array && s.others == nullptr) return read_tree_seq(tr, s, t, rec, e, offset);
    return tree_fail_type(tr, t, e);
  }

  template <class Tree>
  static bool read_tree_keyed(TreeReader& tr, const Shape& s, const Tree& t, T& rec, std::string_view skip) {
    using Ops = TreeOps<Tree>;
    Seen seen{};
    Others others;
    bool ok = Ops::each_entry(t, [&](std::string_view key, const Tree& v) {
      // The tag is no field of the record; without this test it would end up among the undeclared
      // entries.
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
    // The elements that belong to the record, so that field indexes and reported lengths start at
    // 0 after the offset. Four elements with offset 1 give size 3, and field 0 reads element 1.
    // The offset must not exceed the length of the array.
    std::size_t size = Ops::size(t) - offset;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::size_t k = i++;
                if (ok) ok = read_tree_seq_one(tr, f, t, rec, e, k, offset, size);
              }(),
              ...);
        },
        s.fields);
    if (!ok) return false;
    // Too few elements were dealt with field by field; this catches too many. The content flag
    // changes only the wording of the error, as both cases fail.
    if (size <= readable()) return true;
    if (tr.content) return tr.fail(invalid_length(size, elements_in_sequence(readable())));
    return tr.fail(invalid_length(size, "fewer elements in array"));
  }
  template <class Fd, class Tree>
  static bool read_tree_seq_one(TreeReader& tr, const Fd& f, const Tree& t, T& rec, const Expect& e, std::size_t i,
                                std::size_t offset, std::size_t size) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    // The skipped field still uses up its index, and elements are fetched by index. A write_only
    // field between others would therefore shift the ones after it, which is why such fields must
    // stand last.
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
    // The tag goes out ahead of the fields, so a reader meets it first.
    if (!tag.empty()) {
      w.key(tag);
      w.string(word);
    }
    std::apply([&](const auto&... f) { (write_one(w, f, rec), ...); }, s.fields);
    if (s.others != nullptr) {
      for (const auto& [k, v] : rec.*(s.others)) {
        // An entry that shares its key with a readable field or with the tag is left out, even
        // when that field was itself omitted above.
        if (find(s, k) >= 0 || (!tag.empty() && k == tag)) continue;
        w.key(k);
        w.value(v);
      }
    }
    w.end_object();
  }
  template <class Fd, class M>
  static bool omitted(const Fd& f, const M& m) {
    // Has an effect on unset optionals and on free values that are null; for other types is_absent
    // is false.
    if ((f.flags & omit_absent) && is_absent(m)) return true;
    // Scalars only: comparing a whole record or variant would need its ==.
    if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
      if (f.flags & omit_default) {
        // Compared with the member of a default-built record, not with zero: a member initialised
        // to 5 is left out at 5 and written at 0. The record is built once and kept.
        static const T kDefault{};
        return m == kDefault.*(f.member);
      }
    } else if constexpr (!std::is_same_v<M, nlohmann::json> && requires { m.empty(); }) {
      // A string, list, set or map: its default is the empty one.
      if (f.flags & omit_default) return m.empty();
    }
    return false;
  }
  template <class Fd>
  static void write_one(Writer& w, const Fd& f, const T& rec) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    const M& m = rec.*(f.member);
    // Decided before the key is written, since a key must be followed by a value.
    if (omitted(f, m)) return;
    w.key(f.key);
    Codec<M>::write(w, m, f.flags);
  }

  static nlohmann::json to_value(const T& rec, std::string_view tag = {}, std::string_view word = {}) {
    const Shape& s = shape_v<T>;
    nlohmann::json o = nlohmann::json::object();
    auto& obj = o.get_ref<nlohmann::json::object_t&>();
    // Copied in first, so that the fields and then the tag, stored with insert_or_assign, replace
    // entries of the same key.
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

// Connects a described record to its RecordOps. The flags of the field that holds the record are
// ignored here; inside, each field passes its own flags to its codec.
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

}  // namespace tessivar::json::detail
