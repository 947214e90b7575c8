/*
 * Builds the path of a bot's state file and passes reading and writing on to the record file
 * helpers; save_state() combines that path with write_state_file(), which turns the state into
 * pretty-printed JSON before it is written.
 */
#include "darovo/state.hpp"

#include "darovo/record_file.hpp"

namespace tessivar::darovo {

namespace state {

Path state_file(const Path& root, std::string_view bot_id) { return root / "bots" / bot_id / "state.json"; }

std::optional<records::BotState> read(const Path& file) { return read_record_file<records::BotState>(file); }

}  // namespace state

Status<std::string> write_state_file(const std::filesystem::path& file, const records::BotState& state) {
  return write_record_file(file, json::write_pretty(state));
}

Status<std::string> save_state(const std::filesystem::path& root, std::string_view bot_id,
                               const records::BotState& state) {
  return write_state_file(state::state_file(root, bot_id), state);
}

}  // namespace tessivar::darovo
