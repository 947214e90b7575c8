// A pack manager on a runtime of its own under a temp HOME, with a
// subscription to its events, no older app among the processes it sees,
// and the means to lay an item's files on disk as a download or an unpack
// leaves them (sparse files of the manifest's sizes, digest files, markers).
#pragma once

#include "packs/files.hpp"
#include "packs/manager.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "storage/moving.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {

class PackRig {
 public:
  PackRig() : PackRig(std::nullopt) {}
  // A manager of `manifest` instead of the built-in one.
  explicit PackRig(std::optional<records::PackManifest> manifest) : rt_(2, 2) {
    manager = manifest ? std::make_shared<packs::PackManager>(std::move(*manifest), bus, rt_.pool(), moves)
                       : packs::new_manager(bus, rt_.pool(), moves);
    manager->running_programs = [] { return std::vector<process::RunningProgram>{}; };
    rt_.start();
  }
  ~PackRig() { rt_.stop(); }
  PackRig(const PackRig&) = delete;
  PackRig& operator=(const PackRig&) = delete;

  template <class T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    return start_future(rt_.io(), std::move(task));
  }
  // The manager's thread, one thread: what is posted there runs in order.
  boost::asio::io_context& io() { return rt_.io(); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto f = start(std::move(task));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return *f.get();
  }

  const records::PackItem& item(const std::string& id) const {
    const auto* found = packs::find_item(manager->items(), id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
  }
  // The file of `id` named `name`, among its own files and its variants'.
  const records::PackFile& file(const std::string& id, const std::string& name) const {
    const auto& it = item(id);
    for (const auto& f : it.files)
      if (f.name == name) return f;
    for (const auto& [v, variant] : it.variants)
      for (const auto& f : variant.files)
        if (f.name == name) return f;
    ADD_FAILURE() << name;
    return it.files.front();
  }
  std::filesystem::path target(const std::string& id, const std::string& name) const {
    return packs::file_path(item(id), file(id, name));
  }

  // The file in place at its size with its digest file, as a verified
  // download leaves it.
  void complete(const std::string& id, const std::string& name) const {
    auto path = target(id, name);
    sized(path, file(id, name).bytes);
    put(packs::digest_path(path), file(id, name).sha256);
  }
  void complete_all(const std::string& id, const std::optional<std::string>& variant = std::nullopt) const {
    for (const auto& f : item(id).files) complete(id, f.name);
    if (variant)
      for (const auto& f : item(id).variants.at(*variant).files) complete(id, f.name);
  }
  void part(const std::string& id, const std::string& name, std::uint64_t bytes) const {
    sized(packs::part_path(target(id, name)), bytes);
  }
  // The runtime of `backend` unpacked with its server.
  void unpack_runtime(const std::string& backend) const {
    for (const auto& f : item("sd-runtime").variants.at(backend).files)
      put(packs::extract_dir(item("sd-runtime"), f) / "bin" / "sd-server", "#!");
  }

  static void sized(const std::filesystem::path& path, std::uint64_t bytes) {
    put(path, "");
    std::filesystem::resize_file(path, bytes);  // sparse: no disk is used
  }

  // The install slot taken as an install start takes it.
  void claim(const std::string& id) const {
    manager->with_active([&](std::optional<packs::ActiveInstall>& active) { active = packs::ActiveInstall{.id = id}; });
  }

  std::vector<std::string> events() { return drain_events(sub); }

  TempHome home;
  runtime::EventBus bus;
  runtime::EventSubscription sub = runtime::subscribe(bus);
  // The data-folder move the manager's starts look at.
  std::shared_ptr<storage::MoveState> moves = std::make_shared<storage::MoveState>();
  std::shared_ptr<packs::PackManager> manager;

 private:
  runtime::Runtime rt_;
};

}  // namespace tessivar::testing
