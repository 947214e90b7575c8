#include "darovo/state.hpp"

#include "darovo/record_file.hpp"

namespace tessivar::darovo::state {

Path state_file(const Path& root, std::string_view bot_id) { return root / "bots" / bot_id / "state.json"; }

std::optional<records::BotState> read(const Path& file) {
  return read_record_file<records::BotState>(file);
}

Status<std::string> write(const Path& file, const records::BotState& state) {
  return write_record_file(file, json::write_pretty(state));
}

Status<std::string> save(const Path& root, std::string_view bot_id, const records::BotState& state) {
  return write(state_file(root, bot_id), state);
}

}  // namespace tessivar::darovo::state
