// The gateway's image runner through the engine's creation queue with a
// scripted job run: a failed job's code and text or their absence, a made
// image gone from the library, the image handed back as base64 of the
// file's bytes, and a job taken out of the queue by the cancel route.
#include "api/app_state.hpp"
#include "crypto/base64.hpp"
#include "gateway/images.hpp"
#include "gateway_link/images.hpp"
#include "library/operations.hpp"
#include "llm_events.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "runtime/runtime.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace tessivar::gateway_image_runner_test {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayImageRequest;
using gateway::ImageResult;
using pallex_api::CreationJob;

class GatewayImageJobs : public ::testing::Test {
 protected:
  void start_worker() {
    // "fail <code>" fails with that code, "fail" with neither code nor
    // text, "gone" makes an item the library does not hold, anything else
    // makes the registered file.
    pallex_api::JobRun run =
        [this](api::AppState&,
               CreationJob job) -> boost::asio::awaitable<Result<pallex_api::RunOutcome, pallex_api::MediaError>> {
      if (job.prompt == "fail") co_return Err(pallex_api::MediaError{{}, std::nullopt, nullptr});
      if (job.prompt.starts_with("fail "))
        co_return Err(pallex_api::MediaError{"It broke.", job.prompt.substr(5), nullptr});
      if (job.prompt == "gone") co_return pallex_api::RunOutcome{1.0, {"file:missing"}, "included"};
      co_return pallex_api::RunOutcome{1.0, {item_id_}, "included"};
    };
    runtime::spawn(engine_.executor(), pallex_api::job_worker(engine_.state_handle(), {.run = std::move(run)}),
                   "test creation worker");
  }
  boost::asio::awaitable<ImageResult> pending(std::string prompt) {
    return gateway_link::image_hook(engine_.state_handle())(GatewayImageRequest{"Writer", std::move(prompt), 512, 768});
  }
  ImageResult make(std::string prompt) {
    return *testing::run_on(engine_.executor(), testing::boxed(pending(std::move(prompt))));
  }

  testing::TestEngine engine_;
  testing::TempDir files_;
  std::string item_id_;
};

TEST_F(GatewayImageJobs, TheJobsEndAsTheAppHearsThem) {
  start_worker();
  ImageResult failed = make("fail sign_in_required");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "sign_in_required");
  EXPECT_EQ(failed.error().message, "It broke.");

  ImageResult wordless = make("fail");
  ASSERT_FALSE(wordless);
  EXPECT_EQ(wordless.error().code, "image_failed");
  EXPECT_EQ(wordless.error().message, "The image could not be made.");

  ImageResult gone = make("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "image_failed");
  EXPECT_EQ(gone.error().message, "The image was made but could not be read.");

  const std::string bytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10) + std::string(5000, 'p');
  auto file = files_.path() / "made.png";
  testing::put(file, bytes);
  auto item = library::register_file(*engine_.state().library, "made", file.string(), "pallex", std::nullopt,
                                     nlohmann::json::object());
  ASSERT_TRUE(item) << item.error();
  item_id_ = item->id;
  ImageResult made = make("a cat");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(crypto::base64_decode(*made), std::optional<std::string>(bytes));
}

TEST_F(GatewayImageJobs, AJobCancelledOnThisComputer) {
  // No worker: the job waits until the cancel route takes it out.
  auto result = boost::asio::co_spawn(engine_.executor(), testing::boxed(pending("  a cat ")), boost::asio::use_future);
  pallex_api::CreationJobs& jobs = *engine_.state().creation_jobs;
  ASSERT_TRUE(testing::eventually([&] { return jobs.waiting().size() == 1; }, 10s));
  const CreationJob job = jobs.waiting().front();
  EXPECT_EQ(job.app, "Writer") << "made on behalf of the app's name";
  pallex_api::JobRequest sent{.kind = "image", .prompt = "a cat", .width = 512, .height = 768, .count = 1};
  EXPECT_EQ(job.request, sent);

  const std::string hub = engine_.add_client("hub");
  auto removed = engine_.call({"DELETE", "/engine/v1/pallex/jobs/" + job.id, hub, {}, {}, {}});
  EXPECT_EQ(removed.status, 200) << removed.body;
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  std::optional<ImageResult> ended = result.get();
  ASSERT_TRUE(ended);
  const ImageResult& cancelled = *ended;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "image_failed");
  EXPECT_EQ(cancelled.error().message, "The image was cancelled on this computer.");
  EXPECT_EQ(gateway::image_error_status(cancelled.error().code), 502);
}

}  // namespace
}  // namespace tessivar::gateway_image_runner_test
