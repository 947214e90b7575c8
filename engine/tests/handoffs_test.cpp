// Handoffs between apps: the target table, creation with its refusals in
// order, the listings, the four answers, links recorded on completion, the
// receiving app's start, and the expiry task on an injected clock.
#include "api/app_state.hpp"
#include "handoffs/store.hpp"
#include "handoffs/targets.hpp"
#include "library/store.hpp"
#include "llm_events.hpp"
#include "paths/paths.hpp"
#include "platform/proc_fs.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::handoffs_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;
using testing::RequestSpec;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestEngine;
using testing::TestEngineOptions;

// A fixed createdAt for the library items, so that nothing about them depends on when the tests
// run.
constexpr const char* kStamp = "2024-02-29T12:34:56Z";
// The order matters: the expiry test hands off to these in turn and pairs position i with a
// display name in an array of its own, so a change here must be made there too.
const std::vector<std::string> kReceivers = {"quodex", "pallex", "nimbrel", "tinduro"};

// Waits up to 5 s for `done`.
template <class F>
bool eventually(F done) {
  // 500 rounds of 10 ms make up the 5 s; time spent inside `done` comes on top.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition met in the last 10 ms still counts.
  return done();
}

// Tests compare whole bodies as text. dump() writes no spaces and sorts keys, so code "a" with
// message "b" gives {"error":{"code":"a","message":"b"}}.
std::string error_body(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// An engine with the four receiving apps installed under a temp
// XDG_DATA_HOME, each a script that writes its arguments and pid beside
// itself, and a library holding two images and a brand.
class HandoffsTest : public ::testing::Test {
 protected:
  // By the time this body runs, the engine has been built with XDG_DATA_HOME in place. Programs
  // and library files are added afterwards, while the engine exists, so lookups must read the disk
  // rather than a list taken at startup.
  explicit HandoffsTest(TestEngineOptions options = {}) : engine_(std::move(options)) {
    for (const std::string& app : kReceivers) {
      secrets_[app] = engine_.add_client(app);
      install(app, 0755);
    }
    // The usual sender gets a secret but no program and no install entry, because sending needs
    // neither.
    secrets_["shellet"] = engine_.add_client("shellet");
    // An image is a JSON record and a picture sharing one stem; the tests name it by kind and id,
    // here "image:i1".
    put_library_file("images/d/i1.json", json{{"id", "i1"}, {"createdAt", kStamp}}.dump());
    put_library_file("images/d/i1.png", "PNG");
    put_library_file("images/d/i2.json", json{{"id", "i2"}, {"createdAt", kStamp}}.dump());
    put_library_file("images/d/i2.png", "PNG");
    put_library_file("design-systems/acme.json", json{{"id", "acme"}, {"name", "Acme"}, {"createdAt", kStamp}}.dump());
  }

  // Turns "quodex" into "Tessivar Quodex", the stem of the install entry's file name. The name
  // must not be empty and must start with a lowercase ASCII letter, since the capital is found by
  // arithmetic on the first character.
  static std::string entry_name(const std::string& app) {
    std::string name = app;
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return "Tessivar " + name;
  }
  // For quodex this is apps/quodex/tessivar-quodex under the temp directory.
  fs::path program(const std::string& app) const { return data_.path() / "apps" / app / ("tessivar-" + app); }
  // The suffixes here and in pid_file must match the ones the script in install() adds to $0.
  fs::path args_file(const std::string& app) const { return program(app).string() + ".args"; }
  fs::path pid_file(const std::string& app) const { return program(app).string() + ".pid"; }

  // Writes both the program and its install entry, so it also undoes uninstall(). A mode without
  // execute bits gives an app that counts as installed but cannot be started.
  void install(const std::string& app, mode_t mode) {
    fs::path exe = program(app);
    // The script fills .tmp files and renames them at the end, so a reader that sees the args or
    // pid file sees all of it. Each argument goes on its own line, and the args file is created
    // even when there are none.
    testing::put(exe,
                 "#!/bin/sh\necho $$ > \"$0.pid.tmp\"\n: > \"$0.args.tmp\"\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args.tmp\"; done\n"
                 "mv \"$0.args.tmp\" \"$0.args\"\nmv \"$0.pid.tmp\" \"$0.pid\"\n");
    ::chmod(exe.c_str(), mode);
    // InstallLocation names the directory that holds the program, not the program itself.
    testing::put(data_.path() / "tessivar" / "installed" / (entry_name(app) + ".json"),
                 json{{"InstallLocation", exe.parent_path().string()}, {"DisplayVersion", "1.0"}}.dump());
  }
  // Removes the entry alone and leaves the program on disk. Removing an entry that is already gone
  // is no error.
  void uninstall(const std::string& app) {
    fs::remove(data_.path() / "tessivar" / "installed" / (entry_name(app) + ".json"));
  }

  // The file is written behind the engine's back, so the library cache has to be dropped or the
  // engine could go on answering from its older view.
  void put_library_file(const std::string& relative, const std::string& bytes) {
    testing::put(paths::home_root() / relative, bytes);
    library::invalidate_cache(*engine_.state().library);
  }

  // Sends a request with the secret of `app`; an app without one makes at() throw. An absent body
  // and an empty one differ: the Content-Type header is added for "" but not for nullopt, and
  // several tests depend on that.
  HttpReply call(const std::string& app, const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt, const std::string& type = "application/json") {
    RequestSpec spec{method, target, secrets_.at(app), {}, body.value_or(""), {}};
    if (body) spec.headers.emplace_back("Content-Type", type);
    return engine_.call(spec);
  }
  // Returns the reply unchecked, so that refusals can be examined; hand() is the form for
  // creations that must succeed.
  HttpReply create(const std::string& from, const json& body) {
    return call(from, "POST", "/engine/v1/handoffs", body.dump());
  }
  // A new handoff from shellet, answered 201.
  json hand(const std::string& target, std::vector<std::string> items = {"image:i1"}, const char* action = "import") {
    HttpReply r = create("shellet", {{"target", target}, {"action", action}, {"items", items}});
    EXPECT_EQ(r.status, 201) << r.body;
    // A failed creation is reported without ending the test, and the caller then gets a null value
    // instead of a handoff.
    return r.status == 201 ? json::parse(r.body) : json();
  }
  HttpReply answer(const std::string& app, const std::string& id, const std::string& verb,
                   std::optional<std::string> body = std::nullopt) {
    // Cancelling is a DELETE on the handoff itself and drops `body`; the other verbs are POSTs to
    // a path below it.
    if (verb == "cancel") return call(app, "DELETE", "/engine/v1/handoffs/" + id);
    return call(app, "POST", "/engine/v1/handoffs/" + id + "/" + verb, std::move(body));
  }
  // The reply holds two arrays as seen by `app`: "sent" for handoffs it made and "incoming" for
  // those waiting on it.
  json listing(const std::string& app) {
    HttpReply r = call(app, "GET", "/engine/v1/handoffs");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // membership.
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const json& h : list) out.push_back(h["id"]);
    return out;
  }
  // A pending or accepted handoff holds one job, and leaving those states gives it back. Tests
  // compare this count to catch a job that is leaked or released twice.
  std::uint64_t jobs() { return engine_.state().lifecycle->jobs(); }
  // Gives an empty string while the log file does not exist yet, so a search in it simply finds
  // nothing.
  std::string engine_log() {
    fs::path file = engine_.home() / ".tessivar" / "engine" / "logs" / "engine.log";
    return fs::exists(file) ? testing::slurp(file) : std::string();
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // variable can name it, and the variable must be set before the engine is built. Moving engine_
  // up would start it on the wrong data directory.
  TempDir data_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  TestEngine engine_;
  std::map<std::string, std::string> secrets_;
};

// ---- the target table ------------------------------------------------------

TEST(HandoffTargets, RowsPerKindAndDisplayNames) {
  using library::ItemKind;
  // How many rows each kind has. A row added to or taken from the table has to be matched here.
  const std::pair<ItemKind, std::size_t> counts[] = {{ItemKind::Image, 4},  {ItemKind::Video, 3}, {ItemKind::Design, 3},
                                                     {ItemKind::Motion, 3}, {ItemKind::Voice, 3}, {ItemKind::Brand, 2},
                                                     {ItemKind::App, 2},    {ItemKind::File, 2},  {ItemKind::Model, 2}};
  for (auto [kind, count] : counts) {
    auto rows = handoffs::targets_for(kind);
    EXPECT_EQ(rows.size(), count) << library::kind_name(kind);
    for (const auto& row : rows) {
      // "continue" is a valid action word, yet no row offers it. That is why a creation using it
      // passes the action check and is refused at its items.
      EXPECT_NE(row.action, "continue");
      EXPECT_TRUE(std::find(kReceivers.begin(), kReceivers.end(), row.app) != kReceivers.end()) << row.app;
    }
  }
  // The four known names gain a capital and others come back unchanged: "darovo" stays in
  // lowercase, and "Quodex", already capitalised, is left alone.
  const std::pair<const char*, const char*> names[] = {
      {"quodex", "Quodex"}, {"pallex", "Pallex"}, {"nimbrel", "Nimbrel"}, {"tinduro", "Tinduro"},
      {"hub", "hub"},       {"darovo", "darovo"}, {"Quodex", "Quodex"}};
  for (auto [app, name] : names) EXPECT_EQ(handoffs::app_display_name(app), name) << app;
}

TEST_F(HandoffsTest, OnlyTheFourReceivingAppsAreLookedUp) {
  // Both get a program and an entry laid out like those of the four, so the empty result must come
  // from the name and not from a missing file.
  for (std::string other : {"hub", "darovo"}) {
    fs::path exe = data_.path() / "apps" / other / ("tessivar-" + other);
    testing::put(exe, "#!/bin/sh\n");
    testing::put(data_.path() / "tessivar" / "installed" / (entry_name(other) + ".json"),
                 json{{"InstallLocation", exe.parent_path().string()}}.dump());
    EXPECT_FALSE(handoffs::installed_program(other)) << other;
  }
  EXPECT_EQ(handoffs::installed_program("tinduro"), program("tinduro"));
  // The program file is still there after this, so the lookup must depend on the entry.
  uninstall("tinduro");
  EXPECT_FALSE(handoffs::installed_program("tinduro"));
}

TEST_F(HandoffsTest, TargetsComeFromTheIdsFormAndAreCheckedAfresh) {
  // One of the four is taken away so that the expected rows show both values of "installed"; a
  // missing app is still listed.
  uninstall("nimbrel");
  // Compared as text, so the order of the rows and the sorted keys within each row are checked
  // too.
  const std::string image_targets =
      R"({"targets":[{"action":"import","app":"quodex","hint":"Copy into the open project","installed":true,"label":"Quodex"},)"
      R"({"action":"import","app":"pallex","hint":"Edit it or animate it","installed":true,"label":"Pallex"},)"
      R"({"action":"import","app":"nimbrel","hint":"Upload into a sandbox","installed":false,"label":"Nimbrel"},)"
      R"({"action":"import","app":"tinduro","hint":"Add to an app's assets","installed":true,"label":"Tinduro"}]})";
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The two kinds of refusal differ in form: an item of the wrong form gets the JSON error object,
  // while a missing or repeated parameter gets plain text.
  const Case cases[] = {
      {"?item=image:i1", 200, image_targets},
      {"?item=image%3Anothere", 200, image_targets},  // not in the library: the form alone decides
      {"?item=brand:x", 200,
       R"({"targets":[{"action":"open","app":"pallex","hint":"Design with this brand","installed":true,"label":"Pallex"},)"
       R"({"action":"import","app":"tinduro","hint":"Style an app with it","installed":true,"label":"Tinduro"}]})"},
      {"?item=nonsense", 400, error_body("invalid_item", "Unknown library item.")},
      {"", 400, "Failed to deserialize query string: missing field `item`"},
      {"?item=a&item=b", 400, "Failed to deserialize query string: duplicate field `item`"},
  };
  for (const Case& c : cases) {
    HttpReply r = call("quodex", "GET", "/engine/v1/handoffs/targets" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // The same engine has already answered this query with false for nimbrel, so true now shows that
  // the entry is looked up on each request.
  install("nimbrel", 0755);
  std::string now_installed = image_targets;
  // 17 is the length of "installed":false with its quotes, and nimbrel's row is the one place
  // where it occurs.
  now_installed.replace(now_installed.find(R"("installed":false)"), 17, R"("installed":true)");
  EXPECT_EQ(call("quodex", "GET", "/engine/v1/handoffs/targets?item=image:i1").body, now_installed);
}

// ---- creation --------------------------------------------------------------

TEST_F(HandoffsTest, CreationRefusalsInTheirOrder) {
  // With tinduro gone, sending it a brand with "open" has two faults, an unsuitable item and a
  // missing app. The 400 it gets shows that items are checked before installation.
  uninstall("tinduro");
  auto sub = runtime::subscribe(engine_.state().events);
  // Repeats of one valid item, so the length of the list is the sole fault.
  const std::vector<std::string> fifty_one(51, "image:i1");
  struct Case {
    const char* what;
    json body;
    int status;
    std::string reply;
  };
  // Several bodies have two faults, and the reply shows which check runs first: the count before
  // the self check, the self check before the items. The column in the last reply is that of the
  // number in {"action":"import","items":[1],"target":"quodex"}: 27 characters up to the colon,
  // the bracket at 28, the 1 at 29.
  const Case cases[] = {
      {"the count before the self check",
       {{"target", "shellet"}, {"action", "import"}, {"items", json::array()}},
       400,
       error_body("invalid_items", "Send between 1 and 50 items.")},
      {"51 items",
       {{"target", "quodex"}, {"action", "import"}, {"items", fifty_one}},
       400,
       error_body("invalid_items", "Send between 1 and 50 items.")},
      {"the action word exactly",
       {{"target", "quodex"}, {"action", "Import"}, {"items", {"image:i1"}}},
       400,
       error_body("invalid_action", "Use import, open or continue.")},
      {"to itself",
       {{"target", "shellet"}, {"action", "continue"}, {"items", {"nonsense"}}},
       400,
       error_body("invalid_target", "An app cannot hand off to itself.")},
      {"continue",
       {{"target", "quodex"}, {"action", "continue"}, {"items", {"image:i1"}}},
       400,
       error_body("invalid_items", "image:i1 cannot be sent to Quodex this way.")},
      {"a brand to tinduro with open",
       {{"target", "tinduro"}, {"action", "open"}, {"items", {"brand:acme"}}},
       400,
       error_body("invalid_items", "brand:acme cannot be sent to Tinduro this way.")},
      {"the first failing item",
       {{"target", "quodex"}, {"action", "import"}, {"items", {"image:i1", "image:gone", "x"}}},
       400,
       error_body("invalid_items", "image:gone cannot be sent to Quodex this way.")},
      {"a target outside the four",
       {{"target", "darovo"}, {"action", "import"}, {"items", {"image:i1"}}},
       400,
       error_body("invalid_items", "image:i1 cannot be sent to darovo this way.")},
      {"a target not installed",
       {{"target", "tinduro"}, {"action", "import"}, {"items", {"image:i1"}}},
       409,
       error_body("app_not_installed", "Tinduro is not installed. Get it in Tessivar Hub.")},
      {"a number among the items",
       {{"target", "quodex"}, {"action", "import"}, {"items", {1}}},
       422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string at "
       "line 1 column 29"},
  };
  for (const Case& c : cases) {
    HttpReply r = create("shellet", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
  }
  // A refusal leaves no trace: no event, no entry in the sender's list and no job held.
  EXPECT_TRUE(testing::events_of(sub, "handoff").empty());
  EXPECT_TRUE(listing("shellet")["sent"].empty());
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(HandoffsTest, CreationAnswers201InDeclarationOrderAndPublishes) {
  auto sub = runtime::subscribe(engine_.state().events);
  // Fifty is the upper limit and is accepted; the repeats are neither refused nor merged.
  HttpReply r = create(
      "shellet", {{"target", "quodex"}, {"action", "import"}, {"items", std::vector<std::string>(50, "image:i1")}});
  ASSERT_EQ(r.status, 201) << r.body;
  json h = json::parse(r.body);
  std::string id = h["id"];
  std::uint64_t created = h["createdAt"];
  // An id is 32 lowercase hexadecimal digits, which makes it usable in a URL path and a command
  // line as it stands.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The text is compared because parsing would lose the order of the members. Times are in
  // milliseconds and a new handoff lives for 600000 of them, ten minutes: one made at 1000 expires
  // at 601000.
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","source":"shellet","target":"quodex","action":"import","items":)" +
                        json(std::vector<std::string>(50, "image:i1")).dump() +
                        R"(,"context":null,"status":"pending","createdAt":)" + std::to_string(created) +
                        R"(,"expiresAt":)" + std::to_string(created + 600000) + R"(,"message":null,"result":null})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto events = testing::events_of(sub, "handoff");
  ASSERT_EQ(events.size(), 1u);
  // Listeners receive the same object as the creator, so they need no second request to learn the
  // details.
  EXPECT_EQ(events[0], json::parse(r.body));
  EXPECT_EQ(jobs(), 1u);

  json with_context = hand("pallex", {"image:i2"});
  HttpReply ctx =
      create("shellet",
             {{"target", "nimbrel"}, {"action", "import"}, {"items", {"image:i1"}}, {"context", {{"project", "p"}}}});
  // The context comes back just as it was sent; the first creation above shows that leaving it out
  // gives null.
  EXPECT_EQ(json::parse(ctx.body)["context"], (json{{"project", "p"}}));
  // One job for each of the three handoffs made here, all still pending.
  EXPECT_EQ(jobs(), 3u);
}

// ---- listings and answers --------------------------------------------------

TEST_F(HandoffsTest, ListingsFollowEachAnswer) {
  json a = hand("quodex");
  std::this_thread::sleep_for(2ms);  // createdAt orders the lists
  json b = hand("quodex", {"image:i2"});
  std::this_thread::sleep_for(2ms);
  json c = hand("tinduro");
  // The two lists run in opposite directions: the sender sees the newest first, the receiver the
  // oldest first.
  EXPECT_EQ(ids(listing("shellet")["sent"]), (std::vector<std::string>{c["id"], b["id"], a["id"]}));
  EXPECT_EQ(ids(listing("quodex")["incoming"]), (std::vector<std::string>{a["id"], b["id"]}));
  EXPECT_TRUE(listing("quodex")["sent"].empty());
  EXPECT_EQ(listing("quodex")["incoming"][0], a);

  ASSERT_EQ(answer("quodex", a["id"], "accept").status, 200);
  // Accepting does not take a handoff off the incoming list, since it still has to be completed or
  // rejected.
  EXPECT_EQ(ids(listing("quodex")["incoming"]), (std::vector<std::string>{a["id"], b["id"]}));
  ASSERT_EQ(answer("quodex", a["id"], "complete").status, 200);
  EXPECT_EQ(ids(listing("quodex")["incoming"]), (std::vector<std::string>{b["id"]}));
  ASSERT_EQ(answer("quodex", b["id"], "reject").status, 200);
  EXPECT_TRUE(listing("quodex")["incoming"].empty());
  ASSERT_EQ(answer("shellet", c["id"], "cancel").status, 200);
  EXPECT_TRUE(listing("tinduro")["incoming"].empty());
  // The sender keeps seeing finished handoffs, still ordered by creation and not by when they were
  // answered: c, then b, then a.
  json sent = listing("shellet")["sent"];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["status"], "cancelled");
  EXPECT_EQ(sent[1]["status"], "rejected");
  EXPECT_EQ(sent[2]["status"], "done");
}

TEST_F(HandoffsTest, AnswersChangeTheHandoffAsTheTableSays) {
  auto sub = runtime::subscribe(engine_.state().events);
  json h = hand("quodex");
  std::string id = h["id"];
  HttpReply accepted = answer("quodex", id, "accept");
  ASSERT_EQ(accepted.status, 200);
  json a = json::parse(accepted.body);
  EXPECT_EQ(a["status"], "accepted");
  // Acceptance counts the ten minutes afresh from its own moment. Creation and acceptance may
  // share a millisecond, hence at least and not greater than.
  EXPECT_GE(a["expiresAt"].get<std::uint64_t>(), h["createdAt"].get<std::uint64_t>() + 600000);
  EXPECT_EQ(jobs(), 1u) << "accepted is still open";

  // Without a Content-Type the body is not read.
  HttpReply done = call("quodex", "POST", "/engine/v1/handoffs/" + id + "/complete", std::nullopt);
  ASSERT_EQ(done.status, 200) << done.body;
  json d = json::parse(done.body);
  EXPECT_EQ(d["status"], "done");
  EXPECT_EQ(d["message"], nullptr);
  EXPECT_EQ(d["result"], nullptr);
  // Completing leaves expiresAt where the acceptance put it; that value later decides when the
  // finished handoff is removed.
  EXPECT_EQ(d["expiresAt"], a["expiresAt"]);
  EXPECT_EQ(jobs(), 0u);

  // The target can still reject a finished handoff; the result stays.
  json r = json::parse(answer("quodex", id, "reject", R"({"message":"","result":{"x":1}})").body);
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["message"], "") << "an empty text is a message";
  // The "result" in the rejection's body is not stored; the null left by the completion remains.
  EXPECT_EQ(r["result"], nullptr);
  // The job was given back at completion, and the later rejection must not give it back again.
  EXPECT_EQ(jobs(), 0u);

  json other = hand("pallex");
  // A body of [null] is accepted and supplies no message, so the stock text is used, unlike the
  // empty string above, which is kept.
  json declined = json::parse(answer("pallex", other["id"], "reject", R"([null])").body);
  EXPECT_EQ(declined["message"], "Declined.");
  EXPECT_EQ(jobs(), 0u);

  auto events = testing::events_of(sub, "handoff");
  // Create, accept, complete and reject for the first handoff, then create and reject for the
  // second, which puts the acceptance at index 1 and the last rejection at 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1], a);
  EXPECT_EQ(events[2], d);
  EXPECT_EQ(events[5], declined);
}

TEST_F(HandoffsTest, CompleteWithoutContentTypeIgnoresTheBodyAndABadBodyLeavesItOpen) {
  json h = hand("quodex");
  std::string target = "/engine/v1/handoffs/" + h["id"].get<std::string>() + "/complete";
  // The empty body still carries a JSON Content-Type, so it is parsed and fails. Malformed JSON is
  // 400, well-formed JSON of the wrong type is 422, and another media type is 415.
  HttpReply empty = call("quodex", "POST", target, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  HttpReply number = call("quodex", "POST", target, R"({"message":1})");
  EXPECT_EQ(number.status, 422);
  EXPECT_EQ(call("quodex", "POST", target, "{}", "text/plain").status, 415);
  // The body is dealt with before the handoff changes, so after three failures it is still pending
  // and can be completed.
  EXPECT_EQ(listing("quodex")["incoming"][0]["status"], "pending");
  EXPECT_EQ(jobs(), 1u);

  // Built by hand because call() adds a Content-Type to any body it is given.
  HttpReply untyped = engine_.call(RequestSpec{"POST", target, secrets_.at("quodex"), {}, R"({"message":"x"})", {}});
  ASSERT_EQ(untyped.status, 200) << untyped.body;
  // Null and not "x": the body was passed over, and the completion still went through.
  EXPECT_EQ(json::parse(untyped.body)["message"], nullptr);
}

TEST_F(HandoffsTest, EveryRefusalIs409HandoffFailed) {
  // The expired one first: the sweep expires every open handoff older than it.
  json expired = hand("quodex");
  // Expiry needs a time later than expiresAt, hence the extra millisecond. The sweep is called
  // directly with a future time, so nothing has to wait ten minutes.
  handoffs::sweep(*engine_.state().handoffs, expired["expiresAt"].get<std::uint64_t>() + 1);
  json accepted = hand("quodex");
  answer("quodex", accepted["id"], "accept");
  json done = hand("quodex");
  answer("quodex", done["id"], "complete");
  json rejected = hand("quodex");
  answer("quodex", rejected["id"], "reject");
  json cancelled = hand("quodex");
  answer("shellet", cancelled["id"], "cancel");
  json pending = hand("quodex");
  // The same id in capitals must count as unknown, because ids are matched exactly.
  std::string upper = pending["id"];
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char ch) { return static_cast<char>(std::toupper(ch)); });

  const std::string gone = "This handoff is no longer available.";
  const std::string receiving = "Only the receiving app can answer this handoff.";
  const std::string sending = "Only the sending app can cancel this handoff.";
  struct Case {
    std::string caller, id, verb, message;
  };
  // An unknown id and a malformed one get the same message. A known id first needs the right
  // caller: the target for accept, complete and reject, the source for cancel.
  std::vector<Case> cases = {
      {"quodex", "0123456789abcdef0123456789abcdef", "accept", gone},
      {"quodex", upper, "complete", gone},
      {"shellet", "nope", "cancel", gone},
      {"shellet", pending["id"], "accept", receiving},
      {"shellet", pending["id"], "complete", receiving},
      {"shellet", pending["id"], "reject", receiving},
      {"pallex", pending["id"], "reject", receiving},
      {"quodex", pending["id"], "cancel", sending},
      {"quodex", accepted["id"], "accept", "This handoff is accepted."},
  };
  // Accept needs pending; complete and cancel need an open status.
  const std::pair<const json*, const char*> finished[] = {
      {&expired, "expired"}, {&done, "done"}, {&rejected, "rejected"}, {&cancelled, "cancelled"}};
  // Four finished states times three verbs add 12 cases to the 9 above. Each uses the caller
  // entitled to that verb, so the status alone causes the refusal.
  for (auto [h, status] : finished) {
    std::string message = std::string("This handoff is ") + status + ".";
    cases.push_back({"quodex", (*h)["id"], "accept", message});
    cases.push_back({"quodex", (*h)["id"], "complete", message});
    cases.push_back({"shellet", (*h)["id"], "cancel", message});
  }
  // Subscribed after the setup, so that an event seen here could only come from a refused answer.
  auto sub = runtime::subscribe(engine_.state().events);
  std::uint64_t before = jobs();
  for (const Case& c : cases) {
    HttpReply r = answer(c.caller, c.id, c.verb);
    EXPECT_EQ(r.status, 409) << c.caller << " " << c.verb << " " << c.id;
    EXPECT_EQ(r.body, error_body("handoff_failed", c.message)) << c.caller << " " << c.verb;
  }
  EXPECT_TRUE(testing::events_of(sub, "handoff").empty());
  EXPECT_EQ(jobs(), before);
  // The accepted and the pending handoff remain, both untouched by the refusals.
  EXPECT_EQ(listing("quodex")["incoming"].size(), 2u);

  // Reject takes any status; the expiry's message gives way to its own.
  json r = json::parse(answer("quodex", expired["id"], "reject").body);
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["message"], "Declined.");
}

// ---- links on completion ---------------------------------------------------

TEST_F(HandoffsTest, CompletionRecordsTheLinksOfItsOwnItems) {
  const std::string long_label(250, 'l');
  struct Case {
    const char* what;
    json result;
    json links_of_i1;  // what index.json holds for image:i1 afterwards
  };
  // 250 characters go in and the first 200 are stored.
  json label_cut = {{"app", "quodex"}, {"label", std::string(200, 'l')}, {"target", "a/b.png"}};
  // The rounds share one index file, so order matters: the "Sent" link from the fourth round is
  // still expected in the fifth and sixth. A null expectation means no entry for image:i1 at all.
  // In the fourth round the bare 1 and the numeric item are skipped without spoiling the valid
  // link after them, a missing label becomes "Sent" and a target that is not text becomes null.
  const Case cases[] = {
      {"no links member", {{"other", 1}}, nullptr},
      {"links not an array", {{"links", {{"item", "image:i1"}}}}, nullptr},
      {"an item not in the handoff", {{"links", {{{"item", "image:i2"}, {"label", "L"}}}}}, nullptr},
      {"no label, a numeric target",
       {{"links", {1, {{"item", 5}}, {{"item", "image:i1"}, {"target", 7}}}}},
       json::array({{{"app", "quodex"}, {"label", "Sent"}, {"target", nullptr}}})},
      {"a 250-character label, and again for the same item, app and target",
       {{"links", {{{"item", "image:i1"}, {"label", long_label}, {"target", "a/b.png"}}}}},
       json::array({{{"app", "quodex"}, {"label", "Sent"}, {"target", nullptr}}, label_cut})},
      {"the newer link of the same item, app and target replaces the older",
       {{"links", {{{"item", "image:i1"}, {"label", "Newer"}, {"target", "a/b.png"}}}}},
       json::array({{{"app", "quodex"}, {"label", "Sent"}, {"target", nullptr}},
                    {{"app", "quodex"}, {"label", "Newer"}, {"target", "a/b.png"}}})},
  };
  fs::path index = library::index_path(paths::home_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sub = runtime::subscribe(engine_.state().events);
    json h = hand("quodex");
    (void)testing::events_of(sub, "handoff");  // the creation's
    HttpReply r = answer("quodex", h["id"], "complete", json{{"message", "ok"}, {"result", c.result}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply repeats the result as sent, with the label at full length and unusable links
    // included; the clean-up applies to the index alone.
    EXPECT_EQ(json::parse(r.body)["result"], c.result);

    std::vector<std::string> kinds;
    // The stream is read directly because the order between two kinds of event matters, and
    // events_of picks out one kind.
    while (auto next = sub.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) {
        kinds.push_back(e->kind);
        if (e->kind == "library.changed") EXPECT_EQ(e->data, json::object());
      }
    }
    // The library event comes first, so a listener told that the handoff is done can already read
    // the new links. It is sent even in the rounds that record nothing.
    EXPECT_EQ(kinds, (std::vector<std::string>{"library.changed", "handoff"}));

    // Until a first link is recorded the index file may not exist, which counts as having no
    // links.
    json links = fs::exists(index) ? json::parse(testing::slurp(index))["links"] : json::object();
    json got = links.contains("image:i1") ? links["image:i1"] : json();
    // "at" varies from run to run, so its type is checked and it is dropped before the comparison.
    // A null `got` makes the loop run zero times.
    for (json& link : got) {
      EXPECT_TRUE(link["at"].is_number_unsigned());
      link.erase("at");
    }
    EXPECT_EQ(got, c.links_of_i1);
    // image:i2 is in the library and one result names it, but it was never among the items handed
    // off.
    EXPECT_FALSE(links.contains("image:i2"));
  }
}

// ---- the receiving app -----------------------------------------------------

TEST_F(HandoffsTest, TheReceivingAppStartsWithOneArgumentAndIsReaped) {
  json h = hand("tinduro");
  // Both files are awaited because the script renames the pid file into place after the args file.
  ASSERT_TRUE(eventually([&] { return fs::exists(args_file("tinduro")) && fs::exists(pid_file("tinduro")); }));
  // The script writes one line per argument, so a single line proves a single argument.
  EXPECT_EQ(testing::slurp(args_file("tinduro")), "--handoff=" + h["id"].get<std::string>() + "\n");
  // The script's $$ is the process id of the shell that runs it, which is the process the engine
  // started.
  auto pid = static_cast<pid_t>(std::stol(testing::slurp(pid_file("tinduro"))));
  // A zombie keeps its /proc entry until it is reaped.
  EXPECT_TRUE(eventually([&] { return !platform::read_proc_stat(pid); })) << "pid " << pid << " left unreaped";
}

TEST_F(HandoffsTest, NothingStartsWhileTheTargetListensToEvents) {
  // Marks pallex as listening without opening a real event stream.
  engine_.state().connected_apps.open("pallex");
  hand("pallex");
  // Something that must not happen cannot be polled for, so the test allows time in which a start
  // would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(args_file("pallex")));
  engine_.state().connected_apps.close("pallex");
  // The same app starts once it no longer listens, so the silence above was due to the connection.
  hand("pallex");
  EXPECT_TRUE(eventually([&] { return fs::exists(args_file("pallex")); }));
}

TEST_F(HandoffsTest, AProgramThatCannotStartIsLoggedAndStill201) {
  // The entry and the file are both present, so the installation check passes; without an execute
  // bit the start itself then fails.
  install("nimbrel", 0644);
  json h = hand("nimbrel");
  EXPECT_EQ(h["status"], "pending");
  // The log is read without waiting, so the failure must be written by the time creation has
  // answered.
  EXPECT_NE(engine_log().find("handoff: could not start nimbrel: Permission denied (os error 13)"), std::string::npos)
      << engine_log();
  // The handoff stays on offer, so the app can still pick it up when it is opened some other way.
  EXPECT_EQ(listing("nimbrel")["incoming"].size(), 1u);
}

// ---- expiry ----------------------------------------------------------------

// The expiry task on a clock the test sets; sweep_at returns once a whole
// sweep has run at that time.
class HandoffExpiryTest : public HandoffsTest {
 protected:
  HandoffExpiryTest() {
    // The lambda holds its own share of the clock. clock_ belongs to the derived class and is
    // destroyed before the engine in the base, so a task still running then must not reach the
    // clock through the fixture.
    handoffs::ExpiryTiming timing{2ms, [clock = clock_] {
                                    // The time is taken before the read is counted; sweep_at
                                    // relies on this order when it works out which reads may have
                                    // seen the old time.
                                    std::uint64_t now = clock->now.load();
                                    clock->reads.fetch_add(1);
                                    return now;
                                  }};
    runtime::spawn(engine_.executor(), handoffs::expiry_task(engine_.state_handle(), std::move(timing)), "expiry");
  }

  void sweep_at(std::uint64_t now) {
    clock_->now.store(now);
    // The read after the next one begins only once a sweep that read `now`
    // has ended.
    std::uint64_t seen = clock_->reads.load();
    // With `seen` at 10, read 11 may have taken the old time just before the store, read 12 takes
    // the new one, and read 13 starts after the sweep of read 12 has finished. Hence three and not
    // two.
    ASSERT_TRUE(eventually([&] { return clock_->reads.load() >= seen + 3; }));
  }
  // Looks in shellet's list, where finished handoffs remain until they are removed; nullopt means
  // removed or never made.
  std::optional<json> sent(const std::string& id) {
    json list = listing("shellet")["sent"];
    for (const json& h : list) {
      if (h["id"] == id) return h;
    }
    return std::nullopt;
  }

  struct Clock {
    // Zero lies before any real expiresAt, so the sweeps change nothing until a test sets the
    // time.
    std::atomic<std::uint64_t> now{0};
    std::atomic<std::uint64_t> reads{0};
  };
  // Initialised before the constructor's body runs, so the lambda there captures a real clock and
  // not a null pointer.
  std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
};

TEST_F(HandoffExpiryTest, OpenHandoffsExpireJustAfterTheirTimeWithTheTargetsName) {
  std::vector<json> made;
  for (const std::string& app : kReceivers) made.push_back(hand(app));
  std::uint64_t latest = 0;
  // The four may be created in different milliseconds. `earliest` is used to show that something
  // has not happened yet, `latest` that it has happened to all of them.
  for (const json& h : made) latest = std::max(latest, h["createdAt"].get<std::uint64_t>());
  std::uint64_t earliest = made[0]["createdAt"];
  auto sub = runtime::subscribe(engine_.state().events);

  // Exactly at the first one's expiresAt, which is not yet past, so all four stay pending.
  sweep_at(earliest + 600000);
  EXPECT_EQ(sent(made[0]["id"])->at("status"), "pending");
  EXPECT_EQ(jobs(), 4u);

  sweep_at(latest + 600001);
  auto events = testing::events_of(sub, "handoff");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(jobs(), 0u);
  const char* names[] = {"Quodex", "Pallex", "Nimbrel", "Tinduro"};
  for (std::size_t i = 0; i < made.size(); ++i) {
    auto h = sent(made[i]["id"]);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["status"], "expired");
    EXPECT_EQ((*h)["message"], std::string(names[i]) + " did not answer in time.");
    // Expiring does not move expiresAt, so the hour until removal counts from the original time.
    EXPECT_EQ((*h)["expiresAt"], made[i]["expiresAt"]);
    // Events may come in any order, so each expired handoff is looked for and must have been
    // announced exactly once.
    EXPECT_EQ(std::count(events.begin(), events.end(), *h), 1);
  }
  EXPECT_TRUE(listing("tinduro")["incoming"].empty());

  // Removed once expiresAt is an hour old, without an event.
  sweep_at(earliest + 600000 + 3599999);
  // One millisecond short of the hour for the first handoff, so it is still listed.
  EXPECT_TRUE(sent(made[0]["id"]));
  // Removal happens at the full hour itself, whereas expiry needs one millisecond more than its
  // limit.
  sweep_at(latest + 600000 + 3600000);
  EXPECT_TRUE(listing("shellet")["sent"].empty());
  EXPECT_TRUE(testing::events_of(sub, "handoff").empty());
  // Reject takes any status, so this refusal shows that the handoff is really gone and not just
  // hidden from the list.
  EXPECT_EQ(answer("quodex", made[0]["id"], "reject").body,
            error_body("handoff_failed", "This handoff is no longer available."));
}

TEST_F(HandoffExpiryTest, AcceptanceMovesTheExpiry) {
  json h = hand("quodex");
  // Makes sure the acceptance falls in a later millisecond, without which the new expiry could
  // equal the old one.
  std::this_thread::sleep_for(5ms);
  json a = json::parse(answer("quodex", h["id"], "accept").body);
  std::uint64_t expires = a["expiresAt"];
  ASSERT_GT(expires, h["expiresAt"].get<std::uint64_t>());
  // Already later than the original expiry, so remaining accepted shows that the old time no
  // longer counts.
  sweep_at(expires);
  EXPECT_EQ(sent(h["id"])->at("status"), "accepted");
  EXPECT_EQ(jobs(), 1u);
  sweep_at(expires + 1);
  // Acceptance only buys time: an accepted handoff that is never completed expires too and gives
  // back its job.
  EXPECT_EQ(sent(h["id"])->at("status"), "expired");
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(HandoffExpiryTest, ARejectedHandoffStaysInItsSendersListForAnHour) {
  json h = hand("quodex");
  std::uint64_t created = h["createdAt"];
  ASSERT_EQ(answer("quodex", h["id"], "reject").status, 200);
  // 65 minutes is more than an hour after the rejection, but the hour runs from expiresAt, ten
  // minutes after creation, so removal is due at 70 minutes.
  sweep_at(created + 65 * 60000);
  ASSERT_TRUE(sent(h["id"]));
  EXPECT_EQ(sent(h["id"])->at("status"), "rejected");
  sweep_at(created + 600000 + 3600000);
  EXPECT_FALSE(sent(h["id"]));
}

// ---- idleness --------------------------------------------------------------

class HandoffIdleTest : public HandoffsTest {
 protected:
  // One second is the shortest whole limit, and the ten seconds the test adds to the clock go well
  // past it.
  HandoffIdleTest() : HandoffsTest(TestEngineOptions{.idle_limit_secs = 1}) {}
};

TEST_F(HandoffIdleTest, AnOpenHandoffKeepsTheEngineFromIdling) {
  json h = hand("quodex");
  // Asks about a moment ten seconds ahead instead of waiting. The time is taken anew at each call,
  // so it stays ahead of the latest activity.
  auto later = [] { return runtime::Clock::now() + 10s; };
  EXPECT_FALSE(engine_.state().lifecycle->idle_reached(later()));
  ASSERT_EQ(answer("quodex", h["id"], "accept").status, 200);
  // Acceptance must keep the job, or the engine could stop while the receiver is still at work.
  EXPECT_FALSE(engine_.state().lifecycle->idle_reached(later()));
  ASSERT_EQ(answer("quodex", h["id"], "complete").status, 200);
  // Polled, as the engine may count as idle only a moment after the reply has arrived.
  EXPECT_TRUE(eventually([&] { return engine_.state().lifecycle->idle_reached(later()); }));
}

}  // namespace
}  // namespace tessivar::handoffs_tests
