// memory_api/state: what the memory routes share, held by AppState: the
// database, opened on first use, and the memory switch, read from
// memory.json once at start and written through on every change.
#pragma once

#include "api/http/error_reply.hpp"
#include "memory/memory.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessivar::memory_api {

class MemoryState {
 public:
  // Reads the switch from `switch_file`; the database stays closed until
  // the first memory operation.
  MemoryState(std::filesystem::path db_file, std::filesystem::path switch_file);

  memory::MemoryResult<memory::MemoryStore*> store() { return db_.store(); }

  // Whether memory is on.
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Replaces the file atomically, then takes the value; a failed save (500
  // `save_failed`) leaves the old file and so the old value.
  std::optional<api::ErrorReply> set_enabled(bool on);

 private:
  memory::StoreCell db_;
  const std::filesystem::path switch_file_;
  // A save and the copy it sets go together: two saves at once could
  // otherwise leave the file saying one thing and the copy the other.
  std::mutex switch_mu_;
  std::atomic<bool> enabled_;
};

// The state over memory.db and memory.json of the engine folder.
std::shared_ptr<MemoryState> load_at_start();

// Whether a memory.json's text turns memory on: true unless it reads
// plainly as off (no text, not an object, no boolean `enabled`).
bool text_says_on(const std::optional<std::string>& text);

}  // namespace tessivar::memory_api
