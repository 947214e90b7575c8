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

namespace tessivar::darovo {

namespace state {

using Path = std::filesystem::path;

Path state_file(const Path& root, std::string_view bot_id);

// Nothing for a file that is missing, not UTF-8 or not a state; the store
// takes the default state then.
std::optional<records::BotState> read(const Path& file);

}  // namespace state

// "Could not save: <reason>" on failure; the target is then as it was.
Status<std::string> write_state_file(const std::filesystem::path& file, const records::BotState& state);
// <root>/bots/<bot id>/state.json, its folders created first. Takes no lock.
Status<std::string> save_state(const std::filesystem::path& root, std::string_view bot_id,
                               const records::BotState& state);

}  // namespace tessivar::darovo
