// abi_mirror: compares a library's own declaration of a function with the
// one written by hand for binding it at run time (gio_calls, archive_calls).
// Mirror<T> rewrites a type of the library's header into the hand-written
// form: each library type named in a specialization becomes its stand-in,
// an enum its underlying integer, and pointers, const and function types
// are rewritten part by part. Only the *_check.cpp sources include it.
#pragma once

#include <type_traits>

namespace tessivar::platform::abi {

template <class T, class = void>
struct Mirror {
  using type = T;
};
template <class T>
using mirror_t = typename Mirror<T>::type;

template <class T>
struct Mirror<T, std::enable_if_t<std::is_enum_v<T>>> {
  using type = std::underlying_type_t<T>;
};
template <class T>
struct Mirror<T*> {
  using type = mirror_t<T>*;
};
template <class T>
struct Mirror<const T> {
  using type = const mirror_t<T>;
};
template <class R, class... A>
struct Mirror<R(A...)> {
  using type = mirror_t<R>(mirror_t<A>...);
};
template <class R, class... A>
struct Mirror<R(A..., ...)> {
  using type = mirror_t<R>(mirror_t<A>..., ...);
};

// The library's type `Real` stands as `Mine` in the hand-written tables.
#define TESSIVAR_ABI_STANDS_FOR(Real, Mine)      \
  template <>                                    \
  struct tessivar::platform::abi::Mirror<Real> { \
    using type = Mine;                           \
  };

// Fails the build when the header's declaration of `symbol` is not the
// table's `member` once rewritten.
#define TESSIVAR_ABI_SAME(Table, member, symbol, ...)                                                            \
  static_assert(std::is_same_v<tessivar::platform::abi::mirror_t<decltype(&::symbol)>, decltype(Table::member)>, \
                #symbol ": the hand-written declaration differs from the library's header");

}  // namespace tessivar::platform::abi
