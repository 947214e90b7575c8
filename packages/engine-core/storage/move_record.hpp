// storage/move_record: the record of a data-folder move under way,
// move.json beside location.json. A move writes it before the first folder
// moves and removes it when it ends either way, so a record found at
// start-up is one that a killed engine left: the start-up undoes what that
// move did, or finishes it when its location was already saved.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::storage {

struct MoveRecord {
  struct Folder {
    std::filesystem::path from;
    std::filesystem::path to;
    bool operator==(const Folder&) const = default;
  };
  std::optional<std::filesystem::path> target;  // the new root; nothing for the default folder
  std::uint64_t start = 0;                      // Unix ms
  std::vector<Folder> folders;                  // in the order they move
  // The folders above the targets that the move makes, highest first.
  std::vector<std::filesystem::path> created;
  bool operator==(const MoveRecord&) const = default;
};

std::filesystem::path move_record_file();  // <home root>/move.json

// Errors are the system's texts.
Status<std::string> save_move_record(const MoveRecord& record);
void remove_move_record();
// Nothing when there is no record or it does not read.
std::optional<MoveRecord> read_move_record();

// The start-up's step for a record left by a killed engine, run before
// anything looks at the layout. Unless the location names the record's
// target, every folder goes back: a renamed one is renamed back, a copy
// (whole or cut) is deleted, and then the folders the move made, so a
// retry to the same folder finds it empty. When the location names it,
// the old copies are deleted as the move would have done. The record goes
// either way (an unreadable one set aside). Blocking; the line for the log,
// nothing when there was no record.
std::optional<std::string> finish_cut_move();

}  // namespace tessivar::storage
