// The catalog routes and the refresh against a loopback release double.
#include "catalog_api/catalog_api.hpp"

#include "api/app_state.hpp"
#include "catalog/catalog.hpp"
#include "clients/clients.hpp"
#include "doubles/http_double.hpp"
#include "doubles/signer.hpp"
#include "json/value.hpp"
#include "net/guard.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tessivar::testing {
namespace {

constexpr const char* kRefresh = "/engine/v1/catalog/refresh";

// Binary mode keeps every byte, which the exact comparisons with the golden reply and the saved
// catalog need. A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Text that does not parse becomes a null value, so a later field comparison fails as an ordinary
// check instead of dereferencing an empty result.
nlohmann::json parsed(const std::string& body) {
  auto v = json::parse(body);
  return v ? *v : nlohmann::json();
}

// The release host: serves whatever the test puts in `answer`.
class ReleaseDouble {
 public:
  using Answer = std::function<void(const doubles::ReceivedRequest&, doubles::Connection&)>;

  // The handler captures `this` and reads mu_ and answer_. The hook is built from the double's own
  // URL, so it needs a running double_.
  ReleaseDouble()
      : double_([this](const doubles::ReceivedRequest& req, doubles::Connection& c) {
          // The answer is copied under the lock and called without it. A slow answer then does not
          // block answer(), and one that is replaced during its own call stays alive until it
          // returns.
          Answer a;
          {
            std::lock_guard lock(mu_);
            a = answer_;
          }
          // Until a test sets an answer, a request gets an empty 404.
          if (a) a(req, c);
          else c.reply(404, "");
        }),
        hook_("TESSIVAR_TEST_URL_CATALOG", double_.url("/catalog/stable/catalog.json")) {}

  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The body is kept by value in the lambda, so the same bytes go out for as many requests as come
  // in.
  void serve(std::string body) {
    answer([body = std::move(body)](const auto&, doubles::Connection& c) { c.reply(200, body); });
  }
  // Counts requests, not refreshes: a redirect that comes back to this double adds one for the
  // extra hop.
  std::size_t requests() const { return double_.received().size(); }
  std::string url(std::string_view path) const { return double_.url(path); }

 private:
  // Declaration order matters here. The mutex and the answer must exist before the double can call
  // its handler, and must outlive it on destruction.
  std::mutex mu_;
  Answer answer_;
  doubles::HttpDouble double_;
  ScopedEnv hook_;
};

TestEngineOptions with_key(std::string key) {
  TestEngineOptions options;
  options.catalog_key = std::move(key);
  return options;
}

// The members depend on one another in declaration order: the engine's options take the signer's
// key, the release double sets the catalog address before the engine exists, and both client
// secrets come from the engine.
class CatalogRoutes : public ::testing::Test {
 protected:
  CatalogRoutes() : engine(with_key(signer.key_text())) {}

  HttpReply refresh_as(const std::string& secret) { return engine.call({"POST", kRefresh, secret, {}, {}, {}}); }
  // Reads the engine's own state and not a reply, so a test can compare what the route says with
  // what the engine holds.
  catalog::CatalogStatus status() { return catalog::status(*engine.state().catalog); }
  std::filesystem::path cache_file() const { return engine.home() / ".tessivar" / "engine" / "catalog.json"; }
  std::string log_text() const { return read_text(engine.home() / ".tessivar" / "engine" / "logs" / "engine.log"); }

  // A refresh through the route that must fail with `message`, leaving
  // the catalog in use alone.
  void expect_failure(const std::string& message) {
    // Fits only a fixture that still runs the built-in catalog, since it expects version 1 and no
    // cache file. The same message must appear in the reply and in the stored status, and the
    // failed check must still record its time.
    HttpReply r = refresh_as(hub);
    EXPECT_EQ(r.status, 502) << r.body;
    auto body = parsed(r.body);
    EXPECT_EQ(body["error"]["code"], "catalog_check_failed");
    EXPECT_EQ(body["error"]["message"], message);
    EXPECT_EQ(status().error, message);
    EXPECT_TRUE(status().checked_at);
    EXPECT_EQ(status().version, 1u);
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
  }

  // Keep this order: the constructor reads signer, and the two strings at the end call into
  // engine.
  CatalogSigner signer;
  ReleaseDouble release;
  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
};

TEST_F(CatalogRoutes, BuiltInCatalogReplyExactly) {
  // Default options carry no key, unlike the fixture's engine. The reply is compared byte for byte
  // with the golden file, so a change in spacing or member order fails too.
  TestEngine keyless;
  std::string secret = keyless.add_client("quodex");
  HttpReply r = keyless.get("/engine/v1/catalog", secret);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto golden = std::filesystem::path(TESSIVAR_ENGINE_TESTS_DIR) / "golden" / "builtin_catalog_reply.json";
  EXPECT_EQ(r.body, read_text(golden));

  // With a key the same catalog, now updatable.
  auto body = parsed(engine.get("/engine/v1/catalog", quodex).body);
  // Compares the whole status object after parsing, so an extra or missing member fails while
  // formatting does not matter.
  EXPECT_EQ(body["status"], parsed(R"({"checkedAt":null,"error":null,"publishedAt":null,"source":"embedded",)"
                                   R"("updatable":true,"version":1})"));
  // The built-in catalog leaves the date out at the top level, whereas the status above carries it
  // as null.
  EXPECT_FALSE(body.contains("publishedAt"));
}

TEST_F(CatalogRoutes, RefreshIsForTheHubOnly) {
  HttpReply r = refresh_as(quodex);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":{"code":"hub_only","message":"Only Tessivar Hub can do this."}})");

  TestEngine keyless;
  std::string keyless_quodex = keyless.add_client("quodex");
  std::string keyless_hub = keyless.add_client("hub");
  // Without a key the client check still comes first: quodex gets 403, and the hub gets past it to
  // the 409.
  EXPECT_EQ(keyless.call({"POST", kRefresh, keyless_quodex, {}, {}, {}}).status, 403);
  r = keyless.call({"POST", kRefresh, keyless_hub, {}, {}, {}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"catalog_not_updatable","message":"This Engine build keeps the catalog it came with."}})");
  // Neither kind of refusal may contact the release host or count as a check, so checked_at stays
  // unset.
  EXPECT_EQ(release.requests(), 0u);
  EXPECT_FALSE(catalog::status(*keyless.state().catalog).checked_at);
}

TEST_F(CatalogRoutes, NewerCatalogIsInstalledSavedAndAnnounced) {
  std::string file = signer.file(sample_catalog(3, "2026-12-01"));
  release.serve(file);
  // Subscribes before the refresh, so that the event it raises is there to be read.
  auto events = runtime::subscribe(engine.state().events);

  HttpReply r = refresh_as(hub);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parsed(r.body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["status"]["version"], 3);
  EXPECT_EQ(body["status"]["source"], "remote");
  EXPECT_EQ(body["status"]["publishedAt"], "2026-12-01");
  EXPECT_TRUE(body["status"]["error"].is_null());
  EXPECT_TRUE(body["status"]["checkedAt"].is_number_unsigned());

  // Reading the catalog is open to quodex, which may not refresh it.
  auto got = parsed(engine.get("/engine/v1/catalog", quodex).body);
  EXPECT_EQ(got["version"], 3);
  EXPECT_EQ(got["publishedAt"], "2026-12-01");
  EXPECT_EQ(got["families"][1]["models"][0]["tag"], "beta:7b-q4");
  // The signed file sits in the cache as its original text inside a small wrapper. Rewriting its
  // JSON would change the bytes and fail this comparison.
  EXPECT_EQ(read_text(cache_file()), R"({"source":"remote","file":)" + file + "}");
  EXPECT_NE(log_text().find("model catalog: version 3 is now in use"), std::string::npos);

  auto event = events.try_read();
  ASSERT_TRUE(event);
  auto* e = std::get_if<runtime::EngineEvent>(&*event);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, "catalog.changed");
  EXPECT_EQ(e->data, parsed(R"({"version":3})"));
  // The one event has been taken, so an empty read here shows that the install announced itself
  // once.
  EXPECT_FALSE(events.try_read());

  // The same catalog again is kept: 200, no event, no second log line.
  r = refresh_as(hub);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r.body)["status"]["version"], 3);
  EXPECT_FALSE(events.try_read());
  std::string log = log_text();
  // The first and last match are the same position, which means the line occurs once. The earlier
  // check already proved that it occurs at all.
  EXPECT_EQ(log.find("is now in use"), log.rfind("is now in use"));
}

TEST_F(CatalogRoutes, OlderCatalogIsKept) {
  // The offered version equals the built-in version 1, so it is not newer. Its date "old" must not
  // leak into the status either.
  release.serve(signer.file(sample_catalog(1, "old")));
  HttpReply r = refresh_as(hub);
  EXPECT_EQ(r.status, 200);
  // The check time comes from the clock and cannot be fixed in advance, so it is read from the
  // state and put into the expected JSON.
  EXPECT_EQ(parsed(r.body)["status"], parsed(R"({"checkedAt":)" + std::to_string(*status().checked_at) +
                                             R"(,"error":null,"publishedAt":null,"source":"embedded",)"
                                             R"("updatable":true,"version":1})"));
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(CatalogRoutes, RefusedFilesAndAnswers) {
  // The engine was given the key of `signer`. A file from a second signer with the same catalog
  // must therefore fail on the signature alone.
  CatalogSigner stranger;
  std::string good = signer.file(sample_catalog(2));
  const struct {
    std::string what;
    ReleaseDouble::Answer answer;
    std::string message;
  } cases[] = {
      {"bad signature", [&](const auto&, doubles::Connection& c) { c.reply(200, stranger.file(sample_catalog(2))); },
       "The catalog signature is not valid. The file was not used."},
      {"no families",
       [&](const auto&, doubles::Connection& c) {
         // Signed with the right key, so the signature holds and the refusal has to come from the
         // check of the contents.
         c.reply(200, signer.file(catalog::Catalog{2, 2, {}, {}}));
       },
       "The catalog is not valid: no model families."},
      {"model without link",
       [&](const auto&, doubles::Connection& c) {
         auto cat = sample_catalog(2);
         // Changes one link in an otherwise accepted sample. The message names the model
         // concerned, here the second of the first family.
         cat.families[0].models[1].link = "http://x";
         c.reply(200, signer.file(cat));
       },
       "The catalog is not valid: model 'a2'."},
      {"not a catalog", [](const auto&, doubles::Connection& c) { c.reply(200, "<html>"); },
       "This is not a Tessivar model catalog file."},
      {"404", [](const auto&, doubles::Connection& c) { c.reply(404, "gone"); },
       "The model catalog answered 404 Not Found."},
      {"500", [](const auto&, doubles::Connection& c) { c.reply(500, "oops"); },
       "The model catalog answered 500 Internal Server Error."},
      {"304", [](const auto&, doubles::Connection& c) { c.reply(304, ""); },
       "The model catalog answered 304 Not Modified."},
      {"599", [](const auto&, doubles::Connection& c) { c.reply(599, ""); },
       "The model catalog answered 599 <unknown status code>."},
      {"announced too large",
       [](const auto&, doubles::Connection& c) {
         // 1048577 is 1024 * 1024 + 1. No body byte follows the head, so the refusal must rest on
         // the announced length.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n");
         c.close_after();
       },
       "The catalog file is too large."},
      {"streamed too large",
       [&](const auto&, doubles::Connection& c) {
         // A chunked reply announces no length, so the limit must be applied while reading. The
         // catalog plus its padding is kMaxCatalogBytes + 1 bytes, and the padding is spaces,
         // which leaves the size as the one thing wrong.
         c.start_chunked(200);
         c.chunk(good);
         c.chunk(std::string(catalog::kMaxCatalogBytes + 1 - good.size(), ' '));
         c.end_chunked();
       },
       "The catalog file is too large."},
      {"redirect to a blocked host",
       [](const auto&, doubles::Connection& c) { c.redirect(302, "http://releases.blocked.test/catalog.json"); },
       "Could not reach the model catalog: This app does not connect to releases.blocked.test. The connection was "
       "blocked."},
      {"redirect loop", [&](const auto&, doubles::Connection& c) { c.redirect(302, release.url("/again")); },
       "Could not reach the model catalog: Too many redirects."},
  };
  // Only loopback may be reached: any other host is refused before a lookup.
  net_guard::set_host_policy(std::make_shared<const net_guard::HostPolicy>([](const std::string&) { return false; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One engine runs through the whole table, so each case also shows that the failures before it
    // left version 1 in use.
    release.answer(c.answer);
    expect_failure(c.message);
  }
  // The policy is set through a free function and not on this engine, so it is taken off again
  // before the test goes on.
  net_guard::set_host_policy(nullptr);

  // A later success clears the error, even one that keeps the catalog.
  release.serve(signer.file(sample_catalog(1)));
  EXPECT_EQ(refresh_as(hub).status, 200);
  EXPECT_FALSE(status().error);
  // The status forgets the error after a success, but the log keeps the earlier failure together
  // with the version that stayed in use.
  EXPECT_NE(
      log_text().find("model catalog: check failed, keeping version 1: The model catalog answered 404 Not Found."),
      std::string::npos);
}

TEST_F(CatalogRoutes, ExactlyOneMebibyteIsOffered) {
  std::string good = signer.file(sample_catalog(2));
  // Newlines after the JSON fill the file to exactly kMaxCatalogBytes, the largest size accepted.
  // One byte more is the streamed case in the refusal table.
  release.serve(good + std::string(catalog::kMaxCatalogBytes - good.size(), '\n'));
  HttpReply r = refresh_as(hub);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status().version, 2u);
}

TEST_F(CatalogRoutes, FollowsARedirectChain) {
  std::string good = signer.file(sample_catalog(4));
  release.answer([&, good](const doubles::ReceivedRequest& req, doubles::Connection& c) {
    // The first hop has an absolute address and the second a bare path, so both forms of Location
    // are followed. Three requests result: the catalog path, /hop and /final.
    if (req.target == "/catalog/stable/catalog.json") c.redirect(301, release.url("/hop"));
    else if (req.target == "/hop") c.redirect(307, "/final");
    else c.reply(200, good);
  });
  HttpReply r = refresh_as(hub);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(status().version, 4u);
  EXPECT_EQ(release.requests(), 3u);
}

TEST_F(CatalogRoutes, UnreachableHostKeepsTheErrorAndTheTime) {
  // Replaces the address set by the release double while the engine is already running, so the
  // refresh must read it at the time of the check.
  ScopedEnv nowhere("TESSIVAR_TEST_URL_CATALOG", "http://127.0.0.1:9/catalog/stable/catalog.json");
  HttpReply r = refresh_as(hub);
  EXPECT_EQ(r.status, 502);
  auto message = parsed(r.body)["error"]["message"].get<std::string>();
  // The rest of the message depends on the platform's connection error, so just the fixed
  // beginning is compared.
  EXPECT_TRUE(message.starts_with("Could not reach the model catalog: ")) << message;
  EXPECT_EQ(status().error, message);
  auto checked = parsed(engine.get("/engine/v1/catalog", quodex).body)["status"]["checkedAt"];
  EXPECT_TRUE(checked.is_number_unsigned());
}

// The task with short intervals on a state of its own.
class RefreshTask : public ::testing::Test {
 protected:
  std::shared_ptr<api::AppState> make_state(const std::string& key) {
    // The state gets its own registry, event bus and catalog under the temporary home. The key
    // decides whether the task has anything to do; an empty one stands for a build without
    // updates.
    return std::make_shared<api::AppState>(api::AppStateInit{
        .clients = std::make_shared<clients::ClientRegistry>(home.path() / "clients"),
        .lifecycle = std::make_shared<runtime::Lifecycle>(std::nullopt),
        .events = runtime::EventBus(),
        .catalog = catalog::load_from(key, home.path() / "catalog.json"),
    });
  }
  std::string log_text() const { return read_text(paths::logs_dir() / "engine.log"); }

  TempHome home;
  CatalogSigner signer;
  ReleaseDouble release;
  runtime::Runtime rt{2, 1};
};

TEST_F(RefreshTask, ChecksAfterTheFirstWaitAndThenAgain) {
  release.serve(signer.file(sample_catalog(2)));
  auto state = make_state(signer.key_text());
  runtime::spawn(rt.io().get_executor(),
                 catalog_api::refresh_task(state, {std::chrono::milliseconds(50), std::chrono::milliseconds(50)}),
                 "catalog refresh");
  rt.start();
  // Polls for up to 500 * 10 ms, about five seconds, and leaves as soon as three requests have
  // arrived. With 50 ms intervals that normally takes a fraction of the limit.
  for (int i = 0; i < 500 && release.requests() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rt.stop();
  EXPECT_GE(release.requests(), 3u);
  // Read after stop(). The later checks were offered version 2 again and must have kept it.
  EXPECT_EQ(catalog::status(*state->catalog).version, 2u);
}

TEST_F(RefreshTask, WithoutAKeyItSaysSoAndEnds) {
  auto state = make_state("");
  // Atomic because the completion handler sets it on a runtime thread while the test thread polls
  // it.
  std::atomic<bool> ended{false};
  // Spawned directly and not through runtime::spawn, since the test needs a completion handler to
  // see the coroutine end.
  boost::asio::co_spawn(rt.io(),
                        catalog_api::refresh_task(state, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)}),
                        [&](std::exception_ptr) { ended = true; });
  rt.start();
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rt.stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(release.requests(), 0u);
  EXPECT_NE(log_text().find("model catalog: this build has no catalog key; using the built-in catalog"),
            std::string::npos);
}

}  // namespace
}  // namespace tessivar::testing
