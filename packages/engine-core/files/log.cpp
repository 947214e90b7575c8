#include "files/log.hpp"

#include "base/clock.hpp"
#include "files/state_file.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar::main {

void log_to(const std::filesystem::path& file, std::string_view message) {
  // Created 0700 like every folder of ours; a failure shows up at open.
  (void)files::create_folders(file.parent_path());
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogLimitBytes)
    ::unlink(file.c_str());

  // No handle is kept between calls, so the hub or the user can read or
  // delete the file at any time. O_APPEND puts each line at the current end.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;

  std::string line = std::to_string(clock::unix_ms());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // One write() per line so concurrent callers never interleave inside a line.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void log(std::string_view message) {
  log_to(paths::logs_dir() / "engine.log", message);
}

}  // namespace tessivar::main
