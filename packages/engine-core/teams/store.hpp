// teams/store: TeamStore, the one store of agents, teams, app assignments and
// import keys shared by the family's apps. Owns teams.json in the home root
// (it stays there when the data folder moves), its reading and writing, the
// built-in document compiled into the program, and the short ids of teams
// and members.
#pragma once

#include "base/result.hpp"
#include "files/state_file.hpp"
#include "records/teams.hpp"
#include "runtime/guarded.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::teams {

using records::Assignments;
using records::Blueprint;
using records::Member;
using records::Team;
using Stored = records::StoredTeams;
using Defaults = records::TeamDefaults;

// The built-in document as compiled in, and parsed. A document that does
// not parse is a defect of the build: the engine logs "teams_default.json is
// valid" and ends.
std::string_view builtin_document();
Defaults builtin_defaults();

class TeamStore;

// Writes `record` to the store's file with `format` 1, pretty, no final line
// break. A folder that cannot be made gives the bare OS text; a temp file or
// rename that fails gives "Could not save teams: " and the OS text.
Status<std::string> write_file(TeamStore& store, const Stored& record);

// The path and the defaults never change after start-up and are read
// without the lock; the stored record lives behind one mutex.
class TeamStore {
 public:
  // Reads `file`: missing, unreadable or malformed gives the empty record.
  // A file that exists but does not read is set aside as teams.json.bad
  // before the first save replaces it.
  TeamStore(files::Path file, Defaults defaults);

  const files::Path& path() const { return file_.path(); }
  const Defaults& defaults() const { return defaults_; }

  // Runs f on the record under the lock and returns what f returns.
  template <class F>
  auto read(F&& f) const {
    return stored_.with(std::forward<F>(f));
  }
  Stored copy() const { return stored_.copy(); }

  // Runs `change` on the record under the lock; it returns a Result whose
  // error is a message for the user. On success the record is written to
  // the file before the lock is released. A refused change or a failed
  // write leaves the record as it was before, so memory and file agree and
  // a restart undoes nothing; the write's message is then the outcome.
  template <class F>
  auto change(F&& edit) {
    return stored_.with([&](Stored& record) {
      Stored before = record;
      auto outcome = std::forward<F>(edit)(record);
      if (!outcome) {
        record = std::move(before);
        return outcome;
      }
      if (auto saved = write_file(*this, record); !saved) {
        record = std::move(before);
        return decltype(outcome)(Err(std::move(saved).error()));
      }
      return outcome;
    });
  }

 private:
  friend Status<std::string> write_file(TeamStore& store, const Stored& record);

  files::StateFile file_;  // also remembers a bad file to set aside
  const Defaults defaults_;
  runtime::Guarded<Stored> stored_;
};

// The store of <home root>/teams.json with the built-in defaults; start-up
// calls it once. It cannot fail.
std::shared_ptr<TeamStore> load();
std::shared_ptr<TeamStore> load_from(files::Path file);

// The prefix, an underscore and ten hex digits of a fresh random UUID.
std::string short_id(std::string_view prefix);

}  // namespace tessivar::teams
