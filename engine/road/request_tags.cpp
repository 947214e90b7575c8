/*
 * Reads the tags of a request from its caller and headers. Each header lookup goes through
 * header_text, so a value with a forbidden byte counts as missing and costs the request only that
 * tag.
 */
#include "road/request_tags.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace tessivar::road {

std::optional<std::string> header_text(const std::vector<api::Header>& headers, std::string_view name) {
  // The first header of that name decides; a later duplicate is not tried, even when the first is
  // unprintable.
  auto it =
      std::find_if(headers.begin(), headers.end(), [&](const api::Header& h) { return api::iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  bool printable = std::all_of(it->value.begin(), it->value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  if (!printable) return std::nullopt;
  return it->value;
}

std::string app_id(const api::Caller& caller, const std::vector<api::Header>& headers) {
  // A missing header compares unequal, and the match is case-sensitive and untrimmed.
  if (caller.app == "shellet" && header_text(headers, "x-engine-app") == "shellet-plus") return "shellet-plus";
  return caller.app;
}

std::optional<std::string> tag_text(const std::vector<api::Header>& headers, std::string_view name) {
  auto text = header_text(headers, name);
  if (!text) return std::nullopt;
  // Printable ASCII only, so characters are bytes.
  std::string_view trimmed = ascii::trim(*text, " \t");
  if (trimmed.empty()) return std::nullopt;
  // The cut comes after the trim, so leading blanks don't use up the 120 characters.
  return std::string(trimmed.substr(0, kTagChars));
}

RequestTags request_tags(const api::Caller& caller, const std::vector<api::Header>& headers) {
  return RequestTags{app_id(caller, headers), tag_text(headers, "x-engine-run"), tag_text(headers, "x-engine-label"),
                     tag_text(headers, "x-engine-task")};
}

}  // namespace tessivar::road
