/*
 * Writes single type and importance entries into JSON text, and parses the query string of the
 * item listing. The parser walks the pairs from left to right, decodes each one, picks the field
 * it fills and stops at the first error, so a failed read returns no partial query.
 */
#include "records/memory.hpp"

#include "base/utf8.hpp"
#include "json/entry.hpp"
#include "json/record.hpp"
#include "net/form.hpp"

namespace tessivar::records {
namespace {

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; a "%"
// that does not start two hex digits stays as it is. Ill-formed UTF-8 in the
// decoded bytes becomes U+FFFD, so broken text goes no further.
std::string form_decode(std::string_view s) { return utf8::make_valid(net::percent_decode(s, true)); }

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
  json::put_key(out, "type", first);
  json::append_compact(out, kind);
}

void put_importance(std::string& out, std::uint8_t importance, bool first) {
  json::put_key(out, "importance", first);
  // to_string widens the byte to int and gives digits, 5 as "5"; appending the uint8_t itself
  // would add a raw character.
  out += std::to_string(importance);
}

Result<ItemsQuery, std::string> read_items_query(std::string_view query) {
  ItemsQuery out;
  bool seen_include_old = false;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without another "&" the pair is the whole rest, and the emptied query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Decoding comes after splitting, so "q=a%26b" yields the single value "a&b".
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

    QueryField field = items_query_field(key);
    std::optional<std::string>* slot = field == QueryField::Project ? &out.project
                                       : field == QueryField::Scope ? &out.scope
                                       : field == QueryField::Type  ? &out.type
                                       : field == QueryField::Q     ? &out.q
                                                                    : nullptr;
    // Unknown keys are skipped before the duplicate check, so they may repeat.
    if (field == QueryField::Other) continue;
    // An empty value still fills its slot, so "q=&q=a" is a duplicate. include_old cannot tell
    // "false" from unset and needs its own flag.
    bool seen = slot ? slot->has_value() : seen_include_old;
    if (seen) return Err("duplicate field `" + key + "`");
    if (slot) {
      *slot = std::move(value);
      continue;
    }
    // Exact words only: "includeOld" without a value or with "1" fails.
    if (value != "true" && value != "false") return Err(std::string("provided string was not `true` or `false`"));
    out.include_old = value == "true";
    seen_include_old = true;
  }
  return out;
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::MemoryKind);
TESSIVAR_JSON_DEFINE(tessivar::records::ExportItem);
TESSIVAR_JSON_DEFINE(tessivar::records::ExportFile);
