// The vault routes over real HTTP with the fake credential store: who may
// call them, names and values at their edges, the 200-secret limit, removals
// (twice, the Telegram token, a failing credential store, a vault.json that
// cannot be written), and a run whose secret values show up nowhere but in
// the credential store.
#include "darovo_api/darovo_api.hpp"

#include "base/clock.hpp"
#include "darovo_calls.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivar::darovo_api {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Replies are compared with these bodies as whole strings, so a changed code, word or full stop in
// the engine's message fails the tests.
const std::string kNoSecret = error_body("not_found", "There is no secret with this name.");
const std::string kBadName =
    error_body("invalid_secret", "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN.");
const std::string kBadSize = error_body("invalid_secret", "The value must be between 1 byte and 8 KB.");

// Built through the JSON library so that quotes and backslashes in a value arrive escaped. Its
// dump() throws on text that is not valid UTF-8, so test values have to be valid UTF-8.
std::string value_body(const std::string& value) { return nlohmann::json{{"value", value}}.dump(); }

struct VaultCalls : DarovoRouteCalls {
  // The name goes into the path exactly as given. A test that wants a special character writes it
  // percent-encoded, as "A%20B" does for a space.
  HttpReply put(const std::string& name, const std::string& value, const std::string& app = "darovo") {
    return send("PUT", "/engine/v1/vault/" + name, value_body(value), app);
  }
  HttpReply remove(const std::string& name, const std::string& app = "darovo") {
    return send("DELETE", "/engine/v1/vault/" + name, {}, app);
  }
  HttpReply list(const std::string& app = "darovo") { return send("GET", "/engine/v1/vault", {}, app); }
  // Makes a request of its own, as "darovo". A refused listing has no "secrets" member, so at()
  // throws and the test fails there instead of going on with an empty list.
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    auto listing = nlohmann::json::parse(list().body);
    for (const auto& s : listing.at("secrets")) names.push_back(s.at("name"));
    return names;
  }
  // Looks into the fake credential store directly, past the routes and the vault, under the
  // service name the vault uses. An empty result means no value is held for that name.
  std::optional<std::string> stored(const std::string& name) {
    return engine.credentials().peek(store().vault.service(), name);
  }
  fs::path index() { return store().vault.index_path(); }
};

// vault.json cannot be replaced while a folder stands where its temporary
// file goes; unlike a read-only folder, that holds for root too.
class BlockedIndex {
 public:
  // The inner folder matters: a plain filesystem remove deletes an empty folder but not one with
  // something in it. The ".tmp" suffix has to match the name the vault writes to, or nothing is
  // blocked.
  explicit BlockedIndex(const fs::path& index) : temp_(index.string() + ".tmp") {
    fs::create_directories(temp_ / "in-the-way");
  }
  // Writing works again from the end of the scope. IndexThatCannotBeWritten relies on that for its
  // last removal.
  ~BlockedIndex() { fs::remove_all(temp_); }

 private:
  fs::path temp_;
};

TEST(DarovoVaultRoutes, OnlyDarovoAndTheHub) {
  VaultCalls calls;
  // Put straight into the vault, so no route event arises. It gives the refused removals something
  // real to leave alone, and it is the one write counted further down.
  ASSERT_TRUE(calls.store().vault.put("KEPT", "kept-value"));
  for (const std::string app : {"quodex", "pallex"}) {
    SCOPED_TRACE(app);
    // The three requests run in the order written, before the first reply is checked. KEPT exists,
    // so a removal that got past the caller check would show as a 200.
    for (const HttpReply& reply : {calls.list(app), calls.put("NEW_ONE", "v", app), calls.remove("KEPT", app)}) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, kDarovoOnlyBody);
    }
    // A body the reader refuses is refused first, whoever calls.
    EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NEW_ONE", R"({"value":5})", app).status, 422);
    // Cut-off JSON is a 400, while well-formed JSON of the wrong type, above, is a 422. A good
    // body sent as text/plain is a 415.
    EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NEW_ONE", R"({"value":)", app).status, 400);
    EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NEW_ONE", R"({"value":"v"})", app, "text/plain").status, 415);
  }
  // The counters show that the refused calls stopped before the credential store, which the
  // replies alone could not prove.
  EXPECT_EQ(calls.engine.credentials().sets.load(), 1) << "only the test's own put reached the store";
  EXPECT_EQ(calls.engine.credentials().removes.load(), 0);
  EXPECT_TRUE(calls.new_events().empty());

  for (const std::string app : {"hub", "darovo"}) {
    SCOPED_TRACE(app);
    EXPECT_EQ(calls.list(app).status, 200);
    EXPECT_EQ(calls.put("NEW_ONE", "v", app).status, 200);
    EXPECT_EQ(calls.remove("NEW_ONE", app).status, 200);
  }
  // Two callers with one put and one removal each make 4 events; listing announces nothing.
  // new_events() hands out what has come since it was last asked, hence nothing from the refused
  // calls.
  EXPECT_EQ(calls.new_events().size(), 4u);
}

TEST(DarovoVaultRoutes, StoreAndListSecrets) {
  VaultCalls calls;
  EXPECT_EQ(calls.list().body, R"({"secrets":[]})");

  // Reading the clock on both sides of the call bounds updatedAt without a fake clock. Equality is
  // allowed, because the whole call can fit in one millisecond.
  std::uint64_t before = clock::unix_ms();
  HttpReply stored = calls.put("B", "second");
  std::uint64_t after = clock::unix_ms();
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.header("content-type"), "application/json");
  auto info = nlohmann::json::parse(stored.body);
  std::uint64_t at = info.at("updatedAt");
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // Comparing the whole body fixes the order of the members and shows that nothing else, such as
  // the value, is sent back.
  EXPECT_EQ(stored.body, R"({"name":"B","updatedAt":)" + std::to_string(at) + "}");
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":"B"})"});
  EXPECT_EQ(calls.stored("B"), "second");

  // Stored in the order B, A, C to show that the listing is sorted by name. B therefore stands at
  // index 1, still with the time of its own put.
  ASSERT_EQ(calls.put("A", "first").status, 200);
  ASSERT_EQ(calls.put("C", "third").status, 200);
  HttpReply listing = calls.list("hub");
  auto secrets = nlohmann::json::parse(listing.body).at("secrets");
  ASSERT_EQ(secrets.size(), 3u);
  EXPECT_EQ(calls.listed(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(secrets[1].dump(), R"({"name":"B","updatedAt":)" + std::to_string(at) + "}");

  // Storing again replaces the value and moves the time on.
  while (clock::unix_ms() == at) {}
  HttpReply replaced = calls.put("B", "newer");
  ASSERT_EQ(replaced.status, 200);
  // Strictly greater holds only because the loop above waited for the clock to leave the old
  // millisecond; otherwise both puts could share it.
  EXPECT_GT(nlohmann::json::parse(replaced.body).at("updatedAt").get<std::uint64_t>(), at);
  EXPECT_EQ(calls.stored("B"), "newer");
}

TEST(DarovoVaultRoutes, NamesAndValuesAtTheirEdges) {
  VaultCalls calls;
  const std::string e_acute = "\xc3\xa9";
  // Two-byte characters tell a limit in bytes from one in characters: 4096 of them are exactly
  // 8192 bytes and pass, while 4097 characters, far below 8192, are refused.
  std::string two_byte_8192, two_byte_8193 = "a";
  for (int i = 0; i < 4096; ++i) two_byte_8192 += e_acute;
  two_byte_8193 += two_byte_8192;  // 4097 characters, 8193 bytes
  const struct {
    std::string name;
    std::string value;
    const std::string* refusal;  // nullptr: stored
  } cases[] = {
      {"TELEGRAM_TOKEN", "v", nullptr},
      {"A", "v", nullptr},
      {"A1_", "v", nullptr},
      {std::string(64, 'N'), "v", nullptr},
      {std::string(65, 'N'), "v", &kBadName},
      {"telegram_token", "v", &kBadName},
      {"Api", "v", &kBadName},
      {"1A", "v", &kBadName},
      {"_A", "v", &kBadName},
      {"A-B", "v", &kBadName},
      {"A%20B", "v", &kBadName},  // decoded to "A B"
      {"BIG", std::string(8192, 'x'), nullptr},
      {"WIDE", two_byte_8192, nullptr},
      {"WIDER", two_byte_8193, &kBadSize},
      {"BIGGER", std::string(8193, 'x'), &kBadSize},
      {"EMPTY", "", &kBadSize},
      {"lower", "", &kBadName},  // the name is checked before the value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = calls.put(c.name, c.value);
    // A refusal must leave no trace: no event, and no value in the credential store. The name then
    // cannot appear in the count after the loop either.
    if (c.refusal) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, *c.refusal);
      EXPECT_TRUE(calls.new_events().empty());
      EXPECT_FALSE(calls.stored(c.name));
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(calls.stored(c.name), c.value);
    EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":")" + c.name + "\"}"});
  }
  // The six cases without a refusal: TELEGRAM_TOKEN, A, A1_, the name of 64 letters, BIG and WIDE.
  EXPECT_EQ(calls.listed().size(), 6u);
  // A value of the wrong type or a missing one is a 422 from reading the body, unlike the 400 for
  // a broken vault rule. Unknown members beside the value are ignored.
  EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NUMBER", R"({"value":5})").status, 422);
  EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NONE", R"({})").status, 422);
  EXPECT_EQ(calls.send("PUT", "/engine/v1/vault/NONE", R"({"other":1,"value":"kept"})").status, 200);
}

TEST(DarovoVaultRoutes, AtMostTwoHundredSecrets) {
  VaultCalls calls;
  // Filled directly, S0 to S199, so that the vault stands exactly at its limit and no route events
  // are waiting.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(calls.store().vault.put("S" + std::to_string(i), "v"));
  HttpReply refused = calls.put("ONE_MORE", "v");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("invalid_secret", "The vault holds at most 200 secrets."));
  EXPECT_FALSE(calls.stored("ONE_MORE"));
  EXPECT_TRUE(calls.new_events().empty());
  // At the limit a known name can still be stored, since replacing S7 leaves the count at 200. A
  // check on the count alone would wrongly refuse it.
  HttpReply replaced = calls.put("S7", "replaced");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(calls.stored("S7"), "replaced");
  EXPECT_EQ(calls.listed().size(), 200u);
}

TEST(DarovoVaultRoutes, RemoveSecrets) {
  VaultCalls calls;
  ASSERT_EQ(calls.put("GONE", "v").status, 200);
  // Drops the event of the put, so that the next check sees the removal's event alone.
  calls.new_events();
  HttpReply first = calls.remove("GONE");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":"GONE"})"});
  EXPECT_FALSE(calls.stored("GONE"));
  // Removing the last secret leaves an index file with an empty array, not a missing or empty
  // file.
  EXPECT_EQ(slurp(calls.index()), "[]");

  // No name rule of its own: a name the vault never stored is not found.
  for (const std::string name : {"GONE", "NEVER", "lower-case", "%E2%80%A6"}) {
    SCOPED_TRACE(name);
    HttpReply again = calls.remove(name, "hub");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, kNoSecret);
  }
  EXPECT_TRUE(calls.new_events().empty());
}

TEST(DarovoVaultRoutes, RemovingTheTelegramTokenLeavesTheLink) {
  VaultCalls calls;
  auto& link = calls.store().telegram;
  link.connect("ops_bot", "Ops Bot");
  ASSERT_TRUE(calls.store().vault.put("TELEGRAM_BOT_TOKEN", "123456:ABC-DEF_token"));
  // Taken after the token is stored, so that only the removal lies between the two readings. If it
  // were empty, two empty strings would later compare equal and prove nothing.
  std::string link_file = slurp(link.path());
  ASSERT_FALSE(link_file.empty());
  EXPECT_EQ(calls.listed(), std::vector<std::string>{"TELEGRAM_BOT_TOKEN"});

  HttpReply removed = calls.remove("TELEGRAM_BOT_TOKEN");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":"TELEGRAM_BOT_TOKEN"})"});
  EXPECT_FALSE(calls.stored("TELEGRAM_BOT_TOKEN"));
  EXPECT_EQ(slurp(link.path()), link_file);
  EXPECT_TRUE(link.is_connected());
}

TEST(DarovoVaultRoutes, FailingCredentialStore) {
  VaultCalls calls;
  ASSERT_EQ(calls.put("KEPT", "kept").status, 200);
  calls.new_events();
  // Each case names one switch of the fake store by pointer to member and the message that failure
  // leads to.
  const struct {
    std::atomic<bool> FakeCredentialStore::*fail;
    std::string message;
  } cases[] = {
      {&FakeCredentialStore::fail_open, "The credential store is not available: The fake store is closed."},
      {&FakeCredentialStore::fail_write, "Could not save the secret: The fake store failed to write."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    calls.engine.credentials().*c.fail = true;
    HttpReply refused = calls.put("KEPT", "other");
    // A known and a new name are both tried: the first must keep its old value, the second must
    // not slip into the listing.
    HttpReply refused_new = calls.put("NEW_ONE", "other");
    // Switched back before the checks, so that they and the next case start from a working store.
    calls.engine.credentials().*c.fail = false;
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error_body("invalid_secret", c.message));
    EXPECT_EQ(refused_new.body, refused.body);
    EXPECT_EQ(calls.stored("KEPT"), "kept");
    EXPECT_EQ(calls.listed(), std::vector<std::string>{"KEPT"});
    EXPECT_TRUE(calls.new_events().empty());
  }

  // The vault ignores the store on removal: the value may be gone already.
  for (auto fail : {&FakeCredentialStore::fail_open, &FakeCredentialStore::fail_remove}) {
    // Stored anew on each turn, because the turn before removed it, and with the store working,
    // because a put needs it.
    ASSERT_EQ(calls.put("SHORT_LIVED", "v").status, 200);
    calls.new_events();
    calls.engine.credentials().*fail = true;
    HttpReply removed = calls.remove("SHORT_LIVED");
    calls.engine.credentials().*fail = false;
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":"SHORT_LIVED"})"});
    EXPECT_EQ(calls.listed(), std::vector<std::string>{"KEPT"});
  }
}

TEST(DarovoVaultRoutes, IndexThatCannotBeWritten) {
  VaultCalls calls;
  ASSERT_EQ(calls.put("KEPT", "kept").status, 200);
  ASSERT_EQ(calls.put("DOOMED", "doomed").status, 200);
  calls.new_events();
  // The file as it stands with KEPT and DOOMED, to compare after both blocked calls.
  const std::string on_disk = slurp(calls.index());
  {
    BlockedIndex blocked(calls.index());
    // The value reached the credential store before the file failed; the
    // reply says the save failed and nothing is announced.
    HttpReply put = calls.put("LATE", "late");
    EXPECT_EQ(put.status, 400);
    auto error = nlohmann::json::parse(put.body).at("error");
    EXPECT_EQ(error.at("code"), "invalid_secret");
    EXPECT_TRUE(error.at("message").get<std::string>().starts_with("Could not save: ")) << put.body;
    EXPECT_TRUE(calls.new_events().empty());

    // The removal took effect though the file kept the name: a 500 with the
    // vault's text, and the change announced.
    HttpReply removed = calls.remove("DOOMED");
    EXPECT_EQ(removed.status, 500);
    error = nlohmann::json::parse(removed.body).at("error");
    EXPECT_EQ(error.at("code"), "internal");
    EXPECT_TRUE(error.at("message").get<std::string>().starts_with("Could not save: ")) << removed.body;
    EXPECT_EQ(calls.new_events(), std::vector<std::string>{R"(darovo.vault.changed {"name":"DOOMED"})"});
    EXPECT_FALSE(calls.stored("DOOMED"));
    // The listing runs ahead of the file here: LATE is in it although its put was answered with
    // 400, and DOOMED is out of it although the file still has the name.
    EXPECT_EQ(calls.listed(), (std::vector<std::string>{"KEPT", "LATE"}));
    EXPECT_EQ(slurp(calls.index()), on_disk);
    EXPECT_EQ(calls.remove("DOOMED").body, kNoSecret) << "the name is gone for this run";
  }
  // The block is gone, so this removal rewrites the whole file from the names in memory. KEPT and
  // LATE without KEPT leaves LATE, and DOOMED disappears from disk as well.
  ASSERT_EQ(calls.remove("KEPT").status, 200);
  auto index = nlohmann::json::parse(slurp(calls.index()));
  ASSERT_EQ(index.size(), 1u) << "the next write catches up";
  EXPECT_EQ(index[0].at("name"), "LATE");
}

// Every value the run used, stored, refused or failed, is looked for in
// every reply, event, log line and file of the engine's home.
TEST(DarovoVaultRoutes, ValuesReachOnlyTheCredentialStore) {
  VaultCalls calls;
  // The values differ within their first 16 bytes, which is the part searched for. The second is
  // 16 + 8000 = 8016 bytes long, large but below the limit of 8192.
  const std::vector<std::string> values = {"sk-route-value-one", "route-value-two-" + std::string(8000, 'q'),
                                           "route-value-three",  "route-value-four",
                                           "route-value-five",   "route-value-six"};
  ASSERT_EQ(calls.put("ONE", values[0]).status, 200);
  ASSERT_EQ(calls.put("TWO", values[1], "hub").status, 200);
  ASSERT_EQ(calls.put("ONE", values[2]).status, 200);
  EXPECT_EQ(calls.put("bad_name", values[3]).status, 400);
  // 16 + 8192 = 8208 bytes, so this value is refused for its size.
  EXPECT_EQ(calls.put("TOO_BIG", values[4] + std::string(8192, 'z')).status, 400);
  EXPECT_EQ(calls.put("NOT_YOURS", values[4], "quodex").status, 403);
  calls.engine.credentials().fail_write = true;
  EXPECT_EQ(calls.put("FAILS", values[5]).status, 400);
  calls.engine.credentials().fail_write = false;
  {
    BlockedIndex blocked(calls.index());
    EXPECT_EQ(calls.put("UNSAVED", values[5]).status, 400);
    EXPECT_EQ(calls.remove("TWO").status, 500);
  }
  calls.list();
  ASSERT_EQ(calls.remove("ONE").status, 200);
  // The result is dropped; the call is there so that the latest events are in seen_events when it
  // is copied below.
  calls.new_events();

  std::vector<std::string> seen = calls.replies;
  seen.insert(seen.end(), calls.seen_events.begin(), calls.seen_events.end());
  for (const auto& entry : fs::recursive_directory_iterator(calls.engine.home()))
    if (entry.is_regular_file()) seen.push_back(entry.path().string() + ": " + slurp(entry.path()));
  // Also when the run wrote no log line, the log is looked for by name.
  seen.push_back(slurp(paths::logs_dir() / "engine.log"));
  // Eleven calls were made above, and events and files come on top. The bound keeps the search
  // from passing because there was hardly anything to search.
  ASSERT_GT(seen.size(), 12u);
  // Looking for the first 16 bytes also finds a value that was cut short, for example in a
  // message.
  for (const std::string& text : seen)
    for (const std::string& value : values)
      EXPECT_EQ(text.find(value.substr(0, 16)), std::string::npos) << text.substr(0, 200);
}

}  // namespace
}  // namespace tessivar::darovo_api
