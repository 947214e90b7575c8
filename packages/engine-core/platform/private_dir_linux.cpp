/*
 * Makes a private folder and new files by acting first and then checking what is really there.
 * Failures come back as errno values taken right after the failing call, before anything else can
 * overwrite errno.
 */
#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessivar::platform {

Status<int> ensure_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  // A bare name has an empty parent, for which there is nothing to create.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return Err(ec.value());
  // EEXIST is let through because the checks below decide whether what is there may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno);
  // lstat, not stat: a link there would lead the download into a folder of
  // the link maker's choosing.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Err(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Err(EACCES);
  // The mask takes in the set-id and sticky bits, so 01700 is reset to 0700 too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return Err(errno);
  return Ok{};
}

Result<Fd, int> create_fresh_file(const std::filesystem::path& path, unsigned mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(errno);
  // If another file takes the name after the unlink, O_EXCL makes the open fail with EEXIST
  // instead of using it. The umask may still narrow `mode`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Err(errno);
  return Fd(fd);
}

}  // namespace tessivar::platform
