/*
 * Keeps one small JSON record, a run's name and whether it stopped cleanly, by which a run tells
 * the next start how it ended. A start has to ask was_clean before record_running, which
 * overwrites the earlier answer with false; record_clean turns it to true at the end.
 */
#include "main/last_stop.hpp"

#include "files/log.hpp"
#include "files/state_file.hpp"
#include "json/record.hpp"

#include <optional>
#include <system_error>

namespace tessivar::main::last_stop {

struct LastRun {
  std::string run;
  bool clean = false;
};

constexpr auto json_shape(const LastRun*) {
  return json::record<LastRun>("LastRun", json::field("run", &LastRun::run), json::field("clean", &LastRun::clean));
}

namespace {

// Gives nullopt both when nothing can be loaded and when the bytes don't parse, so callers treat
// the two alike: not clean.
std::optional<LastRun> read(files::StateFile& state) {
  auto bytes = state.load();
  if (!bytes) return std::nullopt;
  auto saved = json::read<LastRun>(*bytes);
  if (!saved) {
    state.mark_unreadable();
    return std::nullopt;
  }
  return std::move(saved).value();
}

bool write(files::StateFile& state, const LastRun& record) {
  auto saved = state.save(json::write_compact(record));
  if (!saved) log("last run: " + state.path().string() + " cannot be written: " + saved.error());
  return saved.ok();
}

}  // namespace

bool was_clean(const std::filesystem::path& file) {
  files::StateFile state(file);
  auto last = read(state);
  return last && last->clean;
}

void record_running(const std::filesystem::path& file, const std::string& run) {
  files::StateFile state(file);
  if (write(state, LastRun{run, false})) return;
  // An earlier clean record must not outlive this run: without any record
  // the next start scans.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

void record_clean(const std::filesystem::path& file, const std::string& run) {
  files::StateFile state(file);
  auto last = read(state);
  // If run A starts, then B starts on the same folder, the record names B; A's stop finds B's name
  // here and leaves the record at false.
  if (!last || last->run != run) return;
  write(state, LastRun{run, true});
}

}  // namespace tessivar::main::last_stop
