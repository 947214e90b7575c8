// creations_api: the saved creations of client apps under <home root>/pallex,
// which never follows a moved data folder: one JSON record per creation in
// one folder per collection, and the media files beside it. Keeps no state:
// every request asks the disk.
#pragma once

#include "api/http/error_reply.hpp"
#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::creations_api {

inline constexpr std::size_t kRecordBodyLimit = 9'437'184;
inline constexpr std::size_t kMaxRecord = 8'388'608;  // the compact form
inline constexpr std::size_t kFileBodyLimit = 269'484'032;

// The home root's "pallex" folder, then the collection word unchanged.
std::filesystem::path collection_dir(std::string_view collection);

// The collection first, so an unknown one is told before a bad id; with no
// id (the listing) only the collection.
Status<api::ErrorReply> check_collection_and_id(std::string_view collection, std::optional<std::string_view> id);

// Blocking. Readers see the old file or the new one, never a part; writers
// of one file take turns. Errors are OS error texts.
Status<std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Blocking. The listing's summaries, newest first; what cannot be read is
// left out.
std::vector<nlohmann::json> list_collection(std::string_view collection);

// The audio type the leading bytes show, or nothing; needs 12 bytes.
std::optional<std::string_view> sniff_audio(std::string_view bytes);

// A file name of the route, mapped for serving.
struct ServedFile {
  std::filesystem::path path;
  std::optional<std::string_view> mime;  // nothing: sniffed from the bytes
};
// Nothing when the table has no such name for the collection. Expects a
// checked collection and id.
std::optional<ServedFile> served_file(std::string_view collection, std::string_view id, std::string_view name);

// An accepted upload: the extension of its file on disk and its limit.
struct UploadType {
  std::string_view ext;
  std::size_t limit = 0;
};
// What an upload of the name writes in the collection, known before its
// bytes; nothing when no bytes could make it accepted, and upload_type then
// gives the refusal whatever the head.
std::optional<UploadType> upload_target(std::string_view collection, std::string_view name);
// The type the leading bytes give the name in the collection, or the
// refusal; at most the first 13 bytes are looked at.
inline constexpr std::size_t kUploadHead = 13;
Result<UploadType, api::ErrorReply> upload_type(std::string_view collection, std::string_view name,
                                                std::string_view head);

// `<collection folder>/<id>.json`.
std::filesystem::path record_path(std::string_view collection, std::string_view id);

}  // namespace tessivar::creations_api
