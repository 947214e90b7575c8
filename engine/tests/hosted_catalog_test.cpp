// The hosted model list against a loopback backend double, with a clock the
// test moves on.
#include "catalog_api/hosted_catalog.hpp"

#include "doubles/http_double.hpp"
#include "json/value.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tessivar::catalog_api {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so pass only text that is valid JSON.
nlohmann::json parsed(std::string_view text) { return *json::parse(text); }

// The list expected when a request fails with no good list held, and also when the backend answers
// "[]".
const nlohmann::json kClosed = nlohmann::json{{"models", nlohmann::json::array()}, {"open", false}};

// An entry survives only as an object with a string id, so the first case keeps one of its five.
// The choice is built from the id and replaces one the backend sent, as "other" becomes
// "tessivar:m2". Further fields of an entry pass through, while the extra top-level key is
// dropped. Only a boolean true opens the list: the string "true" gives false.
TEST(HostedList, EntriesFromTheBackendReply) {
  const struct {
    const char* body;
    const char* list;
  } cases[] = {
      {R"({"models":[{"id":"m1","name":"One"},{"name":"x"},{"id":7},"m2",null],"open":true,"extra":1})",
       R"({"models":[{"choice":"tessivar:m1","id":"m1","name":"One"}],"open":true})"},
      {R"({"models":[{"id":"m2","choice":"other","tier":{"a":1}}],"open":false})",
       R"({"models":[{"choice":"tessivar:m2","id":"m2","tier":{"a":1}}],"open":false})"},
      {R"({"models":[{"id":"m3"}],"open":"true"})", R"({"models":[{"choice":"tessivar:m3","id":"m3"}],"open":false})"},
      {R"({"models":{"id":"m4"},"open":true})", R"({"models":[],"open":true})"},
      {"[]", R"({"models":[],"open":false})"},
      {"17", R"({"models":[],"open":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(hosted_list(parsed(c.body)), parsed(c.list)) << c.body;
}

// The backend: answers with whatever the test set, counting requests.
class HostedModels : public ::testing::Test {
 protected:
  // The handler copies the answer under the lock that answer() also takes, and replies after
  // letting go of it, so a reply in progress never blocks the test. The cache's clock reads now_
  // at each call, which is why adding to now_ is enough to age a held list.
  HostedModels()
      : backend_([this](const doubles::ReceivedRequest&, doubles::Connection& c) {
          int status;
          std::string body;
          {
            std::lock_guard lock(mu_);
            status = status_;
            body = body_;
          }
          c.reply(status, body, {{"Content-Type", "application/json"}});
        }),
        cache_([this] { return now_; }) {}

  // Both fields change under one lock, so a reply cannot pair the new status with the old body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // On a timeout this returns a plain string, which equals no expected list, so the comparison
  // fails instead of an empty result being dereferenced.
  nlohmann::json call(const std::string& base) {
    auto got = testing::run_coro(io_, models(cache_, base), 10s);
    return got ? *got : nlohmann::json("did not finish");
  }
  nlohmann::json call() { return call(backend_.url("")); }
  std::size_t asked() const { return backend_.received().size(); }

  // The lock, status and body are declared before backend_ because its handler reads them: they
  // exist before it starts and outlive it.
  std::mutex mu_;
  int status_ = 503;
  std::string body_ = R"({"error":"down"})";
  doubles::HttpDouble backend_;
  Clock::time_point now_ = Clock::time_point(1h);
  HostedCache cache_;
  boost::asio::io_context io_;
};

// A failure is held for 60 seconds: at 59 the backend is not asked again, at 60 it is.
TEST_F(HostedModels, ClosedListHeldAMinuteAfterAFailure) {
  EXPECT_EQ(call(), kClosed);
  EXPECT_EQ(asked(), 1u);
  now_ += 59s;
  EXPECT_EQ(call(), kClosed);
  EXPECT_EQ(asked(), 1u);
  now_ += 1s;
  answer(200, R"({"models":[{"id":"a"}],"open":true})");
  EXPECT_EQ(call(), parsed(R"({"models":[{"choice":"tessivar:a","id":"a"}],"open":true})"));
  EXPECT_EQ(asked(), 2u);
}

// Counted from the first reply, the good list is held until 600 seconds. Failed requests at 600
// and 660 leave it in place and put off the next attempt by 60 seconds each, so the call at 630
// asks nothing.
TEST_F(HostedModels, GoodListCachedThenServedWhileTheBackendIsDown) {
  const auto good = parsed(R"({"models":[{"choice":"tessivar:a","id":"a"}],"open":true})");
  answer(200, R"({"models":[{"id":"a"}],"open":true})");
  EXPECT_EQ(call(), good);
  now_ += 599s;
  EXPECT_EQ(call(), good);
  EXPECT_EQ(asked(), 1u);

  now_ += 1s;
  // Status 200 is not enough: a body that does not parse counts as a failure.
  answer(200, "not json");
  EXPECT_EQ(call(), good);
  EXPECT_EQ(asked(), 2u);
  now_ += 30s;
  EXPECT_EQ(call(), good);
  EXPECT_EQ(asked(), 2u);
  now_ += 30s;
  // The body is a valid closed list, but the 503 makes it a failure, so it must not replace the
  // good one.
  answer(503, R"({"models":[],"open":false})");
  EXPECT_EQ(call(), good);
  EXPECT_EQ(asked(), 3u);

  // "[]" is a success: the closed list, kept for 600 seconds.
  now_ += 60s;
  answer(200, "[]");
  EXPECT_EQ(call(), kClosed);
  now_ += 599s;
  EXPECT_EQ(call(), kClosed);
  EXPECT_EQ(asked(), 4u);
}

TEST_F(HostedModels, OnePathWithoutCredentials) {
  answer(200, R"({"models":[],"open":true})");
  for (std::string suffix : {"", "/", "//"}) {
    // Each base must lead to the same target, with no doubled slash. The clock then passes the 600
    // second hold, so the next base causes a request of its own.
    call(backend_.url("") + suffix);
    now_ += 601s;
  }
  auto received = backend_.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/models/hosted");
    EXPECT_EQ(r.header("authorization"), "");
  }
}

// The double stalls for up to 100 x 50 ms = 5 s, and the result must be there within 4.5 s. The
// closed list therefore has to come from a time limit inside models(), not from the late reply or
// from the 10 s limit of run_coro.
TEST(HostedModelsDown, SlowBackendCountsAsAFailure) {
  doubles::HttpDouble slow([](const doubles::ReceivedRequest&, doubles::Connection& c) {
    for (int i = 0; i < 100 && !c.stopping(); ++i) std::this_thread::sleep_for(50ms);
    c.reply(200, R"({"models":[{"id":"late"}],"open":true})");
  });
  HostedCache cache;
  boost::asio::io_context io;
  auto started = std::chrono::steady_clock::now();
  auto got = testing::run_coro(io, models(cache, slow.url("")), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
  // The curl thread lets go of the cancelled transfer a moment later, and
  // the transfer's channel must not outlive this io_context.
  std::this_thread::sleep_for(300ms);
}

// Here the connection itself fails, as nothing is expected to listen on that loopback port.
TEST(HostedModelsDown, UnreachableBackendGivesTheClosedList) {
  HostedCache cache;
  boost::asio::io_context io;
  auto got = testing::run_coro(io, models(cache, "http://127.0.0.1:9"), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kClosed);
}

}  // namespace
}  // namespace tessivar::catalog_api
