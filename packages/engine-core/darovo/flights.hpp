// darovo/flights: flight records on disk and in the store's index. Owns the
// flight id, the flight file's place, reading and writing it, the index
// entry built from a record, making and saving a flight (the file first,
// then the index and the open-flight map), loading, listing, counting and
// pruning through the index, and the masking and clipping of step data.
#pragma once

#include "base/result.hpp"
#include "platform/local_zone.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::darovo {
class DarovoStore;
}

namespace tessivar::darovo::flights {

using Path = std::filesystem::path;

// Flight id to summary; byte order of the ids is the order of queue times.
using FlightIndex = std::map<std::string, records::FlightSummary>;

// Ended flights are kept while at most this old and among the newest of
// their bot; open ones always.
inline constexpr std::uint64_t kKeptMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kKeptPerBot = 500;

// Step data limits.
inline constexpr std::size_t kClipChars = 2000;
inline constexpr std::size_t kClipElements = 50;
inline constexpr std::size_t kClipBytes = 16384;
inline constexpr std::size_t kPreviewChars = 4000;
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

// "f", the time zero-padded to 13 digits, "-", 6 random hex digits: 21
// characters while the time fits 13 digits, so ids sort by time.
std::string new_flight_id(std::uint64_t queued_at_ms);

// 1 to 40 bytes: "f", then ASCII letters, digits and "-". Ids that pass can
// be joined into a path without leaving the bot's flight folder.
bool is_flight_id(std::string_view text);

// <root>/flights/<bot id>/<flight id>.json; nothing is checked here.
Path flight_path(const Path& root, std::string_view bot_id, std::string_view flight_id);

// Nothing for a file that is missing, not UTF-8 or not a flight.
std::optional<records::Flight> read_flight_file(const Path& file);
// "Could not save: <reason>" on failure; the target is then as it was.
Status<std::string> write_flight_file(const Path& file, const records::Flight& flight);
// The same, the bytes built in `scratch`: a record saved line after line
// reuses one buffer instead of growing a new one each time.
Status<std::string> write_flight_file(const Path& file, const records::Flight& flight, std::string& scratch);

records::FlightSummary summarize(const records::Flight& flight);

// A queued flight of the plan's current version, saved; on failure nothing
// of it is kept anywhere.
Result<records::Flight, std::string> create(DarovoStore& store, const records::FlightPlan& plan,
                                            records::FlightMode mode, records::FlightTrigger trigger);

// Writes the file without the store's lock (a slow disk holds up nobody),
// then under it replaces the index entry and puts the flight into the
// open-flight map while it is open, out of it once it has ended. A failed
// write changes nothing in memory.
Status<std::string> save(DarovoStore& store, const records::Flight& flight);
Status<std::string> save(DarovoStore& store, const records::Flight& flight, std::string& scratch);

// The whole record of an indexed flight, read after the lock is released;
// nothing for a malformed id, an unknown one or a file that does not read.
std::optional<records::Flight> load(DarovoStore& store, std::string_view flight_id);

// Copies of up to `limit` summaries, newest first, of one bot when given.
std::vector<records::FlightSummary> list(DarovoStore& store, const std::optional<std::string>& bot_id,
                                         std::size_t limit);
// The same walk for a caller that already holds the store's lock.
std::vector<records::FlightSummary> recent_step(const FlightIndex& index, const std::optional<std::string>& bot_id,
                                                std::size_t limit);

// Live flights of the bot queued since the local midnight that began the
// day of `now_ms` (the earlier one when it occurred twice; midnight UTC
// when the clocks skipped it). Any status counts; test flights never do.
std::size_t count_today(DarovoStore& store, std::string_view bot_id, std::uint64_t now_ms,
                        const platform::LocalZone& zone = platform::local_zone());
// Where that day begins, in Unix ms.
std::uint64_t day_start_ms(std::uint64_t now_ms, const platform::LocalZone& zone);

// Removes the records of ended flights past the kept age or beyond the
// newest kKeptPerBot of their bot: chosen under the lock, files deleted
// without it, index entries removed under it again.
void prune(DarovoStore& store, std::uint64_t now_ms);

// Every occurrence of each secret longer than 3 bytes, in the strings and
// object keys of the value, becomes kMask; a masked key that would meet
// another key of its object is numbered (kMask + " 2", ...).
void mask_secrets(nlohmann::json& value, const std::vector<std::string>& secrets);

// The value as a step stores it: long strings and arrays shortened, and a
// value still over kClipBytes of compact JSON replaced by
// {"preview": <its first kPreviewChars characters>, "truncated": true}.
nlohmann::json clip_value(const nlohmann::json& value);

}  // namespace tessivar::darovo::flights
