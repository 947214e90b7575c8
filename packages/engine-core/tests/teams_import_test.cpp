// The import's own pieces: the app labels, the loose member values of an
// older saved team, and a write that fails at each step of the import,
// which undoes that step alone and leaves the app to import again.
#include "teams/import.hpp"

#include "support/temp_dir.hpp"
#include "teams/operations.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tessivar::teams {
namespace {

namespace fs = std::filesystem;
using records::api::LegacyPreset;
using records::api::LegacyStore;
using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(TeamsImportSteps, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"nimbrel", "Nimbrel"}, {"quodex", "Quodex"}, {"shellet", "Shellet"},
      {"hub", "hub"},         {"pallex", "pallex"}, {"Quodex", "Quodex"},
  };
  for (const auto& [app, label] : cases) EXPECT_EQ(import_label(app), label) << app;
}

TEST(TeamsImportSteps, MemberFromValue) {
  const std::string full =
      R"("blueprintId":"coder","name":"Coder","systemPrompt":"Code.","allowedTools":["x"],"color":"#1",)"
      R"("icon":"Code","agentClass":"Developer")";
  const struct {
    std::string value;
    std::optional<std::string> instance;  // nullopt: dropped; "new": a fresh inst_ id
    bool modified = false;
    std::optional<bool> small_talk = std::nullopt;
  } cases[] = {
      {R"({"instanceId":"mine",)" + full + "}", "mine"},
      {"{" + full + "}", "new"},
      {"{" + full + R"(,"isModified":true,"enableSmallTalk":null})", "new", true},
      {"{" + full + R"(,"enableSmallTalk":false,"extra":[1,{}]})", "new", false, false},
      {R"({"instanceId":"",)" + full + "}", ""},  // the member check replaces it later
      {R"({"instanceId":5,)" + full + "}", std::nullopt},
      {R"({"instanceId":null,)" + full + "}", std::nullopt},
      {R"({"instanceId":"a","name":"Coder","systemPrompt":"","allowedTools":[],"color":"","icon":"","agentClass":""})",
       std::nullopt},
      {R"(["a","coder","Coder","Code.",["x"],"#1","Code","Developer"])", "a"},
      {R"(["a","coder","Coder","Code.",["x"],"#1","Code"])", std::nullopt},  // an array gets no id
      {R"("coder")", std::nullopt},
      {"3", std::nullopt},
      {"null", std::nullopt},
  };
  const std::regex fresh("inst_[0-9a-f]{10}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto member = member_from_value(nlohmann::json::parse(c.value));
    ASSERT_EQ(member.has_value(), c.instance.has_value());
    if (!member) continue;
    if (*c.instance == "new") EXPECT_TRUE(std::regex_match(member->instance_id, fresh)) << member->instance_id;
    else EXPECT_EQ(member->instance_id, *c.instance);
    EXPECT_EQ(member->blueprint_id, "coder");
    EXPECT_EQ(member->allowed_tools, std::vector<std::string>{"x"});
    EXPECT_EQ(member->is_modified, c.modified);
    EXPECT_EQ(member->enable_small_talk, c.small_talk);
  }
}

// One agent, one saved team and a changed starter team as the team in use:
// every step of the import has something to do.
LegacyStore full_older_store(const TeamStore& store) {
  Blueprint scout{"scout", "Scout", "Look.", {"read_file"}, "#123456", "Search", "Scout", std::nullopt};
  Team starter = starter_team(store);
  starter.members[1].system_prompt += " More.";
  LegacyStore legacy;
  legacy.blueprints = {scout};
  legacy.presets = {LegacyPreset{"Saved", {json::to_value(member_from_blueprint(scout, "inst_s"))}}};
  legacy.active_instances = starter.members;
  return legacy;
}

// A file size limit fails a write after its temp file is made, for any
// user, root included; the limit is lifted again when this goes.
class ImportFileSizeLimit {
 public:
  explicit ImportFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~ImportFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

std::size_t written_size(Stored record) {
  record.format = 1;
  return json::write_pretty(record).size();
}

struct StoredCounts {
  std::size_t agents, teams, assignments, imported;
  bool operator==(const StoredCounts&) const = default;
};
StoredCounts counts_of(const Stored& s) {
  return {s.custom_agents.size(), s.teams.size(), s.assignments.size(), s.imported.size()};
}

TEST(TeamsImportSteps, AFailedWriteUndoesItsStepAndLeavesTheAppToImportAgain) {
  // What the four writes of a full import hold: the same sizes each time,
  // as every new id and time has a fixed length.
  TempDir scratch;
  auto dry = load_from(scratch / "teams.json");
  ASSERT_TRUE(import_legacy(*dry, "quodex", "Quodex", full_older_store(*dry)));
  Stored mark = dry->copy();  // after the mark
  Stored assigned = mark;     // after the assignment
  assigned.imported.clear();
  Stored saved = assigned;    // after the active team's save
  saved.assignments.clear();
  Stored first = saved;       // after the first save
  first.teams.pop_back();
  ASSERT_LT(written_size(first), written_size(saved));
  ASSERT_LT(written_size(saved), written_size(assigned));
  ASSERT_LT(written_size(assigned), written_size(mark));

  const std::string too_large = "Could not save teams: File too large (os error 27)";
  const struct {
    const char* step;
    std::optional<std::size_t> limit;  // nullopt: a folder where teams.json goes
    std::string message;
    StoredCounts left;   // the steps before the failed one
    StoredCounts again;  // after an import that runs in full
  } cases[] = {
      {"first save", std::nullopt, "Could not save teams: Is a directory (os error 21)", {0, 0, 0, 0}, {1, 2, 1, 1}},
      {"active team", written_size(first), too_large, {1, 1, 0, 0}, {1, 3, 1, 1}},
      {"assignment", written_size(saved), too_large, {1, 2, 0, 0}, {1, 4, 1, 1}},
      {"mark", written_size(assigned), too_large, {1, 2, 1, 0}, {1, 4, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const fs::path file = dir / "teams.json";
    auto store = load_from(file);
    Result<Team, std::string> failed = Err(std::string());
    if (c.limit) {
      ImportFileSizeLimit limit(*c.limit);
      failed = import_legacy(*store, "quodex", "Quodex", full_older_store(*store));
    } else {
      put(file / "inside", "x");
      failed = import_legacy(*store, "quodex", "Quodex", full_older_store(*store));
      EXPECT_EQ(slurp(file / "inside"), "x");
      fs::remove_all(file);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.message);
    const Stored left = store->copy();
    EXPECT_EQ(counts_of(left), c.left);
    EXPECT_FALSE(fs::exists(dir / "teams.json.tmp"));
    if (c.limit) {  // memory and file agree: the failed write changed neither
      Stored written = left;
      written.format = 1;
      EXPECT_EQ(slurp(file), json::write_pretty(written));
    }

    auto done = import_legacy(*store, "quodex", "Quodex", full_older_store(*store));
    ASSERT_TRUE(done) << done.error();
    const Stored after = store->copy();
    EXPECT_EQ(counts_of(after), c.again);
    EXPECT_EQ(after.assignments.at("quodex"), done->id);
    EXPECT_EQ(done->name, "Quodex team");
    EXPECT_EQ(after.teams.back(), *done);
    Stored reread = load_from(file)->copy();  // and a restart reads it all
    reread.format = after.format;
    EXPECT_EQ(reread, after);
  }
}

}  // namespace
}  // namespace tessivar::teams
