#include "darovo/flights.hpp"

#include "base/clock.hpp"
#include "crypto/uuid.hpp"
#include "darovo/record_file.hpp"
#include "darovo/store.hpp"

#include <cstdio>

namespace tessivar::darovo::flights {

std::string new_flight_id(std::uint64_t queued_at_ms) {
  char time[24];
  std::snprintf(time, sizeof time, "%013llu", static_cast<unsigned long long>(queued_at_ms));
  return "f" + std::string(time) + "-" + crypto::short_id(6);
}

Path flight_path(const Path& root, std::string_view bot_id, std::string_view flight_id) {
  return root / "flights" / bot_id / (std::string(flight_id) + ".json");
}

std::optional<records::Flight> read(const Path& file) { return read_record_file<records::Flight>(file); }

Status<std::string> write(const Path& file, const records::Flight& flight) {
  return write_record_file(file, json::write_pretty(flight));
}

records::FlightSummary summarize(const records::Flight& flight) {
  return records::FlightSummary{
      flight.id,         flight.bot_id,     flight.bot_name, flight.version,      flight.mode,
      flight.trigger.type, flight.status,   flight.queued_at, flight.started_at,  flight.ended_at,
      flight.tokens,     flight.steps.size(), flight.error,  flight.summary,
  };
}

Result<records::Flight, std::string> create(DarovoStore& store, const records::FlightPlan& plan,
                                            records::FlightMode mode, records::FlightTrigger trigger) {
  std::uint64_t now = clock::unix_ms();
  records::Flight flight;
  flight.id = new_flight_id(now);
  flight.bot_id = plan.id;
  flight.bot_name = plan.name;
  flight.version = plan.version;
  flight.mode = mode;
  flight.trigger = std::move(trigger);
  flight.status = records::FlightStatus::Queued;
  flight.queued_at = now;
  auto saved = save(store, flight);
  if (!saved) return Err(std::move(saved).error());
  return flight;
}

Status<std::string> save(DarovoStore& store, const records::Flight& flight) {
  auto written = write(flight_path(store.root, flight.bot_id, flight.id), flight);
  if (!written) return written;
  store.with_registry([&](Registry& registry) {
    registry.flights.insert_or_assign(flight.id, summarize(flight));
    if (records::is_open(flight.status))
      registry.open_flights.insert_or_assign(flight.id, OpenFlight{flight.bot_id, flight.status});
    else
      registry.open_flights.erase(flight.id);
  });
  return Ok{};
}

std::vector<records::FlightSummary> recent_step(const FlightIndex& index, const std::optional<std::string>& bot_id,
                                                std::size_t limit) {
  std::vector<records::FlightSummary> recent;
  for (auto it = index.rbegin(); it != index.rend() && recent.size() < limit; ++it) {
    if (bot_id && it->second.bot_id != *bot_id) continue;
    recent.push_back(it->second);
  }
  return recent;
}

}  // namespace tessivar::darovo::flights
