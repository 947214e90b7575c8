// The hub's edits and forgetting through the real service: the refusals in
// their order, the five columns an edit writes, the project file following
// the item, un-superseding on delete, the event, and a forget that is all
// or nothing.
#include "memory_fixture.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class EditTest : public MemoryFixture {
 protected:
  fs::path project = engine.home() / "Work" / "Repo";

  HttpReply put(const std::string& id, const std::string& body, const std::string& secret = {}) {
    return send("PUT", "/engine/v1/memory/items/" + id, secret.empty() ? hub : secret, body);
  }
  HttpReply del(const std::string& id, const std::string& secret = {}) {
    return send("DELETE", "/engine/v1/memory/items/" + id, secret.empty() ? hub : secret, {}, false);
  }
  // A project item through remember, so its file is written as usual.
  std::string remember_rule(const std::string& content, const std::string& type = "rule") {
    fs::create_directories(project);
    auto r = send("POST", "/engine/v1/memory/remember", quodex,
                  json{{"type", type}, {"content", content}, {"project", project.string()}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    published();
    return r.status == 200 ? json::parse(r.body)["id"].get<std::string>() : std::string();
  }
  std::string file() const { return read_file(project / ".tessivar" / "memory.md"); }
  std::vector<std::string> changed_here() const {
    return {"memory.changed " + json{{"project", project.string()}}.dump()};
  }
  // Everything of a row but the five columns an edit may write.
  std::string fixed_columns(const std::string& id) {
    return text(
               "SELECT id || '|' || scope || '|' || ifnull(project, '-') || '|' || ifnull(app, '-') || '|' || "
               "ifnull(run, '-') || '|' || ifnull(agent, '-') || '|' || created_at || '|' || "
               "ifnull(last_used_at, '-') || '|' || uses || '|' || ifnull(supersedes, '-') || '|' || "
               "ifnull(superseded_by, '-') FROM items WHERE id = '" +
               id + "'")
        .value_or("(no row)");
  }
};

TEST_F(EditTest, RefusalsComeInTheirOrder) {
  insert({.id = "proj",
          .content = "a project rule",
          .kind = "project",
          .scope = "project",
          .project = "/no-such-root/repo"});
  insert({.id = "mine", .content = "a user preference"});
  const std::string type_msg = error_body("invalid_request", "type is project, user, episode or skill.");
  const std::string empty_msg =
      error_body("invalid_request", "The text is empty or held only secrets, which are never stored.");
  const std::string long_msg = error_body("invalid_request", "Keep a memory item short (at most 1000 characters).");
  struct Case {
    const char* what;
    std::string id;
    std::string body;
    std::string secret;  // the hub when empty
    int status;
    std::string reply;  // exact body, when given
  } cases[] = {
      {"no such id, before the type and text", "nope", R"({"type":"memo","content":""})", "", 404,
       error_body("not_found", "No memory item with this id.")},
      {"the type before the text", "mine", R"({"type":"memo","content":""})", "", 400, type_msg},
      {"an empty type", "mine", R"({"type":""})", "", 400, type_msg},
      {"a project item cannot become a user item", "proj", R"({"type":" USER "})", "", 400,
       error_body("invalid_request",
                  "A project item cannot become a user item. Delete it and add it again without a project.")},
      {"white space only", "mine", "{\"content\":\"  \\n \"}", "", 400, empty_msg},
      {"only a private key", "mine", R"({"content":"-----BEGIN PRIVATE KEY-----\nMIIE\n"})", "", 400, empty_msg},
      {"1001 characters", "mine", json{{"content", std::string(1001, 'x')}}.dump(), "", 400, long_msg},
      {"importance out of range", "mine", R"({"importance":256})", "", 422, ""},
      {"a NUL in the text", "mine", R"({"content":"dirty\u0000text"})", "", 422,
       "Failed to deserialize the JSON body into the target type: content: a NUL character is not allowed"},
      {"unreadable body before the caller", "mine", "{", "quodex", 400, ""},
      {"wrong type before the caller", "mine", R"({"tags":"x"})", "quodex", 422, ""},
      {"another app", "mine", "{}", "quodex", 403, error_body("hub_only", "Only Tessivar Hub can do this.")},
  };
  for (const auto& c : cases) {
    auto r = put(c.id, c.body, c.secret == "quodex" ? quodex : hub);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.what;
  }
  EXPECT_EQ(del("mine", quodex).status, 403);
  EXPECT_EQ(del("nope").status, 404);
  EXPECT_EQ(text("SELECT content FROM items WHERE id = 'mine'"), "a user preference");
  EXPECT_EQ(number("SELECT updated_at FROM items WHERE id = 'mine'"), 1000) << "a refused edit changes nothing";
  EXPECT_TRUE(published().empty());
}

TEST_F(EditTest, WritesOnlyTheFiveColumns) {
  insert({.id = "full",
          .content = "old text",
          .kind = "episode",
          .scope = "user",
          .tags = "one two",
          .importance = 2,
          .last_used_at = 77,
          .uses = 4,
          .supersedes = "older1"});
  insert({.id = "older1", .content = "older text", .superseded_by = "full"});
  std::string before = fixed_columns("full");
  std::int64_t start = memory::now_ms();
  auto r = put("full", R"({"content":"  new\n text  with ghp_abcdefghijklmnopqrst ","type":"recipe",)"
                       R"("importance":9,"tags":[" Alpha ","alpha","B+C"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fixed_columns("full"), before);
  EXPECT_EQ(text("SELECT kind FROM items WHERE id = 'full'"), "skill");
  EXPECT_EQ(text("SELECT content FROM items WHERE id = 'full'"), "new text with [secret removed]");
  EXPECT_EQ(text("SELECT tags FROM items WHERE id = 'full'"), "alpha bc");
  EXPECT_EQ(number("SELECT importance FROM items WHERE id = 'full'"), 5);
  EXPECT_GE(number("SELECT updated_at FROM items WHERE id = 'full'").value_or(0), start);
  auto item = json::parse(r.body);
  EXPECT_EQ(item["content"], "new text with [secret removed]");
  EXPECT_EQ(item["type"], "skill");
  EXPECT_EQ(r.body.substr(0, 22), R"({"id":"full","type":"s)") << "written directly, in declaration order";
  // The text index follows the new text.
  EXPECT_EQ(ids(engine.get("/engine/v1/memory/items?q=new", quodex)), std::vector<std::string>{"full"});
  EXPECT_EQ(ids(engine.get("/engine/v1/memory/items?q=old", quodex)), std::vector<std::string>{});
  EXPECT_EQ(published(), std::vector<std::string>{R"(memory.changed {"project":null})"});

  // An empty body keeps everything but the time; null keeps, [] clears.
  r = put("full", R"({"tags":null,"content":null})");
  EXPECT_EQ(text("SELECT tags FROM items WHERE id = 'full'"), "alpha bc");
  r = put("full", R"({"tags":[],"importance":0})");
  EXPECT_EQ(text("SELECT tags FROM items WHERE id = 'full'"), "");
  EXPECT_EQ(number("SELECT importance FROM items WHERE id = 'full'"), 1);
  // A user item may become a project item and still has no project.
  r = put("full", R"({"type":"project"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fixed_columns("full"), before);
}

TEST_F(EditTest, KindMovesTheLineBetweenSections) {
  std::string id = remember_rule("deploy with the script");
  std::string line = "- deploy with the script <!-- m:" + id + " -->\n";
  ASSERT_NE(file().find("## Rules and decisions\n\n" + line), std::string::npos) << file();
  auto r = put(id, R"({"type":"skill"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(file().find("## Recipes\n\n" + line), std::string::npos) << file();
  EXPECT_EQ(file().find("## Rules and decisions\n\n" + line), std::string::npos) << file();
  EXPECT_EQ(published(), changed_here());
}

TEST_F(EditTest, AHandEditIsReadBackBeforeTheChange) {
  std::string keep = remember_rule("keep this rule");
  std::string gone = remember_rule("delete this rule by hand");
  // The user deletes one line and rewords the other in the file.
  std::string text = file();
  auto cut = [&](const std::string& what, const std::string& with) {
    auto at = text.find(what);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, what.size(), with);
  };
  cut("- delete this rule by hand <!-- m:" + gone + " -->\n", "");
  cut("- keep this rule", "- keep this rule, reworded");
  write_file(project / ".tessivar" / "memory.md", text);

  EXPECT_EQ(put(gone, R"({"importance":5})").status, 404) << "the read-back removed it";
  auto r = put(keep, R"({"importance":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["content"], "keep this rule, reworded");
  EXPECT_NE(file().find("- keep this rule, reworded <!-- m:" + keep + " -->"), std::string::npos) << file();
  EXPECT_EQ(del(gone).status, 404);
}

TEST_F(EditTest, ForgetUnsupersedesAndAnnounces) {
  std::string older = remember_rule("use tabs");
  fs::create_directories(project);
  auto r = send(
      "POST", "/engine/v1/memory/remember", quodex,
      json{{"type", "rule"}, {"content", "use spaces"}, {"project", project.string()}, {"supersedes", older}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string newer = json::parse(r.body)["id"];
  ASSERT_EQ(text("SELECT superseded_by FROM items WHERE id = '" + older + "'"), newer);
  published();

  r = del(newer);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(number("SELECT count(*) FROM items WHERE id = '" + newer + "'"), 0);
  EXPECT_EQ(text("SELECT superseded_by FROM items WHERE id = '" + older + "'"), std::nullopt);
  EXPECT_EQ(published(), changed_here());
  EXPECT_NE(file().find("- use tabs <!-- m:" + older + " -->"), std::string::npos) << file();
  EXPECT_EQ(file().find("use spaces"), std::string::npos) << file();
}

TEST_F(EditTest, ForgettingASupersededItemLeavesItsReplacement) {
  insert({.id = "new1", .content = "current", .supersedes = "old1"});
  insert({.id = "old1", .content = "replaced", .superseded_by = "new1"});
  EXPECT_EQ(del("old1").status, 204);
  EXPECT_EQ(number("SELECT count(*) FROM items WHERE id = 'old1'"), 0);
  EXPECT_EQ(text("SELECT supersedes FROM items WHERE id = 'new1'"), "old1");
  EXPECT_EQ(published(), std::vector<std::string>{R"(memory.changed {"project":null})"});
}

TEST_F(EditTest, ForgetIsAllOrNothing) {
  insert({.id = "new1", .content = "current", .supersedes = "old1"});
  insert({.id = "old1", .content = "replaced", .superseded_by = "new1"});
  exec(
      "CREATE TRIGGER block_unsupersede BEFORE UPDATE OF superseded_by ON items "
      "BEGIN SELECT RAISE(ABORT, 'un-supersede blocked'); END;");
  auto r = del("new1");
  EXPECT_EQ(r.status, 500);
  auto v = json::parse(r.body);
  EXPECT_EQ(v["error"]["code"], "storage");
  EXPECT_NE(v["error"]["message"].get<std::string>().find("un-supersede blocked"), std::string::npos) << r.body;
  EXPECT_EQ(number("SELECT count(*) FROM items WHERE id = 'new1'"), 1) << "the delete was rolled back";
  EXPECT_EQ(text("SELECT superseded_by FROM items WHERE id = 'old1'"), "new1");
  EXPECT_EQ(ids(engine.get("/engine/v1/memory/items?q=current", quodex)), std::vector<std::string>{"new1"})
      << "its text index entry stays too";
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace tessivar::testing
