// The access check, the model list, the per-app slots and grants.json on a
// store of the test's own: the bearer check, the checks' order, the minute
// window, the use counters, the UTC day and the writing of the file (a
// change saved before it is answered, the counters on a timer off the
// request's path, newest last, set-aside-safe).
#include "gateway_fixture.hpp"

#include "gateway/access.hpp"
#include "gateway/tokens.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::gateway {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// ---- the access check ----------------------------------------------------------------

api::Request with_authorization(std::optional<std::string> value) {
  // With std::nullopt the header is left out altogether, which is not the same request as one with
  // an empty value.
  api::Request req;
  req.method = api::Method::Get;
  req.path = "/v1/models";
  if (value) req.headers.push_back({"authorization", *value});
  return req;
}

// The scheme passes only as "Bearer" or "bearer", so "BEARER" is refused as if no token had been
// sent. Spaces and tabs around the token are dropped, but a control character in it makes the
// whole header unusable.
TEST_F(GatewayUnit, TheBearerHeaderInItsTwoSpellings) {
  std::string access = connect()["access_token"];
  const std::string ask = "Send the access token as \"Authorization: Bearer ...\". Get one with /auth/request.";
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string message;
  };
  // The last case is the only one that gets as far as the lookup: its header is well formed and
  // its token is unknown, so the message speaks of the token and not of how to send one.
  const Case cases[] = {
      {"Bearer " + access, 200, ""},
      {"bearer    " + access + "  ", 200, ""},
      {"Bearer \t" + access + "\t", 200, ""},
      {"BEARER " + access, 401, ask},
      {"Bearer", 401, ask},
      {std::nullopt, 401, ask},
      {"Basic " + access, 401, ask},
      {"Bearer " + access + "\x01", 401, ask},
      {"Bearer x" + access, 401, "The access token is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    api::Reply reply = models_list(store_, with_authorization(c.header), std::nullopt);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      // Both sides are compared as parsed JSON, so the order of the keys and the spacing of the
      // reply do not matter.
      EXPECT_EQ(body_of(reply), nlohmann::json::parse(R"({"data":[{"created":0,"id":"tessivar","object":"model",
                                                           "owned_by":"tessivar"}],"object":"list"})"));
      continue;
    }
    // A malformed header and an unknown token share one code, so only the message tells them
    // apart.
    EXPECT_EQ(code_of(reply), "invalid_token");
    EXPECT_EQ(message_of(reply), c.message);
  }
}

// Each step breaks one thing in the record, looks at the refusal and puts the thing back from
// `saved` or by hand. A step that did not restore its part would let an earlier check answer for
// the later ones.
TEST_F(GatewayUnit, TheChecksComeInTheirOrder) {
  std::string access = connect()["access_token"];
  // Success becomes (200, "") and a refusal its status and message, so one comparison covers both.
  // Calling it with std::nullopt asks for no particular scope, as a request for the model list
  // does.
  auto check = [&](std::optional<std::string_view> scope = "chat") {
    auto got = check_access(store_, with_authorization("Bearer " + access), std::nullopt, scope);
    return got ? std::pair(200, std::string()) : std::pair(int(got.error().status), message_of(got.error()));
  };
  using P = std::pair<int, std::string>;
  EXPECT_EQ(check(), P(200, ""));

  // Expiry comes before the registry's word on the app.
  GatewayRecord saved = record();
  // At exactly 3,600,000 ms, one hour after the token was made, it already counts as expired. The
  // app is taken out of the registry as well, so two checks could refuse and the 401 shows which
  // comes first.
  now_ += 3'600'000;
  store_.with([](GatewayRecord& r) { r.registry->apps.erase(r.registry->apps.begin()); });
  EXPECT_EQ(check(), P(401, "The access token expired. Use the refresh token."));
  // One millisecond under the hour the token is live again, so the missing app now decides and the
  // answer turns from 401 to 403.
  now_ -= 1;
  EXPECT_EQ(check(), P(403, "This app is not approved for your Tessivar account right now."));
  store_.with([&](GatewayRecord& r) { r.registry = saved.registry; });

  // A token of another user gets the same message as an unknown one, so the reply does not tell
  // that the token exists.
  store_.with([](GatewayRecord& r) { r.tokens.begin()->second.user_id = "someone-else"; });
  EXPECT_EQ(check(), P(401, "The access token is not valid."));
  store_.with([](GatewayRecord& r) { r.tokens.begin()->second.user_id = kUnitUser; });

  // The token itself stays in the record here: without a grant behind it, it opens nothing.
  store_.with([](GatewayRecord& r) { r.grants.clear(); });
  EXPECT_EQ(check(), P(401, "Access was revoked in Tessivar. Connect the app again."));
  store_.with([&](GatewayRecord& r) { r.grants = saved.grants; });

  // A token holding only "images": refused for chat, fine for the list;
  // once the registry no longer lists it, refused for the list as well.
  store_.with([](GatewayRecord& r) { r.tokens.begin()->second.scopes = {"images"}; });
  EXPECT_EQ(check(), P(403, "Writer is not allowed to use chat."));
  EXPECT_EQ(check(std::nullopt), P(200, ""));
  // The token holds only "images" and the registry now lists only "chat". Nothing is left in
  // common, so even a check that asks for no scope is refused.
  store_.with([](GatewayRecord& r) { r.registry->apps[0].scopes = {"chat"}; });
  EXPECT_EQ(check(std::nullopt), P(403, "Writer is not allowed to use this endpoint."));

  // With nobody signed in the answer is a 503, not a 401: the token may be fine, but there is no
  // account to check it against.
  store_.with([](GatewayRecord& r) { r.user_id.reset(); });
  EXPECT_EQ(check().first, 503);
}

// The request is opened, allowed and exchanged under one origin, in that order. The same token
// then passes with that origin and is refused when the request names none.
TEST_F(GatewayUnit, AWebAppsTokenNeedsItsOrigin) {
  std::string id = open("web-1", kWebOrigin);
  decide(id, Decision::kAllowed);
  std::string access = body_of(exchange(id, kWebOrigin))["access_token"];
  auto req = with_authorization("Bearer " + access);
  EXPECT_TRUE(check_access(store_, req, kWebOrigin, "chat"));
  auto refused = check_access(store_, req, std::nullopt, "chat");
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "origin_not_allowed");
}

// Only `elapsed_` moves in this test, so the window runs on that clock and not on `now_`, which
// expiry and the day use.
TEST_F(GatewayUnit, TheMinuteWindowCountsOnlyAdmittedRequests) {
  store_.with([](GatewayRecord& r) { r.registry->limits.requests_per_minute = 2; });
  auto req = with_authorization("Bearer " + connect()["access_token"].get<std::string>());
  EXPECT_TRUE(check_access(store_, req, std::nullopt, "chat"));
  elapsed_ += 10s;
  EXPECT_TRUE(check_access(store_, req, std::nullopt, "chat"));
  auto third = check_access(store_, req, std::nullopt, "chat");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().status, 429);
  EXPECT_EQ(message_of(third.error()), "At most 2 requests a minute.");
  // The refused third request is in neither count. Were it kept in the window, an app that goes on
  // trying would push its own next admission further away.
  EXPECT_EQ(record().rate_windows.at("app-1").size(), 2u);
  EXPECT_EQ(record().grants.at(kUnitUser).at("app-1").requests_today, 2u);
  // At 60.001 s the request from 0 s has left the window and the one from 10 s is still in it.
  // That leaves room for one of the two allowed, so the next check passes and the one after it
  // fails.
  elapsed_ += 50s + 1ms;  // just past a minute after the first
  EXPECT_TRUE(check_access(store_, req, std::nullopt, "chat"));
  EXPECT_FALSE(check_access(store_, req, std::nullopt, "chat"));
}

TEST_F(GatewayUnit, UseCountersFollowTheUtcDay) {
  auto req = with_authorization("Bearer " + connect()["access_token"].get<std::string>());
  store_.with([](GatewayRecord& r) {
    Grant& g = r.grants.at(kUnitUser).at("app-1");
    // This has to be another day than that of kUnitStart. On the same day the count would go from
    // 12 to 13; on a new one it starts over at 1.
    g.day = "2027-01-14";
    g.requests_today = 12;
  });
  ASSERT_TRUE(check_access(store_, req, std::nullopt, "chat"));
  Grant g = record().grants.at(kUnitUser).at("app-1");
  EXPECT_EQ(g.day, day_text(kUnitStart));
  EXPECT_EQ(g.requests_today, 1u);
  EXPECT_EQ(g.last_used_at, kUnitStart);
  now_ += 5;
  // A check without a scope counts as a use too, so the second request brings the day's count to 2
  // and moves the last use on by 5 ms.
  ASSERT_TRUE(check_access(store_, req, std::nullopt, std::nullopt));
  g = record().grants.at(kUnitUser).at("app-1");
  EXPECT_EQ(g.requests_today, 2u);
  EXPECT_EQ(g.last_used_at, kUnitStart + 5);
  // Every admitted request rewrites the file.
  EXPECT_TRUE(testing::eventually([&] {
    // The counters may reach the disk after the answer, so the file is polled. A file that cannot
    // be read yet counts as "not yet" and does not fail the test.
    auto file = json::read<GrantsFile>(testing::slurp(grants_path()));
    return file && file->users.at(kUnitUser).at("app-1").last_used_at == kUnitStart + 5;
  }));
}

TEST(GatewayDays, DayTextIsTheUtcDate) {
  struct Case {
    std::int64_t ms;
    const char* day;
  };
  // The -1 case needs rounding down: dividing towards zero would put it on 1970-01-01. The pair
  // 86'399'999 and 86'400'000 is the last millisecond of one day and the first of the next.
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {86'399'999, "1970-01-01"},
      {86'400'000, "1970-01-02"},
      {951'782'400'000, "2000-02-29"},
      {253'402'300'799'999, "9999-12-31"},
  };
  for (const Case& c : cases) EXPECT_EQ(day_text(c.ms), c.day) << c.ms;
}

// The count is kept for each client id, so "a" at its limit of 1 does not stop "b" from taking its
// own 3 places.
TEST(GatewaySlots, TheAppsRunningRequestsAreCapped) {
  auto store = std::make_shared<GatewayStore>(std::nullopt, nullptr);
  auto one = admit_request(store, "a", 1);
  ASSERT_TRUE(one);
  // The part after "app-" is a random UUID: the 4 is its version, and 8, 9, a or b its variant.
  // regex_match takes the whole string, so nothing may follow it.
  EXPECT_TRUE(std::regex_match(one->request_id,
                               std::regex("app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(one->client_id, "a");
  EXPECT_FALSE(one->finished);
  auto second = admit_request(store, "a", 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 429);
  EXPECT_EQ(message_of(second.error()), "At most 1 request at the same time.");
  EXPECT_TRUE(admit_request(store, "b", 3));
  EXPECT_TRUE(admit_request(store, "b", 3));
  EXPECT_TRUE(admit_request(store, "b", 3));
  // The three results for "b" were not kept, yet the fourth request is refused and the count
  // stands at 3. Dropping what admit_request returned therefore does not give the slot back.
  EXPECT_EQ(message_of(admit_request(store, "b", 3).error()), "At most 3 requests at the same time.");
  EXPECT_EQ(store->copy().in_flight.at("b"), 3u);
}

// ---- grants.json ------------------------------------------------------------------

TEST_F(GatewayUnit, GrantsJsonHoldsTheGrantsPrettyAndNoTempFileStays) {
  // Nothing here saves or waits, so the grant must be on the disk by the time connect() returns.
  connect();
  std::string expected = json::write_pretty(GrantsFile{record().grants});
  EXPECT_EQ(testing::slurp(grants_path()), expected);
  // The comparison above uses the engine's own writer and would pass with any layout. This literal
  // start pins the nesting and the indent of two spaces.
  EXPECT_TRUE(expected.starts_with("{\n  \"users\": {\n    \"auth0|user-1\": {\n      \"app-1\": {\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "grants.tmp"));
}

TEST(GatewayGrantsFile, AnUnreadableFileIsSetAsideBeforeTheFirstSave) {
  testing::TempDir home;
  auto dir = folder(home.path());
  // This is valid JSON, but its refresh entry has nothing except a hash. One incomplete entry is
  // enough for the whole file to count as unreadable, so no grants are loaded.
  const std::string broken =
      R"({"users":{"u":{"a":{"scopes":[],"allowedAt":1,"lastUsedAt":null,"day":"","requestsToday":0,)"
      R"("refresh":[{"hash":"h"}]}}}})";
  testing::put(dir / kGrantsFile, broken);
  Loaded loaded = load_at_start(home.path(), nullptr, std::nullopt);
  GatewayStore& store = *loaded.store;
  EXPECT_TRUE(store.copy().grants.empty());
  // Loading alone leaves the unreadable file as it was; it is moved only when a save needs its
  // name.
  EXPECT_EQ(testing::slurp(dir / kGrantsFile), broken);

  store.with([](GatewayRecord& r) {
    r.grants["u"]["b"] = Grant{};
    ++r.grants_version;
  });
  save_now(store);
  EXPECT_EQ(testing::slurp(dir / "grants.json.bad"), broken);
  // Only "b" is in the new file: nothing of the old one is merged in, and its bytes live on in
  // grants.json.bad.
  EXPECT_EQ(json::read<GrantsFile>(testing::slurp(dir / kGrantsFile))->users.at("u").size(), 1u);

  // A grant without lastUsedAt reads, as null.
  testing::put(dir / kGrantsFile,
               R"( {"users":{"u":{"a":{"scopes":["chat"],"allowedAt":1,"day":"","requestsToday":0,"refresh":[]}}}} )");
  Loaded again = load_at_start(home.path(), nullptr, std::nullopt);
  Grant g = again.store->copy().grants.at("u").at("a");
  EXPECT_FALSE(g.last_used_at);
  EXPECT_EQ(g.scopes, (std::vector<std::string>{"chat"}));
}

// The request's check only counts the use; the pool writes it later.
TEST_F(GatewayUnit, TheRequestLeavesTheGrantsWriteToThePool) {
  std::string access = connect()["access_token"];
  const std::string before = testing::slurp(grants_path());
  asio::thread_pool pool(1);
  std::promise<void> go;
  // The pool's only thread is held by this task, so a write posted later has to queue behind it.
  // It must be posted before the pool is given to the store.
  asio::post(pool, [held = go.get_future()] { held.wait(); });
  store_.listener.blocking = &pool;
  EXPECT_EQ(models_list(store_, with_authorization("Bearer " + access), std::nullopt).status, 200);
  EXPECT_EQ(testing::slurp(grants_path()), before) << "written on the request's path";
  // Once the thread is let go, join() runs what is queued and returns when it is done, so the file
  // can then be read without polling.
  go.set_value();
  pool.join();
  // The pool is local to this test and the store belongs to the fixture, so the pointer must not
  // outlast it.
  store_.listener.blocking = nullptr;
  const std::string after = testing::slurp(grants_path());
  EXPECT_NE(after, before);
  EXPECT_EQ(after, json::write_pretty(GrantsFile{record().grants}));
}

// A grant change waits for its own write: writers take turns, each writes
// the newest grants, and one that began after a change serves it.
TEST(GatewayGrantsFile, ASavedChangeIsOnTheDiskAndTheLastWriteHoldsTheNewest) {
  testing::TempDir home;
  Loaded loaded = load_at_start(home.path(), nullptr, std::nullopt);
  GatewayStore& store = *loaded.store;
  const std::filesystem::path file = folder(home.path()) / kGrantsFile;
  asio::thread_pool pool(4);
  store.listener.blocking = &pool;
  std::vector<std::thread> threads;
  std::atomic<int> unsaved{0};
  // Eight threads each raise the count of an app of their own from 1 to 20, so 160 saves compete
  // for one file while no thread overwrites another's value.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 1; i <= 20; ++i) {
        store.with([&](GatewayRecord& r) {
          r.grants["u"]["app-" + std::to_string(t)].requests_today = i;
          ++r.grants_version;
        });
        save_now(store);
        auto on_disk = json::read<GrantsFile>(testing::slurp(file));
        // A missing or half-written file counts as unsaved too, so this also shows that a reader
        // sees a whole file while other threads are saving.
        if (!on_disk || on_disk->users.at("u").at("app-" + std::to_string(t)).requests_today < i) ++unsaved;
      }
    });
  }
  // The threads end first, as they may still hand work to the pool. After the pool's join no write
  // is left and the file can be compared with the record.
  for (auto& t : threads) t.join();
  pool.join();
  EXPECT_EQ(unsaved, 0) << "a save returned before its change was on the disk";
  auto written = json::read<GrantsFile>(testing::slurp(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->users, store.copy().grants);
  EXPECT_EQ(written->users.at("u").size(), 8u);

  // A change nobody saves is not written.
  store.listener.blocking = nullptr;
  const std::string kept = testing::slurp(file);
  // The erase neither raises grants_version nor calls save_now, so the file keeps "app-0" although
  // the record has lost it.
  store.with([](GatewayRecord& r) { r.grants["u"].erase("app-0"); });
  EXPECT_EQ(testing::slurp(file), kept);
}

TEST(GatewayGrantsFile, WithoutAFolderNothingIsWrittenButTokensWork) {
  GatewayStore store(std::nullopt, nullptr);
  store.with([&](GatewayRecord& r) {
    r.user_id = kUnitUser;
    r.registry = unit_registry({unit_app("app-1")});
    mint_tokens(r, kUnitStart, kUnitUser, "app-1", {"chat"});
    ++r.grants_version;
    r.counters_changed = true;
  });
  // The record has both a changed grant and changed counters to write, and the save must still
  // return without a folder to write to.
  save_now(store);
  const GatewayRecord r = store.copy();
  EXPECT_EQ(r.tokens.size(), 1u);
  EXPECT_FALSE(r.counters_armed) << "no file to write";
}

}  // namespace
}  // namespace tessivar::gateway
