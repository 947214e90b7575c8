#include "analytics/state.hpp"

#include "files/state_file.hpp"
#include "json/file.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace tessivar::analytics {

namespace {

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

}  // namespace

bool prune_queue(AnalyticsState& state, std::uint64_t now_ms) {
  std::uint64_t cutoff = now_ms > kQueueMaxAgeMs ? now_ms - kQueueMaxAgeMs : 0;
  std::size_t before = state.queue.size();
  std::erase_if(state.queue, [&](const Event& e) { return event_time(e) < cutoff; });
  if (state.queue.size() > kQueueMaxEvents)
    state.queue.erase(state.queue.begin(),
                      state.queue.begin() + static_cast<std::ptrdiff_t>(state.queue.size() - kQueueMaxEvents));
  return state.queue.size() != before;
}

void save_queue(const AnalyticsState& state) {
  std::string text;
  for (const Event& e : state.queue) {
    text += records::api::event_line(e);
    text += '\n';
  }
  (void)files::write(state.folder / kQueueFile, text, {.temp = files::TempName::kStem});
}

AnalyticsState load_state(const std::filesystem::path& engine_dir, std::uint64_t now_ms) {
  AnalyticsState s;
  s.folder = engine_dir / kFolder;
  // A folder that cannot be made shows later only as failed writes, which
  // are dropped as well.
  (void)files::create_folders(s.folder);
  s.record = json::read_file<StateFile>(s.folder / kStateFile, json::FileForm::kText).value_or(StateFile{});

  if (s.record.consent != kGranted) {
    // Without consent nothing queued may outlive a restart.
    std::error_code ignored;
    std::filesystem::remove(s.folder / kQueueFile, ignored);
    return s;
  }
  s.queue = read_queue(s.folder / kQueueFile);
  if (prune_queue(s, now_ms)) save_queue(s);
  return s;
}

std::shared_ptr<AnalyticsStore> load_at_start(const std::filesystem::path& engine_dir, std::uint64_t now_ms) {
  return std::make_shared<AnalyticsStore>(load_state(engine_dir, now_ms));
}

}  // namespace tessivar::analytics
