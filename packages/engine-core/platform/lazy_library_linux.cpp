#include "platform/lazy_library.hpp"

#include "base/test_hooks.hpp"

#include <dlfcn.h>

namespace tessivar::platform {

std::string library_name(std::string_view key, const char* soname) {
  return test_hooks::build_value("LIBRARY_" + std::string(key), soname);
}

Result<void*, std::string> open_library(const std::string& name) {
  // Local: the library's symbols never take the place of a same-named one
  // the program or another library already has.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Err("could not load " + name + ": " + (why != nullptr ? why : "unknown reason"));
  }
  return handle;
}

Result<void*, std::string> library_symbol(void* library, const char* symbol) {
  ::dlerror();
  void* address = ::dlsym(library, symbol);
  if (address == nullptr) return Err(std::string("the loaded library has no ") + symbol);
  return address;
}

}  // namespace tessivar::platform
