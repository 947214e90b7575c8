// The install job: the downloads, the unpacking with its markers, and the one
// final event once the slot is empty again.
#include "packs/install.hpp"

#include "files/state_file.hpp"
#include "net/http_client.hpp"
#include "packs/download.hpp"
#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "packs/unpack.hpp"
#include "runtime/latch.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::packs {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCrashMessage = "The install stopped unexpectedly. Try again.";

// Owned by the job: empties the slot on every way out, also when the body
// threw or the task was aborted, so a broken install never keeps every later
// start waiting for it. The job's end is raised last.
class InstallEnd {
 public:
  InstallEnd(InstallJob& job, std::shared_ptr<runtime::Latch> ended) : job_(job), ended_(std::move(ended)) {}
  InstallEnd(const InstallEnd&) = delete;
  InstallEnd& operator=(const InstallEnd&) = delete;
  ~InstallEnd() {
    if (!settled_) settle(Err(std::string(kCrashMessage)));
    if (ended_) ended_->raise();
  }

  void settle(const Status<std::string>& outcome) {
    settled_ = true;
    PackManager& manager = *job_.manager;
    manager.with_active([&](std::optional<ActiveInstall>& active) {
      if (active && active->cancel == job_.cancel) active.reset();
    });
    const std::string& id = job_.item.id;
    if (outcome) {
      install_event(manager, id, {{"stage", "done"}});
    } else if (job_.cancel->load()) {
      (void)edit_saved(manager, [&](records::Saved& saved) { saved.paused[id] = std::nullopt; });
      install_event(manager, id, {{"stage", "paused"}});
    } else {
      install_event(manager, id, {{"stage", "error"}, {"message", outcome.error()}});
    }
  }

 private:
  InstallJob& job_;
  std::shared_ptr<runtime::Latch> ended_;
  bool settled_ = false;
};

}  // namespace

boost::asio::awaitable<Status<std::string>> run_install(InstallJob& job) {
  auto client = download_client(co_await boost::asio::this_coro::executor);
  if (!client) co_return Err(std::move(client).error());
  auto fetched = co_await download_files(*client, *job.manager, job.item, job.files, *job.cancel);
  if (!fetched) co_return fetched;
  co_return co_await finish_tool(job);
}

boost::asio::awaitable<Status<std::string>> finish_tool(InstallJob& job) {
  for (const auto& entry : job.files) {
    if (!entry.file.extract) continue;
    install_event(*job.manager, job.item.id, {{"stage", "extracting"}, {"file", entry.file.name}});
    auto unpacked = co_await unpack_archive(job.manager->blocking(), entry.target, item_dir(job.item),
                                            *entry.file.extract, entry.file.strip);
    if (!unpacked) co_return unpacked;
    auto marked = files::write(extract_dir(job.item, entry.file) / kMarkerName, entry.file.sha256);
    if (!marked) co_return marked;
    std::error_code ec;
    fs::remove(entry.target, ec);
    fs::remove(digest_path(entry.target), ec);
  }
  co_return Ok{};
}

boost::asio::awaitable<void> install_task(InstallJob job, std::shared_ptr<runtime::Latch> ended, InstallBody body) {
  InstallEnd end(job, std::move(ended));
  Status<std::string> outcome = co_await body(job);
  // The body's files and requests closed when its frame ended above.
  end.settle(outcome);
}

}  // namespace tessivar::packs
