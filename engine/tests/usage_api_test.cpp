#include "usage_api/usage_api.hpp"

#include "api/app_state.hpp"
#include "clients/clients.hpp"
#include "main/build_state.hpp"
#include "paths/paths.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tessivar::usage_api {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempHome;

const usage::Measured kOne = usage::Measured::reported(usage::UsageCounts{.input = 3, .output = 4});

// The task on a short interval, flushing on the blocking pool of its own
// runtime.
TEST(UsageTask, FlushesEachRoundWhenTheBookChanged) {
  TempHome home;
  runtime::Runtime rt{2, 1};
  auto book = usage::load();
  auto state = std::make_shared<api::AppState>(api::AppStateInit{
      .clients = std::make_shared<clients::ClientRegistry>(home.path() / "clients"),
      .lifecycle = std::make_shared<runtime::Lifecycle>(std::nullopt),
      .events = runtime::EventBus(),
      .blocking = &rt.pool(),
      .usage = book,
  });
  std::filesystem::path file = paths::engine_dir() / "usage" / "tokens.json";
  EXPECT_EQ(book->path(), file);
  runtime::spawn(rt.io().get_executor(), usage_task(state, 20ms), "usage flush");
  rt.start();
  auto wait_for = [&](std::string_view text) {
    for (int i = 0; i < 300 && slurp(file).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    return slurp(file);
  };
  usage::record(*book, "quodex", std::nullopt, "m", kOne, usage::UsageCost::free());
  EXPECT_NE(wait_for(R"("requests":1,)").find(R"("app":"quodex")"), std::string::npos);
  usage::record(*book, "quodex", std::nullopt, "m", kOne, usage::UsageCost::free());
  EXPECT_NE(wait_for(R"("requests":2,)").find(R"("requests":2,)"), std::string::npos);
  rt.stop();
}

// Start-up loads the book from the engine folder, the way serve and the
// test engine build their state.
TEST(UsageTask, StartUpLoadsTheBook) {
  TempHome home;
  std::filesystem::path file = paths::engine_dir() / "usage" / "tokens.json";
  testing::put(file, R"({"rows":[{"day":")" + usage::today() +
                         R"(","app":"a","model":"m","input":1,"output":2,"requests":3}],"names":{"a":"A"}})");
  runtime::Runtime rt{2, 1};
  auto state = main::build_state(main::StateSettings{
      .auth = testing::TestEngineOptions{}.auth,
      .credentials = std::make_shared<testing::FakeCredentialStore>(),
      .events = runtime::EventBus(),
      .executor = rt.io().get_executor(),
      .blocking = &rt.pool(),
  });
  ASSERT_NE(state->usage, nullptr);
  EXPECT_EQ(state->usage->path(), file);
  nlohmann::json view = usage::view(*state->usage);
  EXPECT_EQ(view["rows"].size(), 1u);
  EXPECT_EQ(view["names"], (nlohmann::json{{"a", "A"}}));
}

}  // namespace
}  // namespace tessivar::usage_api
