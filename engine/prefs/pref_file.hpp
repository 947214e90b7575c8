// pref_file: how the preference routes keep their small files in the engine
// folder. Reads are lenient (anything that does not read as the record is
// "no record", the caller takes its defaults, the file stays untouched);
// saves replace the file atomically, writers of one file taking turns.
#pragma once

#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::prefs {

// <engine folder>/<name>, the engine folder looked up at each call so a
// moved HOME is followed.
std::filesystem::path engine_file(std::string_view name);

// The file's bytes when it exists, reads and is valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& file);

template <class T>
std::optional<T> read_record(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto record = json::read<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Writes the text whole through a temp file and a rename; on failure the
// 500 `save_failed` reply with the OS error text.
std::optional<api::ErrorReply> save_text(const std::filesystem::path& file, std::string_view text);

template <class T>
std::optional<api::ErrorReply> save_record(const std::filesystem::path& file, const T& record) {
  return save_text(file, json::write_pretty(record));
}

// 200 with the record's compact JSON, keys in declaration order.
template <class T>
api::Reply record_reply(const T& record) {
  return api::json_text_reply(200, json::write_compact(record));
}

}  // namespace tessivar::prefs
