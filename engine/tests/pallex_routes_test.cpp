// The creation routes that queue and cancel jobs, make one picture for an
// agent, speak a voice-over line and fetch a voice's sample, through the
// engine's HTTP service against the backend double, signed in through the
// identity double where the route calls the hosted service.
#include "api/app_state.hpp"
#include "base/utf8.hpp"
#include "doubles/identity_double.hpp"
#include "json/instances.hpp"
#include "json/value.hpp"
#include "library/operations.hpp"
#include "llm_events.hpp"
#include "pallex_api/agent_image.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/images.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "pallex_api/run.hpp"
#include "pallex_api/voice.hpp"
#include "pallex_test_files.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::pallex_routes_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::BackendAnswer;
using pallex_api::CreationJob;
using pallex_testing::answer_of;
using pallex_testing::parsed;
using pallex_testing::png_of;
using pallex_testing::slurp;
using pallex_testing::write_file;
using testing::HttpReply;
using testing::run_on;
using testing::TestEngine;
using testing::TestEngineOptions;

// The identity double and the engine's auth settings both take this id. Change it here alone so
// that the two sides keep agreeing during sign-in.
constexpr const char* kClientId = "test-client";

// nlohmann's default object keeps its keys sorted, so a plain json value written through here has
// its members in alphabetical order. Expected texts built or compared this way must list them in
// that order.
std::string compact(const nlohmann::json& value) { return json::write_compact(value); }

// Results are not default-constructible, which a future of one needs.
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> task) {
  // The result converts into the optional on return, which gives the future a
  // default-constructible type to hold. A caller therefore dereferences once for the optional and
  // then still has to check the result inside it.
  co_return co_await std::move(task);
}

// The count is of pieces, not bytes: 2001 copies of "é" make 4002 bytes of UTF-8 but 2001
// characters, which is how the length tests tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
// The value must be a JSON string, since get throws on any other type.
std::string trimmed(const nlohmann::json& text) { return std::string(utf8::trim_space(text.get<std::string>())); }

// The order and the odd entries matter. The bare string must be skipped, "Speech" with a capital
// stands before tts-1 to show that kinds match exactly, and tts-1 before tts-2 shows that the
// first match wins. The two featured images differ in price, which separates the fast choice from
// the best one, and one name is an object to show that names pass through unchanged.
const nlohmann::json kModels = parsed(R"({"models":[
  "not an entry",
  {"id":"cheap","kind":"image","featured":true,"creditsPerUnit":1,"name":"Cheap"},
  {"id":"flux-3","kind":"image","featured":true,"creditsPerUnit":3,"name":{"en":"Flux"}},
  {"id":"shouted","kind":"Speech"},
  {"id":"tts-1","kind":"speech","name":"Voice"},
  {"id":"tts-2","kind":"speech"}
]})");

// "ABC" as the service sends it.
constexpr const char* kSpoken = "data:audio/mpeg;base64,QUJD";

// Fixture with one signed-in engine talking to two local doubles. Requests go out as the pallex
// client, the backend double records what reached the hosted service, and the event subscription
// shows what the engine announced. No worker runs unless a test calls start_worker, so by default
// a queued job stays in the waiting list where the test can inspect or cancel it.
class PallexRoutesTest : public ::testing::Test {
 protected:
  // Sign-in goes through a separate hub client, while the tests speak as pallex. The subscription
  // is taken last, after sign-in and the model list are in place, so a test begins with its own
  // events.
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on with engine_
    // still null.
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("pallex");
    testing::sign_in(*engine_, hub_);
    set_models(kModels);
    events_.emplace(runtime::subscribe(state().events));
  }

  api::AppState& state() { return engine_->state(); }
  pallex_api::CreationJobs& jobs() { return *state().creation_jobs; }

  // The model list afresh from the double, not from the cache.
  void set_models(const nlohmann::json& list) { set_models(answer_of(list)); }
  // Setting the answer alone would not be enough once the engine has read the list, as the cached
  // copy would keep serving. Swapping in an empty cache makes the next lookup ask the double.
  // Nothing is requested here, so the request counters stay at zero.
  void set_models(BackendAnswer answer) {
    backend_.set_answer("GET", "/media/models", std::move(answer));
    state().media_models = std::make_shared<pallex_api::MediaModelCache>();
  }

  // The job run as the engine starts it, with quick polls.
  void start_worker() {
    // The worker runs on the engine's own executor, beside the routes that wait for its jobs. Set
    // the backend's answers before a job is posted, because the worker may take it at once.
    runtime::spawn(engine_->executor(),
                   pallex_api::job_worker(engine_->state_handle(), {.run = pallex_api::job_run(kQuick)}),
                   "test creation worker");
  }
  // A hosted job that makes one PNG at a cost of 1.5.
  void image_made() {
    // Each submit gets the same id, h-1, and the first poll of it already reports success. Several
    // pictures can therefore be made in one test without resetting the answers.
    backend_.set_answer("POST", "/media/jobs", answer_of({{"id", "h-1"}}));
    // The picture is 4 by 4 pixels, while the agent route is expected to report sizes such as 1344
    // by 768. The reported size thus comes from the request and not from the file.
    backend_.set_answer("GET", "/results/cat.png", BackendAnswer{200, png_of(4, 4), "image/png"});
    backend_.set_answer("GET", "/media/jobs/h-1",
                        answer_of({{"status", "success"},
                                   {"outputs", {backend_.url() + "/results/cat.png"}},
                                   {"credits", 1.5},
                                   {"source", "purchased"}}));
  }

  // The type parameter exists for the case that sends valid JSON under another content type.
  // Everything else uses the default.
  HttpReply post(const std::string& target, std::string body, std::string type = "application/json") {
    return engine_->call({"POST", target, app_, {{"content-type", std::move(type)}}, std::move(body), {}});
  }
  // The id goes into the path as given, with no escaping, so that odd ids reach the route as
  // written.
  HttpReply cancel(const std::string& id) {
    return engine_->call({"DELETE", "/engine/v1/pallex/jobs/" + id, app_, {}, {}, {}});
  }

  // Reads without waiting until the stream is empty, and consumes what it reads. A test calls it
  // once before an action to throw away older events and once after it, and must keep the returned
  // list if it wants to look for two kinds.
  std::vector<runtime::EngineEvent> drain() {
    std::vector<runtime::EngineEvent> out;
    while (auto next = events_->try_read()) {
      // The stream can carry something other than an event, and those entries are dropped here
      // without a failure.
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out.push_back(*e);
    }
    return out;
  }
  // Keeps the order of the events, which the cancel test relies on when it checks announcements by
  // index.
  static std::vector<nlohmann::json> of_kind(const std::vector<runtime::EngineEvent>& events, std::string_view kind) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }
  // Returned by value, so the rows are copied before the temporary view they belong to is
  // destroyed.
  nlohmann::json usage_rows() { return usage::view(*state().usage)["rows"]; }
  // What the service was asked to make, in order.
  std::vector<nlohmann::json> submits() {
    // Only submits are parsed. Status polls go to /media/jobs/h-1, a different path, and have no
    // place in this list.
    std::vector<nlohmann::json> out;
    for (const auto& r : backend_.received("/media/jobs")) out.push_back(parsed(r.body));
    return out;
  }
  std::size_t asked(std::string_view path) { return backend_.received(path).size(); }

  // Polling every 2 ms keeps the tests short, while the 30 s limit is far beyond what a double
  // needs, so a slow machine does not turn a good job into a timeout.
  static constexpr pallex_api::PollTiming kQuick{.image = 2ms, .video_and_3d = 2ms, .limit = 30s};

  // Declaration order is the lifetime order. The doubles are built first and destroyed last, so
  // they outlive the engine that calls them. The environment variable is set before SetUp creates
  // the engine and restored only after the engine is gone.
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
  // Optional because it can only be filled once the engine exists. Declared after engine_, it is
  // destroyed before it.
  std::optional<runtime::EventSubscription> events_;
};

// ---- queueing and cancelling ----------------------------------------------

TEST_F(PallexRoutesTest, JobBodies) {
  // 2,097,152 is 2 × 1024 × 1024, so the prompt alone is 2 MiB and the JSON around it pushes the
  // body past that size.
  const std::string too_big = R"({"kind":"image","prompt":")" + std::string(2'097'152, 'a') + R"("})";
  const struct {
    const char* what;
    std::string body;
    int status;
    // A prefix is enough because the reader's detail after it varies with the fault. Whether this
    // is null also decides which half of the loop below a case runs through.
    const char* starts;  // the reply's first characters; null: a queued job
    // Only the members listed here are compared, so a case names just the ones it is about. The
    // count of keys is checked separately for each queued job.
    std::string request;  // with a queued job: these members of its `request`, compact
    // The default lets a case leave this out. Only the plain-text case sets it.
    std::string type = "application/json";
  } cases[] = {
      {"an unknown key is skipped", R"({"kind":"image","prompt":"p","colour":{"deep":[1]}})", 202, nullptr,
       R"({"kind":"image","prompt":"p","refs":[]})"},
      {"refs null", R"({"kind":"image","prompt":"p","refs":null})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"seed -5", R"({"kind":"image","prompt":"p","seed":-5})", 202, nullptr, R"({"seed":-5})"},
      {"width 12.5", R"({"kind":"image","prompt":"p","width":12.5})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"width -1", R"({"kind":"image","prompt":"p","width":-1})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"width 4294967296", R"({"kind":"image","prompt":"p","width":4294967296})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"width 4294967295", R"({"kind":"image","prompt":"p","width":4294967295})", 202, nullptr,
       R"({"width":4294967295})"},
      {"a doubled kind", R"({"kind":"image","kind":"video","prompt":"p"})", 422,
       "Failed to deserialize the JSON body into the target type: ", ""},
      {"the array of two strings", R"(["video"," a boat "])", 202, nullptr,
       R"({"kind":"video","prompt":"a boat","refs":[],"width":null})"},
      {"an array of 16, as the reader words it",
       R"(["image","p",null,null,null,null,[],null,null,null,null,null,null,null,null,null])", 400,
       "Failed to parse the request body as JSON: trailing characters", ""},
      {"an array of 15", R"(["image","p",1,2,3,-4,["r"],"m","16:9",5,"s","g","b","j","v"])", 202, nullptr,
       R"({"aspect":"16:9","brand":"b","count":3,"duration":5,"height":2,"message":"g","model":"m","project":"j",)"
       R"("refs":["r"],"seed":-4,"source":"s","version":"v","width":1})"},
      {"text, not JSON", R"({"kind":"image","prompt":"p"})", 415,
       "Expected request with `Content-Type: application/json`", "", "text/plain"},
      {"over the default limit", too_big, 413, "Failed to buffer the request body", ""},
      {"not well-formed", R"({"kind":"image",)", 400, "Failed to parse the request body as JSON", ""},
      {"a refusal of the queue, unchanged", R"({"kind":"image","prompt":" \u3000 "})", 400,
       R"({"error":{"code":"invalid_job","message":"Write a prompt first."}})", ""},
  };
  // The cases draw the line between 400 for a body that cannot be parsed or is refused by the
  // queue, and 422 for JSON of the wrong shape. A width must fit 32 unsigned bits: 4294967295
  // passes and 4294967296 does not, while a seed may be negative. An array fills the members by
  // position, so 1, 2, 3, -4 become width, height, count and seed, and a sixteenth element counts
  // as trailing text.
  for (const auto& c : cases) {
    (void)drain();
    // Jobs from accepted cases stay queued, as no worker runs. The check is therefore against the
    // count before this case and not against zero. The five accepted cases stay below the twenty
    // jobs the queue is known to take.
    const std::size_t before = jobs().waiting().size();
    HttpReply reply = post("/engine/v1/pallex/jobs", c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 300);
    if (c.starts != nullptr) {
      EXPECT_TRUE(reply.body.starts_with(c.starts)) << c.what << ": " << reply.body.substr(0, 300);
      // A refusal must leave no trace: neither a job in the list nor an announcement to clients.
      EXPECT_EQ(jobs().waiting().size(), before) << c.what;
      EXPECT_TRUE(of_kind(drain(), "pallex.job").empty()) << c.what;
      continue;
    }
    auto job = json::parse(reply.body);
    ASSERT_TRUE(job && job->is_object()) << c.what;
    const nlohmann::json& request = (*job)["request"];
    // A member the caller left out is still present as null, or as an empty list for refs, and the
    // unknown "colour" is not echoed.
    EXPECT_EQ(request.size(), 15u) << c.what << ": every key, and only those";
    const nlohmann::json expected = parsed(c.request);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(request[key], value) << c.what << ": " << key;
    // The job carries the prompt twice, and both copies must be the trimmed one.
    EXPECT_EQ((*job)["prompt"], request["prompt"]) << c.what;
  }
}

// Compares whole texts, since the reply and the event hold the same job with different key order:
// the reply follows the record's fields, and the event goes through a sorted JSON object. A new
// field has to be added to both expected texts.
TEST_F(PallexRoutesTest, QueuedReplyInTheRecordsOrderAndTheEventSorted) {
  // Two jobs go in first so that the third has position 3, which shows that positions count from 1
  // across kinds.
  ASSERT_EQ(post("/engine/v1/pallex/jobs", R"({"kind":"image","prompt":"one"})").status, 202);
  ASSERT_EQ(post("/engine/v1/pallex/jobs", R"({"kind":"video","prompt":"two"})").status, 202);
  (void)drain();
  HttpReply reply =
      post("/engine/v1/pallex/jobs", R"({"kind":"image","prompt":"  a cat ","seed":-5,"refs":["image:1"]})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const nlohmann::json job = parsed(reply.body);
  // The id and the creation time differ on each run, so they are read from the reply and spliced
  // into both expected texts.
  const std::string id = job["id"];
  const std::string at = std::to_string(job["createdAt"].get<std::uint64_t>());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(reply.body,
            R"({"id":")" + id +
                R"(","app":"pallex","kind":"image","prompt":"a cat","state":"queued","position":3,)"
                R"("step":0,"total":0,"preview":null,"items":[],"error":null,"code":null,"detail":null,"model":null,)"
                R"("credits":null,"billed":null,"createdAt":)" +
                at +
                R"(,"request":{"kind":"image","prompt":"a cat",)"
                R"("width":null,"height":null,"count":null,"seed":-5,"refs":["image:1"],"model":null,"aspect":null,)"
                R"("duration":null,"source":null,"message":null,"brand":null,"project":null,"version":null}})");
  auto announced = of_kind(drain(), "pallex.job");
  // Queueing at the end moves no other job, so one announcement is expected, unlike a
  // cancellation.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(compact(announced[0]),
            R"({"app":"pallex","billed":null,"code":null,"createdAt":)" + at +
                R"(,"credits":null,"detail":null,)"
                R"("error":null,"id":")" +
                id +
                R"(","items":[],"kind":"image","model":null,"position":3,"preview":null,)"
                R"("prompt":"a cat","request":{"aspect":null,"brand":null,"count":null,"duration":null,"height":null,)"
                R"("kind":"image","message":null,"model":null,"project":null,"prompt":"a cat","refs":["image:1"],)"
                R"("seed":-5,"source":null,"version":null,"width":null},"state":"queued","step":0,"total":0})");

  // Credits that are not finite go out as null in the reply's text.
  CreationJob charged = jobs().waiting().back();
  // JSON has no way to write infinity. The change is made on a copy, so the queued job keeps its
  // own value.
  charged.credits = std::numeric_limits<double>::infinity();
  // Searching for "billed" directly after credits also pins the record's field order.
  EXPECT_NE(json::write_compact(charged).find(R"("credits":null,"billed")"), std::string::npos);
}

// Covers a job's whole path through the lists: waiting, cancelled out of the middle, running, and
// finished.
TEST_F(PallexRoutesTest, CancelWaitingJobs) {
  std::vector<std::string> ids;
  for (const char* prompt : {"first", "second", "third"}) {
    HttpReply reply = post("/engine/v1/pallex/jobs", std::string(R"({"kind":"image","prompt":")") + prompt + "\"}");
    ASSERT_EQ(reply.status, 202);
    ids.push_back(parsed(reply.body)["id"]);
  }
  (void)drain();

  // The middle job is cancelled because that leaves one job before it and one behind it, and the
  // two are affected differently.
  HttpReply cancelled = cancel(ids[1]);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"cancelled":true})");
  auto announced = of_kind(drain(), "pallex.job");
  // The cancelled job is announced first, then each job still waiting in queue order. The third
  // job moves from position 3 to 2, and the first is announced again although it stays at 1.
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0]["id"], ids[1]);
  EXPECT_EQ(announced[0]["state"], "cancelled");
  EXPECT_TRUE(announced[0]["position"].is_null());
  EXPECT_EQ(announced[1]["id"], ids[0]);
  EXPECT_EQ(announced[1]["position"], 1);
  EXPECT_EQ(announced[2]["id"], ids[2]);
  EXPECT_EQ(announced[2]["position"], 2);

  // As the worker does: the front job leaves for the running list.
  auto running = jobs().take_next();
  // take_next removes the front job from the waiting list and hands it over, so the caller has to
  // put it into the running list itself. In between, neither list holds it.
  ASSERT_TRUE(running);
  running->state = "starting";
  jobs().add_running(*running);
  const char* kNotFound = R"({"error":{"code":"not_found","message":"This job is not running or waiting."}})";
  std::string upper = ids[2];
  // toupper is undefined for a negative char, hence the step through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* what;
    std::string id;
    int status;
    const char* body;
  } refused[] = {
      {"a running job", ids[0], 409,
       R"({"error":{"code":"already_running","message":"This one is already being made and cannot be stopped. )"
       R"(It will be in your library when it is done."}})"},
      {"a cancelled job", ids[1], 404, kNotFound},
      {"an id in other case", upper, 404, kNotFound},
      {"an unknown id", "0123", 404, kNotFound},
  };
  // A running job answers 409, because the hosted service is already making it. Anything that is
  // in neither list answers 404, whether it was cancelled earlier, never existed or differs only
  // in letter case.
  for (const auto& c : refused) {
    HttpReply reply = cancel(c.id);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_TRUE(drain().empty()) << c.what << ": nothing announced";
  }
  // The refusals must not have touched the lists: the first job still runs and the third still
  // waits.
  EXPECT_EQ(jobs().running().size(), 1u);
  ASSERT_EQ(jobs().waiting().size(), 1u);
  EXPECT_EQ(jobs().waiting()[0].id, ids[2]);

  // A finished job has left both lists.
  ASSERT_TRUE(jobs().remove_running(ids[0]));
  // The same id that gave 409 above now gives 404, which shows that the route looks only at the
  // two lists and keeps no memory of finished jobs.
  EXPECT_EQ(cancel(ids[0]).status, 404);
}

// Calls make_image directly, without the HTTP route, to see what a waiting caller inside the
// engine receives when somebody else cancels its job.
TEST_F(PallexRoutesTest, CancellingAnImageWaitEndsItWithTheCancelledJob) {
  pallex_api::JobRequest request;
  request.kind = "image";
  request.prompt = "a waited cat";
  // The coroutine runs on the engine's threads while this thread cancels the job. The request is a
  // local of the test and stays alive until the future has been read.
  auto waiting = boost::asio::co_spawn(engine_->executor(), held(pallex_api::make_image(state(), "darovo", request)),
                                       boost::asio::use_future);
  // The job's id is only known once it stands in the list, so the test waits for that. With no
  // worker running it cannot leave the list by itself.
  ASSERT_TRUE(testing::eventually([&] { return jobs().waiting().size() == 1; }, 10s));
  EXPECT_EQ(cancel(jobs().waiting()[0].id).status, 200);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // The dereference removes only the optional added by held. What remains is the result, which is
  // checked next.
  auto ended = *waiting.get();
  ASSERT_TRUE(ended) << ended.error();
  // Cancelling is no error to the waiter. It gets the job back in its final state and has to look
  // at that state itself.
  EXPECT_EQ(ended->state, "cancelled");
  EXPECT_EQ(ended->position, std::nullopt);
  EXPECT_EQ(ended->prompt, "a waited cat");
}

// ---- the agent's picture ----------------------------------------------------

TEST_F(PallexRoutesTest, AgentImageRefusedBeforeAnyHostedCall) {
  // A null reply means that only the status is compared, as the reader's wording for a 422 is not
  // this route's own.
  const struct {
    const char* what;
    std::string body;
    int status;
    const char* reply;
  } cases[] = {
      {"2001 characters", compact({{"prompt", repeat("é", 2001)}}), 400,
       R"({"error":{"code":"invalid_prompt","message":"The image needs a prompt of 1-2000 characters."}})"},
      {"a blank prompt", R"({"prompt":" \t\u2028 "})", 400,
       R"({"error":{"code":"invalid_prompt","message":"The image needs a prompt of 1-2000 characters."}})"},
      {"a relative saveTo", R"({"prompt":"a cat","saveTo":" out/cat.png"})", 400,
       R"({"error":{"code":"invalid_path","message":"saveTo must be an absolute path."}})"},
      {"a Windows path", R"({"prompt":"a cat","saveTo":"C:\\cat.png"})", 400,
       R"({"error":{"code":"invalid_path","message":"saveTo must be an absolute path."}})"},
      {"a prompt of another type", R"({"prompt":5})", 422, nullptr},
      {"a doubled saveTo", R"({"prompt":"a","saveTo":"/a","saveTo":"/b"})", 422, nullptr},
  };
  // The first case has 2001 characters in 4002 bytes, and the blank one mixes a space, a tab and
  // U+2028, all of which count as white space. A saveTo is judged after trimming, so "
  // out/cat.png" is still relative, and a drive letter does not make a path absolute here.
  for (const auto& c : cases) {
    HttpReply reply = post("/engine/v1/pallex/agent-image", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.reply != nullptr) EXPECT_EQ(reply.body, c.reply) << c.what;
  }
  // Zero requests show that the input is checked before the model list is read, so a bad prompt
  // costs no call to the service.
  EXPECT_EQ(asked("/media/models"), 0u);
  EXPECT_EQ(asked("/media/jobs"), 0u);
  EXPECT_TRUE(jobs().waiting().empty());

  // From here on the input is valid and the model list is what fails: first it cannot be read,
  // then it holds a featured model of the wrong kind. Neither may leave a job in the queue.
  set_models(BackendAnswer{503, ""});
  EXPECT_EQ(post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})").body,
            R"({"error":{"code":"catalog_failed","message":"Could not read the cloud models (HTTP 503)."}})");
  set_models(parsed(R"({"models":[{"id":"v","kind":"video","featured":true}]})"));
  EXPECT_EQ(post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})").body,
            R"({"error":{"code":"image_unavailable","message":"No image model is available right now."}})");
  EXPECT_TRUE(jobs().waiting().empty());
}

// Checks one request at three points: the reply, the job as it was announced, and the body sent to
// the hosted service. They must agree on the size.
TEST_F(PallexRoutesTest, AgentImageModelAndSize) {
  image_made();
  start_worker();
  const struct {
    const char* what;
    nlohmann::json body;
    int width, height;
    const char* model;
    // A json value and not a string, because a name is passed on in the form the model list gives
    // it, be it text or an object of translations.
    nlohmann::json name;
  } cases[] = {
      {"defaults", {{"prompt", " a cat "}}, 1024, 1024, "cheap", "Cheap"},
      {"2000 characters", {{"prompt", " " + repeat("é", 2000) + "\n"}}, 1024, 1024, "cheap", "Cheap"},
      {"Best is fast", {{"prompt", "a cat"}, {"quality", "Best"}}, 1024, 1024, "cheap", "Cheap"},
      {"best, and a name as the list gives it",
       {{"prompt", "a cat"}, {"quality", "best"}},
       1024,
       1024,
       "flux-3",
       {{"en", "Flux"}}},
      {"16:9", {{"prompt", "a cat"}, {"aspect", "16:9"}, {"quality", nullptr}}, 1344, 768, "cheap", "Cheap"},
      {"9:16", {{"prompt", "a cat"}, {"aspect", "9:16"}}, 768, 1344, "cheap", "Cheap"},
      {"4:3", {{"prompt", "a cat"}, {"aspect", "4:3"}}, 1152, 896, "cheap", "Cheap"},
      {"3:4", {{"prompt", "a cat"}, {"aspect", "3:4"}}, 896, 1152, "cheap", "Cheap"},
      {"16:9 with a space", {{"prompt", "a cat"}, {"aspect", "16:9 "}}, 1024, 1024, "cheap", "Cheap"},
      {"the array form", {"a cat", "best", "9:16"}, 768, 1344, "flux-3", {{"en", "Flux"}}},
      {"the array form with the prompt alone", {"a cat"}, 1024, 1024, "cheap", "Cheap"},
  };
  // Only the exact word "best" picks the three-credit flux-3, and "Best" falls back to the cheap
  // model without an error. An aspect must match exactly as well, so "16:9 " with a trailing space
  // gives the square 1024 by 1024. The array form takes prompt, quality and aspect in that order,
  // and later elements may be missing.
  for (const auto& c : cases) {
    (void)drain();
    // A braced list of plain strings becomes a JSON array, while a list of key and value pairs
    // becomes an object. That is how the two body forms in the table come about.
    HttpReply reply = post("/engine/v1/pallex/agent-image", compact(c.body));
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    const nlohmann::json made = parsed(reply.body);
    const std::string item = made["item"];
    auto stored = library::find_item(*state().library, item);
    // The stored path cannot be known beforehand, so it is taken from the library and then
    // expected in the reply. This also proves that the item exists there.
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(reply.body, R"({"billed":"purchased","credits":1.5,"height":)" + std::to_string(c.height) +
                              R"(,"item":")" + item + R"(","libraryPath":)" + compact(stored->path) + R"(,"model":")" +
                              c.model + R"(","name":)" + compact(c.name) + R"(,"path":null,"width":)" +
                              std::to_string(c.width) + "}")
        << c.what << ": the keys sorted";
    // Later announcements follow the job's progress. The first one shows the request as it was
    // queued.
    auto announced = of_kind(drain(), "pallex.job");
    ASSERT_FALSE(announced.empty()) << c.what;
    const nlohmann::json& request = announced.front()["request"];
    // The prompt is the first element in the array form and a named member otherwise. It is
    // trimmed because the route queues the trimmed text.
    const std::string prompt = trimmed(c.body.is_array() ? c.body[0] : c.body["prompt"]);
    // The route fills in count, size, model and kind itself. Whatever the agent cannot choose has
    // to stay null.
    EXPECT_EQ(request, nlohmann::json({{"aspect", nullptr},
                                       {"brand", nullptr},
                                       {"count", 1},
                                       {"duration", nullptr},
                                       {"height", c.height},
                                       {"kind", "image"},
                                       {"message", nullptr},
                                       {"model", c.model},
                                       {"project", nullptr},
                                       {"prompt", prompt},
                                       {"refs", nlohmann::json::array()},
                                       {"seed", nullptr},
                                       {"source", nullptr},
                                       {"version", nullptr},
                                       {"width", c.width}}))
        << c.what;
    EXPECT_EQ(announced.front()["app"], "pallex") << c.what;
    EXPECT_EQ(submits().back()["width"], c.width) << c.what;
  }
}

TEST_F(PallexRoutesTest, AgentImageSavedWhereAsked) {
  image_made();
  start_worker();
  // Neither the folder nor its parent is created by the test, so a successful save shows that
  // missing folders are made on the way.
  const fs::path folder = engine_->home() / "Pictures" / "new folder";
  const fs::path fresh = folder / "cat.png";
  const fs::path kept = engine_->home() / "kept.png";
  write_file(kept, "the old picture");
  const fs::path blocked = engine_->home() / "blocked.png";
  write_file(blocked, "the old picture");
  // The copy is written to a neighbour with ".tmp" added and then takes the target's place. A
  // folder of that name makes creating the temporary file fail before the target is touched.
  fs::create_directories(blocked.string() + ".tmp");  // where the copy would go first

  auto made = [&](const std::string& save_to) {
    return post("/engine/v1/pallex/agent-image", compact({{"prompt", "a cat"}, {"saveTo", save_to}}));
  };
  // Reads the file that the reply names as the library copy, so the saved file is compared with
  // what was really stored.
  auto library_bytes = [&](const HttpReply& reply) { return slurp(std::string(parsed(reply.body)["libraryPath"])); };

  // A saveTo of white space alone counts as none: the picture is made and path is null, where a
  // relative path would be refused.
  HttpReply blank = made(" \t ");
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_TRUE(parsed(blank.body)["path"].is_null());

  // The reported path is the trimmed one, so a caller can open it directly.
  HttpReply created = made("  " + fresh.string() + " ");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(parsed(created.body)["path"], fresh.string()) << "trimmed";
  EXPECT_EQ(slurp(fresh), library_bytes(created));
  EXPECT_TRUE(slurp(fresh).starts_with("\x89PNG"));
  EXPECT_FALSE(fs::exists(fresh.string() + ".tmp"));

  // An existing file is replaced without a question or an error.
  HttpReply replaced = made(kept.string());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(slurp(kept), library_bytes(replaced));

  HttpReply failed = made(blocked.string());
  EXPECT_EQ(failed.status, 500);
  // Error 17 is EEXIST on Linux, caused here by the folder standing at the temporary name. The
  // message says that the picture itself is not lost, and names the target and not the temporary
  // file.
  EXPECT_EQ(failed.body, R"({"error":{"code":"save_failed","message":"The image is in the library but could not )"
                         R"(be saved to )" +
                             blocked.string() + R"x(: File exists (os error 17)"}})x");
  EXPECT_EQ(slurp(blocked), "the old picture");
  // Four requests were made, the blank one and the failed one included. A failed save does not
  // take the item back out of the library.
  EXPECT_EQ(library::search_items(*state().library, library::ItemKind::Image, std::nullopt, std::nullopt).size(), 4u)
      << "every image stays in the library";
}

TEST(PallexSaveCopy, AFailureHalfWayLeavesTheOldFileWhole) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "cat.png";
  write_file(target, "the old picture");
  // A folder opens for reading, and the first read fails.
  const fs::path folder = dir.path() / "a folder";
  fs::create_directories(folder);
  // Linux lets a directory be opened for reading but answers the read with EISDIR, number 21. That
  // gives a failure after the copy has begun, which a missing source would not.
  auto copied = pallex_api::save_copy(folder, target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(target), "the old picture");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp")) << "the temporary file goes";

  // Here the source cannot even be opened. The error carries the system's text and number, as in
  // the case above.
  auto missing = pallex_api::save_copy(dir.path() / "gone.png", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // More than one piece.
  const std::string big = repeat("0123456789abcdef", (3u << 20) / 16 + 5);
  write_file(dir.path() / "big.png", big);
  ASSERT_TRUE(pallex_api::save_copy(dir.path() / "big.png", dir.path() / "deep" / "er" / "big.png"));
  EXPECT_EQ(slurp(dir.path() / "deep" / "er" / "big.png"), big);
}

// Follows the ways a job can end badly after it has been accepted, from the service's refusal to
// the HTTP status the agent sees.
TEST_F(PallexRoutesTest, AgentImageFailedJobs) {
  start_worker();
  backend_.set_answer("POST", "/media/jobs",
                      BackendAnswer{402, R"({"error":{"code":"insufficient_credits","message":"Pay.","balance":0,)"
                                         R"("topUp":"https://example.test/top-up"}})"});
  // The status and the details balance and topUp come through from the service, while its message
  // "Pay." is replaced by the engine's own sentence.
  HttpReply broke = post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})");
  EXPECT_EQ(broke.status, 402);
  EXPECT_EQ(broke.body, R"({"error":{"balance":0,"code":"insufficient_credits","message":"Not enough credits for )"
                        R"(this. Top up to keep going.","topUp":"https://example.test/top-up"}})");

  // A job that made nothing is done without an item.
  backend_.set_answer("POST", "/media/jobs", answer_of({{"id", "h-1"}}));
  // The job itself succeeds with an empty list of outputs. The route must notice that there is no
  // item to name and must not reply with an empty one.
  backend_.set_answer("GET", "/media/jobs/h-1",
                      answer_of({{"status", "success"}, {"outputs", nlohmann::json::array()}}));
  EXPECT_EQ(post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})").body,
            R"({"error":{"code":"image_failed","message":"The image was made but is not in the library."}})");

  const struct {
    const char* code;  // null: none
    std::uint16_t status;
  } statuses[] = {
      {"usage_limit", 429},  {"media_not_open", 409}, {"sign_in_required", 401}, {"insufficient_credits", 402},
      {"image_failed", 502}, {"Usage_limit", 502},    {"not_found", 502}};
  // The codes are compared exactly, so "Usage_limit" gets the general 502, as does any code
  // without a status of its own, such as "not_found".
  for (const auto& s : statuses) EXPECT_EQ(pallex_api::failed_image_status(s.code), s.status) << s.code;
}

TEST_F(PallexRoutesTest, AgentImageCancelledWhileItWaits) {
  // No worker: the job waits until the removal route takes it.
  auto waiting =
      std::async(std::launch::async, [&] { return post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})"); });
  // The post blocks its own thread until the job ends, which is why it runs in an async task. This
  // thread has to see the job in the list before it can cancel it.
  ASSERT_TRUE(testing::eventually([&] { return jobs().waiting().size() == 1; }, 10s));
  EXPECT_EQ(cancel(jobs().waiting()[0].id).status, 200);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  HttpReply reply = waiting.get();
  EXPECT_EQ(reply.status, 502);
  // The agent is not told that the job was cancelled. It gets the general failure with status 502.
  EXPECT_EQ(reply.body, R"({"error":{"code":"image_failed","message":"The image was not made."}})");

  // With the queue full the job is not made at all.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(post("/engine/v1/pallex/jobs", R"({"kind":"video","prompt":"p"})").status, 202);
  // The cancelled job has left the queue, so twenty posts fit and the next one is refused. No
  // worker runs, so none of the twenty makes room in the meantime.
  EXPECT_EQ(post("/engine/v1/pallex/agent-image", R"({"prompt":"a cat"})").body,
            R"({"error":{"code":"busy","message":"Too many images are waiting. Try again in a moment."}})");
}

// ---- voice-over --------------------------------------------------------------

TEST(PallexCreditsHeader, ShortestPlainDecimal) {
  // The text goes into a header, so it must never use an exponent and must have just enough digits
  // to read back as the same double.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {1.5, "1.5"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {0.0025, "0.0025"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {1.25e-10, "0.000000000125"},
      {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. The literal itself rounds to
  // 9007199254740992, and the text shows that value. Negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(pallex_api::credits_text(c.value), c.text) << c.text;
  // The extremes keep every digit, and all read back as they were.
  const std::string smallest = pallex_api::credits_text(std::numeric_limits<double>::denorm_min());
  // The smallest double is about 4.94e-324, and the single digit 5 is enough to tell it from its
  // neighbours. It stands in the 324th decimal place, after 323 zeros.
  EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
  const std::string largest = pallex_api::credits_text(std::numeric_limits<double>::max());
  // The largest double is about 1.8e308, which has 309 digits before the point. Any buffer for
  // this text has to be sized for such lengths.
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_TRUE(largest.starts_with("17976931348623157")) << largest;
  for (double v : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(), 1e-7, 0.1, 1e21})
    EXPECT_EQ(std::strtod(pallex_api::credits_text(v).c_str(), nullptr), v);
}

// Speech does not go through the job queue: the audio comes back in the reply to the submit
// itself, so no worker is started and no poll is answered.
TEST_F(PallexRoutesTest, SpeechLineAndModel) {
  backend_.set_answer("POST", "/media/jobs", answer_of({{"outputs", {kSpoken}}}));
  const std::string line = repeat("ü", 2000);
  const struct {
    const char* what;
    // A case with its own list tests how a model is chosen. Null keeps kModels, where tts-1 is the
    // first with the exact kind "speech".
    nlohmann::json models;  // null: the default list
    nlohmann::json body;
    int status;
    // The whole body is compared, so the route may send the model, the prompt and the voice and
    // nothing else.
    nlohmann::json sent;  // null: nothing sent
    const char* reply = "ABC";
  } cases[] = {
      {"2000 two-byte characters, trimmed",
       nullptr,
       {{"text", "\u3000 " + line + " \n"}, {"voice", "nova"}},
       200,
       {{"model", "tts-1"}, {"prompt", line}, {"voice", "nova"}}},
      {"2001",
       nullptr,
       {{"text", line + "ü"}, {"voice", "nova"}},
       400,
       nullptr,
       R"({"error":{"code":"invalid_text","message":"A voice-over line needs 1-2000 characters."}})"},
      {"white space only",
       nullptr,
       {{"text", " \t\n\u00a0"}, {"voice", "nova"}},
       400,
       nullptr,
       R"({"error":{"code":"invalid_text","message":"A voice-over line needs 1-2000 characters."}})"},
      {"an empty voice, sent as it is",
       nullptr,
       {{"text", "Hello"}, {"voice", ""}},
       200,
       {{"model", "tts-1"}, {"prompt", "Hello"}, {"voice", ""}}},
      {"a voice with spaces, untouched",
       nullptr,
       {"Hello", " Nova "},
       200,
       {{"model", "tts-1"}, {"prompt", "Hello"}, {"voice", " Nova "}}},
      {"an id that is no text",
       parsed(R"({"models":[{"id":7,"kind":"speech"}]})"),
       {{"text", "Hello"}, {"voice", "v"}},
       200,
       {{"model", ""}, {"prompt", "Hello"}, {"voice", "v"}}},
      {"no speech model",
       parsed(R"({"models":[{"id":"s","kind":"Speech"},"speech"]})"),
       {{"text", "Hello"}, {"voice", "v"}},
       409,
       nullptr,
       R"({"error":{"code":"speech_unavailable","message":"Voice-over is not available right now."}})"},
      {"models that are no array",
       parsed(R"({"models":{"id":"s","kind":"speech"}})"),
       {{"text", "Hello"}, {"voice", "v"}},
       409,
       nullptr,
       R"({"error":{"code":"speech_unavailable","message":"Voice-over is not available right now."}})"},
  };
  // The text is trimmed and then counted in characters, while the voice goes out untouched, even
  // when empty or padded with spaces. A model whose id is the number 7 is still chosen, and its id
  // is sent as an empty string. A list without a usable speech model gives 409 before anything is
  // submitted.
  for (const auto& c : cases) {
    set_models(c.models.is_null() ? kModels : c.models);
    const std::size_t before = submits().size();
    HttpReply reply = post("/engine/v1/pallex/speech", compact(c.body));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, c.reply) << c.what;
    auto sent = submits();
    // For a refused line the count of submits must not have grown, so nothing was asked that could
    // cost credits.
    if (c.sent.is_null()) {
      EXPECT_EQ(sent.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    EXPECT_EQ(sent.back(), c.sent) << c.what;
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg") << c.what;
    auto call = backend_.received("/media/jobs").back();
    // The call must name the app it is made for and carry the signed-in user's token.
    EXPECT_EQ(call.header("x-tessivar-app"), "pallex") << c.what;
    EXPECT_TRUE(call.header("authorization").starts_with("Bearer ")) << c.what;
  }
  // A list that cannot be read is reported differently from a list without a speech model, though
  // neither leads to a submit.
  set_models(BackendAnswer{500, ""});
  EXPECT_EQ(post("/engine/v1/pallex/speech", R"({"text":"Hi","voice":"v"})").body,
            R"({"error":{"code":"catalog_failed","message":"Could not read the cloud models (HTTP 500)."}})");
}

TEST_F(PallexRoutesTest, SpeechAudio) {
  const struct {
    const char* what;
    nlohmann::json reply;
    int status;
    // A std::string with an explicit length where needed, because one case holds a zero byte that
    // would end a C string early.
    std::string body;
  } cases[] = {
      {"only the first output", {{"outputs", {kSpoken, "data:audio/mpeg;base64,WFla"}}}, 200, "ABC"},
      {"an empty audio part", {{"outputs", {"data:audio/mpeg;base64,"}}}, 200, ""},
      {"binary bytes", {{"outputs", {"data:audio/mpeg;base64,AP8Q"}}}, 200, std::string("\0\xff\x10", 3)},
      {"a WAV data URL",
       {{"outputs", {"data:audio/wav;base64,QUJD"}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"upper-case base64 word",
       {{"outputs", {"data:audio/mpeg;BASE64,QUJD"}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"unpadded",
       {{"outputs", {"data:audio/mpeg;base64,QUJDRA"}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"stray bits",
       {{"outputs", {"data:audio/mpeg;base64,QUJDRB=="}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"a line break",
       {{"outputs", {"data:audio/mpeg;base64,QUJD\nRA=="}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"a later output does not help",
       {{"outputs", {7, kSpoken}}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
      {"no outputs, with the service's error",
       {{"outputs", nlohmann::json::array()}, {"error", "No voice today."}},
       502,
       R"({"error":{"code":"speech_failed","message":"No voice today."}})"},
      {"an error that is no text",
       {{"error", {{"code", "x"}}}, {"credits", 2}},
       502,
       R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})"},
  };
  // Only the first output counts, and it must be an MPEG data URL in the exact spelling. The
  // decoder is strict: missing padding, stray bits in the last character and line breaks each fail
  // the whole line. An empty audio part is still valid and gives an empty 200.
  for (const auto& c : cases) {
    backend_.set_answer("POST", "/media/jobs", answer_of(c.reply));
    (void)drain();
    HttpReply reply = post("/engine/v1/pallex/speech", R"({"text":"Hello","voice":"nova"})");
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    // None of these replies books credits. The last one names 2 credits but has no audio, and the
    // failed line is not charged to the usage book.
    EXPECT_TRUE(drain().empty()) << c.what << ": nothing booked or refused";
  }
  EXPECT_EQ(usage_rows(), nlohmann::json::array());
  // A 200 whose body is not JSON ends in the same general failure and does not reach the caller as
  // a parse error.
  backend_.set_answer("POST", "/media/jobs", BackendAnswer{200, "not json", "text/plain"});
  EXPECT_EQ(post("/engine/v1/pallex/speech", R"({"text":"Hello","voice":"nova"})").body,
            R"({"error":{"code":"speech_failed","message":"The voice-over was not made."}})");
}

TEST_F(PallexRoutesTest, SpeechCredits) {
  const struct {
    const char* what;
    nlohmann::json credits;  // null: the reply has none
    // The usage book counts in thousandths of a credit, so 2 credits are 2000. Zero is a booked
    // row with no cost, which differs from having no row at all.
    std::optional<std::uint64_t> milli;  // none: nothing booked
    const char* header;
  } cases[] = {
      {"none", nullptr, std::nullopt, nullptr},
      {"a text", "2", std::nullopt, nullptr},
      {"0", 0, 0, "0"},
      {"-3", -3, 0, "-3"},
      {"0.0004", 0.0004, 0, "0.0004"},
      {"0.0005", 0.0005, 1, "0.0005"},
      {"0.0025", 0.0025, 3, "0.0025"},
      {"an integer 2", 2, 2000, "2"},
      {"1e-7", 1e-7, 0, "0.0000001"},
  };
  // Thousandths round half up: 0.0004 is 0.4 and becomes 0, 0.0005 is 0.5 and becomes 1, and
  // 0.0025 is 2.5 and becomes 3. A negative amount is booked as 0. The header still shows the
  // amount the service gave. A text such as "2" is no number and counts as no credits.
  for (const auto& c : cases) {
    nlohmann::json answer{{"outputs", {kSpoken}}, {"source", "purchased"}};
    if (!c.credits.is_null()) answer["credits"] = c.credits;
    backend_.set_answer("POST", "/media/jobs", answer_of(answer));
    // Without the reset the calls would add up in one row for the same app and model, and the
    // checks for a single request would fail from the second priced case on.
    ASSERT_TRUE(usage::reset(*state().usage)) << c.what;
    (void)drain();
    HttpReply reply = post("/engine/v1/pallex/speech", R"({"text":"Hello","voice":"nova"})");
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.body, "ABC") << c.what;
    auto events = drain();
    auto rows = usage_rows();
    if (!c.milli) {
      EXPECT_FALSE(reply.has_header("x-tessivar-credits")) << c.what;
      EXPECT_EQ(rows, nlohmann::json::array()) << c.what;
      EXPECT_TRUE(of_kind(events, "hosted.usage").empty()) << c.what;
      continue;
    }
    EXPECT_EQ(reply.header("x-tessivar-credits"), c.header) << c.what;
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0]["app"], "pallex") << c.what;
    EXPECT_EQ(rows[0]["model"], "media:tts-1") << c.what;
    // The request is counted even when its cost rounds to nothing. Speech has no tokens, so input
    // and output stay at 0.
    EXPECT_EQ(rows[0]["requests"], 1) << c.what;
    EXPECT_EQ(rows[0]["input"], 0) << c.what;
    EXPECT_EQ(rows[0]["output"], 0) << c.what;
    EXPECT_EQ(rows[0]["creditMilli"], *c.milli) << c.what;
    auto usage = of_kind(events, "hosted.usage");
    ASSERT_EQ(usage.size(), 1u) << c.what;
    // The event writes credits as a floating-point number, so an integer 2 appears as 2.0 here
    // while the header says 2.
    EXPECT_EQ(compact(usage[0]), R"({"app":"pallex","credits":)" + compact(c.credits.get<double>()) +
                                     R"(,"included":null,"model":"media:tts-1","source":"purchased"})")
        << c.what << ": credits as a float";
    // Booking a voice-over announces hosted.usage alone.
    EXPECT_TRUE(of_kind(events, "usage.changed").empty()) << c.what;
  }
  // The label of a model whose id is no text.
  set_models(parsed(R"({"models":[{"kind":"speech"}]})"));
  // This reply names included but no source, the reverse of the table's answers, so both optional
  // members are seen present and as null.
  backend_.set_answer("POST", "/media/jobs", answer_of({{"outputs", {kSpoken}}, {"credits", 1}, {"included", true}}));
  ASSERT_TRUE(usage::reset(*state().usage));
  (void)drain();
  ASSERT_EQ(post("/engine/v1/pallex/speech", R"({"text":"Hello","voice":"nova"})").status, 200);
  // With no id to use, the label is the bare prefix, and the row is booked all the same.
  EXPECT_EQ(usage_rows()[0]["model"], "media:");
  auto usage = of_kind(drain(), "hosted.usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(compact(usage[0]), R"({"app":"pallex","credits":1.0,"included":true,"model":"media:","source":null})");
}

TEST_F(PallexRoutesTest, SpeechRefusals) {
  const struct {
    const char* what;
    BackendAnswer answer;
    const char* body;
    const char* refused;  // the event's error; null: no event
  } cases[] = {
      {"a detail with its own code and message",
       {402, R"({"error":{"code":"insufficient_credits","message":"Pay up.","balance":0}})"},
       R"({"error":{"balance":0,"code":"insufficient_credits","message":"Not enough credits for this. Top up to )"
       R"(keep going."}})",
       R"({"balance":0,"code":"insufficient_credits","message":"Pay up."})"},
      {"the service's own code and words",
       {404, R"({"error":{"code":"voice_unknown","message":"No such voice.","voice":"nova"}})"},
       R"({"error":{"code":"voice_unknown","message":"No such voice.","voice":"nova"}})",
       R"({"code":"voice_unknown","message":"No such voice.","voice":"nova"})"},
  };
  // The caller and the event get different texts. For a known code such as insufficient_credits
  // the reply has the engine's own sentence and the event keeps the service's "Pay up.". For other
  // codes both carry the service's words. The status is 502 either way, whatever the service
  // answered.
  for (const auto& c : cases) {
    backend_.set_answer("POST", "/media/jobs", c.answer);
    (void)drain();
    HttpReply reply = post("/engine/v1/pallex/speech", R"({"text":"Hello","voice":"nova"})");
    EXPECT_EQ(reply.status, 502) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    auto refused = of_kind(drain(), "hosted.refused");
    ASSERT_EQ(refused.size(), 1u) << c.what;
    EXPECT_EQ(compact(refused[0]),
              std::string(R"({"app":"pallex","error":)") + c.refused + R"(,"model":"media:tts-1"})")
        << c.what;
  }
  EXPECT_EQ(usage_rows(), nlohmann::json::array());

  // Signed out: no detail, so nothing was refused.
  TestEngineOptions options;
  options.auth = doubles::auth_config(identity_, backend_, kClientId);
  // A second engine on the same doubles that is never signed in. It needs its own client and its
  // own subscription, since the fixture's belong to the other engine.
  TestEngine signed_out(options);
  const std::string app = signed_out.add_client("pallex");
  signed_out.state().media_models = std::make_shared<pallex_api::MediaModelCache>();
  auto watch = runtime::subscribe(signed_out.state().events);
  HttpReply reply = signed_out.call({"POST",
                                     "/engine/v1/pallex/speech",
                                     app,
                                     {{"content-type", "application/json"}},
                                     R"({"text":"Hello","voice":"nova"})",
                                     {}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"({"error":{"code":"sign_in_required","message":"Sign in to Tessivar Hub to make images )"
                        R"(and videos."}})");
  // The engine stops by itself for lack of a sign-in, so there is no answer from the service to
  // announce as a refusal.
  EXPECT_TRUE(testing::events_of(watch, "hosted.refused").empty());
}

// ---- voice samples -----------------------------------------------------------

TEST_F(PallexRoutesTest, VoiceSamples) {
  const std::string id64(64, 'a');
  const struct {
    const char* what;
    std::string id;
    BackendAnswer answer;
    int status;
    std::string body;
  } cases[] = {
      {"64 characters", id64, {200, "ID3 sixty-four", "audio/mpeg"}, 200, "ID3 sixty-four"},
      {"65 characters", id64 + "a", {}, 400, R"({"error":{"code":"invalid_voice","message":"Unknown voice."}})"},
      {"an upper-case letter", "Nova-2", {}, 400, R"({"error":{"code":"invalid_voice","message":"Unknown voice."}})"},
      {"an underscore", "nova_2", {}, 400, R"({"error":{"code":"invalid_voice","message":"Unknown voice."}})"},
      {"an encoded slash", "nova%2F2", {}, 400, R"({"error":{"code":"invalid_voice","message":"Unknown voice."}})"},
      {"nova-2", "nova-2", {200, "ID3 nova", "audio/mpeg"}, 200, "ID3 nova"},
      {"2024-a, sent as HTML", "2024-a", {200, "<html>", "text/html"}, 200, "<html>"},
      {"an empty body", "empty", {200, "", ""}, 200, ""},
      {"a 404",
       "gone",
       {404, R"({"error":{"code":"not_found"}})"},
       502,
       R"({"error":{"code":"sample_failed","message":"This voice has no sample right now (HTTP 404)."}})"},
      {"a redirect followed",
       "moved",
       {302, "", "", {}, {}, false, false, "/media/voices/nova-2/sample"},
       200,
       "ID3 nova"},
  };
  // An id may have up to 64 characters, and an upper-case letter, an underscore or an encoded
  // slash is refused. The order of the rows matters at the end: the redirect points to nova-2's
  // sample, whose answer was set by an earlier row and is still in place.
  for (const auto& c : cases) {
    const std::string path = "/media/voices/" + c.id + "/sample";
    backend_.set_answer("GET", path, c.answer);
    // Counts everything below the voices path, so a refused id is seen to cause no request even
    // under an altered name.
    const std::size_t before = backend_.received_under("/media/voices/").size();
    HttpReply reply = engine_->get("/engine/v1/pallex/voices/" + c.id + "/sample", app_);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(backend_.received_under("/media/voices/").size(), before) << c.what << ": nothing asked";
      continue;
    }
    auto sent = backend_.received(path);
    ASSERT_FALSE(sent.empty()) << c.what;
    // Samples are fetched without a sign-in. The request must not carry the user's token or say
    // which app or engine is asking.
    for (const char* header : {"authorization", "x-tessivar-app", "x-engine-api", "user-agent"})
      EXPECT_EQ(sent.back().header(header), "") << c.what << ": " << header;
    if (c.status != 200) continue;
    // The type is fixed by the route: the sample sent as HTML and the one sent without a type are
    // both labelled as MPEG audio, so a browser does not render the body as a page.
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg") << c.what;
    // 86400 seconds is one day, during which a client may replay the sample without asking again.
    EXPECT_EQ(reply.header("cache-control"), "max-age=86400") << c.what;
  }
}

TEST(PallexVoiceSamples, BackendAddressWithTrailingSlashes) {
  doubles::BackendDouble backend;
  backend.set_answer("GET", "/media/voices/nova-2/sample", BackendAnswer{200, "ID3", "audio/mpeg"});
  TestEngineOptions options;
  // Two slashes at the end of the address must not reach the request path, which would otherwise
  // begin with more than one.
  options.auth.backend_url = backend.url() + "//";
  TestEngine engine(options);
  HttpReply reply = engine.get("/engine/v1/pallex/voices/nova-2/sample", engine.add_client("pallex"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ID3");
  // The double counts this exact path, so one hit shows that the address and the path were joined
  // with a single slash.
  EXPECT_EQ(backend.received("/media/voices/nova-2/sample").size(), 1u);
}

TEST_F(PallexRoutesTest, VoiceSampleCapAndTimeLimit) {
  const std::string base = backend_.url() + "/media/voices/";
  // Calls the fetch itself, so the time limit and the cap can be small. The dereference takes off
  // the optional added by held and leaves the result for the test to check.
  auto fetch = [&](const std::string& id, std::chrono::milliseconds limit, std::size_t cap) {
    return *run_on(engine_->executor(),
                   held(pallex_api::fetch_sample(engine_->executor(), base + id + "/sample", limit, cap)));
  };
  auto answer = [&](const std::string& id, BackendAnswer a) {
    backend_.set_answer("GET", "/media/voices/" + id + "/sample", std::move(a));
  };
  // The cap is inclusive: 1000 bytes pass under a cap of 1000 and 1001 do not. The chunked answer
  // sends 600 and 401 bytes, so it goes over only with its second piece and has to be counted as
  // it arrives.
  answer("exact", {200, std::string(1000, 'x'), "audio/mpeg"});
  answer("announced", {200, std::string(1001, 'x'), "audio/mpeg"});
  answer("chunked", {200, "", "audio/mpeg", {}, {std::string(600, 'x'), std::string(401, 'x')}});
  // The answer starts after 3 s, ten times the 300 ms limit used below, so the fetch gives up
  // before it has seen a status.
  answer("no-head", {200, "late", "audio/mpeg", 3s});
  // Both this answer and the next begin their body normally. This one then goes silent until the
  // time limit ends it, while the other breaks off.
  answer("stalled", {200, "", "audio/mpeg", {}, {"ID3"}, false, true});
  answer("broken", {200, "", "audio/mpeg", {}, {"ID3", "rest"}, true});

  auto exact = fetch("exact", 10s, 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 1000u);
  for (const char* id : {"announced", "chunked"}) {
    auto over = fetch(id, 10s, 1000);
    ASSERT_FALSE(over) << id;
    EXPECT_EQ(over.error(), "The response body is larger than 1000 bytes.") << id;
  }
  auto no_head = fetch("no-head", 300ms, 1000);
  ASSERT_FALSE(no_head);
  EXPECT_TRUE(no_head.error().starts_with("Could not reach Tessivar: ")) << no_head.error();
  // Failures while the body comes carry the client's text alone.
  for (const char* id : {"stalled", "broken"}) {
    auto cut = fetch(id, 300ms, 1000);
    ASSERT_FALSE(cut) << id;
    EXPECT_FALSE(cut.error().empty()) << id;
    EXPECT_FALSE(cut.error().starts_with("Could not reach")) << id << ": " << cut.error();
  }

  // The route's own cap, on a body that announces no length.
  std::vector<std::string> pieces(16, std::string(std::size_t{1} << 20, 'x'));
  // Sixteen pieces of 1 MiB are exactly 16,777,216 bytes, which would still be allowed. This one
  // byte takes the body over the cap.
  pieces.push_back("x");
  answer("long", {200, "", "audio/mpeg", {}, std::move(pieces)});
  HttpReply long_reply = engine_->get("/engine/v1/pallex/voices/long/sample", app_);
  // The overrun is found before the route replies, so the caller gets a proper error and not a
  // sample cut short.
  EXPECT_EQ(long_reply.status, 502);
  EXPECT_EQ(long_reply.body,
            R"({"error":{"code":"sample_failed","message":"The response body is larger than 16777216 bytes."}})");
}

}  // namespace
}  // namespace tessivar::pallex_routes_test
