// lazy_library: shared libraries opened at their first use instead of at the
// program's start, so a start maps only what it needs (the Secret Service
// client with GIO, libarchive). Callers bind a table of the few functions
// they call; a library that is not there is an error value, not a failed
// start.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tessivar::platform {

// The library to open for `soname`: itself, or in a build with test hooks
// the name in TESSIVAR_TEST_LIBRARY_<key> when that is set, so a test can
// name one that is missing.
std::string library_name(std::string_view key, const char* soname);

// Opens the library; it stays loaded for the process's life, so what is
// bound from it never dangles. The error names the library and the
// loader's reason.
Result<void*, std::string> open_library(const std::string& name);

// Binds `Calls` from the library for `soname` with `bind_all(binder,
// calls)`, once: later calls give the same table or the same error. A name
// a test put in place of `soname` is bound anew at each call (and kept).
template <class Calls, class BindAll>
Result<const Calls*, std::string> bound_once(std::string_view key, const char* soname, BindAll bind_all);

// The address of `symbol` in `library` (or a library it depends on), or an
// error naming the symbol.
Result<void*, std::string> library_symbol(void* library, const char* symbol);

// Binds each entry of a call table: `bind(table.member, "c_name")` for each,
// through `library_symbol`. Stops at the first missing symbol.
class TableBinder {
 public:
  explicit TableBinder(void* library) : library_(library) {}

  template <class F>
  void bind(F*& slot, const char* symbol) {
    if (!error_.empty()) return;
    auto found = library_symbol(library_, symbol);
    if (!found) {
      error_ = std::move(found).error();
      return;
    }
    slot = reinterpret_cast<F*>(*found);
  }

  // Empty when every symbol was found.
  const std::string& error() const { return error_; }

 private:
  void* library_;
  std::string error_;
};

template <class Calls, class BindAll>
Result<Calls, std::string> bind_table(const std::string& name, BindAll& bind_all) {
  auto library = open_library(name);
  if (!library) return Err(std::move(library).error());
  Calls calls;
  TableBinder binder(*library);
  bind_all(binder, calls);
  if (!binder.error().empty()) return Err(name + ": " + binder.error());
  return calls;
}

template <class Calls, class BindAll>
Result<const Calls*, std::string> bound_once(std::string_view key, const char* soname, BindAll bind_all) {
  std::string name = library_name(key, soname);
  if (name != soname) {
    auto loaded = bind_table<Calls>(name, bind_all);
    if (!loaded) return Err(std::move(loaded).error());
    return new Calls(*loaded);
  }
  static const Result<Calls, std::string> once = bind_table<Calls>(name, bind_all);
  if (!once) return Err(once.error());
  return &*once;
}

}  // namespace tessivar::platform
