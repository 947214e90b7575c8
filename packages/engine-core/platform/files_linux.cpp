/*
 * Lists folders and reads and writes files through raw Linux calls, handing failures back as errno
 * values. The checked reads open a descriptor first and then inspect that descriptor, not the
 * path, so the file examined is the file read. read_regular does this in one call; hold_file and
 * read_held split it, with the HeldFile carrying the descriptor between them. Both take the real
 * path from descriptor_path and their bytes from read_up_to, which enforces the cap.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

namespace tessivar::platform {
namespace {

EntryKind kind_of(const struct statx& sx, dev_t parent_major, dev_t parent_minor) {
  switch (sx.stx_mode & S_IFMT) {
    case S_IFLNK: return EntryKind::Link;
    case S_IFREG: return EntryKind::File;
    case S_IFDIR: {
      // The attribute counts only when the mask says the kernel reports it. It catches a bind
      // mount from the same file system, whose device numbers equal the parent's; the device
      // comparison covers kernels that do not report the attribute.
      bool root_attr = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
      bool other_dev = sx.stx_dev_major != parent_major || sx.stx_dev_minor != parent_minor;
      return root_attr || other_dev ? EntryKind::MountPoint : EntryKind::Folder;
    }
    default: return EntryKind::Other;
  }
}

// Whole milliseconds, rounded down; a time before 1970 is 0.
std::uint64_t statx_time_ms(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return 0;
  // Integer division drops the rest: 1 s and 999,999,999 ns give 1999.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<std::filesystem::path, int> descriptor_path(int fd) {
  std::string target(PATH_MAX, '\0');
  // readlink adds no terminator and returns the length, so the string starts at PATH_MAX bytes and
  // is cut to what was filled.
  ssize_t len = ::readlink(proc_fd(fd).c_str(), target.data(), target.size());
  if (len < 0) return Err(errno);
  target.resize(static_cast<std::size_t>(len));
  return std::filesystem::path(std::move(target));
}

// At most `cap` bytes; `size_hint` (the size fstat gave) sizes the buffer.
Result<std::string, int> read_up_to(int fd, std::uint64_t size_hint, std::size_t cap) {
  std::string bytes;
  // The extra byte leaves room for the read that finds the end. With a hint of 100 and a cap of
  // 1000 the buffer is 101: one read gives 100 bytes, the next gives 0, and nothing is grown.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, size_hint + 1)));
  std::size_t have = 0;
  while (have < cap) {
    // Reached when the file holds more than its hint. A hint of 0 grows the buffer from 1 to 4098
    // to 12292 bytes, as far as the cap allows. Growing before the read also keeps its length
    // above zero, since a zero-length read would look like the end of the file.
    if (have == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

Result<std::vector<DirEntry>, int> list_dir(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, because the close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Err(err);
  }
  // The folder's own device numbers are what kind_of compares each entry with. From fdopendir on,
  // the descriptor belongs to dir: it stays usable here, but closedir is what closes it.
  struct statx self {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &self) != 0) {
    int err = errno;
    ::closedir(dir);
    return Err(err);
  }

  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct statx sx {};
    // Looked up relative to the open folder, so renaming the folder meanwhile does no harm. The
    // flags describe a link itself and keep the look from triggering an automount.
    if (::statx(fd, e->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME, &sx) != 0)
      continue;
    entries.push_back({std::string(name), kind_of(sx, self.stx_dev_major, self.stx_dev_minor), sx.stx_size,
                       static_cast<unsigned>(sx.stx_mode & 07777), statx_time_ms(sx.stx_mtime)});
  }
  ::closedir(dir);
  return entries;
}

Result<File, int> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno);
  File f;
  f.fd_.reset(fd);
  return f;
}

Result<File, int> File::create(const std::filesystem::path& path, unsigned mode) {
  // The mask drops set-id and sticky bits, and the process's umask may take away more.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Err(errno);
  File f;
  f.fd_.reset(fd);
  return f;
}

Result<std::size_t, int> File::read(char* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(errno);
  }
}

Result<std::size_t, int> File::write(const char* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::write(fd_.get(), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(errno);
  }
}

Status<int> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto put = write(bytes.data(), bytes.size());
    if (!put) return Err(put.error());
    // A write that takes nothing would leave bytes unchanged and repeat this loop forever, so it
    // ends as an I/O error.
    if (*put == 0) return Err(EIO);
    bytes.remove_prefix(*put);
  }
  return Ok{};
}

Result<std::size_t, int> File::read_at(char* buf, std::size_t len, std::uint64_t offset) {
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Err(EINVAL);
  while (true) {
    ssize_t n = ::pread(fd_.get(), buf, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(errno);
  }
}

Result<std::uint64_t, int> File::size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Err(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_regular_file(const std::filesystem::path& path, LastLink links) {
  struct stat st {};
  int looked = links == LastLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return looked == 0 && S_ISREG(st.st_mode);
}

Result<RegularRead, int> read_regular(const std::filesystem::path& path, std::size_t cap, LastLink links) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can turn it
  // away; it does not change how a regular file is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == LastLink::Refuse ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return Err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(errno);
  if (!S_ISREG(st.st_mode)) return Err(EINVAL);

  RegularRead out;
  auto real = descriptor_path(fd.get());
  if (!real) return Err(real.error());
  out.real_path = std::move(*real);
  auto bytes = read_up_to(fd.get(), static_cast<std::uint64_t>(st.st_size), cap);
  if (!bytes) return Err(bytes.error());
  out.bytes = std::move(*bytes);
  return out;
}

Result<HeldFile, int> hold_file(const std::filesystem::path& path) {
  // O_PATH with O_NOFOLLOW holds a link itself rather than failing.
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(errno);
  // The link was opened as itself, so its type is the only sign of it; ELOOP matches what
  // read_regular gives for a refused link.
  if (S_ISLNK(st.st_mode)) return Err(ELOOP);
  auto real = descriptor_path(fd.get());
  if (!real) return Err(real.error());
  // The size is the one at the time of holding; read_held uses it only to size its buffer, so a
  // file that grew since is still read up to the cap.
  return HeldFile{std::move(fd), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), std::move(*real)};
}

Result<std::string, int> read_held(const HeldFile& file, std::size_t cap) {
  if (!file.regular) return Err(EINVAL);
  // Opening the descriptor's /proc entry reopens the held inode, with the
  // file's own permission check, whatever its name now leads to.
  Fd fd(::open(proc_fd(file.fd.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err(errno);
  return read_up_to(fd.get(), file.size, cap);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  // Each turn adds at least one byte or ends, and text never passes cap.
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // The subtraction cannot wrap, as text is never longer than cap. With a cap of 5000, a first
    // read of 4096 leaves 904, and a second of 905 gives nothing rather than a cut text; a file of
    // exactly 5000 bytes passes.
    if (static_cast<std::size_t>(n) > cap - text.size()) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

int File::close() {
  // Released first, so that the destructor does not close the same number again, which another
  // open may have been given by then. A second call finds -1 and returns 0.
  int fd = fd_.release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace tessivar::platform
