// The text rules the memory operations share.
#include "memory/memory.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "memory/scrub.hpp"

#include <algorithm>
#include <climits>

namespace tessivar::memory {
namespace {

constexpr std::size_t kProjectLimit = 1024;  // octets of a project key
constexpr std::size_t kTagChars = 32;
constexpr std::size_t kTagLimit = 8;

bool is_drive_path(std::string_view p) { return p.size() >= 2 && ascii::is_alpha(p[0]) && p[1] == ':'; }

// Whether the key names its folder in a second way: a "." or ".."
// component, or an empty one inside it. Two keys of one folder would each
// read the other's lines back as their own and delete each other's items;
// through ".." a key could reach a folder it does not name at all.
bool has_alias_step(std::string_view p, bool network) {
  std::size_t at = network ? 2 : p.starts_with('/') ? 1 : 0;
  // Only a root keeps its last slash ("/", "c:/").
  std::size_t end_all = p.ends_with('/') ? p.size() - 1 : p.size();
  while (at < end_all) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos || end > end_all) end = end_all;
    std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string_view kind_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Project: return "project";
    case MemoryKind::User: return "user";
    case MemoryKind::Episode: return "episode";
    case MemoryKind::Skill: return "skill";
  }
  return "project";
}

std::optional<MemoryKind> parse_kind(std::string_view text) {
  std::string word = ascii::lower(utf8::trim_space(text));
  if (word == "project" || word == "rule" || word == "decision") return MemoryKind::Project;
  if (word == "user" || word == "preference") return MemoryKind::User;
  if (word == "episode" || word == "event") return MemoryKind::Episode;
  if (word == "skill" || word == "recipe") return MemoryKind::Skill;
  return std::nullopt;
}

std::optional<std::string> normalize_project(std::string_view text) {
  std::string p(utf8::trim_space(text));
  if (p.empty()) return std::nullopt;
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/' && p[p.size() - 2] != ':') p.pop_back();
  bool drive = is_drive_path(p);
  bool network = p.starts_with("//");
  if (!drive && !network && !p.starts_with('/')) return std::nullopt;
  if (p.size() > kProjectLimit || p.find('\0') != std::string::npos) return std::nullopt;
  if (has_alias_step(p, network)) return std::nullopt;
  if (drive || network) return unicode::lower(p);
  return p;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  // Secrets are looked for before lower-casing, which would hide the
  // case-sensitive key forms, and in all tags at once first: most hold
  // none, and a scan of the whole costs what one of a single tag does.
  std::string all;
  for (const std::string& tag : tags) all.append(tag).append("\n");
  bool any_secret = scrub::scrub_secrets(all).changed;

  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    if (out.size() == kTagLimit) break;
    std::string_view trimmed = utf8::trim_space(tag);
    // No part of a tag that held a secret is kept.
    if (any_secret && scrub::scrub_secrets(trimmed).changed) continue;
    std::string lowered = unicode::lower(trimmed);
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < lowered.size() && chars < kTagChars;) {
      char32_t cp = 0;
      std::size_t n = utf8::decode(lowered, i, cp);
      if (n == 0) {
        ++i;
        continue;
      }
      if (cp == '-' || cp == '_' || unicode::is_alnum(cp)) {
        kept.append(lowered, i, n);
        ++chars;
      }
      i += n;
    }
    if (kept.empty() || std::find(out.begin(), out.end(), kept) != out.end()) continue;
    out.push_back(std::move(kept));
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) { return utf8::collapse_space(text); }

std::string fts_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : term)
      if (c != '"') out += c;
    out += "\"*";
  }
  return out;
}

std::string new_id() { return crypto::short_id(12); }

std::int64_t now_ms() {
  std::uint64_t ms = clock::unix_ms();
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
}

}  // namespace tessivar::memory
