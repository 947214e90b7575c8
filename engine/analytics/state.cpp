/*
 * Keeps the consent record, the queue of unsent events and the recently sent ones, and mirrors the
 * first two to disk. Constructing UsageSharing loads the record and, if consent was granted, the
 * queue. After that enqueue stamps and stores new events, the sender reports finished batches
 * through remove_sent, and set_consent opens or wipes the whole. Functions taking a SharingState
 * work on state the caller already holds through with; those taking a UsageSharing enter with
 * themselves. Memory leads: a failed write is dropped and the engine carries on.
 */
#include "analytics/state.hpp"

#include "analytics/settings.hpp"
#include "base/version.hpp"
#include "crypto/uuid.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "runtime/notify.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>

namespace tessivar::analytics {

namespace {

constexpr files::WriteOptions kWrite{.temp = files::TempName::kStem};

// A missing, negative, fractional or non-numeric time yields 0, which prune_queue treats as older
// than any cutoff above 0. The unsigned test comes first because is_number_integer is also true
// for unsigned values, and a large one would not fit the signed type.
std::uint64_t event_time(const Event& event) {
  auto it = event.properties.find("time");
  if (it == event.properties.end()) return 0;
  const nlohmann::json& t = it->second;
  if (t.is_number_unsigned()) return t.get<std::uint64_t>();
  if (t.is_number_integer() && t.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(t.get<std::int64_t>());
  return 0;
}

std::deque<Event> read_queue(const std::filesystem::path& file) {
  std::deque<Event> queue;
  auto text = files::read(file);
  if (!text) return queue;
  for (Event& e : records::api::read_event_lines(*text)) queue.push_back(std::move(e));
  return queue;
}

// The whole file must be UTF-8, also where the record skips it.
std::optional<StateFile> read_record(std::string_view bytes) {
  if (!json::valid_utf8(bytes)) return std::nullopt;
  auto record = json::read<StateFile>(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void delete_queue_file(const SharingState& state) {
  std::error_code ignored;
  std::filesystem::remove(state.folder / kQueueFile, ignored);
}

// The properties every queued event carries; they win over an event's own
// of the same name. Identity keys that do not apply are taken out, so no
// caller can make an event claim an account or version it does not have.
void stamp(Properties& p, const StateFile& record, std::uint64_t now_ms, const EventOrigin& origin) {
  p["time"] = now_ms;
  // Signed out, the id is built from the device: device id "abc" gives "$device:abc". Once linked,
  // it is the user id itself.
  p["distinct_id"] = record.user_id ? *record.user_id : "$device:" + record.device_id;
  p["$device_id"] = record.device_id;
  if (record.user_id) p["$user_id"] = *record.user_id;
  else p.erase("$user_id");
  // A fresh id for each event; remove_sent later finds the delivered events by it.
  p["$insert_id"] = crypto::uuid_v4_hyphenated();
  p["app"] = origin.app;
  if (origin.app_version) p["app_version"] = *origin.app_version;
  else p.erase("app_version");
  p["engine_version"] = std::string(kEngineVersion);
  p["os"] = std::string(kOs);
  p["arch"] = std::string(build_arch());
  p["mp_lib"] = "tessivar-engine";
}

}  // namespace

// Returns an empty string when the property is absent or not a string.
std::string insert_id(const Event& event) {
  auto it = event.properties.find("$insert_id");
  if (it == event.properties.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// state_file is built from the member folder, as the parameter has been moved from by then. folder
// must therefore be declared ahead of state_file.
SharingState::SharingState(std::filesystem::path analytics_folder, Clock clock)
    : folder(std::move(analytics_folder)), now_ms(std::move(clock)), state_file(folder / kStateFile, kWrite) {}

UsageSharing::UsageSharing(const std::filesystem::path& engine_dir, Clock clock)
    : state_(engine_dir / kFolder, std::move(clock)), wake_(std::make_unique<runtime::Notify>()) {
  state_.with([](SharingState& s) { load_state(s); });
}

// Defined here because destroying the Notify needs its complete type, which this file includes.
UsageSharing::~UsageSharing() = default;

void write_atomic(const std::filesystem::path& file, std::string_view content) {
  (void)files::write(file, content, kWrite);
}

void save_state(SharingState& state) { (void)state.state_file.save(json::write_pretty(state.record)); }

// Rewrites the whole file from memory, one event per line; an empty queue leaves an empty file.
void save_queue(const SharingState& state) {
  std::string text;
  for (const Event& e : state.queue) {
    text += records::api::event_line(e);
    text += '\n';
  }
  write_atomic(state.folder / kQueueFile, text);
}

bool prune_queue(SharingState& state, std::uint64_t now_ms) {
  // The guard keeps the unsigned subtraction from wrapping to a huge cutoff when the clock reads
  // less than the maximum age. An event exactly at the cutoff stays.
  std::uint64_t cutoff = now_ms > kQueueMaxAgeMs ? now_ms - kQueueMaxAgeMs : 0;
  std::size_t before = state.queue.size();
  std::erase_if(state.queue, [&](const Event& e) { return event_time(e) < cutoff; });
  // New events join at the back, so the surplus is cut from the front: with three too many, the
  // three that were queued first go.
  if (state.queue.size() > kQueueMaxEvents)
    state.queue.erase(state.queue.begin(),
                      state.queue.begin() + static_cast<std::ptrdiff_t>(state.queue.size() - kQueueMaxEvents));
  return state.queue.size() != before;
}

// Does not test the name or properties against the event table; that is submit_event's work.
// set_consent and the sender call it directly with fixed event names.
bool enqueue(SharingState& state, std::string_view name, Properties properties, const EventOrigin& origin) {
  if (state.record.consent != kGranted) return false;
  std::uint64_t now = state.now_ms();
  stamp(properties, state.record, now, origin);
  state.queue.push_back(Event{std::string(name), std::move(properties)});
  std::string line = records::api::event_line(state.queue.back()) + "\n";
  // After pruning, the file must be rewritten to lose the dropped lines, and that rewrite already
  // contains the new event; appending as well would store it twice. Otherwise one appended line is
  // enough.
  if (prune_queue(state, now)) {
    save_queue(state);
    return true;
  }
  // A failed append leaves the disk copy short until the next rewrite.
  (void)files::append(state.folder / kQueueFile, line);
  return true;
}

// Matches by id and not by position, since the queue may change while a batch is under way. With
// A, B, C queued, A and B sent and D added meanwhile, C and D remain in order and A and B move to
// recent.
void remove_sent(SharingState& state, const std::vector<std::string>& insert_ids, bool record_as_sent) {
  std::set<std::string, std::less<>> ids(insert_ids.begin(), insert_ids.end());
  std::deque<Event> kept;
  for (Event& e : state.queue) {
    if (!ids.contains(insert_id(e))) {
      kept.push_back(std::move(e));
      continue;
    }
    // Without record_as_sent, a matched event goes into neither list and is gone. Events wiped by
    // a denial during the request are no longer in the queue, so they cannot reappear in recent.
    if (record_as_sent) state.recent.push_back(std::move(e));
  }
  state.queue = std::move(kept);
  while (state.recent.size() > kRecentMaxEvents) state.recent.pop_front();
  save_queue(state);
}

void set_consent(UsageSharing& store, bool granted, std::string_view source) {
  store.with([&](SharingState& s) {
    // Read before consent is overwritten, so granting twice does not queue a second
    // analytics_opted_in.
    bool was_granted = s.record.consent == kGranted;
    s.record.decided_at = s.now_ms();
    s.record.consent_version = 1;
    if (granted) {
      s.record.consent = kGranted;
      // An existing device id survives a repeated grant; after a denial it is the new one made
      // below.
      if (s.record.device_id.empty()) s.record.device_id = crypto::uuid_v4_hyphenated();
      save_state(s);
      // Must follow the change of consent, because enqueue declines everything until the record
      // says granted.
      if (!was_granted) enqueue(s, "analytics_opted_in", {{"source", std::string(source)}}, {"hub", std::nullopt});
      return;
    }
    // A new device id and no account link: later events cannot be tied to
    // anything sent before.
    s.record.consent = "denied";
    s.record.user_id.reset();
    s.record.user_key.reset();
    s.record.device_id = crypto::uuid_v4_hyphenated();
    s.queue.clear();
    s.recent.clear();
    delete_queue_file(s);
    save_state(s);
  });
  // The early wake lets the sender look up the account link. A queue shorter than kWakeAtEvents is
  // still not posted until the sender's timer fires.
  if (granted) store.wake().notify_one();
}

// Any consent text other than the two known words is shown as "unset". The account appears only as
// a yes or no, never by its id.
nlohmann::json status_of(const SharingState& state) {
  const std::string& consent = state.record.consent;
  return nlohmann::json{
      {"available", available()},
      {"consent", consent == kGranted || consent == "denied" ? consent : "unset"},
      {"decidedAt", state.record.decided_at ? nlohmann::json(*state.record.decided_at) : nlohmann::json()},
      {"identified", state.record.user_id.has_value()},
  };
}

nlohmann::json status_json(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return status_of(s); });
}

// Returns a separate value, so the token the sender adds to it for a request does not get into the
// queue or its file.
nlohmann::json event_value(const Event& event) { return json::to_value(event); }

nlohmann::json events_value(const std::deque<Event>& events) {
  nlohmann::json out = nlohmann::json::array();
  for (const Event& e : events) out.push_back(event_value(e));
  return out;
}

nlohmann::json pending_events(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return events_value(s.queue); });
}

nlohmann::json recent_events(const UsageSharing& store) {
  return store.with([](const SharingState& s) { return events_value(s.recent); });
}

void load_state(SharingState& s) {
  // A folder that cannot be made shows later only as failed writes, which
  // are dropped as well.
  (void)files::create_folders(s.folder);
  // Starting from the defaults makes a missing or unreadable record count as no consent, and the
  // queue file is then deleted below.
  s.record = StateFile{};
  if (auto bytes = s.state_file.load()) {
    if (auto record = read_record(*bytes)) s.record = std::move(*record);
    else s.state_file.mark_unreadable();
  }

  if (s.record.consent != kGranted) {
    // Without consent nothing queued may outlive a restart.
    delete_queue_file(s);
    return;
  }
  s.queue = read_queue(s.folder / kQueueFile);
  // Events may have grown too old while the engine was off; the file is rewritten only if some
  // were dropped.
  if (prune_queue(s, s.now_ms())) save_queue(s);
}

std::shared_ptr<UsageSharing> load_at_start(const std::filesystem::path& engine_dir, Clock clock) {
  return std::make_shared<UsageSharing>(engine_dir, std::move(clock));
}

}  // namespace tessivar::analytics
