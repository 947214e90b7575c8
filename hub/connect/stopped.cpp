// The user's stop marker. Its content is never read back: the file being
// there, as a regular file, is the stop.
#include "connect/connect.hpp"

#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "files/state_file.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessivar::connect {

namespace {

std::filesystem::path marker_path() { return paths::engine_dir() / "stopped.json"; }

}  // namespace

bool is_stopped() { return platform::is_regular_file(marker_path(), platform::LastLink::Refuse); }

Status<std::string> set_stopped(bool stopped) {
  if (!stopped) {
    if (::unlink(marker_path().c_str()) == 0 || errno == ENOENT) return Ok{};
    return Err(os_error::last());
  }
  // The write creates the engine folder first.
  auto written = files::write(marker_path(), "{\"since\":" + std::to_string(clock::unix_ms()) + "}");
  if (!written) return Err(std::move(written).error());
  return Ok{};
}

}  // namespace tessivar::connect
