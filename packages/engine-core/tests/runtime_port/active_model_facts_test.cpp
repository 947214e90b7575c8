// Model facts asked of the fake runtime on the runtime's own port.
#include "active_model/facts.hpp"
#include "active_model/state.hpp"
#include "doubles/fake_runtime.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "model_shows.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "support/fake_credential_store.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>

namespace tessivar::active_model {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;

using testing::kQwenShow;

// Drives load_model_info against the fake runtime and looks at the outcome in three places: the
// returned Info, the cache in state, and the file on disk as file() reads it back.
class ModelFacts : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(paths::logs_dir()); }
  void start(const Json& scenario) {
    runtime.write_scenario(scenario);
    ASSERT_TRUE(runtime.start(ollama::port(), ollama::log_path()));
  }
  // Info{} is also what a failed fetch returns, so the EXPECT is what tells a coroutine that never
  // finished from one that found no facts.
  Info load(const std::string& model) {
    std::optional<Info> info = testing::run_coro(io, load_model_info(*state, model));
    EXPECT_TRUE(info) << "load_model_info did not finish";
    return info.value_or(Info{});
  }
  // A file that is absent and one that does not parse both come back as an empty map, so tests
  // compare against a map or a size that is not empty.
  InfoMap file() {
    auto bytes = files::read(model_info_path());
    if (!bytes) return {};
    return read_model_info(*bytes).value_or(InfoMap{});
  }

  // Declared first because runtime is built from its path. Members are destroyed in reverse order,
  // so the folder outlives both the runtime and the state.
  testing::TempHome home;
  FakeRuntime runtime{home.path()};
  boost::asio::io_context io;
  std::unique_ptr<ModelState> state =
      load_at_start(paths::engine_dir(), std::make_shared<testing::FakeCredentialStore>());
};

TEST_F(ModelFacts, FetchedOnceCachedAndWritten) {
  start({{"models", {{{"name", "qwen3:8b"}, {"size", 5200000000u}, {"show", kQwenShow}}}}});
  // The thinking flag, the context length and the cache layout come from the /api/show reply, the
  // weights from the size in /api/tags. That is why one load makes one request to each.
  Info expected{true, 40960, KvLayout{147456, 0, 0}, 5200000000u};
  EXPECT_EQ(load("qwen3:8b"), expected);

  auto shows = runtime.requests("/api/show");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].method, "POST");
  // Compared as parsed JSON, so spacing does not matter. A body that fails to parse becomes null
  // and cannot match.
  EXPECT_EQ(json::parse(shows[0].body).value_or(Json()), (Json{{"model", "qwen3:8b"}}));
  EXPECT_EQ(runtime.requests("/api/tags").size(), 1u);
  EXPECT_EQ(state->info("qwen3:8b"), expected);
  EXPECT_EQ(file(), (InfoMap{{"qwen3:8b", expected}}));

  // Known now: answered from the cache, even with the runtime gone.
  runtime.clear_requests();
  EXPECT_EQ(load("qwen3:8b"), expected);
  EXPECT_TRUE(runtime.requests().empty());
  runtime.stop();
  EXPECT_EQ(load("qwen3:8b"), expected);

  // And after a restart, from the file.
  auto restarted = load_at_start(paths::engine_dir(), std::make_shared<testing::FakeCredentialStore>());
  // The runtime is stopped by now and nothing was loaded into this new state, so the facts can
  // only have come from the file.
  EXPECT_EQ(restarted->info("qwen3:8b"), expected);
}

TEST_F(ModelFacts, RuntimeNotRunningIsNotCached) {
  EXPECT_EQ(load("qwen3:8b"), Info{});
  // No entry at all, rather than a cached Info{}: an empty entry would count as known and keep the
  // next call from asking.
  EXPECT_EQ(state->info("qwen3:8b"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(model_info_path()));

  // The next call asks again.
  start({{"models", {{{"name", "qwen3:8b"}, {"size", 1}, {"show", kQwenShow}}}}});
  EXPECT_TRUE(load("qwen3:8b").can_think);
}

TEST_F(ModelFacts, ReadsOnlyWhatTheRepliesReallySay) {
  // 5000000000 does not fit 32 bits. The expected context is the largest value that does,
  // 4294967295, rather than a wrapped number.
  Json big_context = {{"general.architecture", "a"}, {"a.context_length", 5000000000u}};
  // Written with a decimal point, so it is a JSON float and not taken for a context length, though
  // its value is whole.
  Json float_context = {{"general.architecture", "a"}, {"a.context_length", 131072.0}};
  // Keys in byte order: "a.context_length" decides before "b.context_length".
  Json first_key = {{"b.context_length", 8192}, {"a.context_length", "long"}};
  // The list as the runtime might send it: odd entries are passed over,
  // the first entry with the name decides.
  std::string tags = R"({"models":[7,{"name":3,"size":1},{"name":"float","size":1.5},
      {"name":"first:latest","size":-3},{"name":"first","size":9},{"name":"upper","size":10},
      {"name":"big:latest","size":20}]})";
  // The forced /api/tags reply replaces the list made from the models, so here sizes come from the
  // tags text and only the show replies from the models. For "float" the size that counts is 1.5,
  // not 1.
  start({{"models",
          {{{"name", "upper"}, {"size", 10}, {"show", {{"capabilities", {"Thinking"}}}}},
           {{"name", "big:latest"}, {"size", 20}, {"show", {{"model_info", big_context}}}},
           {{"name", "float"}, {"size", 1}, {"show", {{"model_info", float_context}}}},
           {{"name", "first"}, {"size", 1}, {"show", {{"model_info", first_key}}}}}},
         {"replies", {{{"path", "/api/tags"}, {"status", 200}, {"body", tags}}}}});
  // Capabilities are matched by case: "Thinking" is not "thinking".
  EXPECT_EQ(load("upper"), (Info{false, std::nullopt, std::nullopt, 10u}));
  EXPECT_EQ(load("big"), (Info{false, 4294967295u, std::nullopt, 20u}));
  EXPECT_EQ(load("float"), (Info{false, std::nullopt, std::nullopt, std::nullopt}));
  // "first:latest" stands before "first" in the list and matches too. Its size of -3 is no usable
  // weight, and the search does not go on to the 9. Likewise the text "long" leaves the context
  // empty instead of falling back to 8192.
  EXPECT_EQ(load("first"), (Info{false, std::nullopt, std::nullopt, std::nullopt}));
}

// The cache key is the name as asked, so the bare and the tagged name make two entries, while both
// find their size under the one listed name "qwen3.5:latest".
TEST_F(ModelFacts, NamesAreKeptExactlyAndSizesFoundEitherWay) {
  start({{"models", {{{"name", "qwen3.5:latest"}, {"size", 3000000000u}, {"show", kQwenShow}}}}});
  Info bare = load("qwen3.5");
  Info tagged = load("qwen3.5:latest");
  EXPECT_EQ(bare.weights, 3000000000u);
  EXPECT_EQ(tagged.weights, 3000000000u);
  EXPECT_EQ(state->copy_model_info().size(), 2u);
  EXPECT_EQ(file().size(), 2u);
}

TEST_F(ModelFacts, ErrorRepliesAndFailingLists) {
  start({{"models", {{{"name", "qwen3:8b"}, {"size", 7}, {"show", kQwenShow}}}},
         {"replies",
          {{{"path", "/api/show"}, {"body_contains", "broken"}, {"status", 200}, {"body", "<html>oops</html>"}},
           {{"path", "/api/tags"}, {"times", 1}, {"status", 500}, {"body", "not json"}}}}});
  // A JSON error object from /api/show is cached, with the size from /api/tags.
  EXPECT_EQ(load("missing"), (Info{false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(state->info("missing")) << "tags failed, but the facts are kept";
  // Not JSON: nothing kept, /api/tags not asked.
  runtime.clear_requests();
  EXPECT_EQ(load("broken"), Info{});
  EXPECT_EQ(state->info("broken"), std::nullopt);
  EXPECT_TRUE(runtime.requests("/api/tags").empty());
  // The single forced tags failure was used up by "missing", and "broken" never asked for the
  // list, so this load gets the real size.
  EXPECT_EQ(load("qwen3:8b").weights, 7u);
}

// The six loads interleave on one io_context, each adding an entry and writing the whole map. A
// write from an older copy landing last would drop entries from the file. The count of 6 rules out
// that file and cache agree on a map that is short.
TEST_F(ModelFacts, ConcurrentFetchesAllReachTheFile) {
  Json models = Json::array();
  for (int i = 0; i < 6; ++i) models.push_back({{"name", "m" + std::to_string(i)}, {"size", i}, {"show", kQwenShow}});
  start({{"models", models}});
  using namespace boost::asio::experimental::awaitable_operators;
  auto all = [&]() -> boost::asio::awaitable<int> {
    co_await (load_model_info(*state, "m0") && load_model_info(*state, "m1") && load_model_info(*state, "m2") &&
              load_model_info(*state, "m3") && load_model_info(*state, "m4") && load_model_info(*state, "m5"));
    co_return 0;
  };
  ASSERT_TRUE(testing::run_coro(io, all()));
  EXPECT_EQ(file(), state->copy_model_info());
  EXPECT_EQ(file().size(), 6u);
}

}  // namespace
}  // namespace tessivar::active_model
