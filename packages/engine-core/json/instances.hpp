// json/instances: the reading and writing of records as declarations, for
// the files that use a record without describing it. Each record family's
// .cpp includes json/record.hpp (the definitions) and instantiates its
// records once with TESSIVAR_JSON_DEFINE; its header lists the same records
// with TESSIVAR_JSON_DECLARE, so no other file instantiates them again.
// A record used as a top-level list or map gets its own pair of lines.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "json/error.hpp"

namespace tessivar::json {

// Defined in json/record.hpp, which says what each one does.
template <class T>
Result<T, Error> read(std::string_view document);
template <class T>
Result<T, Error> read_value(const nlohmann::json& value);
template <class T>
void append_pretty(std::string& out, const T& value);
template <class T>
void append_compact(std::string& out, const T& value);
template <class T>
std::string write_pretty(const T& value);
template <class T>
std::string write_compact(const T& value);
template <class T>
nlohmann::json to_value(const T& value);

}  // namespace tessivar::json

// Both at global scope with the type fully qualified; a map's comma is fine:
// TESSIVAR_JSON_DECLARE(std::map<std::string, ::tessivar::records::X>);
#define TESSIVAR_JSON_INSTANCES_(prefix, ...)                                                                       \
  prefix template ::tessivar::Result<__VA_ARGS__, ::tessivar::json::Error> tessivar::json::read<__VA_ARGS__>(       \
      std::string_view);                                                                                            \
  prefix template ::tessivar::Result<__VA_ARGS__, ::tessivar::json::Error> tessivar::json::read_value<__VA_ARGS__>( \
      const nlohmann::json&);                                                                                       \
  prefix template void tessivar::json::append_pretty<__VA_ARGS__>(std::string&, const __VA_ARGS__&);                \
  prefix template void tessivar::json::append_compact<__VA_ARGS__>(std::string&, const __VA_ARGS__&);               \
  prefix template std::string tessivar::json::write_pretty<__VA_ARGS__>(const __VA_ARGS__&);                        \
  prefix template std::string tessivar::json::write_compact<__VA_ARGS__>(const __VA_ARGS__&);                       \
  prefix template nlohmann::json tessivar::json::to_value<__VA_ARGS__>(const __VA_ARGS__&)
#define TESSIVAR_JSON_DECLARE(...) TESSIVAR_JSON_INSTANCES_(extern, __VA_ARGS__)
#define TESSIVAR_JSON_DEFINE(...) TESSIVAR_JSON_INSTANCES_(, __VA_ARGS__)
