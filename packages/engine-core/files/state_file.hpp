// files/state_file: how every state file reaches the disk. Owns the atomic write
// (temp file in the same folder, fsync, rename) with its per-file lock, the
// creation modes (folders 0700, files 0600 unless told otherwise), the temp
// name policy, and setting an unreadable file aside as "<name>.bad".
#pragma once

#include "base/result.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::files {

using Path = std::filesystem::path;

inline constexpr unsigned kFolderMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// Where the bytes wait before the rename.
enum class TempName {
  kAppend,  // "<name>.tmp": hub.json -> hub.json.tmp (most files)
  kStem,    // "<stem>.tmp": settings.json -> settings.tmp (the few that use it)
};

struct WriteOptions {
  TempName temp = TempName::kAppend;
  unsigned mode = kFileMode;  // the new file is created with it; never chmod'ed later
};

Path temp_path(const Path& file, TempName policy);

// Creates `folder` and its missing parents, each new one with kFolderMode.
// Folders that exist keep their mode. Errors are OS error texts.
Status<std::string> create_folders(const Path& folder);

// Writers of one path take turns: the turn is held until the returned
// handle is dropped. write() takes one on its temp file; callers whose
// change spans several files take one on a name of their own.
std::shared_ptr<void> take_turn(const Path& key);

// Replaces `file` with `bytes` so a reader sees the old or the new content,
// never a mix. Creates the folder first. Within the process, writers of one
// file take turns; a writer from outside may still race on the temp name.
// A failed write or rename removes the temp file. Errors are OS error texts.
Status<std::string> write(const Path& file, std::string_view bytes, WriteOptions options = {});

// The step of write() that failed, for callers whose message names it.
enum class WriteStep { kFolder, kTemp, kRename };
struct WriteFailure {
  WriteStep step = WriteStep::kTemp;
  std::string text;  // the OS error text
};
Status<WriteFailure> write_steps(const Path& file, std::string_view bytes, WriteOptions options = {});

// write() for bytes that arrive in pieces (a large media file copied
// through): the pieces go to the temp file, commit() syncs it and renames it
// over the file. Dropped without a commit, it removes the temp file, so the
// file shows its old content or the whole new one, never a part. Holds the
// file's writer turn from open() to commit() or the drop.
class AtomicWriter {
 public:
  static Result<AtomicWriter, WriteFailure> open(const Path& file, WriteOptions options = {});
  // Takes `written`, a whole file of the caller's in the folder of `file` or
  // another of its file system, as the temp file: writes add to its end,
  // commit() syncs it and renames it over `file`, and a drop removes it.
  static Result<AtomicWriter, WriteFailure> adopt(const Path& file, const Path& written);
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  AtomicWriter(const AtomicWriter&) = delete;
  ~AtomicWriter();

  // Errors are OS error texts.
  Status<std::string> write(std::string_view bytes);
  Status<WriteFailure> commit();

 private:
  AtomicWriter(Path file, Path temp, std::shared_ptr<void> turn, int fd)
      : file_(std::move(file)), temp_(std::move(temp)), turn_(std::move(turn)), fd_(fd) {}
  void discard();

  Path file_;
  Path temp_;
  std::shared_ptr<void> turn_;  // released when the file is in place or gone
  int fd_ = -1;
};

// Adds `bytes` at the end of `file`, creating it with `mode` when missing.
// Not atomic: for files whose readers skip a partial last line. Errors are
// OS error texts.
Status<std::string> append(const Path& file, std::string_view bytes, unsigned mode = kFileMode);

// Writes every byte to an open file, going on after short writes and
// interruptions. Errors are OS error texts.
Status<std::string> write_all(int fd, std::string_view bytes);

enum class ReadError { kMissing, kUnreadable };

Result<std::string, ReadError> read(const Path& file);

// read() with the errno of the failure, for callers that show the OS text.
struct ReadFailure {
  ReadError kind = ReadError::kUnreadable;
  int os_error = 0;
};
Result<std::string, ReadFailure> read_detailed(const Path& file);

// Moves `file` to "<name>.bad", replacing an older one, and logs one line.
// Returns false when there was nothing to move or the move failed.
bool set_aside(const Path& file);

// One state file as a store sees it: load at start, save on change. A file
// that exists but cannot be read or parsed is set aside once, just before
// the first save would overwrite it, so the user's data is not lost silently.
class StateFile {
 public:
  explicit StateFile(Path file, WriteOptions options = {});

  const Path& path() const { return file_; }

  // The bytes, or nullopt when the file is missing or unreadable.
  std::optional<std::string> load();
  // The caller found the loaded bytes malformed.
  void mark_unreadable() { set_aside_pending_ = true; }
  Status<std::string> save(std::string_view bytes);
  // save() naming the step that failed, for stores whose message names it.
  Status<WriteFailure> save_steps(std::string_view bytes);

 private:
  Path file_;
  WriteOptions options_;
  std::atomic<bool> set_aside_pending_{false};
};

}  // namespace tessivar::files
