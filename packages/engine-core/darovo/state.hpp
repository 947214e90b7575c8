// darovo/state: a bot's state file, bots/<bot id>/state.json under the
// automation folder. Owns its place, reading and writing; the hub reads the
// same file for `launched`. Callers write a copy taken under the store's
// lock, after releasing it.
#pragma once

#include "base/result.hpp"
#include "records/flight.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::darovo::state {

using Path = std::filesystem::path;

Path state_file(const Path& root, std::string_view bot_id);

// Nothing for a file that is missing, not UTF-8 or not a state; the store
// takes the default state then.
std::optional<records::BotState> read(const Path& file);

// "Could not save: <reason>" on failure; the target is then as it was.
Status<std::string> write(const Path& file, const records::BotState& state);
Status<std::string> save(const Path& root, std::string_view bot_id, const records::BotState& state);

}  // namespace tessivar::darovo::state
