// The unload procedure against the fake runtime on the runtime's own port,
// with short injected deadlines.
#include "ollama/unload.hpp"

#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tessivar::ollama {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// Short enough that a call which waits out its deadline in both passes still ends well inside the
// 10 s given to run_coro.
constexpr UnloadTiming kQuick{300ms, 50ms};

// Starts from an explicit array, so no names give [] and not null.
Json models(const Names& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back({{"name", n}, {"size", 1000}});
  return list;
}

class Unload : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(paths::logs_dir()); }
  // Keys in extra are merged last and replace a default of the same name. The scenario is written
  // before the fake starts, and the requests are cleared afterwards, so a test counts only what
  // its own call sends.
  void start(const Names& loaded, Json extra = Json::object()) {
    Json s = {{"models", models(loaded)}, {"loaded", loaded}};
    s.update(extra);
    runtime.write_scenario(s);
    ASSERT_TRUE(runtime.start(port(), log_path()));
    runtime.clear_requests();
  }
  // Bodies come in the order recorded, so comparing the whole list also checks the order and the
  // number of unload requests.
  Names unload_bodies() {
    Names out;
    for (const auto& r : runtime.requests("/api/generate")) out.push_back(r.body);
    return out;
  }
  // Compared as text: key order and the lack of spaces count. The name is inserted unescaped, so
  // it must need no JSON escaping.
  static std::string body(const std::string& name) { return R"({"keep_alive":0,"model":")" + name + R"("})"; }

  // Two results are nested here: the outer one is empty when the coroutine did not finish in time,
  // the inner one is the call's own answer. An unfinished call becomes an ordinary error, so the
  // test can go on to its checks.
  Status<std::string> all() {
    auto r = testing::run_coro(io, unload_all(kQuick), 10s);
    EXPECT_TRUE(r) << "unload_all did not finish";
    return r ? std::move(*r) : Status<std::string>(Err(std::string("unfinished")));
  }
  Result<Names, std::string> some(Names names) {
    auto r = testing::run_coro(io, unload_models(std::move(names), kQuick), 10s);
    EXPECT_TRUE(r) << "unload_models did not finish";
    return r ? std::move(*r) : Result<Names, std::string>(Err(std::string("unfinished")));
  }

  // Must stay above runtime, whose initializer reads home.path().
  testing::TempHome home;
  FakeRuntime runtime{home.path()};
  boost::asio::io_context io;
};

TEST_F(Unload, RuntimeThatDoesNotAnswerHasNothingLoaded) {
  EXPECT_TRUE(all());
  auto r = some({"qwen3"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(Unload, NothingLoadedIsOneListRequest) {
  start({});
  EXPECT_TRUE(all());
  ASSERT_EQ(runtime.requests().size(), 2u);  // the liveness check and the list
  EXPECT_EQ(runtime.requests("/api/ps").size(), 1u);
  EXPECT_TRUE(unload_bodies().empty());
}

// The exact list also rules out a second pass, which would add bodies.
TEST_F(Unload, EveryLoadedModelGoesInOnePass) {
  start({"a:7b", "b:latest"});
  EXPECT_TRUE(all());
  EXPECT_EQ(unload_bodies(), (Names{body("a:7b"), body("b:latest")}));
}

// The fake lets this model go only when it is asked for as "m". The first pass therefore waits out
// its whole deadline, which the elapsed time shows, before the second one sends the shorter name.
TEST_F(Unload, SecondPassNamesTheModelWithoutLatest) {
  start({"m:latest"}, {{"bare_unload", {"m:latest"}}});
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(all());
  EXPECT_GE(std::chrono::steady_clock::now() - began, kQuick.deadline);
  EXPECT_EQ(unload_bodies(), (Names{body("m:latest"), body("m")}));
}

// The sticky list names beta first, yet the message starts with alpha:7b: the order follows the
// loaded list. Three requests in pass 1 and two in pass 2 make the five bodies.
TEST_F(Unload, ModelsThatStayAreNamedInTheRuntimesOrder) {
  start({"alpha:7b", "beta", "gamma"}, {{"sticky", {"beta", "alpha:7b"}}});
  auto r = all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The local runtime kept alpha:7b, beta in memory. Try again in a moment.");
  // Pass 2 asks only for what stayed.
  EXPECT_EQ(unload_bodies(), (Names{body("alpha:7b"), body("beta"), body("gamma"), body("alpha:7b"), body("beta")}));
}

TEST_F(Unload, RefusedUnloadEndsTheCall) {
  struct Case {
    const char* what;
    Json reply;
    std::string message;
  };
  const Case cases[] = {
      {"with an error text",
       {{"path", "/api/generate"}, {"status", 500}, {"body", R"({"error":"busy loading"})"}},
       "busy loading"},
      {"without one",
       {{"path", "/api/generate"}, {"status", 404}, {"body", "not here"}},
       "Could not unload the model."},
  };
  start({"a", "b"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake keeps running between cases and answers from the rewritten scenario.
    runtime.write_scenario({{"models", models({"a", "b"})}, {"loaded", {"a", "b"}}, {"replies", {c.reply}}});
    runtime.clear_requests();
    auto r = all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(unload_bodies(), Names{body("a")});  // the rest is not tried
  }
}

// "qwen3" finds qwen3:latest and "llama3:latest" finds llama3; "missing" is passed over without an
// error and "other" stays loaded. Results and requests carry the runtime's spelling, not the
// caller's.
TEST_F(Unload, ChosenModelsMatchWithoutLatestOnBothSides) {
  start({"qwen3:latest", "llama3", "other"});
  auto r = some({"qwen3", "llama3:latest", "missing"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Names{"llama3", "qwen3:latest"}));
  EXPECT_EQ(unload_bodies(), (Names{body("llama3"), body("qwen3:latest")}));

  runtime.clear_requests();
  r = some({"nothing"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(unload_bodies().empty());
}

TEST(UnloadText, KeptInMemoryMessageAndNameIterator) {
  EXPECT_EQ(kept_in_memory_message({}), std::nullopt);
  EXPECT_EQ(kept_in_memory_message({"a"}), "The local runtime kept a in memory. Try again in a moment.");
  // The number, the object without a name and the name that is not a string are skipped, which
  // leaves a and b.
  Json list = *json::parse(R"([{"name":"a"},3,{"model":"x"},{"name":7},{"name":"b"}])");
  std::size_t at = 0;
  Names names;
  while (const std::string* n = next_model_name(list, at)) names.push_back(*n);
  EXPECT_EQ(names, (Names{"a", "b"}));
  // The position is kept by the caller between calls, so a new list needs it back at 0.
  at = 0;
  EXPECT_EQ(next_model_name(Json::object(), at), nullptr);
}

}  // namespace
}  // namespace tessivar::ollama
