// The item listing and the project list through the real service: every
// filter and refusal of the query, a hand-added line that shows at once,
// and projects by newest change with only their current items counted.
#include "memory_fixture.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<std::string>;

class ListingTest : public MemoryFixture {};

// One set of five rows serves every case: a row added here changes the expected ids of each case
// whose filters it passes.
TEST_F(ListingTest, QueryFiltersAndRefusals) {
  // Newest change first: the ids are in updated_at order, newest first.
  insert({.id = "drive",
          .content = "deploy from the drive path",
          .kind = "project",
          .scope = "project",
          .project = "c:/users/me/proj",
          .updated_at = 900});
  insert({.id = "skill",
          .content = "how to run the tests",
          .kind = "skill",
          .scope = "project",
          .project = "c:/users/me/proj",
          .updated_at = 800});
  insert({.id = "pref", .content = "prefers tabs", .updated_at = 700});
  insert({.id = "other",
          .content = "deploy the other way",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/other",
          .updated_at = 600});
  // Superseded, so it is listed only with includeOld=true, and as the oldest change it then comes
  // last: drive, other, old for q=deploy.
  insert({.id = "old",
          .content = "deploy the old way",
          .kind = "project",
          .scope = "project",
          .project = "c:/users/me/proj",
          .updated_at = 500,
          .superseded_by = "drive"});
  // Query strings that cannot be read are answered in plain text, unlike the JSON error object for
  // a bad project or type.
  const std::string bad_bool = "Failed to deserialize query string: provided string was not `true` or `false`";
  struct Case {
    std::string query;
    int status;
    Ids ids;              // for a 200
    std::string body;     // for a refusal
  } cases[] = {
      {"", 200, {"drive", "skill", "pref", "other"}, ""},
      {"project=C%3A%5CUsers%5CMe%5CProj%5C", 200, {"drive", "skill"}, ""},
      {"project=c:/users/me/proj", 200, {"drive", "skill"}, ""},
      {"project=%20%20", 200, {"drive", "skill", "pref", "other"}, ""},
      {"project=proj",
       400,
       {},
       R"({"error":{"code":"invalid_request","message":"project must be an absolute folder path."}})"},
      {"scope=user", 200, {"pref"}, ""},
      {"scope=project", 200, {"drive", "skill", "pref", "other"}, ""},
      {"scope=user&project=c:/users/me/proj", 200, {}, ""},
      {"type=rule", 200, {"drive", "other"}, ""},
      {"type=Recipe", 200, {"skill"}, ""},
      {"type=", 200, {"drive", "skill", "pref", "other"}, ""},
      {"type=%20", 400, {}, R"({"error":{"code":"invalid_request","message":"Unknown type."}})"},
      {"q=the+and+is+a+%3F", 200, {"drive", "skill", "pref", "other"}, ""},
      {"q=deploy", 200, {"drive", "other"}, ""},
      {"q=DEPLOY+tabs&scope=user", 200, {"pref"}, ""},
      {"q=deploy&includeOld=true", 200, {"drive", "other", "old"}, ""},
      {"includeOld=true&type=project", 200, {"drive", "other", "old"}, ""},
      {"includeOld=false", 200, {"drive", "skill", "pref", "other"}, ""},
      {"includeOld=1", 400, {}, bad_bool},
      {"includeOld=TRUE", 400, {}, bad_bool},
      {"project=/a&project=/b", 400, {}, "Failed to deserialize query string: duplicate field `project`"},
      {"unknown=1&unknown=2", 200, {"drive", "skill", "pref", "other"}, ""},
  };
  for (const auto& c : cases) {
    auto r = engine.get("/engine/v1/memory/items" + (c.query.empty() ? "" : "?" + c.query), quodex);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(ids(r), c.ids) << c.query;
      continue;
    }
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// The body is compared as text because parsing would lose the key order, which is alphabetical
// here, while recall starts each item with its id. Fields without a value must appear as null, not
// be left out.
TEST_F(ListingTest, ItemsAreValuesWithSortedKeys) {
  insert({.id = "one", .content = "prefers tabs", .tags = "style", .updated_at = 700});
  auto r = engine.get("/engine/v1/memory/items", quodex);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"items":[{"agent":"agent-1","app":"quodex","content":"prefers tabs","createdAt":1000,"id":"one",)"
            R"("importance":3,"lastUsedAt":null,"project":null,"run":"run-1","scope":"user","supersededBy":null,)"
            R"("supersedes":null,"tags":["style"],"type":"user","updatedAt":700,"uses":0}]})");
}

TEST_F(ListingTest, HandAddedLineShowsAtOnceAndGetsItsMarker) {
  fs::path project = engine.home() / "Work" / "App";
  fs::create_directories(project);
  auto r = send("POST", "/engine/v1/memory/remember", quodex,
                json{{"type", "rule"}, {"content", "run the linter first"}, {"project", project.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path file = project / ".tessivar" / "memory.md";
  std::string text = read_file(file);
  auto rules = text.find("## Rules and decisions\n\n");
  // Must stop the test here: npos plus the 24 characters of the heading would wrap round to 23 and
  // point to a wrong place.
  ASSERT_NE(rules, std::string::npos) << text;
  text.insert(rules + std::string("## Rules and decisions\n\n").size(), "- keep commits small\n");
  write_file(file, text);

  // The line went into the file without a marker, so this request has to read the file, store the
  // line as an item and write the marker back before it answers.
  r = engine.get("/engine/v1/memory/items?project=" + project.string(), quodex);
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = json::parse(r.body)["items"];
  ASSERT_EQ(items.size(), 2u) << r.body;
  // Stays null if the line was not picked up. The is_object check must come before the lookups, as
  // indexing a null json with a key would quietly turn it into an object.
  json added;
  for (const auto& item : items)
    if (item["content"] == "keep commits small") added = item;
  ASSERT_TRUE(added.is_object()) << r.body;
  // The app is file because no client sent the item; its type comes from the heading it stands
  // under, and a rule is stored as project.
  EXPECT_EQ(added["app"], "file");
  EXPECT_EQ(added["type"], "project");
  EXPECT_EQ(added["scope"], "project");
  EXPECT_NE(read_file(file).find("- keep commits small <!-- m:" + added["id"].get<std::string>() + " -->"),
            std::string::npos)
      << read_file(file);
  // A read-back during a listing publishes nothing.
  published();
  // The line carries its id now, so a second read-back must recognise it: still two items, not
  // three.
  r = engine.get("/engine/v1/memory/items?project=" + project.string(), quodex);
  EXPECT_EQ(json::parse(r.body)["items"].size(), 2u);
  EXPECT_TRUE(published().empty());
}

TEST_F(ListingTest, BadTypeIsRefusedAfterTheProjectIsReadBack) {
  fs::path project = engine.home() / "Work" / "Site";
  write_file(project / ".tessivar" / "memory.md", "# Project memory\n\n## Recipes\n\n- build with make\n");
  auto r = engine.get("/engine/v1/memory/items?type=memo&project=" + project.string(), quodex);
  EXPECT_EQ(r.status, 400);
  // The 400 does not undo the read-back. The count would be 0 if the type were checked first; a
  // line under Recipes becomes kind skill.
  EXPECT_EQ(number("SELECT count(*) FROM items WHERE kind = 'skill' AND app = 'file'"), 1);
}

TEST_F(ListingTest, ProjectsByNewestChangeCountingCurrentItemsOnly) {
  EXPECT_EQ(engine.get("/engine/v1/memory/projects", quodex).body, R"({"projects":[]})");
  // The newest change of all, but without a project it makes no entry in the list.
  insert({.id = "u1", .content = "no project", .updated_at = 9'000});
  EXPECT_EQ(engine.get("/engine/v1/memory/projects", quodex).body, R"({"projects":[]})");

  insert({.id = "y1",
          .content = "yesterday",
          .kind = "project",
          .scope = "project",
          .project = "/p/yesterday",
          .updated_at = 100});
  insert({.id = "t1",
          .content = "today one",
          .kind = "project",
          .scope = "project",
          .project = "/p/today",
          .updated_at = 300});
  insert({.id = "t2",
          .content = "today two",
          .kind = "skill",
          .scope = "project",
          .project = "/p/today",
          .updated_at = 200});
  insert({.id = "t3",
          .content = "today three",
          .kind = "episode",
          .scope = "project",
          .project = "/p/today",
          .updated_at = 250});
  // Superseded, so neither its count nor its time may show: /p/today keeps 3 items and 300, the
  // newest of 300, 200 and 250, not 4 and 500.
  insert({.id = "t0",
          .content = "today old",
          .kind = "project",
          .scope = "project",
          .project = "/p/today",
          .updated_at = 500,
          .superseded_by = "t1"});
  // The only item of its project is superseded, so /p/gone must be missing although 900 would put
  // it first.
  insert({.id = "g1",
          .content = "gone",
          .kind = "project",
          .scope = "project",
          .project = "/p/gone",
          .updated_at = 900,
          .superseded_by = "t1"});
  auto r = engine.get("/engine/v1/memory/projects", quodex);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"projects":[{"items":3,"project":"/p/today","updatedAt":300},)"
                    R"({"items":1,"project":"/p/yesterday","updatedAt":100}]})");

  // Forgetting a project's last item takes it off the list; memory off
  // changes nothing here.
  exec("DELETE FROM items WHERE id = 'y1'");
  // Recall answers 409 in this state, while the project list goes on answering.
  turn_memory_off();
  EXPECT_EQ(engine.get("/engine/v1/memory/projects", quodex).body,
            R"({"projects":[{"items":3,"project":"/p/today","updatedAt":300}]})");
}

}  // namespace
}  // namespace tessivar::testing
