// The memory switch's file gets the bytes a write in place would give,
// through the atomic replace: a torn in-place write would read back as
// malformed, which counts as on, against the user's choice.
#include "memory_api/state.hpp"

#include "prefs/pref_file.hpp"
#include "records/api/memory.hpp"

namespace tessivar::memory_api {

MemoryState::MemoryState(std::filesystem::path db_file, std::filesystem::path switch_file)
    : db_(std::move(db_file)), switch_file_(std::move(switch_file)) {}

bool MemoryState::enabled() const { return text_says_on(prefs::read_text(switch_file_)); }

std::optional<api::ErrorReply> MemoryState::set_enabled(bool on) {
  return prefs::save_record(switch_file_, records::api::MemorySettings{on});
}

std::shared_ptr<MemoryState> load_at_start() {
  return std::make_shared<MemoryState>(memory::db_path(), prefs::engine_file("memory.json"));
}

// Only an object counts: the record reader also takes the array form,
// which no one writes to this file.
bool text_says_on(const std::optional<std::string>& text) {
  if (!text) return true;
  std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return true;
  auto settings = json::read<records::api::MemorySettings>(*text);
  return settings ? settings->enabled : true;
}

}  // namespace tessivar::memory_api
