// The creation files on disk: the collections, the file-name table, the
// leading-byte tests and the audio detection.
#include "creations_api/creations.hpp"

#include "base/media_types.hpp"
#include "files/state_file.hpp"
#include "pallex/stores.hpp"
#include "paths/paths.hpp"
#include "records/api/sort_orders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tessivar::creations_api {

namespace fs = std::filesystem;

namespace {

// collection_dir puts the word into a path unchanged, so matching it against this list is what
// confines requests to these four folders. A new collection needs its word here before any route
// accepts it.
constexpr std::array<std::string_view, 4> kCollections = {"models", "motion", "voices", "designs"};

// In order 64, 256 and 40 MiB; model.glb shares the picture limit.
constexpr std::size_t kMaxPicture = 67'108'864;
constexpr std::size_t kMaxVideo = 268'435'456;
constexpr std::size_t kMaxAudio = 41'943'040;

constexpr std::string_view kNotMedia = "The file is not a valid PNG, GLB or MP4.";

bool has_at(std::string_view bytes, std::size_t at, std::string_view text) {
  // The length is tested first because substr throws when its start lies past the end. "WAVE" at 8
  // therefore needs 12 bytes, and shorter input is simply no match.
  return bytes.size() >= at + text.size() && bytes.substr(at, text.size()) == text;
}

bool is_png(std::string_view head) { return media_types::sniff_image(head) == "image/png"; }
bool is_gltf(std::string_view head) { return has_at(head, 0, "glTF"); }
// The 13 bytes equal kUploadHead, so a caller must pass a full head. sniff_audio reads the same
// "ftyp" mark as audio/mp4, so the name decides: the same bytes can pass as "video.mp4" or as
// "music".
bool is_mp4(std::string_view head) { return head.size() >= 13 && has_at(head, 4, "ftyp"); }
bool is_audio(std::string_view head) { return sniff_audio(head).has_value(); }
// An empty result compares unequal to the text, so unknown bytes are no MP3.
bool is_mp3(std::string_view head) { return sniff_audio(head) == "audio/mpeg"; }

// The names a client uses, first match wins; an empty collection is any.
struct NamedFile {
  std::string_view name;
  std::string_view collection;
  // Follows the id in the stored name: "music" of the creation "a1" is the file a1.music.
  std::string_view ext;
  std::optional<std::string_view> mime;  // nothing: sniffed on every read
  std::size_t limit;
  bool (*accepts)(std::string_view head);
};
constexpr std::array<NamedFile, 6> kNamedFiles = {{
    {"preview.png", "", "png", "image/png", kMaxPicture, is_png},
    {"model.glb", "models", "glb", "model/gltf-binary", kMaxPicture, is_gltf},
    {"video.mp4", "motion", "mp4", "video/mp4", kMaxVideo, is_mp4},
    {"music", "motion", "music", std::nullopt, kMaxAudio, is_audio},
    {"voice", "motion", "voice", std::nullopt, kMaxAudio, is_audio},
    {"audio.mp3", "voices", "mp3", "audio/mpeg", kMaxAudio, is_mp3},
}};

// The pointer leads into the constant table, so it stays valid after the call. A name that exists
// only in another collection gives null.
const NamedFile* named_file(std::string_view collection, std::string_view name) {
  for (const NamedFile& row : kNamedFiles) {
    if (row.name == name && (row.collection.empty() || row.collection == collection)) return &row;
  }
  return nullptr;
}

// A model version of a 3D project: "<name>.glb" with a name of the id rule.
std::optional<std::string_view> model_part(std::string_view name) {
  if (!name.ends_with(".glb")) return std::nullopt;
  // "v2.glb" gives "v2". The id rule on this part matters because served_file puts the name into a
  // path.
  std::string_view stem = name.substr(0, name.size() - 4);
  if (!pallex::is_valid_id(stem)) return std::nullopt;
  return stem;
}

}  // namespace

fs::path collection_dir(std::string_view collection) { return paths::home_root() / "pallex" / std::string(collection); }

Status<api::ErrorReply> check_collection_and_id(std::string_view collection, std::optional<std::string_view> id) {
  if (std::find(kCollections.begin(), kCollections.end(), collection) == kCollections.end())
    return Err(api::error(404, "not_found", "Unknown collection."));
  if (id && !pallex::is_valid_id(*id)) return Err(api::error(400, "invalid_id", "Invalid id."));
  return Ok{};
}

Status<std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  return files::write(target, bytes, {.temp = files::TempName::kAppend});
}

std::vector<nlohmann::json> list_collection(std::string_view collection) {
  return records::api::list_folder(collection_dir(collection), records::api::Listing::Creations);
}

std::optional<std::string_view> sniff_audio(std::string_view bytes) {
  // Twelve bytes reach the end of "WAVE", the furthest mark tested, and make the two reads below
  // valid.
  if (bytes.size() < 12) return std::nullopt;
  // A plain char may be signed, and 0xFF would then read as -1 and fail the comparison below.
  auto b0 = static_cast<unsigned char>(bytes[0]);
  auto b1 = static_cast<unsigned char>(bytes[1]);
  if (has_at(bytes, 0, "ID3")) return "audio/mpeg";
  // An MPEG frame without a tag starts with eleven set bits, and its two layer bits must not both
  // be zero. FF FB passes, as FB & 06 is 02; FF F1, the start of an AAC stream, gives 0 and is
  // left out.
  if (b0 == 0xFF && b1 >= 0xE0 && (b1 & 0x06) != 0) return "audio/mpeg";
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WAVE")) return "audio/wav";
  if (has_at(bytes, 0, "OggS")) return "audio/ogg";
  if (has_at(bytes, 0, "fLaC")) return "audio/flac";
  if (has_at(bytes, 4, "ftyp")) return "audio/mp4";
  return std::nullopt;
}

std::optional<ServedFile> served_file(std::string_view collection, std::string_view id, std::string_view name) {
  fs::path folder = collection_dir(collection);
  // The table goes first because "model.glb" also ends in ".glb": for "a1" it means a1.glb beside
  // the record, while "v2.glb" means v2.glb inside the folder a1.
  if (const NamedFile* row = named_file(collection, name))
    return ServedFile{folder / (std::string(id) + "." + std::string(row->ext)), row->mime};
  if (collection == "models" && model_part(name))
    return ServedFile{folder / std::string(id) / std::string(name), "model/gltf-binary"};
  return std::nullopt;
}

// Looks only at the table, so a model version such as "v2.glb" can be read through served_file but
// has no upload target.
std::optional<UploadType> upload_target(std::string_view collection, std::string_view name) {
  const NamedFile* row = named_file(collection, name);
  if (row == nullptr) return std::nullopt;
  return UploadType{row->ext, row->limit};
}

Result<UploadType, api::ErrorReply> upload_type(std::string_view collection, std::string_view name,
                                                std::string_view head) {
  const NamedFile* row = named_file(collection, name);
  if (row != nullptr && row->accepts(head)) return UploadType{row->ext, row->limit};
  // Tests the name alone, so "video.mp4" sent to "voices" has no row and still gets this 400
  // rather than the 404. The audio names below are tied to their collection: "music" in "voices"
  // falls through to the 404.
  if (name == "preview.png" || name == "model.glb" || name == "video.mp4")
    return Err(api::error(400, "invalid_file", kNotMedia));
  if (collection == "voices" && name == "audio.mp3")
    return Err(api::error(400, "invalid_file", "The file is not an MP3."));
  if (collection == "motion" && (name == "music" || name == "voice"))
    return Err(api::error(400, "invalid_file", "Use an MP3, WAV, OGG, FLAC or M4A file."));
  return Err(api::error(404, "not_found", "Unknown file."));
}

fs::path record_path(std::string_view collection, std::string_view id) {
  // The record shares its folder with the media files; no row of the table uses the extension
  // "json", so an upload cannot land on it.
  return collection_dir(collection) / (std::string(id) + ".json");
}

}  // namespace tessivar::creations_api
