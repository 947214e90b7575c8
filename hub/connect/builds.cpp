// The engine builds: the version grammar, the builds folder, the choice of
// the program to start, the start itself and the version query.
#include "connect/connect.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "platform/child_exit.hpp"
#include "platform/files.hpp"
#include "platform/proc_fs.hpp"
#include "platform/run_captured.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tessivar::connect {

namespace asio = boost::asio;
using Path = std::filesystem::path;

namespace {

// A regular file itself, not a link to one nor a folder.
bool is_plain_file(const Path& path) { return platform::is_regular_file(path, platform::LastLink::Refuse); }

// Spawn looks a bare name up on PATH; the file chosen is the one here.
Path as_spawned(const Path& program) { return program.has_parent_path() ? program : Path(".") / program; }

}  // namespace

Path builds_dir() { return paths::engine_dir() / "bin"; }

std::optional<Version> parse_version(std::string_view text) {
  std::string_view rest = utf8::trim_space(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("-+"));
  auto piece = [&rest]() {
    std::string_view head = rest.substr(0, rest.find('.'));
    rest = head.size() < rest.size() ? rest.substr(head.size() + 1) : std::string_view();
    return head;
  };
  // parse_u64 takes digits only here: a '+' was cut off above.
  auto major = ascii::parse_u64(piece());
  if (!major) return std::nullopt;
  Version version{.major = *major};
  version.minor = ascii::parse_u64(piece()).value_or(0);
  version.patch = ascii::parse_u64(piece()).value_or(0);
  return version;
}

asio::awaitable<std::optional<std::string>> engine_version(Path program, std::chrono::milliseconds limit) {
  process::SpawnOptions options;
  options.program = as_spawned(program);
  options.args = {"--version"};
  auto captured = co_await process::run_captured(std::move(options), limit);
  if (!captured) co_return std::nullopt;
  std::string text = utf8::make_valid(captured->out);
  std::string version(utf8::trim_space(text));
  if (!parse_version(version)) co_return std::nullopt;
  co_return version;
}

std::vector<EngineBuild> installed_builds() {
  auto entries = platform::list_dir(builds_dir());
  if (!entries) return {};
  // The folder names in byte order first: the listing's own order is the
  // file system's, and builds of one version keep the order they are in.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::pair<Version, EngineBuild>> found;
  for (const auto& entry : *entries) {
    std::string name = utf8::make_valid(entry.name);
    auto version = parse_version(name);
    if (!version) continue;
    Path exe = builds_dir() / entry.name / programs::kEngine;
    if (!is_plain_file(exe)) continue;
    found.push_back({*version, EngineBuild{std::move(name), std::move(exe)}});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<EngineBuild> builds;
  builds.reserve(found.size());
  for (auto& [version, build] : found) builds.push_back(std::move(build));
  return builds;
}

std::optional<Path> newest_build_exe() {
  auto builds = installed_builds();
  if (builds.empty()) return std::nullopt;
  return std::move(builds.front().exe);
}

std::optional<Path> engine_exe() {
  if (const char* named = std::getenv("TESSIVAR_ENGINE_EXE"); named != nullptr && is_plain_file(named))
    return Path(named);
  if (auto self = platform::read_proc_exe(::getpid())) {
    Path beside = self->parent_path() / programs::kEngine;
    if (is_plain_file(beside)) return beside;
  }
  return newest_build_exe();
}

Status<std::string> start_engine(const asio::any_io_executor& reaper) {
  auto exe = engine_exe();
  if (!exe) return Err(std::string("Tessivar Engine is not installed."));
  process::SpawnOptions options;
  options.program = as_spawned(*exe);
  options.args = {"serve"};
  // Its own session, so it outlives the hub and no signal of the hub's
  // terminal reaches it; its output goes nowhere, the engine logs itself.
  options.grouping = process::Grouping::NewSession;
  auto child = process::spawn(options);
  if (!child) return Err("Could not start Tessivar Engine: " + os_error::text(child.error().os_error));
  process::reap_in_background(reaper, std::move(*child));
  return Ok{};
}

}  // namespace tessivar::connect
