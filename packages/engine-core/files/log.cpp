#include "files/log.hpp"

#include "base/clock.hpp"
#include "files/state_file.hpp"
#include "paths/paths.hpp"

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

  std::string line = std::to_string(clock::unix_ms());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // No handle is kept between calls, so the hub or the user can read or
  // delete the file at any time. One append per line, so concurrent callers
  // never interleave inside a line.
  (void)files::append(file, line);
}

void log(std::string_view message) {
  log_to(paths::logs_dir() / "engine.log", message);
}

}  // namespace tessivar::main
