// records/api/memory: the memory routes' request bodies: new items, patches,
// recall queries, imports with their candidates, import previews and the
// memory switch.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/memory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::records::api {

// type is plain text here, not the MemoryKind that Candidate uses, so the struct itself puts no
// limit on the word.
struct NewItem {
  std::string content;
  std::string type;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  // std::uint8_t holds 0 to 255 and the type sets no narrower range. No value is distinct from an
  // importance of 0.
  std::optional<std::uint8_t> importance;
  std::optional<std::string> supersedes;
  std::optional<std::string> agent;
  std::optional<std::string> app;
  std::optional<std::string> run;
};
constexpr auto json_shape(const NewItem*) {
  using T = NewItem;
  // All nine fields carry json::has_default, content and type among them. Those two start as empty
  // strings, so code that takes a NewItem has to expect empty text in either.
  return json::record<T>(
      "NewItem", json::field("content", &T::content, json::has_default),
      json::field("type", &T::type, json::has_default), json::field("project", &T::project, json::has_default),
      json::field("tags", &T::tags, json::has_default), json::field("importance", &T::importance, json::has_default),
      json::field("supersedes", &T::supersedes, json::has_default), json::field("agent", &T::agent, json::has_default),
      json::field("app", &T::app, json::has_default), json::field("run", &T::run, json::has_default));
}

// tags is an optional vector so that a patch can tell no value from a list that is present but
// empty. A plain vector, as in NewItem, would merge the two cases.
struct Patch {
  std::optional<std::string> content;
  std::optional<std::string> type;
  std::optional<std::uint8_t> importance;
  std::optional<std::vector<std::string>> tags;
};
constexpr auto json_shape(const Patch*) {
  using T = Patch;
  return json::record<T>(
      "Patch", json::field("content", &T::content, json::has_default), json::field("type", &T::type, json::has_default),
      json::field("importance", &T::importance, json::has_default), json::field("tags", &T::tags, json::has_default));
}

struct RecallQuery {
  std::string query;
  std::optional<std::string> project;
  std::vector<std::string> types;
  // An empty optional and a limit of 0 are different values; the same holds for budget_tokens.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> budget_tokens;
};
constexpr auto json_shape(const RecallQuery*) {
  using T = RecallQuery;
  // limit and budgetTokens need two flags, joined with | into one argument; the other fields pass
  // json::has_default alone.
  return json::record<T>("RecallQuery", json::field("query", &T::query, json::has_default),
                         json::field("project", &T::project, json::has_default),
                         json::field("types", &T::types, json::has_default),
                         json::field("limit", &T::limit, json::has_default | json::as_usize),
                         json::field("budgetTokens", &T::budget_tokens, json::has_default | json::as_usize));
}

// Unlike NewItem, the kind is a typed MemoryKind, and a default-built candidate starts as
// MemoryKind::Project and unchecked.
struct Candidate {
  std::string content;
  MemoryKind type = MemoryKind::Project;
  std::optional<std::string> project;
  std::optional<std::string> project_name;
  std::vector<std::string> tags;
  std::optional<std::string> file;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  std::vector<std::string> status;
  std::optional<std::string> similar_to;
  bool checked = false;
};
constexpr auto json_shape(const Candidate*) {
  using T = Candidate;
  // content, type and project carry no flag; the other eight fields carry json::has_default. That
  // makes project the one optional member without it, unlike projectName next to it.
  return json::record<T>(
      "Candidate", json::field("content", &T::content), json::field("type", &T::type),
      json::field("project", &T::project), json::field("projectName", &T::project_name, json::has_default),
      json::field("tags", &T::tags, json::has_default), json::field("file", &T::file, json::has_default),
      json::field("importance", &T::importance, json::has_default),
      json::field("createdAt", &T::created_at, json::has_default), json::field("status", &T::status, json::has_default),
      json::field("similarTo", &T::similar_to, json::has_default),
      json::field("checked", &T::checked, json::has_default));
}

// Holds its candidates by value, and items may be empty.
struct ImportRequest {
  std::string source;
  std::string label;
  std::vector<Candidate> items;
};
constexpr auto json_shape(const ImportRequest*) {
  using T = ImportRequest;
  return json::record<T>("ImportRequest", json::field("source", &T::source, json::has_default),
                         json::field("label", &T::label, json::has_default),
                         json::field("items", &T::items, json::has_default));
}

struct PreviewPaste {
  std::string assistant;
  std::string text;
};
constexpr auto json_shape(const PreviewPaste*) {
  using T = PreviewPaste;
  // The shape's name is PreviewRequest::Paste, not the struct's own name; the folder and file
  // shapes are named the same way.
  return json::record<T>("PreviewRequest::Paste", json::field("assistant", &T::assistant),
                         json::field("text", &T::text));
}

struct PreviewFolder {
  std::string path;
};
constexpr auto json_shape(const PreviewFolder*) {
  using T = PreviewFolder;
  return json::record<T>("PreviewRequest::Folder", json::field("path", &T::path));
}

// Same layout as PreviewFolder but a type of its own: a path alone would not say whether a file or
// a folder is meant, so the alternative has to carry that.
struct PreviewFile {
  std::string path;
};
constexpr auto json_shape(const PreviewFile*) {
  using T = PreviewFile;
  return json::record<T>("PreviewRequest::File", json::field("path", &T::path));
}

using PreviewRequest = std::variant<PreviewPaste, PreviewFolder, PreviewFile>;
// A default-built PreviewRequest holds a PreviewPaste, because std::variant starts with its first
// alternative; reordering the list changes that.
constexpr auto json_shape(const PreviewRequest*) {
  // The source key names the alternative: source "folder" with path "notes" goes with
  // PreviewFolder, and the same path under "file" goes with PreviewFile. A new kind needs an entry
  // both here and in the std::variant list.
  return json::tagged<PreviewRequest>("PreviewRequest", "source", json::variant<PreviewPaste>("paste", "Paste"),
                                      json::variant<PreviewFolder>("folder", "Folder"),
                                      json::variant<PreviewFile>("file", "File"));
}

// enabled starts as true, so a default-built value has memory switched on.
struct MemorySettings {
  bool enabled = true;
};
constexpr auto json_shape(const MemorySettings*) {
  using T = MemorySettings;
  return json::record<T>("MemorySettings", json::field("enabled", &T::enabled, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::NewItem);
TESSIVAR_JSON_DECLARE(tessivar::records::api::Patch);
TESSIVAR_JSON_DECLARE(tessivar::records::api::RecallQuery);
TESSIVAR_JSON_DECLARE(tessivar::records::api::Candidate);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ImportRequest);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PreviewPaste);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PreviewFolder);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PreviewFile);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PreviewRequest);
TESSIVAR_JSON_DECLARE(tessivar::records::api::MemorySettings);
