/*
 * Maps each model name to the one pull that holds it, behind a single mutex. The _locked methods
 * rely on the caller holding lock(), so that a look-up and the change after it are one step;
 * take() and names() lock for themselves and would deadlock under it.
 */
#include "pull_api/pulls.hpp"

namespace tessivar::pull_api {

bool PullTable::running_locked(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && !it->second.task.finished();
}

void PullTable::put_locked(std::string name, Entry entry) {
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

bool PullTable::remove_own_locked(std::string_view name, std::uint64_t id) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.id != id) return false;
  entries_.erase(it);
  return true;
}

bool PullTable::owns_locked(std::string_view name, std::uint64_t id) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.id == id;
}

std::optional<runtime::TaskHandle> PullTable::take(std::string_view name) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Moved out first, since the erase destroys the entry. From here owns_locked is false for this
  // task's id.
  runtime::TaskHandle task = std::move(it->second.task);
  entries_.erase(it);
  return task;
}

std::vector<std::string> PullTable::names() const {
  std::lock_guard guard(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

}  // namespace tessivar::pull_api
