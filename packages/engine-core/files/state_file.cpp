/*
 * Replaces files atomically, and reads and appends to them, on plain POSIX calls. A replacement
 * passes from write() through write_steps() to an AtomicWriter: open() makes the folder, takes the
 * turn for the temp file and creates it, write() fills it, and commit() syncs and renames it, or
 * the destructor removes it. Turns come from a process-wide table keyed by path, so threads
 * writing through one temp path go one after the other. StateFile adds a flag on top: a file found
 * unreadable is moved aside before the next save.
 */
#include "files/state_file.hpp"

#include "base/os_error.hpp"
#include "files/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tessivar::files {
namespace {

// Writers of one temp file take turns. A file's entry lives while a writer
// holds or waits for its turn, so the table stays as small as the writes in
// flight, also when every created image brings names of its own; an entry
// never vanishes under a waiting writer, since that writer counts as a user.
struct TurnSlot {
  std::mutex mu;
  std::size_t users = 0;
};

struct TurnTable {
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<TurnSlot>> slots;
};

TurnTable& turn_table() {
  static TurnTable table;
  return table;
}

bool is_folder(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A leftover temp file may carry another mode or be a link planted by
// someone else; start from a new file so the mode is the one we create.
int open_temp(const Path& temp, unsigned mode) {
  ::unlink(temp.c_str());
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

// Makes the rename itself durable; a failure only costs durability.
void sync_folder(const Path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Path folder_of(const Path& file) {
  Path folder = file.parent_path();
  return folder.empty() ? Path(".") : folder;
}

}  // namespace

// The key is the absolute, normalized path, so a/../b.tmp and b.tmp share a turn; if absolute()
// fails, the path as given is used.
std::shared_ptr<void> take_turn(const Path& key_path) {
  std::error_code ec;
  Path absolute = std::filesystem::absolute(key_path, ec);
  std::string key = (ec ? key_path : absolute).lexically_normal().string();
  TurnTable& table = turn_table();
  TurnSlot* slot = nullptr;
  {
    std::lock_guard lock(table.lock);
    auto& entry = table.slots[key];
    if (!entry) entry = std::make_unique<TurnSlot>();
    ++entry->users;
    slot = entry.get();
  }
  // Waiting starts after the table lock is released, so one slow write does not hold up writers of
  // other files. The count raised above keeps the slot alive meanwhile.
  slot->mu.lock();
  // The handle owns the turn, not the memory. Dropping its last copy unlocks first, because
  // erasing the slot destroys the mutex. With one holder and one waiter, users goes from 2 to 1
  // and the slot stays.
  return std::shared_ptr<void>(slot, [key = std::move(key)](void* held) {
    auto* own = static_cast<TurnSlot*>(held);
    own->mu.unlock();
    TurnTable& turns = turn_table();
    std::lock_guard lock(turns.lock);
    if (--own->users == 0) turns.slots.erase(key);
  });
}

Status<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error::last());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Path temp_path(const Path& file, TempName policy) {
  Path name = policy == TempName::kStem ? file.stem() : file.filename();
  name += ".tmp";
  return file.parent_path() / name;
}

Status<std::string> create_folders(const Path& folder) {
  if (folder.empty() || is_folder(folder)) return Ok{};
  if (::mkdir(folder.c_str(), kFolderMode) == 0) return Ok{};
  // A missing parent is made first, then the folder is tried again: for a/b/c with only a present,
  // b is made and then c. The root is its own parent, which ends the recursion.
  if (errno == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
    auto parent = create_folders(folder.parent_path());
    if (!parent) return parent;
    if (::mkdir(folder.c_str(), kFolderMode) == 0) return Ok{};
  }
  // Another thread or process may have made it meanwhile.
  int err = errno;
  if (err == EEXIST && is_folder(folder)) return Ok{};
  return Err(os_error::text(err == EEXIST ? ENOTDIR : err));
}

Result<AtomicWriter, WriteFailure> AtomicWriter::open(const Path& file, WriteOptions options) {
  auto made = create_folders(folder_of(file));
  if (!made) return Err(WriteFailure{WriteStep::kFolder, std::move(made).error()});
  Path temp = temp_path(file, options.temp);
  // The turn comes before open_temp(), which unlinks whatever has that name and would otherwise
  // remove a temp file another thread is still filling. Keying on the temp path also covers kStem,
  // where a.json and a.txt share a.tmp.
  std::shared_ptr<void> turn = take_turn(temp);
  int fd = open_temp(temp, options.mode);
  if (fd < 0) return Err(WriteFailure{WriteStep::kTemp, os_error::last()});
  return AtomicWriter(file, std::move(temp), std::move(turn), fd);
}

// Unlike open(), this creates and unlinks nothing, so the bytes already there stay. If the open
// fails, the file is left in place.
Result<AtomicWriter, WriteFailure> AtomicWriter::adopt(const Path& file, const Path& written) {
  std::shared_ptr<void> turn = take_turn(written);
  int fd = ::open(written.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(WriteFailure{WriteStep::kTemp, os_error::last()});
  return AtomicWriter(file, written, std::move(turn), fd);
}

// The source's fd_ becomes -1, so its destructor does not close and remove what the new writer now
// owns.
AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : file_(std::move(other.file_)),
      temp_(std::move(other.temp_)),
      turn_(std::move(other.turn_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicWriter::~AtomicWriter() { discard(); }

void AtomicWriter::discard() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
  }
  turn_.reset();
}

Status<std::string> AtomicWriter::write(std::string_view bytes) {
  if (fd_ < 0) return Err(os_error::text(EBADF));
  return write_all(fd_, bytes);
}

Status<WriteFailure> AtomicWriter::commit() {
  if (fd_ < 0) return Err(WriteFailure{WriteStep::kTemp, os_error::text(EBADF)});
  // From here the destructor has nothing to discard, so each failure below removes the temp file
  // itself.
  int fd = std::exchange(fd_, -1);
  // The next writer of the file may start once this one is in place or gone.
  std::shared_ptr<void> turn = std::move(turn_);
  // Synced before the rename, so the name does not come to point at content a crash could still
  // lose. close() runs even when the sync failed, to free the descriptor.
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(temp_.c_str());
    return Err(WriteFailure{WriteStep::kTemp, os_error::text(synced != 0 ? synced : closed)});
  }
  if (::rename(temp_.c_str(), file_.c_str()) != 0) {
    // Taken before unlink(), which may overwrite errno.
    std::string text = os_error::last();
    ::unlink(temp_.c_str());
    return Err(WriteFailure{WriteStep::kRename, std::move(text)});
  }
  sync_folder(folder_of(file_));
  return Ok{};
}

Status<WriteFailure> write_steps(const Path& file, std::string_view bytes, WriteOptions options) {
  auto writer = AtomicWriter::open(file, options);
  if (!writer) return Err(std::move(writer).error());
  auto written = writer->write(bytes);
  // Leaving here destroys the writer, which removes the partly written temp file; a commit() after
  // a failed write would put a part in place.
  if (!written) return Err(WriteFailure{WriteStep::kTemp, std::move(written).error()});
  return writer->commit();
}

Status<std::string> write(const Path& file, std::string_view bytes, WriteOptions options) {
  auto done = write_steps(file, bytes, options);
  if (!done) return Err(std::move(done).error().text);
  return Ok{};
}

Status<std::string> append(const Path& file, std::string_view bytes, unsigned mode) {
  // O_APPEND puts each write at the current end, also past another writer's.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Err(os_error::last());
  Status<std::string> done = write_all(fd, bytes);
  // A failed close counts too, but an earlier write error is the one reported.
  if (::close(fd) != 0 && done) done = Err(os_error::last());
  return done;
}

Result<std::string, ReadFailure> read_detailed(const Path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(ReadFailure{errno == ENOENT ? ReadError::kMissing : ReadError::kUnreadable, errno});
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err(ReadFailure{ReadError::kUnreadable, err});  // a folder fails here with EISDIR
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<std::string, ReadError> read(const Path& file) {
  auto bytes = read_detailed(file);
  if (!bytes) return Err(bytes.error().kind);
  return std::move(bytes).value();
}

bool set_aside(const Path& file) {
  Path bad = file;
  bad += ".bad";
  if (::rename(file.c_str(), bad.c_str()) != 0) return false;
  main::log("set aside unreadable " + file.string() + " as " + bad.filename().string());
  return true;
}

StateFile::StateFile(Path file, WriteOptions options) : file_(std::move(file)), options_(options) {}

std::optional<std::string> StateFile::load() {
  auto bytes = read(file_);
  if (bytes) return std::move(bytes).value();
  // A missing file is not marked: there is nothing to set aside, and the first save simply creates
  // it.
  if (bytes.error() == ReadError::kUnreadable) mark_unreadable();
  return std::nullopt;
}

Status<std::string> StateFile::save(std::string_view bytes) {
  auto done = save_steps(bytes);
  if (!done) return Err(std::move(done).error().text);
  return Ok{};
}

Status<WriteFailure> StateFile::save_steps(std::string_view bytes) {
  // exchange() clears the flag as it reads it, so one save moves the bad file and later saves
  // replace the good one without moving it.
  if (set_aside_pending_.exchange(false)) set_aside(file_);
  return write_steps(file_, bytes, options_);
}

}  // namespace tessivar::files
