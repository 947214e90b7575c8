// Darovo's image route over real HTTP: who may call and the body's reader,
// the cleaning of the request the creation queue gets, every outcome of the
// job through the real queue with scripted runs, and one picture made end to
// end by the real job run against the backend double.
#include "api/app_state.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "library/operations.hpp"
#include "llm_events.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "pallex_api/run.hpp"
#include "pallex_test_files.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/http_client.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::darovo_image_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pallex_api::CreationJob;
using pallex_api::JobRequest;
using pallex_api::MediaError;
using pallex_api::RunOutcome;
using pallex_testing::parsed;
using testing::HttpReply;
using testing::RequestSpec;
using testing::TestEngine;

using RunResult = Result<RunOutcome, MediaError>;
using Script = std::function<RunResult()>;

constexpr const char* kRoute = "/engine/v1/darovo/image";

// The job request the route is expected to hand over.
JobRequest expected_request(std::string prompt, std::uint32_t width, std::uint32_t height,
                            std::optional<std::string> label = std::nullopt) {
  JobRequest r;
  r.kind = "image";
  r.prompt = std::move(prompt);
  r.width = width;
  r.height = height;
  r.count = 1;
  r.message = std::move(label);
  return r;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The fixture starts no worker by itself. A test that needs jobs to run calls start_worker(), and
// one that needs a job to stay visible in the waiting queue leaves it out. The test thread and the
// worker's coroutine share `hold_`, `script_` and `runs_`, so the first is atomic and the other
// two are only touched under `mu_`.
class DarovoImageTest : public ::testing::Test {
 protected:
  // The secrets stand for the two apps the route serves, darovo and the hub, and for one it turns
  // away, quodex. The case tables point at these members, so they have to be filled before a test
  // body builds its table.
  DarovoImageTest() {
    darovo_ = engine_.add_client("darovo");
    hub_ = engine_.add_client("hub");
    quodex_ = engine_.add_client("quodex");
  }

  api::AppState& state() { return engine_.state(); }
  pallex_api::CreationJobs& jobs() { return *state().creation_jobs; }

  // Every job runs the script of the moment and is recorded as it started;
  // while `hold_` is set the runs wait before they end.
  void start_worker() {
    // This run replaces the real one. The job is taken by value so that the coroutine keeps its
    // own copy across the waits.
    pallex_api::JobRun run = [this](api::AppState&, CreationJob job) -> boost::asio::awaitable<RunResult> {
      // The timer sits on the coroutine's own executor, so a held run suspends instead of blocking
      // an engine thread.
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      // The hold is bounded: 2,000 ticks of 5 ms are about 10 seconds. A test that fails before it
      // clears `hold_` therefore does not keep the run waiting for ever.
      for (int i = 0; i < 2000 && hold_; ++i) {
        tick.expires_after(5ms);
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      Script script;
      {
        // Recording the job and copying the script happen under one lock, and the lock is gone
        // before the script is called. This comes after the hold, so a held job is seen in
        // jobs().running() but not yet in runs().
        std::lock_guard lock(mu_);
        // The job is recorded before its result goes back, so once post() has the reply of a
        // finished job, runs().back() is the job of that request.
        runs_.push_back(job);
        script = script_;
      }
      // Calling an empty std::function would throw, so a job that runs without a script ends as an
      // ordinary failure with its own message.
      co_return script ? script() : RunResult(Err(MediaError{"No script.", std::nullopt, nullptr}));
    };
    // Each call spawns another worker on the same queue, so a test should call this once.
    // EveryOutcomeOfTheJob keeps a flag for that.
    runtime::spawn(engine_.executor(), pallex_api::job_worker(engine_.state_handle(), {.run = std::move(run)}),
                   "test creation worker");
  }
  // The script stays in place until the next call and serves every run in between. It has to be
  // set before the request is posted, because the worker may pick the job up at once.
  void script(Script next) {
    std::lock_guard lock(mu_);
    script_ = std::move(next);
  }
  // A copy is returned, so the caller can walk the list while the worker appends to the original.
  std::vector<CreationJob> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  // A file in the library with this meta; its id.
  std::string add_item(const std::string& name, nlohmann::json meta) {
    // The bytes are plain text and no picture, so a size that shows up in a reply can only have
    // come from the meta given here.
    fs::path file = files_.path() / name;
    testing::put(file, "picture bytes of " + name);
    auto item = library::register_file(*state().library, name, file.string(), "pallex", std::nullopt, std::move(meta));
    EXPECT_TRUE(item) << (item ? "" : item.error());
    // A failed registration is recorded as a test failure and gives an empty id; the test itself
    // goes on.
    return item ? item->id : std::string();
  }
  // The ids are copied into the closure and every call builds a fresh outcome, so one script can
  // answer any number of jobs.
  static Script made(std::vector<std::string> items) {
    return [items] { return RunResult(RunOutcome{1.0, items, "included"}); };
  }

  // This blocks until the reply arrives, and for an accepted request that is only when its job has
  // ended. A test that must act in between uses post_later().
  HttpReply post(const std::string& secret, const std::string& body) {
    return engine_.call(RequestSpec{"POST", kRoute, secret, {{"Content-Type", "application/json"}}, body, {}});
  }
  // The request in flight while the test acts on its waiting job.
  std::future<HttpReply> post_later(const std::string& secret, const std::string& body) {
    // The secret and the body are copied because the other thread may read them after the caller's
    // strings are gone. The future of std::async waits in its destructor, so a test that leaves
    // early still waits for this request to finish.
    return std::async(std::launch::async, [this, secret, body] { return post(secret, body); });
  }
  std::optional<CreationJob> waiting_one() {
    // Exactly one waiting job is required, so the queue must be empty before the request is
    // posted. After 10 seconds without that the caller gets nullopt and has to check for it.
    if (!testing::eventually([&] { return jobs().waiting().size() == 1; }, 10s)) return std::nullopt;
    return jobs().waiting().front();
  }

  static nlohmann::json error_of(const HttpReply& reply) { return parsed(reply.body)["error"]; }

  TestEngine engine_;
  testing::TempDir files_;
  std::string darovo_, hub_, quodex_;
  std::atomic<bool> hold_{false};
  std::mutex mu_;
  Script script_;
  std::vector<CreationJob> runs_;
};

// The rows fix the order of the checks. A body the reader refuses gets 400 or 422 even from an app
// that may not call, a readable body from such an app gets 403, and only then is the prompt
// examined. The blank prompt contains U+3000, so trimming has to know Unicode white space as well
// as ASCII.
TEST_F(DarovoImageTest, CallersAndTheBodyReader) {
  // No worker: a job the route queued would stay in sight.
  const struct {
    const char* what;
    const std::string* secret;
    // The width 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. It must be
    // refused and not wrap round to 0.
    std::string body;
    int status;
    const char* code;  // null: the reader's plain text
  } cases[] = {
      {"another app", &quodex_, R"({"prompt":"a cat"})", 403, "darovo_only"},
      {"another app's malformed body, refused by the reader first", &quodex_, R"({"prompt":7})", 422, nullptr},
      {"another app's body that is no JSON", &quodex_, "{prompt", 400, nullptr},
      {"a blank prompt", &darovo_, "{\"prompt\":\" \\t\\u3000\\n\"}", 400, "invalid_bot"},
      {"no prompt", &hub_, R"({"width":512})", 422, nullptr},
      {"a negative width", &darovo_, R"({"prompt":"a cat","width":-1})", 422, nullptr},
      {"a fractional height", &darovo_, R"({"prompt":"a cat","height":1.5})", 422, nullptr},
      {"a width over 32 bits", &darovo_, R"({"prompt":"a cat","width":4294967296})", 422, nullptr},
      {"a repeated key", &hub_, R"({"prompt":"a cat","prompt":"a dog"})", 422, nullptr},
  };
  for (const auto& c : cases) {
    HttpReply reply = post(*c.secret, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // The reader's refusals are plain text and not JSON, so only their content type is checked and
    // error_of() is left to the other rows.
    if (c.code == nullptr) {
      EXPECT_NE(reply.header("content-type").value_or("").find("text/plain"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(error_of(reply)["code"], c.code) << c.what;
    }
    // Looking after each row ties a job that slipped through to the request that queued it.
    EXPECT_TRUE(jobs().waiting().empty()) << c.what << ": no job";
  }
  EXPECT_EQ(error_of(post(quodex_, R"({"prompt":"a cat"})"))["message"],
            "Only Tessivar Darovo and the Hub can do this.");
  EXPECT_EQ(error_of(post(darovo_, R"({"prompt":"   "})"))["message"], "The image needs a description.");
  EXPECT_TRUE(jobs().waiting().empty());
}

// Each post() returns only after its job has run, so the last recorded run belongs to the row just
// sent. What is compared is the request as the worker received it, after the route's cleaning.
TEST_F(DarovoImageTest, TheRequestTheQueueGets) {
  start_worker();
  // The same item answers every row, whatever size was asked for, because only the request is
  // under test here. It has to be in the library, or the route would answer 500.
  script(made({add_item("made.png", {{"width", 1024}, {"height", 1024}})}));
  // A cut at 4,000 bytes instead of 4,000 characters would leave 2,000 of these letters, and the
  // row would fail.
  const std::string long_prompt = repeated("\u00e9", 5000);
  // The label is the name, a colon with a space, and the prompt. With "a cat" that adds 7
  // characters, so this name gives 307 and is cut, while the row with 193 letters gives exactly
  // 200 and stays whole.
  const std::string long_name = repeated("b", 300);
  const struct {
    const char* what;
    const std::string* secret;
    nlohmann::json body;
    // Each side is limited on its own to the range 256 to 2048: 100 by 4096 becomes 256 by 2048,
    // and 700 by 257 passes unchanged. A side that is missing or null becomes 1024.
    JobRequest sent;
  } cases[] = {
      {"trimmed, default sizes, no label", &darovo_, {{"prompt", "  a cat \n"}}, expected_request("a cat", 1024, 1024)},
      {"the hub's request is made for darovo too",
       &hub_,
       {{"prompt", "a cat"}, {"width", nullptr}, {"height", nullptr}},
       expected_request("a cat", 1024, 1024)},
      {"5,000 characters sent as 4,000",
       &darovo_,
       {{"prompt", long_prompt}},
       expected_request(repeated("\u00e9", 4000), 1024, 1024)},
      {"raised to 256 and limited to 2048",
       &darovo_,
       {{"prompt", "a"}, {"width", 100}, {"height", 4096}},
       expected_request("a", 256, 2048)},
      {"limited and raised",
       &darovo_,
       {{"prompt", "a"}, {"width", 4096}, {"height", 100}},
       expected_request("a", 2048, 256)},
      {"never rounded", &darovo_, {{"prompt", "a"}, {"width", 700}, {"height", 257}}, expected_request("a", 700, 257)},
      {"the edges stay",
       &darovo_,
       {{"prompt", "a"}, {"width", 256}, {"height", 2048}},
       expected_request("a", 256, 2048)},
      {"a blank bot name gives no label",
       &darovo_,
       {{"prompt", "a cat"}, {"botName", " \t "}},
       expected_request("a cat", 1024, 1024)},
      {"a null bot name gives no label",
       &darovo_,
       {{"prompt", "a cat"}, {"botName", nullptr}},
       expected_request("a cat", 1024, 1024)},
      {"a padded bot name, the cleaned prompt",
       &darovo_,
       {{"prompt", "  a cat  "}, {"botName", "  Scout  "}},
       expected_request("a cat", 1024, 1024, "Scout: a cat")},
      {"a label of 300 characters sent as 200 and the ellipsis",
       &darovo_,
       {{"prompt", "a cat"}, {"botName", long_name}},
       expected_request("a cat", 1024, 1024, repeated("b", 200) + "\u2026")},
      {"a label of 200 characters stays whole",
       &darovo_,
       {{"prompt", "a cat"}, {"botName", repeated("b", 193)}},
       expected_request("a cat", 1024, 1024, repeated("b", 193) + ": a cat")},
  };
  for (const auto& c : cases) {
    HttpReply reply = post(*c.secret, c.body.dump());
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    std::vector<CreationJob> started = runs();
    // back() on an empty vector is undefined, so the row stops here if nothing was recorded.
    ASSERT_FALSE(started.empty()) << c.what;
    EXPECT_EQ(started.back().request, c.sent) << c.what;
    // The job carries darovo as its app even when the hub's secret made the call.
    EXPECT_EQ(started.back().app, "darovo") << c.what;
  }
  // The array form in its field order.
  HttpReply array = post(darovo_, R"(["a dog", 300, null, "Rex"])");
  // The positions are prompt, width, height and bot name. The null height falls back to 1024 just
  // as in the object form, and 300 lies within the limits and stays.
  ASSERT_EQ(array.status, 200) << array.body;
  EXPECT_EQ(runs().back().request, expected_request("a dog", 300, 1024, "Rex: a dog"));
}

// One request is made per row and its reply is checked against the way its job ended. Failure
// codes are translated: insufficient_credits and usage_limit become quota_exceeded, media_paused
// becomes image_unavailable, sign_in_required is kept, and another code or none becomes
// image_failed.
TEST_F(DarovoImageTest, EveryOutcomeOfTheJob) {
  // These sizes differ from the 640 by 1024 the rows ask for, so a reply with 512 by 768 shows
  // that the route reads the item and does not echo the request.
  const std::string sized = add_item("sized.png", {{"width", 512}, {"height", 768}, {"prompt", "a cat"}});
  // A text and a fraction as sizes show that the route copies the meta values without checking or
  // converting them.
  const std::string odd = add_item("odd.png", {{"width", "wide"}, {"height", 1.5}});
  const std::string unsized = add_item("unsized.png", {{"height", 300}});
  // The result of find_item is dereferenced unchecked, so the id must already be in the library.
  // The case table calls this while it is built, which is why the items are added first.
  auto item_path = [&](const std::string& id) { return library::find_item(*state().library, id)->path; };
  auto failed = [](std::string message, std::optional<std::string> code) -> Script {
    return [=] { return RunResult(Err(MediaError{message, code, nullptr})); };
  };
  // What the test does while the route's job waits in the queue.
  enum class Waiting { kNone, kRemoved, kDropped };

  // The rows whose job waits come first: the worker starts with the first
  // row that runs, and from then on no job waits.
  const struct {
    const char* what;
    Waiting waiting;
    bool full_queue;
    Script run;  // null: the job never runs
    int status;
    // This is compared as parsed JSON, so the order of the keys does not count here. In the row
    // with "file:missing" the second item does exist, yet the reply is 500: the first item alone
    // decides.
    nlohmann::json body;
  } cases[] = {
      {"the queue full",
       Waiting::kNone,
       true,
       nullptr,
       503,
       {{"error", {{"code", "image_failed"}, {"message", "Too many images are waiting. Try again in a moment."}}}}},
      {"taken out of the queue by the cancel route",
       Waiting::kRemoved,
       false,
       nullptr,
       409,
       {{"error", {{"code", "image_failed"}, {"message", "The image was cancelled on this computer."}}}}},
      {"ended without a result",
       Waiting::kDropped,
       false,
       nullptr,
       503,
       {{"error", {{"code", "image_failed"}, {"message", "The image was cancelled."}}}}},
      {"out of credits",
       Waiting::kNone,
       false,
       failed("You are out of credits.", "insufficient_credits"),
       409,
       {{"error", {{"code", "quota_exceeded"}, {"message", "You are out of credits."}}}}},
      {"over the usage limit",
       Waiting::kNone,
       false,
       failed("Wait a day.", "usage_limit"),
       409,
       {{"error", {{"code", "quota_exceeded"}, {"message", "Wait a day."}}}}},
      {"creation paused",
       Waiting::kNone,
       false,
       failed("Paused.", "media_paused"),
       409,
       {{"error", {{"code", "image_unavailable"}, {"message", "Paused."}}}}},
      {"signed out",
       Waiting::kNone,
       false,
       failed("Sign in first.", "sign_in_required"),
       409,
       {{"error", {{"code", "sign_in_required"}, {"message", "Sign in first."}}}}},
      {"a code of its own",
       Waiting::kNone,
       false,
       failed("It broke.", "not_found"),
       409,
       {{"error", {{"code", "image_failed"}, {"message", "It broke."}}}}},
      {"no code and no text",
       Waiting::kNone,
       false,
       failed("", std::nullopt),
       409,
       {{"error", {{"code", "image_failed"}, {"message", "The image could not be made."}}}}},
      {"done without items",
       Waiting::kNone,
       false,
       made({}),
       500,
       {{"error", {{"code", "image_failed"}, {"message", "The image was made but could not be read."}}}}},
      {"done with an item the library does not hold",
       Waiting::kNone,
       false,
       made({"file:missing", sized}),
       500,
       {{"error", {{"code", "image_failed"}, {"message", "The image was made but could not be read."}}}}},
      {"done: the first item's sizes",
       Waiting::kNone,
       false,
       made({sized, unsized}),
       200,
       {{"height", 768}, {"id", sized}, {"path", item_path(sized)}, {"width", 512}}},
      {"done: the sizes copied unchanged",
       Waiting::kNone,
       false,
       made({odd}),
       200,
       {{"height", 1.5}, {"id", odd}, {"path", item_path(odd)}, {"width", "wide"}}},
      {"done: no width in the meta",
       Waiting::kNone,
       false,
       made({unsized}),
       200,
       {{"height", 300}, {"id", unsized}, {"path", item_path(unsized)}, {"width", nullptr}}},
  };
  JobRequest filler = expected_request("filler", 1024, 1024);
  bool worker = false;
  for (const auto& c : cases) {
    // The recorded runs add up over all rows, so each row compares against the count from before
    // its own request.
    const std::size_t ran_before = runs().size();
    // The worker starts as late as possible, because it would take the fillers and the waiting
    // jobs the earlier rows need to find in the queue.
    if (c.run && !worker) {
      start_worker();
      worker = true;
    }
    script(c.run);
    // The row's name doubles as the prompt, which ties the recorded job to its row. It is pasted
    // into the JSON unescaped, so a name must not contain a double quote or a backslash.
    const std::string body = R"({"prompt":")" + std::string(c.what) + R"(","width":640,"botName":"Scout"})";
    HttpReply reply;
    if (c.full_queue) {
      for (std::size_t i = 0; i < pallex_api::kMaxWaiting; ++i)
        ASSERT_TRUE(pallex_api::enqueue_job(state(), "pallex", filler, std::nullopt));
      reply = post(darovo_, body);
      // The count must still be exactly the limit: the refused request neither joined the queue
      // nor pushed a filler out.
      EXPECT_EQ(jobs().waiting().size(), pallex_api::kMaxWaiting) << c.what << ": nothing queued";
      // The fillers have to go, because the next row's waiting_one() waits for a queue with
      // exactly one job.
      for (const CreationJob& job : jobs().waiting()) jobs().remove_waiting(job.id);
    } else if (c.waiting != Waiting::kNone) {
      // The route does not answer while its job waits, so the request runs on another thread and
      // this one is free to end the job.
      auto answer = post_later(darovo_, body);
      std::optional<CreationJob> job = waiting_one();
      ASSERT_TRUE(job) << c.what << ": the job never waited";
      EXPECT_EQ(job->app, "darovo") << c.what;
      if (c.waiting == Waiting::kRemoved) {
        // The hub cancels a job that was queued for darovo, through the general job route.
        HttpReply removed = engine_.call({"DELETE", "/engine/v1/pallex/jobs/" + job->id, hub_, {}, {}, {}});
        EXPECT_EQ(removed.status, 200) << c.what << ": " << removed.body;
      } else {
        ASSERT_TRUE(jobs().remove_waiting(job->id));
        // Removing the job from the queue does not answer the request by itself. Letting go of the
        // waiter with nothing delivered is what the route reports as "The image was cancelled."
        jobs().take_waiter(job->id).reset();
      }
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.what;
      reply = answer.get();
    } else {
      reply = post(darovo_, body);
    }
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(parsed(reply.body), c.body) << c.what;

    std::vector<CreationJob> started = runs();
    if (!c.run) {
      EXPECT_EQ(started.size(), ran_before) << c.what << ": no run";
      continue;
    }
    // Exactly one new run also means that a failed job was not tried again.
    ASSERT_EQ(started.size(), ran_before + 1) << c.what << ": one run";
    EXPECT_EQ(started.back().app, "darovo") << c.what;
    // The rows send a width of 640 and no height, hence the default of 1024. The label is made
    // from the bot name and the prompt.
    EXPECT_EQ(started.back().request, expected_request(c.what, 640, 1024, "Scout: " + std::string(c.what))) << c.what;
  }
  // The reply keys in their order, as the Darovo app reads them.
  script(made({sized}));
  // The raw text is compared because parsing would lose the key order. The request names no size,
  // and the reply still has the item's 512 by 768.
  EXPECT_EQ(post(hub_, R"({"prompt":"once more"})").body,
            R"({"height":768,"id":")" + sized + R"(","path":")" + item_path(sized) + R"(","width":512})");
}

TEST_F(DarovoImageTest, AClientThatLeavesLeavesTheJobToTheQueue) {
  start_worker();
  script(made({add_item("left.png", {{"width", 1024}, {"height", 1024}})}));
  // The subscription comes before the request, so that no event of the job can be missed.
  auto events = runtime::subscribe(state().events);
  // The hold must be set before the request is sent, or the job could end before the client has
  // gone.
  hold_ = true;
  {
    // The connection lives only in this block. Its end closes the client's side while the job is
    // still held and no reply has been read.
    testing::Connection c(engine_.port());
    ASSERT_TRUE(c.send(testing::render(
        RequestSpec{"POST", kRoute, darovo_, {{"Content-Type", "application/json"}}, R"({"prompt":"left"})", {}},
        engine_.port())));
    // The client may leave only once the job is running; before that, the request might not have
    // reached the queue at all.
    ASSERT_TRUE(testing::eventually([&] { return jobs().running().size() == 1; }, 10s));
  }
  // The run is released only after the connection is gone, so the job ends with nobody there to
  // receive the picture.
  hold_ = false;
  ASSERT_TRUE(testing::eventually([&] { return jobs().running().empty(); }, 10s)) << "the job ran to its end";
  std::vector<nlohmann::json> announced = testing::events_of(events, "pallex.job");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back()["state"], "done");
  EXPECT_EQ(announced.back()["app"], "darovo");
  // The route took nothing with it: the next picture is made as any other.
  EXPECT_EQ(post(darovo_, R"({"prompt":"stayed"})").status, 200);
}

// The picture made by the real job run: the model list, the submit, the poll
// and the download from the backend double, into the library as an image.
class DarovoImageEndToEnd : public ::testing::Test {
 protected:
  // A fatal assertion needs a function returning void, so the set-up is done here and not in a
  // constructor. If it fails, googletest skips the test body, which would otherwise use a null
  // `engine_`. The sign-in comes before the worker starts.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    testing::TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    engine_ = std::make_unique<TestEngine>(options);
    testing::sign_in(*engine_, engine_->add_client("hub"));
    darovo_ = engine_->add_client("darovo");
    // The scripted job is ready after a few polls, so 2 ms between them keeps the test quick, and
    // the limit of 30 seconds leaves room for a slow machine.
    constexpr pallex_api::PollTiming kQuick{.image = 2ms, .video_and_3d = 2ms, .limit = 30s};
    runtime::spawn(engine_->executor(),
                   pallex_api::job_worker(engine_->state_handle(), {.run = pallex_api::job_run(kQuick)}),
                   "test creation worker");
  }

  static constexpr const char* kClientId = "test-client";
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  // The member order matters: `identity_` must exist before its CA file is named here, and the
  // variable is set before SetUp() builds the engine. Destruction runs the other way, so the
  // engine goes before the variable and the doubles.
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string darovo_;
};

TEST_F(DarovoImageEndToEnd, APictureForABot) {
  using pallex_testing::answer_of;
  // The request names no model. This list offers a single featured image model, and its id must
  // turn up in the submitted job.
  backend_.set_answer("GET", "/media/models",
                      answer_of(parsed(R"({"models":[{"id":"img","kind":"image","name":"Img","featured":true}]})")));
  // The id given here forms the path that is polled, "/media/jobs/h-1".
  backend_.set_answer("POST", "/media/jobs", answer_of({{"id", "h-1"}}));
  backend_.set_answer("GET", "/results/a.png",
                      doubles::BackendAnswer{200, pallex_testing::png_of(640, 480), "image/png"});
  // The state is processing first and success second, so the run has to ask again before it gets
  // the result. The output address points back at the double, which serves the picture under
  // "/results/a.png".
  backend_.set_answers(
      "GET", "/media/jobs/h-1",
      {answer_of({{"status", "processing"}, {"progress", 50}}),
       answer_of({{"status", "success"}, {"outputs", {backend_.url() + "/results/a.png"}}, {"credits", 2}})});

  HttpReply reply =
      engine_->call(RequestSpec{"POST",
                                kRoute,
                                darovo_,
                                {{"Content-Type", "application/json"}},
                                R"({"prompt":" a lighthouse ","width":640,"height":480,"botName":"Keeper"})",
                                {}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json answer = parsed(reply.body);
  ASSERT_TRUE(answer["id"].is_string()) << reply.body;
  EXPECT_TRUE(answer["id"].get<std::string>().starts_with("image:")) << reply.body;
  EXPECT_EQ(answer["width"], 640);
  EXPECT_EQ(answer["height"], 480);
  auto item = library::find_item(*engine_->state().library, answer["id"].get<std::string>());
  ASSERT_TRUE(item);
  EXPECT_EQ(answer["path"], item->path);
  // The library title is the label with the bot name, not the bare prompt.
  EXPECT_EQ(item->title, "Keeper: a lighthouse");
  EXPECT_TRUE(fs::is_regular_file(item->disk_path));

  auto sent = backend_.received("/media/jobs");
  // One request means that the job was submitted once; the polls go to a different path and are
  // not counted.
  ASSERT_EQ(sent.size(), 1u);
  // The backend gets the trimmed prompt without the bot name or the label, which stay on this
  // side.
  EXPECT_EQ(parsed(sent[0].body),
            parsed(R"({"model":"img","prompt":"a lighthouse","width":640,"height":480,"count":1})"));
  EXPECT_EQ(sent[0].header("x-tessivar-app"), "darovo");
}

}  // namespace
}  // namespace tessivar::darovo_image_test
