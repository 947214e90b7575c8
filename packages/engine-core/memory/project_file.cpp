#include "memory/project_file.hpp"

#include "base/os_error.hpp"
#include "files/state_file.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tessivar::memory::project_file {
namespace {

using platform::Fd;

constexpr const char* kFolder = ".tessivar";
constexpr const char* kFile = "memory.md";
constexpr const char* kTemp = "memory.md.tmp";

Fd open_folder(const std::filesystem::path& folder) {
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// .tessivar inside the project folder, only when it is a real folder.
Fd open_own_folder(int project) {
  return Fd(::openat(project, kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& folder) {
  Fd project = open_folder(folder);
  if (!project) return std::nullopt;
  Fd own = open_own_folder(project.get());
  if (!own) return std::nullopt;
  Fd file(::openat(own.get(), kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kReadLimit) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // The file may grow after the size check.
    if (out.size() + static_cast<std::size_t>(n) > kReadLimit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool folder_exists(const std::filesystem::path& folder) { return static_cast<bool>(open_folder(folder)); }

bool file_exists(const std::filesystem::path& folder) {
  Fd project = open_folder(folder);
  if (!project) return false;
  Fd own = open_own_folder(project.get());
  if (!own) return false;
  struct stat st {};
  return ::fstatat(own.get(), kFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status<std::string> write(const std::filesystem::path& folder, std::string_view text) {
  Fd project = open_folder(folder);
  if (!project) return Err(os_error::last());
  if (::mkdirat(project.get(), kFolder, 0700) != 0 && errno != EEXIST) return Err(os_error::last());
  Fd own = open_own_folder(project.get());
  if (!own) return Err(os_error::last());

  // What stands at memory.md now: a regular file keeps its mode, anything
  // else (a link, a FIFO, a folder) is left alone.
  unsigned mode = 0600;
  struct stat st {};
  if (::fstatat(own.get(), kFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return Err(os_error::text(S_ISLNK(st.st_mode) ? ELOOP : EEXIST));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Err(os_error::last());
  }

  // A leftover temp file (a write cut short) or a link planted at its name
  // goes first, so the file made next is our own and new.
  ::unlinkat(own.get(), kTemp, 0);
  Fd out(::openat(own.get(), kTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Err(os_error::last());
  auto written = files::write_all(out.get(), text);
  if (written && ::fchmod(out.get(), mode) != 0) written = Err(os_error::last());
  if (written && ::fsync(out.get()) != 0) written = Err(os_error::last());
  if (written && ::renameat(own.get(), kTemp, own.get(), kFile) != 0) written = Err(os_error::last());
  if (!written) ::unlinkat(own.get(), kTemp, 0);
  return written;
}

}  // namespace tessivar::memory::project_file
