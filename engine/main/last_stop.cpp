#include "main/last_stop.hpp"

#include "files/log.hpp"
#include "files/state_file.hpp"
#include "json/record.hpp"

#include <optional>

namespace tessivar::main::last_stop {

struct LastRun {
  std::string run;
  bool clean = false;
};

constexpr auto json_shape(const LastRun*) {
  return json::record<LastRun>("LastRun", json::field("run", &LastRun::run), json::field("clean", &LastRun::clean));
}

namespace {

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

void write(files::StateFile& state, const LastRun& record) {
  if (auto saved = state.save(json::write_compact(record)); !saved)
    log("last run: " + state.path().string() + " cannot be written: " + saved.error());
}

}  // namespace

bool was_clean(const std::filesystem::path& file) {
  files::StateFile state(file);
  auto last = read(state);
  return last && last->clean;
}

void record_running(const std::filesystem::path& file, const std::string& run) {
  files::StateFile state(file);
  write(state, LastRun{run, false});
}

void record_clean(const std::filesystem::path& file, const std::string& run) {
  files::StateFile state(file);
  auto last = read(state);
  if (!last || last->run != run) return;
  write(state, LastRun{run, true});
}

}  // namespace tessivar::main::last_stop
