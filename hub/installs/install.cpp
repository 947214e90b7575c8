// The install run: accept, check what must not be touched, find the
// release, download and check it, run the installer, confirm. Every step
// after acceptance is reported as hub:install; the list of installs under
// way keeps each app's latest report for a page that opens late.
#include "installs/installs.hpp"

#include "base/os_error.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tessivar::installs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The apps whose install_app run is in progress.
std::mutex lock_mutex;
std::set<std::string, std::less<>> installing;

// The installs under way: each app's latest payload, the oldest report first.
std::mutex active_mutex;
std::vector<std::pair<std::string, std::string>> active;

// Takes the app into the install lock; false when it is already there.
bool take_lock(std::string_view id) {
  std::lock_guard lock(lock_mutex);
  return installing.emplace(id).second;
}

void release_lock(std::string_view id) {
  std::lock_guard lock(lock_mutex);
  if (auto it = installing.find(id); it != installing.end()) installing.erase(it);
}

// Lets the app go when the run ends, even by an exception, so one failed
// run never blocks the app's installs for the rest of the hub's life.
struct LockHold {
  explicit LockHold(std::string app) : id(std::move(app)) {}
  std::string id;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { release_lock(id); }
};

// Updates the list, then sends the event outside the lock.
void emit_progress(const InstallContext& context, std::string_view id, std::string_view stage, Json members) {
  members["id"] = id;
  members["stage"] = stage;
  std::string payload = json::write_compact(members);
  {
    std::lock_guard lock(active_mutex);
    std::erase_if(active, [&](const auto& entry) { return entry.first == id; });
    if (stage != "done" && stage != "error") active.emplace_back(std::string(id), payload);
  }
  context.events.hub_install(payload);
}

Json progress_members(std::string_view version, const release::DownloadProgress& progress) {
  return {{"version", version},
          {"received", progress.received},
          {"total", progress.total ? Json(*progress.total) : Json(nullptr)}};
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> install_app(InstallContext context, std::string id) {
  auto app = app_by_id(id);
  if (!app) co_return Err(std::string("Unknown app."));
  if (!take_lock(id)) co_return Err(std::string("This app is already being installed."));
  LockHold hold{id};
  emit_progress(context, id, "downloading", progress_members("", {}));
  auto installed = co_await install(context, *app);
  if (installed) emit_progress(context, id, "done", {{"version", *installed}});
  else emit_progress(context, id, "error", {{"message", installed.error()}});
  co_return installed;
}

asio::awaitable<Result<std::string, std::string>> install(InstallContext context, AppEntry app) {
  const std::string display(app.display_name);
  if (!app.release_key) co_return Err(display + " is not released yet.");
  auto found = co_await runtime::on_pool(context.pool, [&] {
    auto installed = find_installed(app);
    return std::pair(installed, installed && !installed->version.empty() && is_running(installed->exe));
  });
  if (found.first && found.first->version.empty())
    co_return Err(std::string("This is a development copy. Rebuild it instead."));
  if (found.second) co_return Err("Close " + display + " first, then update.");

  auto latest = co_await latest_release(std::string(app.id), context.timing);
  if (!latest) co_return Err(std::move(latest).error());
  if (!*latest) co_return Err(display + " has no release yet.");
  const ReleaseInfo release = std::move(**latest);

  const std::string id(app.id);
  release::DownloadContext download{.pool = context.pool,
                                    .downloading =
                                        [&](const release::DownloadProgress& progress) {
                                          emit_progress(context, id, "downloading",
                                                        progress_members(release.version, progress));
                                        },
                                    .verifying =
                                        [&] {
                                          emit_progress(context, id, "verifying", {{"version", release.version}});
                                        },
                                    .clock = context.clock};
  auto installer = co_await release::download(id, release, *app.release_key, download);
  if (!installer) co_return Err(std::move(installer).error());
  emit_progress(context, id, "installing", {{"version", release.version}});

  auto folder = co_await runtime::on_pool(context.pool, [&] {
    auto registered = uninstall_entry(app.display_name, app.program);
    return install_dir(app.display_name, registered ? std::optional(registered->dir) : std::nullopt);
  });
  auto ran = co_await run_installer(context.pool, *installer, std::move(folder));
  if (!ran) co_return Err(std::move(ran).error());

  auto after = co_await runtime::on_pool(context.pool, [&] { return uninstall_entry(app.display_name, app.program); });
  if (!after) co_return Err(std::string("The installer finished, but the app was not found."));
  co_return after->version;
}

asio::awaitable<Status<std::string>> run_installer(asio::thread_pool& pool, fs::path installer,
                                                   std::optional<fs::path> folder) {
  Result<int, std::string> ran = Err(std::string());
  try {
    ran = co_await runtime::on_pool(pool, [&] { return spawn_installer(installer, folder); });
  } catch (const std::exception& e) {
    co_return Err(std::string(e.what()));  // the file stays for a later look
  }
  if (!ran) co_return Err("Could not run the installer: " + ran.error());
  co_await runtime::on_pool(pool, [&] {
    std::error_code ec;
    fs::remove(installer, ec);
  });
  if (*ran != 0) co_return Err("The installer stopped with code " + std::to_string(*ran) + ".");
  co_return Ok{};
}

std::string installs_active() {
  std::string out = "[";
  std::lock_guard lock(active_mutex);
  for (const auto& [id, payload] : active) {
    if (out.size() > 1) out += ',';
    out += payload;
  }
  return out + "]";
}

}  // namespace tessivar::installs
