// Single images for other features: the wait on one queued image job with
// scripted runs, the codes its callers report, the pick of the image model
// by quality, and the agent-image route against the backend double.
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/images.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "runtime/deadline.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::pallex_images_test {
namespace {

using namespace std::chrono_literals;
using doubles::BackendAnswer;
using pallex_api::CreationJob;
using pallex_api::ImageQuality;
using pallex_api::JobRequest;
using testing::events_of;
using testing::run_on;
using testing::TestEngine;

// The parse result is dereferenced without a check, so pass only text known to be valid JSON, such
// as the literals below.
nlohmann::json parsed(std::string_view text) { return *json::parse(text); }

// Sets just kind, prompt and a count of one; everything else in the request keeps its default, so
// a test differs from the others by its prompt alone.
JobRequest image_of(std::string prompt) {
  JobRequest r;
  r.kind = "image";
  r.prompt = std::move(prompt);
  r.count = 1;
  return r;
}

using Made = Result<CreationJob, std::string>;

// Members are destroyed in reverse order: the subscription, then the engine, then the backend
// double and the gate. Keep the gate and the double above the engine, because worker runs wait on
// the gate and the engine is given the double's address.
class PallexImagesTest : public ::testing::Test {
 protected:
  PallexImagesTest() {
    testing::TestEngineOptions options;
    options.auth.backend_url = backend_.url();
    engine_ = std::make_unique<TestEngine>(options);
    // Subscribing here, before a test body can queue anything, lets the tests see job events from
    // the first one on.
    events_.emplace(runtime::subscribe(state().events));
  }
  api::AppState& state() { return engine_->state(); }
  pallex_api::CreationJobs& jobs() { return *state().creation_jobs; }

  // Runs by prompt: "held" waits for release(), "fail <code>" fails with
  // that code, anything else makes one image.
  void start_worker() {
    // The job arrives by value, so the coroutine holds its own copy while it is suspended on the
    // gate. The closure captures the fixture, which therefore has to outlive the worker.
    pallex_api::JobRun run =
        [this](api::AppState&,
               CreationJob job) -> boost::asio::awaitable<Result<pallex_api::RunOutcome, pallex_api::MediaError>> {
      if (job.prompt == "held") (void)co_await gate_->wait();
      // The prefix is five characters with its space, so substr(5) leaves the bare code: "fail
      // insufficient_credits" fails with "insufficient_credits".
      if (job.prompt.starts_with("fail "))
        co_return Err(pallex_api::MediaError{"It broke.", job.prompt.substr(5), nullptr});
      co_return pallex_api::RunOutcome{1.0, {"image:" + job.id}, "included"};
    };
    // Tests that need jobs to stay in the queue simply do not call this; nothing else in the
    // fixture takes jobs out.
    runtime::spawn(engine_->executor(), pallex_api::job_worker(engine_->state_handle(), {.run = std::move(run)}),
                   "test creation worker");
  }
  void release() { gate_->notify_one(); }

  // App and request are taken by value so that they live in the coroutine frame: with co_spawn the
  // calling expression is over before the body has finished.
  boost::asio::awaitable<std::optional<Made>> make(std::string app, JobRequest request) {
    co_return co_await pallex_api::make_image(state(), std::move(app), std::move(request));
  }
  // Blocks the test thread until the wait ends. Use it where a worker is running or the queue
  // refuses the job; otherwise a queued job is never answered and the call does not return.
  Made make_now(JobRequest request) { return *run_on(engine_->executor(), make("darovo", std::move(request))); }
  // Polls, because a spawned make() queues its job on the engine's executor, some time after
  // co_spawn returns to the test.
  bool waiting(std::size_t n) {
    return testing::eventually([&] { return jobs().waiting().size() == n; }, 10s);
  }

  const std::shared_ptr<runtime::Notify> gate_ = std::make_shared<runtime::Notify>();
  doubles::BackendDouble backend_;
  std::unique_ptr<TestEngine> engine_;
  std::optional<runtime::EventSubscription> events_;
};

TEST_F(PallexImagesTest, FullQueueMakesNoJob) {
  // Twenty jobs fill the queue, and without a worker none leaves it, so the next request is
  // certain to be refused.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pallex_api::enqueue_job(state(), "pallex", image_of("cat"), std::nullopt));
  (void)events_of(*events_, "pallex.job");
  Made made = make_now(image_of("one more"));
  ASSERT_FALSE(made);
  // This wording is for callers of make_image; enqueue_job itself reports a full queue as "Too
  // many jobs are waiting. Wait for some to finish."
  EXPECT_EQ(made.error(), "Too many images are waiting. Try again in a moment.");
  EXPECT_EQ(jobs().waiting().size(), 20u);
  // The events of the first twenty were read off before the call, so anything found here would
  // come from the refused request.
  EXPECT_TRUE(events_of(*events_, "pallex.job").empty());
}

TEST_F(PallexImagesTest, EndedJobsAsTheQueueHandsThemOver) {
  start_worker();
  // A run that fails still gives a successful result: it carries the ended job, with state "error"
  // and the run's message. The error side of Made is for a refused job or a wait that closed
  // without an answer.
  Made failed = make_now(image_of("fail insufficient_credits"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->state, "error");
  EXPECT_EQ(failed->app, "darovo");
  EXPECT_EQ(failed->error, "It broke.");
  // The run's code is kept unchanged in the job and translated only here, from
  // "insufficient_credits" to "quota_exceeded".
  EXPECT_EQ(pallex_api::image_error_code(failed->code), "quota_exceeded");

  Made done = make_now(image_of("a cat"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->state, "done");
  // The scripted run builds its item from the job's id, so a match shows that the answer belongs
  // to this very job.
  EXPECT_EQ(done->items, std::vector<std::string>{"image:" + done->id});
  EXPECT_EQ(done->credits, 1.0);
  EXPECT_EQ(done->billed, "included");
}

TEST_F(PallexImagesTest, TakenOutOfTheQueueWhileWaiting) {
  // No worker: the jobs wait until the test takes them out, as the removal
  // route does.
  auto answered =
      boost::asio::co_spawn(engine_->executor(), make("gateway", image_of("first")), boost::asio::use_future);
  // The job must be in the queue before take_next is called, or there would be nothing to take.
  ASSERT_TRUE(waiting(1));
  auto job = jobs().take_next();
  ASSERT_TRUE(job);
  // take_next hands over the job as it was queued, so the new state and the cleared position have
  // to be set before the job is sent.
  job->state = "cancelled";
  job->position.reset();
  // Taking the waiter removes it from the queue's keeping, which leaves the test as the one to
  // answer it.
  auto waiter = jobs().take_waiter(job->id);
  ASSERT_TRUE(waiter);
  waiter->send(*job);
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  auto cancelled = answered.get();
  // Two layers are checked: the outer optional says the wait came to an end, the inner result says
  // it ended with a job and not with an error text.
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->state, "cancelled");
  EXPECT_EQ((*cancelled)->id, job->id);

  // A waiter dropped without an answer closes the wait.
  auto dropped =
      boost::asio::co_spawn(engine_->executor(), make("gateway", image_of("second")), boost::asio::use_future);
  ASSERT_TRUE(waiting(1));
  auto second = jobs().take_next();
  ASSERT_TRUE(second);
  // Resetting the optional destroys the sender without a send. The waiting side then wakes with
  // nothing, which make_image turns into its own error text.
  jobs().take_waiter(second->id).reset();
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  auto closed = dropped.get();
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error(), "The image was cancelled.");
}

TEST_F(PallexImagesTest, ACallerThatStopsWaitingLeavesTheJobToEnd) {
  start_worker();
  // The "held" run stays blocked until release(), so the 100 ms deadline passes before the job can
  // end. The deadline ends only the caller's wait.
  auto gave_up = run_on(engine_->executor(),
                        runtime::before(std::chrono::steady_clock::now() + 100ms, make("gateway", image_of("held"))));
  EXPECT_FALSE(gave_up) << "the wait was cut short";
  // The job is still there after its caller has gone, so giving up did not cancel it. Only then is
  // the run released.
  ASSERT_TRUE(testing::eventually([&] { return jobs().running().size() == 1; }, 10s));
  release();
  ASSERT_TRUE(testing::eventually([&] { return jobs().running().empty(); }, 10s));
  auto announced = events_of(*events_, "pallex.job");
  ASSERT_FALSE(announced.empty());
  // With no caller left, the announced events are what shows how the job ended.
  EXPECT_EQ(announced.back()["state"], "done");
  EXPECT_EQ(announced.back()["app"], "gateway");
}

TEST(PallexImageCodes, MappedExactly) {
  // Codes are compared exactly: "Sign_in_required" with a capital does not match. Unknown, empty
  // and missing codes end up as "image_failed".
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"usage_limit", "quota_exceeded"},
      {"too_many_jobs", "quota_exceeded"},
      {"insufficient_credits", "quota_exceeded"},
      {"media_paused", "image_unavailable"},
      {"media_not_open", "image_unavailable"},
      {"provider_unavailable", "image_unavailable"},
      {"sign_in_required", "sign_in_required"},
      {"Sign_in_required", "image_failed"},
      {"not_found", "image_failed"},
      {"", "image_failed"},
      {std::nullopt, "image_failed"},
  };
  for (const auto& [code, mapped] : cases)
    EXPECT_EQ(pallex_api::image_error_code(code), mapped) << code.value_or("none");
}

TEST(PallexImageModels, PickedByQuality) {
  // Each entry priced 0 is ruled out for one reason: a video, not featured, or "featured" given as
  // text instead of true. The text price "0" does not count as a price, so "free-text" ranks after
  // "two". That leaves "one" as the cheapest at 1.0.
  const char* priced = R"({"models":[
    {"id":"two","kind":"image","featured":true,"creditsPerUnit":2},
    {"id":"one","kind":"image","featured":true,"creditsPerUnit":1.0},
    {"id":"free-text","kind":"image","featured":true,"creditsPerUnit":"0"},
    {"id":"cheap-video","kind":"video","featured":true,"creditsPerUnit":0},
    {"id":"cheap-unfeatured","kind":"image","featured":false,"creditsPerUnit":0},
    {"id":"cheap-text-featured","kind":"image","featured":"true","creditsPerUnit":0},
    "not an entry"]})";
  // "two" costs the same as flux-3, and the unpriced "none" would win by rank, so only the id can
  // explain why flux-3 is picked.
  const char* with_flux = R"({"models":[
    {"id":"two","kind":"image","featured":true,"creditsPerUnit":2},
    {"id":"flux-3","kind":"image","featured":true,"creditsPerUnit":2},
    {"id":"none","kind":"image","featured":true}]})";
  // Equal prices leave the listed order to decide: the cheapest pick takes the front of the tie,
  // the best pick its end.
  const char* tied = R"({"models":[
    {"id":"first","kind":"image","featured":true,"creditsPerUnit":1},
    {"id":"second","kind":"image","featured":true,"creditsPerUnit":1}]})";
  const struct {
    const char* what;
    const char* list;
    ImageQuality quality;
    const char* id;  // null: nothing picked
  } cases[] = {
      {"fast takes the cheapest", priced, ImageQuality::Fast, "one"},
      {"best without flux-3 takes the unpriced last", priced, ImageQuality::Best, "free-text"},
      {"best takes flux-3", with_flux, ImageQuality::Best, "flux-3"},
      {"fast among equals takes the first listed", tied, ImageQuality::Fast, "first"},
      {"best among equals takes the last", tied, ImageQuality::Best, "second"},
      {"only featured video models", R"({"models":[{"id":"v","kind":"video","featured":true}]})", ImageQuality::Fast,
       nullptr},
      {"models that are no array", R"({"models":{"id":"x","kind":"image","featured":true}})", ImageQuality::Fast,
       nullptr},
      {"a list that is no object", "[1,2]", ImageQuality::Best, nullptr},
  };
  for (const auto& c : cases) {
    auto picked = pallex_api::pick_image_model(parsed(c.list), c.quality);
    // A null id has to be handled before the comparison below, which would otherwise read an empty
    // optional.
    if (c.id == nullptr) {
      EXPECT_EQ(picked, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(picked) << c.what;
    EXPECT_EQ((*picked)["id"], c.id) << c.what;
  }
  // The pick returns the whole catalog entry and not just its id, so callers can read other fields
  // such as the price.
  auto whole = pallex_api::pick_image_model(parsed(priced), ImageQuality::Fast);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, parsed(R"({"id":"one","kind":"image","featured":true,"creditsPerUnit":1.0})")) << "a copy";
}

TEST(PallexImageModels, QualityWord) {
  EXPECT_EQ(pallex_api::image_quality("best"), ImageQuality::Best);
  // Anything but the exact lower-case word, including other capitals, a leading space and no word
  // at all, falls back to fast instead of being refused.
  const std::optional<std::string> fast_words[] = {"Best", " best", "fast", "", std::nullopt};
  for (const auto& word : fast_words)
    EXPECT_EQ(pallex_api::image_quality(word), ImageQuality::Fast) << word.value_or("none");
}

TEST_F(PallexImagesTest, AgentImageRoute) {
  const std::string hub = engine_->add_client("hub");
  // The two models differ in price and only the cheap one has a name, so the reply shows both
  // which was picked and how a missing name is written.
  const char* list = R"({"models":[
    {"id":"cheap","kind":"image","featured":true,"creditsPerUnit":1,"name":"Cheap"},
    {"id":"flux-3","kind":"image","featured":true,"creditsPerUnit":3}],"open":{"until":"soon"}})";
  // Bodies are compared as text, so key order and explicit nulls count. Missing price, name or
  // "open" become null, while a present value passes through with its type, as the name 7 does.
  const struct {
    const char* what;
    const char* query;
    BackendAnswer models;
    int status;
    const char* body;
  } cases[] = {
      {"fast without a quality",
       "",
       {200, list},
       200,
       R"({"credits":1,"model":"cheap","name":"Cheap","open":{"until":"soon"}})"},
      {"Best is no quality word",
       "?quality=Best",
       {200, list},
       200,
       R"({"credits":1,"model":"cheap","name":"Cheap","open":{"until":"soon"}})"},
      {"best: no name, so null",
       "?quality=best",
       {200, list},
       200,
       R"({"credits":3,"model":"flux-3","name":null,"open":{"until":"soon"}})"},
      {"no open in the list",
       "?quality=fast",
       {200, R"({"models":[{"id":"x","kind":"image","featured":true,"name":7}]})"},
       200,
       R"({"credits":null,"model":"x","name":7,"open":null})"},
      {"no featured image model",
       "",
       {200, R"({"models":[{"id":"v","kind":"video","featured":true}],"open":true})"},
       409,
       R"({"error":{"code":"image_unavailable","message":"No image model is available right now."}})"},
      {"the list refused",
       "",
       {503, ""},
       502,
       R"({"error":{"code":"catalog_failed","message":"Could not read the cloud models (HTTP 503)."}})"},
  };
  for (const auto& c : cases) {
    backend_.set_answer("GET", "/media/models", c.models);
    // A fresh cache for each case makes the route ask the backend again; a list kept from the case
    // before would hide the new answer.
    state().media_models = std::make_shared<pallex_api::MediaModelCache>();
    auto reply = engine_->get(std::string("/engine/v1/pallex/agent-image") + c.query, hub);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what << ": the keys in order";
  }
  // The last case left the backend answering 503, yet this gives 400 and not 502: the query is
  // refused before the list matters.
  auto twice = engine_->get("/engine/v1/pallex/agent-image?quality=best&quality=fast", hub);
  EXPECT_EQ(twice.status, 400) << "a quality given twice";
}

}  // namespace
}  // namespace tessivar::pallex_images_test
