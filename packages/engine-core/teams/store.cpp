/*
 * Reads the team record from its file while the store is built and writes it back whole when a
 * change is accepted. load adds the file name, load_from adds the parsed built-in defaults, and
 * TeamStore::change calls write_file while it still holds the record's lock.
 */
#include "teams/store.hpp"

#include "crypto/uuid.hpp"
#include "files/log.hpp"
#include "json/file.hpp"
#include "paths/paths.hpp"

#include <cstdlib>

namespace tessivar::teams {

namespace {

// Whatever the file holds is taken as stored: the operations keep the
// invariants, the reader only the form.
Stored read_stored(files::StateFile& file) { return json::read_state_file<Stored>(file); }

}  // namespace

Defaults builtin_defaults() {
  auto read = json::read<Defaults>(builtin_document());
  if (!read) {
    main::log("teams_default.json is valid");
    std::abort();
  }
  return std::move(read).value();
}

// The record is read through file_, so file_ has to stay declared ahead of stored_: members are
// built in declaration order, not in the order written here.
TeamStore::TeamStore(files::Path file, Defaults defaults)
    : file_(std::move(file)), defaults_(std::move(defaults)), stored_(read_stored(file_)) {}

Status<std::string> write_file(TeamStore& store, const Stored& record) {
  // Works on a copy, so the record in memory keeps its own format value.
  Stored out = record;
  out.format = 1;
  auto saved = store.file_.save_steps(json::write_pretty(out));
  if (saved) return Ok{};
  auto failure = std::move(saved).error();
  if (failure.step == files::WriteStep::kFolder) return Err(std::move(failure.text));
  return Err("Could not save teams: " + failure.text);
}

std::shared_ptr<TeamStore> load_from(files::Path file) {
  return std::make_shared<TeamStore>(std::move(file), builtin_defaults());
}

std::shared_ptr<TeamStore> load() { return load_from(paths::home_root() / "teams.json"); }

std::string short_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += crypto::short_id(10);
  return id;
}

}  // namespace tessivar::teams
