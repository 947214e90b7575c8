// darovo/flights: flight records on disk and in the store's index. Owns the
// flight id, the flight file's place, reading and writing it, the index
// entry built from a record, making and saving a flight (the file first,
// then the index and the open-flight map) and the newest-first walk of the
// index.
#pragma once

#include "base/result.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"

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

// "f", the time zero-padded to 13 digits, "-", 6 random hex digits: 21
// characters while the time fits 13 digits, so ids sort by time.
std::string new_flight_id(std::uint64_t queued_at_ms);

// <root>/flights/<bot id>/<flight id>.json
Path flight_path(const Path& root, std::string_view bot_id, std::string_view flight_id);

// Nothing for a file that is missing, not UTF-8 or not a flight.
std::optional<records::Flight> read(const Path& file);
// "Could not save: <reason>" on failure; the target is then as it was.
Status<std::string> write(const Path& file, const records::Flight& flight);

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

// Copies of up to `limit` summaries, newest first, of one bot when given.
// The caller holds the store's lock.
std::vector<records::FlightSummary> recent_step(const FlightIndex& index, const std::optional<std::string>& bot_id,
                                                std::size_t limit);

}  // namespace tessivar::darovo::flights
