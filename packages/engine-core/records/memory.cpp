#include "records/memory.hpp"

#include "json/record.hpp"
#include "base/utf8.hpp"
#include "crypto/hex.hpp"
#include "records/entry.hpp"

namespace tessivar::records {
namespace {

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so decoded query
// bytes never carry broken text further.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t n = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    std::uint32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    std::size_t k = 1;
    for (; n && k < n && i + k < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      // The second byte's range excludes overlong forms and surrogates.
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && b == 0xE0) lo = 0xA0;
      if (k == 1 && b == 0xED) hi = 0x9F;
      if (k == 1 && b == 0xF0) lo = 0x90;
      if (k == 1 && b == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (n && k == n) {
      utf8::append_code_point(out, cp);
      i += n;
      continue;
    }
    utf8::append_code_point(out, 0xFFFD);
    i += k;
  }
  return out;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; a "%"
// that does not start two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && i + 2 < s.size() && crypto::hex_digit_value(s[i + 1]) >= 0 && crypto::hex_digit_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(crypto::hex_digit_value(s[i + 1]) * 16 + crypto::hex_digit_value(s[i + 2]));
      i += 2;
      continue;
    }
    bytes += c;
  }
  return valid_utf8(bytes);
}

enum class QueryField { Project, Scope, Type, Q, IncludeOld, Other };

QueryField items_query_field(std::string_view key) {
  if (key == "project") return QueryField::Project;
  if (key == "scope") return QueryField::Scope;
  if (key == "type") return QueryField::Type;
  if (key == "q") return QueryField::Q;
  if (key == "includeOld") return QueryField::IncludeOld;
  return QueryField::Other;
}

}  // namespace

void put_kind(std::string& out, MemoryKind kind, bool first) {
  put_key(out, "type", first);
  json::append_compact(out, kind);
}

void put_importance(std::string& out, std::uint8_t importance, bool first) {
  put_key(out, "importance", first);
  out += std::to_string(importance);
}

Result<ItemsQuery, std::string> read_items_query(std::string_view query) {
  ItemsQuery out;
  bool seen_include_old = false;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    QueryField field = items_query_field(key);
    std::optional<std::string>* slot = field == QueryField::Project ? &out.project
                                       : field == QueryField::Scope ? &out.scope
                                       : field == QueryField::Type  ? &out.type
                                       : field == QueryField::Q     ? &out.q
                                                                    : nullptr;
    if (field == QueryField::Other) continue;
    bool seen = slot ? slot->has_value() : seen_include_old;
    if (seen) return Err("duplicate field `" + key + "`");
    if (slot) {
      *slot = std::move(value);
      continue;
    }
    if (value != "true" && value != "false") return Err(std::string("provided string was not `true` or `false`"));
    out.include_old = value == "true";
    seen_include_old = true;
  }
  return out;
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::MemoryKind);
TESSIVAR_JSON_DEFINE(tessivar::records::ExportItem);
