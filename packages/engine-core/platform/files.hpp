// platform/files: the file-system calls the storage helpers need beyond
// std::filesystem: a folder listing that tells links and mount points apart
// without following them, files whose failures keep their errno, and the
// bounded read of a regular file that outside data names, the one check
// that a path names a regular file, and the one reader of the kernel's
// small files under /proc and /sys.
#pragma once

#include "base/result.hpp"
#include "platform/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {

enum class EntryKind {
  File,
  Folder,
  Link,        // a symbolic link, never followed
  MountPoint,  // the root of another mounted file system, never entered
  Other,       // fifos, sockets, devices
};

struct DirEntry {
  std::string name;  // bytes as the file system holds them
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::uint64_t modified_ms = 0;  // last write, Unix ms; 0 before 1970
};

// The entries of a folder (following a link at `folder` itself), without
// "." and "..". An entry that cannot be inspected is left out. The error is
// an errno value.
Result<std::vector<DirEntry>, int> list_dir(const std::filesystem::path& folder);

enum class LastLink { Follow, Refuse };

struct RegularRead {
  std::string bytes;
  // Where the descriptor really points, links resolved at the moment of the
  // read, so a caller can check the file lies where it expects.
  std::filesystem::path real_path;
};

// Whether `path` names a regular file; with LastLink::Refuse a link at its
// last component does not count, even to one. A path that cannot be looked
// at is none.
bool is_regular_file(const std::filesystem::path& path, LastLink links);

// Reads a regular file through one descriptor opened without blocking (a
// FIFO never hangs the reader) and, with LastLink::Refuse, without following
// a link at its last component. Gives at most `cap` bytes: a caller passes
// its limit plus one to see a file that is larger. The error is an errno
// value: ELOOP for a refused link, EINVAL for anything but a regular file.
Result<RegularRead, int> read_regular(const std::filesystem::path& path, std::size_t cap, LastLink links);

// A file held by a descriptor that can only be inspected (O_PATH), opened
// without following a link at its last component: what is checked through
// it and what is read from it are one file, whatever is renamed or linked
// into its place meanwhile.
struct HeldFile {
  Fd fd;
  bool regular = false;
  std::uint64_t size = 0;
  // Where the descriptor points, links on the way resolved.
  std::filesystem::path real_path;
};

// The error is an errno value: ELOOP when the last component is a link.
Result<HeldFile, int> hold_file(const std::filesystem::path& path);

// At most `cap` bytes of a held regular file, opened for reading through
// the descriptor itself, never again by name; EACCES when it is unreadable.
Result<std::string, int> read_held(const HeldFile& file, std::size_t cap);

// A small file read whole, such as /proc/meminfo: nothing when it cannot be
// read or holds more than `cap` bytes. The kernel gives these files no size,
// so the cap is what bounds the read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap);

class File {
 public:
  static Result<File, int> open_read(const std::filesystem::path& path);
  // Creates or truncates; `mode` applies to a file that is created.
  static Result<File, int> create(const std::filesystem::path& path, unsigned mode);

  // One read or write, retried when a signal interrupts it.
  Result<std::size_t, int> read(char* buf, std::size_t len);
  Result<std::size_t, int> write(const char* buf, std::size_t len);
  // Writes all of `bytes`, going on after short writes; the error is errno.
  Status<int> write_all(std::string_view bytes);
  // One read at `offset`, the file position left alone.
  Result<std::size_t, int> read_at(char* buf, std::size_t len, std::uint64_t offset);
  Result<std::uint64_t, int> size();
  // Reports a failure that the kernel deferred to the close (0 or errno).
  int close();

 private:
  Fd fd_;
};

}  // namespace tessivar::platform
