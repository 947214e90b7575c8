/*
 * Keeps flight records as one JSON file per flight, in a folder per bot, with a summary of each in
 * the store's in-memory registry. create builds a queued flight and hands it to save, which writes
 * the file and then updates the registry; load finds the file through the summary. Listing,
 * counting and choosing what to prune read the summaries, not the files. The JSON helpers at the
 * end mask secrets in a value and cut large values down.
 */
#include "darovo/flights.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "darovo/record_file.hpp"
#include "darovo/store.hpp"
#include "json/value.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace tessivar::darovo::flights {

std::string new_flight_id(std::uint64_t queued_at_ms) {
  char time[24];
  // Padding to 13 digits makes the text order of ids follow queue time, which recent_step and
  // prune need when they walk the index from its end. A flight queued at 1700000000000 gets
  // "f1700000000000-" and six hex digits, 21 characters.
  std::snprintf(time, sizeof time, "%013llu", static_cast<unsigned long long>(queued_at_ms));
  return "f" + std::string(time) + "-" + crypto::short_id(6);
}

// load puts the id into a file path, so only letters, digits and '-' may follow the 'f'; a '/' or
// '.' is refused.
bool is_flight_id(std::string_view text) {
  if (text.empty() || text.size() > 40 || text.front() != 'f') return false;
  std::string_view rest = text.substr(1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return ascii::is_alnum_or(c, "-"); });
}

Path flight_path(const Path& root, std::string_view bot_id, std::string_view flight_id) {
  return root / "flights" / bot_id / (std::string(flight_id) + ".json");
}

std::optional<records::Flight> read_flight_file(const Path& file) { return read_record_file<records::Flight>(file); }

Status<std::string> write_flight_file(const Path& file, const records::Flight& flight) {
  std::string bytes;
  return write_flight_file(file, flight, bytes);
}

Status<std::string> write_flight_file(const Path& file, const records::Flight& flight, std::string& scratch) {
  // append_pretty adds to what is there, so a buffer reused between saves must be emptied first.
  scratch.clear();
  json::append_pretty(scratch, flight);
  return write_record_file(file, scratch);
}

records::FlightSummary summarize(const records::Flight& flight) {
  // The values are matched to the summary's fields by position, so their order must follow the
  // struct's declaration.
  return records::FlightSummary{
      flight.id,           flight.bot_id,       flight.bot_name,  flight.version,    flight.mode,
      flight.trigger.type, flight.status,       flight.queued_at, flight.started_at, flight.ended_at,
      flight.tokens,       flight.steps.size(), flight.error,     flight.summary,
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
  // The caller gets a flight only once it is on disk and in the registry; a failed write returns
  // the error instead.
  auto saved = save(store, flight);
  if (!saved) return Err(std::move(saved).error());
  return flight;
}

Status<std::string> save(DarovoStore& store, const records::Flight& flight) {
  std::string bytes;
  return save(store, flight, bytes);
}

Status<std::string> save(DarovoStore& store, const records::Flight& flight, std::string& scratch) {
  auto written = write_flight_file(flight_path(store.root, flight.bot_id, flight.id), flight, scratch);
  // The file comes first: when writing fails, the registry still describes the last record that
  // was saved.
  if (!written) return written;
  store.with_registry([&](Registry& registry) {
    registry.flights.insert_or_assign(flight.id, summarize(flight));
    // Each save moves the flight into or out of the open set by its status, so the save that
    // closes a flight also removes it there.
    if (records::is_open(flight.status))
      registry.open_flights.insert_or_assign(flight.id, OpenFlight{flight.bot_id, flight.status});
    else registry.open_flights.erase(flight.id);
  });
  return Ok{};
}

std::optional<records::Flight> load(DarovoStore& store, std::string_view flight_id) {
  if (!is_flight_id(flight_id)) return std::nullopt;
  // The id alone does not give the path, as files lie under their bot's folder. A flight unknown
  // to the registry is therefore not found, even if its file exists.
  auto bot_id = store.with_registry([&](Registry& registry) -> std::optional<std::string> {
    auto it = registry.flights.find(std::string(flight_id));
    if (it == registry.flights.end()) return std::nullopt;
    return it->second.bot_id;
  });
  if (!bot_id) return std::nullopt;
  return read_flight_file(flight_path(store.root, *bot_id, flight_id));
}

std::vector<records::FlightSummary> list(DarovoStore& store, const std::optional<std::string>& bot_id,
                                         std::size_t limit) {
  return store.with_registry([&](Registry& registry) { return recent_step(registry.flights, bot_id, limit); });
}

std::vector<records::FlightSummary> recent_step(const FlightIndex& index, const std::optional<std::string>& bot_id,
                                                std::size_t limit) {
  std::vector<records::FlightSummary> recent;
  // Newest first. Flights of other bots are skipped without using up the limit.
  for (auto it = index.rbegin(); it != index.rend() && recent.size() < limit; ++it) {
    if (bot_id && it->second.bot_id != *bot_id) continue;
    recent.push_back(it->second);
  }
  return recent;
}

std::uint64_t day_start_ms(std::uint64_t now_ms, const platform::LocalZone& zone) {
  using namespace std::chrono;
  constexpr std::uint64_t kDayMs = 86'400'000;
  std::uint64_t utc_midnight = now_ms - now_ms % kDayMs;
  sys_seconds now{seconds{static_cast<std::int64_t>(now_ms / 1000)}};
  // The day is cut in local time and then turned back into UTC. In a zone two hours ahead, 23:30
  // UTC is 01:30 of the next local day, whose midnight is 22:00 UTC, an hour and a half before
  // now.
  local_seconds midnight = floor<days>(zone.to_local(now));
  platform::LocalInfo info = zone.get_info(midnight);
  // A clock change can skip local midnight altogether; the UTC day's start stands in for it then.
  if (info.kind == platform::LocalInfo::Kind::kNonexistent) return utc_midnight;
  std::int64_t start = info.first.time_since_epoch().count();
  // A zone ahead of UTC puts the first local midnight after 1970 before it.
  if (start < 0) return 0;
  return static_cast<std::uint64_t>(start) * 1000;
}

std::size_t count_today(DarovoStore& store, std::string_view bot_id, std::uint64_t now_ms,
                        const platform::LocalZone& zone) {
  std::uint64_t start = day_start_ms(now_ms, zone);
  return store.with_registry([&](Registry& registry) {
    std::size_t count = 0;
    // Live flights count whatever their status, so failed and still queued ones are included.
    for (const auto& [id, summary] : registry.flights)
      if (summary.bot_id == bot_id && summary.mode == records::FlightMode::Live && summary.queued_at >= start) ++count;
    return count;
  });
}

void prune(DarovoStore& store, std::uint64_t now_ms) {
  struct Marked {
    std::string bot_id;
    std::string flight_id;
  };
  // The choice is made in one pass over the registry, the files are deleted outside it, and a
  // second pass drops the entries.
  std::vector<Marked> marked = store.with_registry([&](Registry& registry) {
    std::vector<Marked> chosen;
    std::unordered_map<std::string, std::size_t> per_bot;
    for (auto it = registry.flights.rbegin(); it != registry.flights.rend(); ++it) {
      const records::FlightSummary& summary = it->second;
      // Ranks start at 1 for a bot's newest flight. Open flights are never chosen but do take a
      // rank, so they count towards kKeptPerBot.
      std::size_t rank = ++per_bot[summary.bot_id];
      if (records::is_open(summary.status)) continue;
      // A flight queued later than now_ms, as after the clock was set back, gets age 0; the
      // unsigned subtraction would wrap to a huge age and prune it.
      std::uint64_t age = now_ms > summary.queued_at ? now_ms - summary.queued_at : 0;
      if (rank > kKeptPerBot || age > kKeptMs) chosen.push_back(Marked{summary.bot_id, it->first});
    }
    return chosen;
  });
  if (marked.empty()) return;
  for (const Marked& m : marked) {
    // A file that is already gone must not stop the pass; the index entry is dropped either way.
    std::error_code ignored;
    std::filesystem::remove(flight_path(store.root, m.bot_id, m.flight_id), ignored);
  }
  store.with_registry([&](Registry& registry) {
    for (const Marked& m : marked) registry.flights.erase(m.flight_id);
  });
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end; the callers pass only
// secrets longer than three bytes.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
}

// The length limit must match mask_text's, so that mask_keys takes out just the keys that masking
// changes.
bool holds_secret(std::string_view text, const std::vector<std::string>& secrets) {
  return std::any_of(secrets.begin(), secrets.end(),
                     [&](const std::string& secret) { return secret.size() > 3 && text.find(secret) != text.npos; });
}

void mask_text(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets)
    if (secret.size() > 3) replace_all(text, secret, kMask);
}

// Keys carry secrets as values do (a step's input may be keyed by one). A
// masked key that meets a key already in the object takes the first free
// " 2", " 3", ...: two members must not merge and lose a value. Keys that
// need no mask stay and so keep their names; an object without a secret
// in its keys is left untouched, as most are.
void mask_keys(nlohmann::json& object, const std::vector<std::string>& secrets) {
  // The keys are collected first because erasing members while iterating would invalidate the
  // iterator.
  std::vector<std::pair<std::string, nlohmann::json>> masked;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (holds_secret(it.key(), secrets)) masked.emplace_back(it.key(), nlohmann::json());
  for (auto& [key, value] : masked) {
    auto found = object.find(key);
    value = std::move(*found);
    object.erase(found);
    mask_text(key, secrets);
  }
  // By now every key with a secret is out of the object, so a name counts as taken only by a key
  // that stayed or one already renamed. With secrets "abcd" and "efgh" as keys, the first becomes
  // kMask and the second kMask followed by " 2".
  for (auto& [key, value] : masked) {
    std::string name = key;
    for (std::size_t n = 2; object.contains(name); ++n) name = key + " " + std::to_string(n);
    object[std::move(name)] = std::move(value);
  }
}

nlohmann::json shrink(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The limit counts characters, not bytes, so the cut does not split a UTF-8 sequence.
    if (utf8::count_chars(text) <= kClipChars) return value;
    return std::string(utf8::first_chars(text, kClipChars)) + "\u2026";
  }
  if (value.is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    std::size_t n = value.size();
    for (std::size_t i = 0; i < n && i < kClipElements; ++i) kept.push_back(shrink(value[i]));
    // The marker is an extra string element: an array with five elements too many ends in "… 5
    // more".
    if (n > kClipElements) kept.push_back("\u2026 " + std::to_string(n - kClipElements) + " more");
    return kept;
  }
  if (value.is_object()) {
    nlohmann::json kept = nlohmann::json::object();
    // Objects keep all their members, so shrinking alone does not bound the size; clip_value
    // checks the total afterwards.
    for (auto it = value.begin(); it != value.end(); ++it) kept[it.key()] = shrink(it.value());
    return kept;
  }
  return value;
}

}  // namespace

// Masks in place, at every depth. Run it before clip_value: a secret cut short by clipping no
// longer matches.
void mask_secrets(nlohmann::json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    mask_text(value.get_ref<std::string&>(), secrets);
    return;
  }
  // Keys go first; the loop below then reaches the values under their new names too.
  if (value.is_object()) mask_keys(value, secrets);
  if (value.is_array() || value.is_object())
    for (nlohmann::json& inner : value) mask_secrets(inner, secrets);
}

nlohmann::json clip_value(const nlohmann::json& value) {
  nlohmann::json shrunk = shrink(value);
  std::string compact = json::write_compact(shrunk);
  if (compact.size() <= kClipBytes) return shrunk;
  nlohmann::json preview = nlohmann::json::object();
  // The preview is a string with the start of the compact JSON, cut at a character count, so it
  // need not parse as JSON itself.
  preview["preview"] = std::string(utf8::first_chars(compact, kPreviewChars));
  preview["truncated"] = true;
  return preview;
}

}  // namespace tessivar::darovo::flights
