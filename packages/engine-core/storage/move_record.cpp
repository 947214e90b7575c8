/*
 * Stores the record of a folder move as JSON and uses it to settle a move that was cut off.
 * save_move_record writes the shape that record_of reads back, and record_of accepts it whole or
 * not at all. finish_cut_move compares the saved location with the record's target to choose a
 * direction, forward or back, and then works on the listed folders. The record file goes last, so
 * a run killed halfway finds it again and repeats steps that skip what is already done.
 */
#include "storage/move_record.hpp"

#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "storage/storage.hpp"

#include <system_error>
#include <utility>

namespace tessivar::storage {
namespace {

using Path = std::filesystem::path;
using Json = nlohmann::json;

std::optional<Path> path_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return Path(value.get<std::string>());
}

// One missing key or wrong type rejects the whole record, so no folder is renamed or deleted on
// the strength of a half-read list. A null target is valid and leaves record.target empty, while
// an absent "target" key is a rejection.
std::optional<MoveRecord> record_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  MoveRecord record;
  const auto target = value.find("target");
  const auto start = value.find("start");
  const auto folders = value.find("folders");
  const auto created = value.find("created");
  if (target == value.end() || start == value.end() || folders == value.end() || created == value.end())
    return std::nullopt;
  if (!target->is_null()) {
    record.target = path_of(*target);
    if (!record.target) return std::nullopt;
  }
  if (!start->is_number_unsigned() || !folders->is_array() || !created->is_array()) return std::nullopt;
  record.start = start->get<std::uint64_t>();
  for (const Json& folder : *folders) {
    if (!folder.is_object()) return std::nullopt;
    // An absent key becomes null here, which path_of turns down like any other value that is not a
    // string.
    auto from = path_of(folder.value("from", Json()));
    auto to = path_of(folder.value("to", Json()));
    if (!from || !to) return std::nullopt;
    record.folders.push_back({std::move(*from), std::move(*to)});
  }
  for (const Json& folder : *created) {
    auto made = path_of(folder);
    if (!made) return std::nullopt;
    record.created.push_back(std::move(*made));
  }
  return record;
}

// Looks at the entry itself without following links, so a link to a folder gives false.
bool real_folder(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

// One folder of a move whose location was never saved, back in its place:
// with nothing left at `from` it was renamed, and goes back by a rename;
// else what lies at `to` is a copy, whole or cut. A file or link at `to`
// is not the copy's and stays.
void put_back(const MoveRecord::Folder& folder) {
  // Nothing at `to` means this folder had not moved yet or is already back.
  if (!present(folder.to)) return;
  if (!present(folder.from)) {
    std::error_code ignored;
    std::filesystem::rename(folder.to, folder.from, ignored);
    return;
  }
  if (real_folder(folder.to)) remove_tree(folder.to);
}

}  // namespace

Path move_record_file() { return paths::home_root() / "move.json"; }

Status<std::string> save_move_record(const MoveRecord& record) {
  Json folders = Json::array();
  for (const auto& f : record.folders) folders.push_back({{"from", f.from.string()}, {"to", f.to.string()}});
  Json created = Json::array();
  for (const auto& c : record.created) created.push_back(c.string());
  const Json value = {{"target", record.target ? Json(record.target->string()) : Json()},
                      {"start", record.start},
                      {"folders", std::move(folders)},
                      {"created", std::move(created)}};
  return files::write(move_record_file(), json::write_pretty(value));
}

void remove_move_record() {
  std::error_code ignored;
  std::filesystem::remove(move_record_file(), ignored);
}

std::optional<MoveRecord> read_move_record() {
  auto bytes = files::read(move_record_file());
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return record_of(*value);
}

std::optional<std::string> finish_cut_move() {
  // Checked apart from reading, so that a missing record stays silent while an unreadable one is
  // set aside.
  if (!present(move_record_file())) return std::nullopt;
  std::optional<MoveRecord> record = read_move_record();
  if (!record) {
    // Logs its own line; with no folders to go by nothing else is done.
    files::set_aside(move_record_file());
    return std::nullopt;
  }
  const std::string where = record->target ? utf8::path_text(*record->target) : std::string("the default folder");
  const bool saved = paths::same_root(paths::read_location(), record->target);
  if (saved) {
    // The old folder is deleted only when a real folder stands at the new place; otherwise it may
    // be the sole copy.
    for (const auto& f : record->folders)
      if (present(f.from) && real_folder(f.to)) remove_tree(f.from);
  } else {
    // Undone last to first, and before the created folders, which can be removed only once they
    // are empty.
    for (auto it = record->folders.rbegin(); it != record->folders.rend(); ++it) put_back(*it);
    remove_empty_folders(record->created);
  }
  remove_move_record();
  if (saved)
    return "storage: the move to " + where + " was cut off after its location was saved; its old folders are deleted";
  return "storage: the move to " + where + " was cut off; its folders are back in their places";
}

}  // namespace tessivar::storage
