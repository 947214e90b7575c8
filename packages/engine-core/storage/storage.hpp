// storage: the pieces of moving the data folder's movable folders and of
// showing disk space: the checks on a target with their messages for the
// user, the disks and the one holding a path, folder sizes, the recursive
// copy with progress, and undoing or finishing the steps of a move. Every
// call blocks on the file system; asynchronous code runs it on the blocking pool.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::storage {

using Path = std::filesystem::path;

// One folder of the layout to move.
struct PlannedMove {
  Path from;
  std::string label;  // "models", "packs" or "runtime"
  Path to;
};

// A planned move worth doing, measured.
struct Move {
  Path from;
  Path to;
  std::string label;
  std::uint64_t size = 0;
};

// One move done.
struct MoveStep {
  enum class Kind { Renamed, Copied };
  Kind kind = Kind::Renamed;
  Path from;
  Path to;
};

struct DiskInfo {
  std::string name;  // the mount point as text without trailing separators; "/" for the root
  Path mount;
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  bool removable = false;
};

// Whether anything is at `path`; a link counts as itself, even a dangling one.
bool present(const Path& path);

// Where `path` lies once made: its deepest existing folder made canonical
// (links resolved) with the rest of its names joined on.
Path resolved(const Path& path);

// Failures carry a message for the user, under "invalid_folder" and
// "target_not_empty": a path or a nesting the rule refuses is invalid, a
// folder that cannot be made or written io, a target with files a conflict.
Status<Failure> check_writable(const Path& target);
Status<Failure> check_move_target(std::span<const Move> moves);

// Advances `cursor` past the next planned move worth doing and returns it
// measured; nothing once the list is used up.
std::optional<Move> next_existing_move(std::span<const PlannedMove>& cursor);

// The moves worth doing to bring the layout of the current root (the
// location file's, or none) under `new_root`: "models", "packs" and
// "runtime" in that order, measured, each only when its two paths differ
// and its current folder exists. The new folders need not exist.
std::vector<Move> planned_moves(const std::optional<Path>& new_root);

// Bytes in the tree; links and mount points count 0 and are not entered,
// what cannot be read counts 0.
std::uint64_t folder_size(const Path& folder);

std::vector<DiskInfo> disks();  // sorted by name
std::optional<DiskInfo> disk_for(const Path& path);
std::optional<std::uint64_t> free_bytes(const Path& path);
bool same_disk(const Path& a, const Path& b);

// Bytes as the user reads disk space: decimal GB, one digit after the point.
std::string gb_text(std::uint64_t bytes);

// The disk among `disks` (sorted by name) whose mount point is the longest
// prefix of `path_text` ending at a separator; disk_for's last step.
std::optional<DiskInfo> match_disk(std::string_view path_text, const std::vector<DiskInfo>& disks);

inline constexpr std::size_t kCopyChunkBytes = 4 * 1024 * 1024;

// Copies the tree in chunks of kCopyChunkBytes, calling `progress` with the
// bytes of each chunk. Symbolic links are copied as links; mount points are
// skipped. On failure what was copied stays in `to`.
Status<std::string> copy_tree(const Path& from, const Path& to, const std::function<void(std::uint64_t)>& progress);

// Undoes the steps, last first; failures are skipped.
void roll_back(std::span<const MoveStep> steps);
// The folders that creating `folder` would make, the highest first; empty
// when it exists.
std::vector<Path> missing_folders(const Path& folder);
// Removes each of `folders` that is an empty folder, the last first: what a
// move made, listed highest first by missing_folders.
void remove_empty_folders(std::span<const Path> folders);
// Deletes the sources that were copied; failures are skipped.
void remove_copied_sources(std::span<const MoveStep> steps);

// Deletes a tree without following links or entering other file systems:
// a mount point inside the tree keeps what it holds (its folder stays).
void remove_tree(const Path& path);

}  // namespace tessivar::storage
