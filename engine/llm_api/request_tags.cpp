/*
 * Finds a request header by name, whatever its case, and uses it to settle which app a caller
 * speaks for.
 */
#include "llm_api/request_tags.hpp"

#include <algorithm>

namespace tessivar::llm_api {

std::optional<std::string> header_text(const std::vector<api::Header>& headers, std::string_view name) {
  // The first match decides: if it holds a refused byte the answer is none, even when a second
  // header of that name would pass.
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const api::Header& h) { return api::iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  bool printable = std::all_of(it->value.begin(), it->value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  if (!printable) return std::nullopt;
  return it->value;
}

std::string app_id(const api::Caller& caller, const std::vector<api::Header>& headers) {
  if (caller.app == "shellet" && header_text(headers, "x-engine-app") == "shellet-plus") return "shellet-plus";
  return caller.app;
}

}  // namespace tessivar::llm_api
