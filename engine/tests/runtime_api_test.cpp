// The runtime routes that never reach the runtime: the log's tail, the
// refusals of a runtime that is not installed, the unload candidates, the
// LLM status and the status route's install check.
#include "runtime_api/runtime_api.hpp"

#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "json/value.hpp"
#include "llm_api/llm_status.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tessivar::testing {
namespace {

using Json = nlohmann::json;

// Text that does not parse becomes a null value, so a bad reply fails the comparison that follows
// instead of dereferencing an empty result.
Json parsed(const std::string& body) {
  auto v = ::tessivar::json::parse(body);
  return v ? *v : Json();
}

// Lines of 100 bytes each, numbered.
std::string numbered_lines(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // 99 characters and the line feed make 100 bytes, so the offset of each line is its number
    // times 100, which the log tests rely on.
    line.resize(99, '.');
    text += line + "\n";
  }
  return text;
}

class RuntimeLogTest : public ::testing::Test {
 protected:
  HttpReply log(const std::string& query = "") {
    return engine.call(RequestSpec{"GET", "/engine/v1/runtime/log" + query, secret, {}, {}, {}});
  }
  // Must stay above the secret, whose initialiser calls the engine.
  TestEngine engine;
  std::string secret = engine.add_client("hub");
};

TEST_F(RuntimeLogTest, SendsTheLogsEndFromALineStart) {
  const std::string big = numbered_lines(100 * 1024);
  const std::string huge = numbered_lines(300 * 1024);
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  // at_most is the limit in force after defaults and the cap: a request for 1000000 bytes is held
  // to 262144. For the 102400-byte log the default tail would start at byte 86016, inside a line,
  // so the reply starts at 86100 and has 16300 bytes.
  const struct {
    const char* name;
    std::string log;
    std::string query;
    std::size_t at_most;
  } cases[] = {
      {"default limit", big, "", 16384},
      {"zero", big, "?maxBytes=0", 0},
      {"capped", huge, "?maxBytes=1000000", 262144},
      {"short log", "first line without a feed before it\nsecond", "", 16384},
      {"no log at all", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(ollama::log_path(), c.log);
    auto reply = log(c.query);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_LE(reply.body.size(), c.at_most);
    ASSERT_TRUE(c.log.ends_with(reply.body));
    // A log that fits within the limit comes whole, even if its first line has no line feed before
    // it.
    if (c.log.size() <= c.at_most) {
      EXPECT_EQ(reply.body, c.log);
      continue;
    }
    if (c.at_most == 0) continue;
    // Begins right after a line feed, and no more than one line was dropped.
    std::size_t start = c.log.size() - reply.body.size();
    EXPECT_EQ(c.log[start - 1], '\n');
    // Lines are 100 bytes, so a reply 100 or more bytes short of the limit would have dropped a
    // line that still fitted.
    EXPECT_GT(reply.body.size() + 100, c.at_most);
  }
}

TEST_F(RuntimeLogTest, ATailInsideACharacterStartsAtTheNextOne) {
  // Three bytes each, no line feed: a tail of 4 starts inside the third.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  put(ollama::log_path(), euros);
  EXPECT_EQ(log("?maxBytes=4").body, "\xE2\x82\xAC");
  // The text has 8 bytes, so a tail of 5 starts at byte 3, inside the euro sign. Skipping to the
  // next character leaves the line feed and "cd", and the cut to a line start then leaves "cd".
  EXPECT_EQ(runtime_api::log_tail("ab\xE2\x82\xAC\ncd", 5), "cd");
  // Here the 4-byte tail also starts inside the euro sign, but no line feed follows, so what
  // remains is kept. The literal is split because "c" and "d" are hex digits and would otherwise
  // be read as part of the \xAC escape.
  EXPECT_EQ(runtime_api::log_tail("ab\xE2\x82\xAC"
                                  "cd",
                                  4),
            "cd");
}

TEST_F(RuntimeLogTest, AMaxBytesThatIsNoNumberIsRefused) {
  put(ollama::log_path(), "x\n");
  // An empty value and a repeated key are refused like text and negative numbers; a key the route
  // does not know is ignored, as the last check shows.
  for (const char* query : {"?maxBytes=abc", "?maxBytes=-1", "?maxBytes=", "?maxBytes=1&maxBytes=2"}) {
    auto reply = log(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(log("?other=1").status, 200);
}

// Listing models without a runtime is a normal answer with an empty list, while starting it is a
// conflict with its own error code. The refused start must not leave a log file behind either.
TEST_F(RuntimeLogTest, WithoutTheRuntimeTheModelAndStartRoutesSaySo) {
  auto models = engine.call(RequestSpec{"GET", "/engine/v1/models", secret, {}, {}, {}});
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(parsed(models.body), Json({{"models", Json::array()}, {"runtimeInstalled", false}}));
  auto start = engine.call(RequestSpec{"POST", "/engine/v1/runtime/start", secret, {}, {}, {}});
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(parsed(start.body)["error"],
            Json({{"code", "runtime_not_installed"}, {"message", "Install the local runtime first."}}));
  EXPECT_FALSE(std::filesystem::exists(ollama::log_path()));
}

TEST(UnloadCandidatesTest, TheActiveRuntimeCopyOnlyForTheActiveModel) {
  // The name of a runtime copy is the id in lower case with ":" turned into "-". The active copy
  // is added when the id is the active model, where "m" and "m:latest" count as the same. Case
  // still matters there: "M" does not match an active "m", although its copy is also named
  // tessivar/s-m.
  const struct {
    const char* id;
    std::optional<std::string> active;
    std::vector<std::string> names;
  } cases[] = {
      {"qwen3:8b", std::nullopt, {"qwen3:8b", "tessivar/s-qwen3-8b"}},
      {"qwen3:8b", "other", {"qwen3:8b", "tessivar/s-qwen3-8b"}},
      {"m", "m:latest", {"m", "tessivar/s-m", "tessivar/active"}},
      {"m:latest", "m", {"m:latest", "tessivar/s-m-latest", "tessivar/active"}},
      {"M", "m", {"M", "tessivar/s-m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_api::unload_candidates(c.id, c.active), c.names) << c.id;
}

}  // namespace
}  // namespace tessivar::testing

namespace tessivar::testing {
namespace {

class LlmStatusTest : public ::testing::Test {
 protected:
  // Runs the status coroutine to its end on an io_context of its own. A run without a result
  // becomes null, which the is_object check in the caller catches.
  nlohmann::json status() {
    boost::asio::io_context io;
    return run_coro(io, llm_api::llm_status(engine.state())).value_or(nlohmann::json());
  }
  // Edits the record through a Change and commits it; nullopt clears the active model. Each call
  // overwrites the last choice, so the cases in a loop do not depend on each other.
  void set_active(std::optional<std::string> model) {
    active_model::Change change(*engine.state().models);
    change.record().active = std::move(model);
    change.commit();
  }
  TestEngine engine;
};

// The catalog flag is there exactly when a local model is active.
TEST_F(LlmStatusTest, InCatalogOnlyWithAnActiveLocalModel) {
  // In the second value nullopt means that the key must be absent, which is not the same as false:
  // false stands for an active model that the catalog does not list.
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {std::nullopt, std::nullopt},
      {"qwen3.5:0.8b", true},
      {"qwen3.5:0.8b-custom", false},
  };
  for (const auto& [active, in_catalog] : cases) {
    set_active(active);
    auto value = status();
    ASSERT_TRUE(value.is_object()) << active.value_or("none");
    EXPECT_EQ(value["alias"], "tessivar/active");
    if (!in_catalog) {
      EXPECT_FALSE(value.contains("inCatalog"));
      EXPECT_EQ(value["local"], Json({{"model", nullptr}}));
      continue;
    }
    EXPECT_EQ(value["inCatalog"], *in_catalog) << *active;
    EXPECT_EQ(value["local"]["model"], *active);
  }
}

TEST_F(LlmStatusTest, TheStatusRouteFindsTheProgramInTheVersionedFolderOnly) {
  std::string secret = engine.add_client("hub");
  auto installed = [&] {
    auto reply = engine.call(RequestSpec{"GET", "/engine/v1/status", secret, {}, {}, {}});
    return parsed(reply.body)["runtime"]["installed"];
  };
  put(paths::runtime_dir() / "ollama", "an older layout's program");
  EXPECT_EQ(installed(), false);
  // An empty file is enough, because the check looks for the program's presence and not at what it
  // holds.
  put(ollama::runtime_folder() / "ollama", "");
  EXPECT_EQ(installed(), true);
}

}  // namespace
}  // namespace tessivar::testing

namespace tessivar::testing {
namespace {

// The route answers from what it knows; a program put in place or taken
// away by hand, in either of its two places, and the data folder's move
// all show without a restart.
TEST_F(LlmStatusTest, TheStatusRouteSeesTheProgramComeAndGoByHand) {
  std::string secret = engine.add_client("hub");
  auto installed = [&] {
    auto reply = engine.call(RequestSpec{"GET", "/engine/v1/status", secret, {}, {}, {}});
    return parsed(reply.body)["runtime"]["installed"] == true;
  };
  TempDir moved;
  // Both folders are worked out before the first step, since a step moves the data folder while
  // later steps and checks still need fixed paths.
  const std::filesystem::path folder = ollama::runtime_folder();
  const std::filesystem::path moved_folder =
      paths::layout_for(moved.path()).runtime / ollama::runtime_folder().filename();
  put(moved_folder / "ollama", "");
  auto remove = [](const std::filesystem::path& p) { std::filesystem::remove_all(p); };
  // The steps build on one another, so their order matters. A folder named ollama does not count
  // as the program, only a file does. Moving back gives false because the versioned folder was
  // removed two steps earlier.
  const struct {
    const char* step;
    std::function<void()> act;
    bool installed;
  } steps[] = {
      {"nothing there", [] {}, false},
      {"bin/ollama made", [&] { put(folder / "bin" / "ollama", ""); }, true},
      {"bin/ollama removed", [&] { remove(folder / "bin" / "ollama"); }, false},
      {"a folder named ollama", [&] { std::filesystem::create_directories(folder / "ollama"); }, false},
      {"the folder replaced by the program",
       [&] {
         // The folder has to go first, as a file cannot be created under a name that a folder
         // holds.
         remove(folder / "ollama");
         put(folder / "ollama", "");
       },
       true},
      {"the versioned folder removed", [&] { remove(folder); }, false},
      {"the data folder moved to one with the program", [&] { ASSERT_TRUE(paths::save_location(moved.path())); }, true},
      {"moved back", [&] { ASSERT_TRUE(paths::save_location(std::nullopt)); }, false},
  };
  for (const auto& s : steps) {
    s.act();
    // Polls instead of asking once, because a change made by hand may take a moment to reach the
    // answer the route keeps.
    EXPECT_TRUE(eventually([&] { return installed() == s.installed; })) << s.step;
  }
}

}  // namespace
}  // namespace tessivar::testing
