// pull_api/pulls: the model downloads running now, by the name the app
// asked for, each with its task. Memory only: pulls do not outlive the
// engine. Each entry carries the id of its task, so a task that ends only
// ever removes its own entry, never a newer pull of the same name.
#pragma once

#include "runtime/task.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::pull_api {

class PullTable {
 public:
  struct Entry {
    std::uint64_t id = 0;
    runtime::TaskHandle task;
  };

  // Held from the look-up of a name through the insert of its new entry.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // With the lock held: whether a pull of `name` still runs.
  bool running_locked(std::string_view name) const;
  // With the lock held: a new id for the task about to be put under `name`.
  std::uint64_t next_id_locked() { return ++last_id_; }
  // With the lock held: puts the entry, replacing one whose task ended.
  void put_locked(std::string name, Entry entry);
  // With the lock held: removes the entry when it is still task `id`'s.
  bool remove_own_locked(std::string_view name, std::uint64_t id);
  // With the lock held: whether the entry is still task `id`'s.
  bool owns_locked(std::string_view name, std::uint64_t id) const;

  // Removes the entry of `name`; its task, to abort.
  std::optional<runtime::TaskHandle> take(std::string_view name);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t last_id_ = 0;
};

}  // namespace tessivar::pull_api
