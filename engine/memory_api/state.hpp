// memory_api/state: what the memory routes share, held by AppState: the
// database, opened on first use, and the memory switch in memory.json,
// read again at every request that obeys it, so a hand edit counts at once.
#pragma once

#include "api/http/error_reply.hpp"
#include "memory/memory.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::memory_api {

class MemoryState {
 public:
  // The database stays closed until the first memory operation.
  MemoryState(std::filesystem::path db_file, std::filesystem::path switch_file);

  memory::MemoryResult<memory::MemoryStore*> store() { return db_.store(); }

  // Whether memory is on, as the file says now (a few bytes, read whole).
  bool enabled() const;
  // Replaces the file atomically; a failed save (500 `save_failed`) leaves
  // the old file and so the old value.
  std::optional<api::ErrorReply> set_enabled(bool on);

 private:
  memory::StoreCell db_;
  const std::filesystem::path switch_file_;
};

// The state over memory.db and memory.json of the engine folder.
std::shared_ptr<MemoryState> load_at_start();

// Whether a memory.json's text turns memory on: true unless it reads
// plainly as off (no text, not an object, no boolean `enabled`).
bool text_says_on(const std::optional<std::string>& text);

}  // namespace tessivar::memory_api
