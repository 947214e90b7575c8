// The install of the engine program that comes with the hub into the
// builds folder, and the prune that keeps the two newest builds.
#include "connect/connect.hpp"

#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <system_error>

namespace tessivar::connect {

namespace asio = boost::asio;
using Path = std::filesystem::path;

namespace {

// The build already holds this very program: a rebuilt engine of the same
// version and size differs in its time, and is installed again.
bool already_installed(const Path& source, const Path& target) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)) || ec) return false;
  auto target_size = std::filesystem::file_size(target, ec);
  if (ec) return false;
  auto source_size = std::filesystem::file_size(source, ec);
  if (ec || source_size != target_size) return false;
  auto target_time = std::filesystem::last_write_time(target, ec);
  if (ec) return false;
  auto source_time = std::filesystem::last_write_time(source, ec);
  return !ec && source_time == target_time;
}

// A copy with the source's permission bits and time, so the program stays
// executable and the next install sees the same file.
std::error_code copy_with_time(const Path& source, const Path& temp) {
  std::error_code ec;
  std::filesystem::copy_file(source, temp, ec);
  if (ec) return ec;
  auto time = std::filesystem::last_write_time(source, ec);
  if (!ec) std::filesystem::last_write_time(temp, time, ec);
  return ec;
}

Status<std::string> copy_into(const Path& source, const Path& folder, const Path& target) {
  if (auto made = files::create_folders(folder); !made)
    return Err("Could not create " + utf8::path_text(folder) + ": " + made.error());
  Path temp = folder / (std::string(programs::kEngine) + ".tmp");
  std::error_code ec;
  // What an interrupted install left, so the copy writes a file of its own.
  std::filesystem::remove(temp, ec);
  if (auto copied = copy_with_time(source, temp)) {
    std::filesystem::remove(temp, ec);
    return Err("Could not copy the Engine: " + os_error::text(copied.value()));
  }
  // The program gets its final name only here, so a listing made meanwhile
  // never takes a partly copied one.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = os_error::last();
    std::filesystem::remove(temp, ec);
    return Err("Could not install the Engine: " + error);
  }
  return Ok{};
}

void prune_to_two() {
  std::vector<EngineBuild> builds = installed_builds();
  for (std::size_t i = 2; i < builds.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(builds[i].exe.parent_path(), ec);
  }
}

// A version text is a folder name of its own: one that holds a separator
// would put the build somewhere else.
bool is_folder_name(std::string_view text) { return text.find('/') == std::string_view::npos; }

}  // namespace

asio::awaitable<Result<Path, std::string>> install_bundled_engine(Path source, ConnectTiming timing) {
  auto version = co_await engine_version(source, timing.version_limit);
  if (!version || !is_folder_name(*version)) co_return Err(std::string("The bundled Engine did not report a version."));
  Path folder = builds_dir() / *version;
  Path target = folder / programs::kEngine;
  if (!already_installed(source, target)) {
    auto copied = copy_into(source, folder, target);
    if (!copied) co_return Err(std::move(copied).error());
  }
  prune_to_two();
  co_return target;
}

}  // namespace tessivar::connect
