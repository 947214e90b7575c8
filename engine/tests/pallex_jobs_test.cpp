// The creation job queue: the checks of a request, the bounded queue and its
// numbering, the worker with scripted runs, and the jobs listing route.
#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "library_sync/state.hpp"
#include "llm_events.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "runtime/events.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessivar::pallex_api {
namespace {

using namespace std::chrono_literals;
using testing::events_of;
using testing::run_on;
using testing::TestEngine;

// Counts pieces, not bytes: repeating a two-byte letter 4000 times gives 8000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The references are numbered from "image:0" and are made up; the checks here depend on how many
// there are.
JobRequest request(std::string kind, std::string prompt, std::size_t refs = 0) {
  JobRequest r;
  r.kind = std::move(kind);
  r.prompt = std::move(prompt);
  for (std::size_t i = 0; i < refs; ++i) r.refs.push_back("image:" + std::to_string(i));
  return r;
}

// Passing nullopt leaves project or version out, which is a different case from passing an empty
// string.
JobRequest model_request(std::size_t refs, std::optional<std::string> project, std::optional<std::string> version) {
  JobRequest r = request("3d", "a chair", refs);
  r.project = std::move(project);
  r.version = std::move(version);
  return r;
}

// Under a sanitizer a busy machine takes its time.
template <class F>
bool eventually(F done) {
  return testing::eventually(done, 10s);
}

// Runs that wait until the test releases them, by prompt: "fail" ends with
// a refusal, "throw" throws, anything else succeeds with one item.
class ScriptedRuns {
 public:
  // The returned closure captures this object, so it must outlive the worker that calls the run.
  JobRun run() {
    return [this](api::AppState& state, CreationJob job) -> boost::asio::awaitable<Result<RunOutcome, MediaError>> {
      // The gate is fetched before the lock below because gate_of takes the same mutex, which is
      // not recursive; calling it inside the block would deadlock.
      auto gate = gate_of(job.prompt);
      {
        // The lock lives in its own block so that it is released before the co_await. Held across
        // the suspension, it would block the test's readers and might be unlocked on another
        // thread.
        std::lock_guard lock(mu_);
        started_.push_back(job.prompt);
        // Records the job as the run received it, before mark_running changes it; " numbered"
        // would show that a queue position was left on it.
        seen_states_.push_back(job.state + (job.position ? " numbered" : ""));
        ++active_;
        max_active_ = std::max(max_active_, active_);
      }
      // The prompt is recorded first, so a test that sees a run in started() cannot yet rely on
      // its "running" event having been sent.
      mark_running(state, job.id, "m-" + job.prompt);
      (void)co_await gate->wait();
      {
        std::lock_guard lock(mu_);
        --active_;
      }
      // The outcome is chosen after the gate, so failing and throwing runs also hold their slot
      // until the test releases them.
      if (job.prompt.starts_with("throw")) throw std::runtime_error("the run broke");
      if (job.prompt.starts_with("fail"))
        co_return Err(MediaError{"It broke.", "media_paused", nlohmann::json{{"code", "media_paused"}}});
      co_return RunOutcome{2.5, {"image:" + job.prompt}, "included"};
    };
  }
  // Creates the gate if the run has not asked for it yet, so a test may release a prompt ahead of
  // its start.
  void release(const std::string& prompt) { gate_of(prompt)->notify_one(); }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> seen_states() {
    std::lock_guard lock(mu_);
    return seen_states_;
  }
  int max_active() {
    std::lock_guard lock(mu_);
    return max_active_;
  }

 private:
  // One gate per prompt, made by whichever side asks first. Jobs with the same prompt would share
  // a gate, and a release is meant for one run, so held jobs need distinct prompts.
  std::shared_ptr<runtime::Notify> gate_of(const std::string& prompt) {
    std::lock_guard lock(mu_);
    auto& gate = gates_[prompt];
    if (!gate) gate = std::make_shared<runtime::Notify>();
    return gate;
  }
  // Guards the members below it, which runs on the engine's threads write while the test thread
  // reads copies.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::Notify>> gates_;
  std::vector<std::string> started_, seen_states_;
  // The peak is updated together with the count under one lock, so a brief overshoot of the limit
  // is recorded even if no test looks at that moment.
  int active_ = 0, max_active_ = 0;
};

// Starts no worker: queued jobs stay where they are, so tests can check positions and events
// without a race.
class PallexJobsTest : public ::testing::Test {
 protected:
  api::AppState& state() { return engine_.state(); }
  CreationJobs& jobs() { return *state().creation_jobs; }

  Result<CreationJob, api::ErrorReply> enqueue(JobRequest r, std::optional<ResultSender> waiter = std::nullopt) {
    return enqueue_job(state(), "pallex", std::move(r), std::move(waiter));
  }
  // An ASSERT needs a function returning void, so a refusal is recorded with EXPECT and an empty
  // job is returned in its place.
  CreationJob queued(std::string prompt) {
    auto job = enqueue(request("image", std::move(prompt)));
    EXPECT_TRUE(job);
    return job ? *job : CreationJob{};
  }

  // What the subscription holds so far, by kind; reading takes it all.
  std::map<std::string, std::vector<nlohmann::json>> drain() {
    std::map<std::string, std::vector<nlohmann::json>> out;
    // Reads until nothing is pending and sorts by kind in one pass, keeping the order of arrival
    // within each kind. Items that are not engine events are skipped.
    while (auto next = events_.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out[e->kind].push_back(e->data);
    }
    return out;
  }

  ScriptedRuns runs_;  // outlives the engine's tasks that run it
  // Declared before the subscription, whose initializer already uses the engine's state.
  TestEngine engine_;
  runtime::EventSubscription events_ = runtime::subscribe(engine_.state().events);
};

TEST_F(PallexJobsTest, RequestChecksInOrder) {
  // 8000 bytes but 4000 characters, which tells a limit on characters from one on bytes.
  const std::string letters4000 = repeat("\xc3\xa9", 4000);  // two bytes each
  // Several cases break two rules at once to fix the order of the checks: prompt, kind, number of
  // pictures, then project and version. A blank prompt with kind "sound" is told about the prompt.
  // Limits are tried on both sides, such as 64 and 65 characters for a version.
  const struct {
    const char* what;
    JobRequest request;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"white space only", request("image", " \t\n\xe3\x80\x80 "), "Write a prompt first."},
      {"4000 two-byte letters", request("image", letters4000), nullptr},
      {"4000 letters within spaces", request("image", "  " + letters4000 + "\n"), nullptr},
      {"4001 two-byte letters", request("image", letters4000 + "\xc3\xa9"),
       "The prompt is too long (4000 characters at most)."},
      {"a kind in capitals", request("Image", "a cat"), "Use kind image, video or 3d."},
      {"an empty kind", request("", "a cat"), "Use kind image, video or 3d."},
      {"the prompt before the kind", request("sound", " "), "Write a prompt first."},
      {"9 pictures before the missing project", model_request(9, std::nullopt, std::nullopt),
       "Use up to eight images."},
      {"a version of 65", model_request(8, "p-1", repeat("v", 65)), "A 3D job needs a project and a version id."},
      {"no version", model_request(0, "p-1", std::nullopt), "A 3D job needs a project and a version id."},
      {"an underscore in the project", model_request(0, "p_1", "v1"), "A 3D job needs a project and a version id."},
      {"an empty project", model_request(0, "", "v1"), "A 3D job needs a project and a version id."},
      {"8 pictures, a project and a version of 64", model_request(8, "p-1", repeat("v", 64)), nullptr},
      {"5 pictures for an image", request("image", "a cat", 5), "Use up to four reference images."},
      {"4 pictures for an image", request("image", "a cat", 4), nullptr},
      {"5 pictures for a video", request("video", "a cat", 5), nullptr},
  };
  for (const auto& c : cases) {
    auto job = enqueue(c.request);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(job) << c.what << ": " << job.error().message;
      // The job keeps the trimmed prompt, and the length limit applies after trimming: 4000
      // letters with spaces around them pass.
      EXPECT_EQ(job->prompt, std::string(utf8::trim_space(c.request.prompt))) << c.what;
      EXPECT_EQ(job->request.prompt, job->prompt) << c.what;
      continue;
    }
    ASSERT_FALSE(job) << c.what;
    EXPECT_EQ(job.error().status, 400) << c.what;
    EXPECT_EQ(job.error().code, "invalid_job") << c.what;
    EXPECT_EQ(job.error().message, c.refusal) << c.what;
  }
  // Only the accepted ones were queued and announced.
  EXPECT_EQ(jobs().waiting().size(), 5u);
  // The five are the two prompts of 4000 letters, the 3D job with eight pictures, the image with
  // four and the video with five.
  EXPECT_EQ(events_of(events_, "pallex.job").size(), 5u);
}

TEST_F(PallexJobsTest, NewJobAsQueued) {
  JobRequest r = request("video", "  a boat  ");
  r.model = "kling";
  r.aspect = "landscape";
  // Taken before the job is queued, so it is a lower bound for the creation time.
  auto before = clock::unix_ms();
  auto job = enqueue(r);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id.size(), 32u);
  // An id is 32 characters of lower-case hexadecimal.
  EXPECT_EQ(job->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(job->app, "pallex");
  EXPECT_EQ(job->kind, "video");
  EXPECT_EQ(job->prompt, "a boat");
  EXPECT_EQ(job->state, "queued");
  EXPECT_EQ(job->position, 1u);
  EXPECT_EQ(job->model, "kling");
  EXPECT_GE(job->created_at, before);
  // The stored request should equal the one sent except for the trimmed prompt, so that one field
  // is adjusted before the comparison.
  r.prompt = "a boat";
  EXPECT_EQ(job->request, r);

  auto announced = events_of(events_, "pallex.job");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], job_value(*job));
  // Queuing leaves a wake-up pending. With no worker running, the test can take it itself.
  EXPECT_TRUE(jobs().wake().try_take()) << "the worker is woken";
}

TEST_F(PallexJobsTest, QueueHoldsTwentyAndDropsTheRefusedWaiter) {
  // Positions count from 1, so the twentieth job gets 20.
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(queued("job " + std::to_string(i)).position, std::uint64_t(i));
  (void)events_of(events_, "pallex.job");
  auto waiter = result_waiter();
  // The sender is moved into the call. After the refusal nobody keeps it, and its destruction is
  // what ends the receiver's wait below.
  auto full = enqueue(request("image", "one more"), std::move(waiter.sender));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, 429);
  EXPECT_EQ(full.error().code, "queue_full");
  EXPECT_EQ(full.error().message, "Too many jobs are waiting. Wait for some to finish.");
  EXPECT_EQ(jobs().waiting().size(), 20u);
  EXPECT_TRUE(events_of(events_, "pallex.job").empty());
  // Receives nothing instead of waiting forever, so a caller whose job was refused is not left
  // hanging.
  EXPECT_EQ(run_on(engine_.executor(), waiter.receiver.receive()), std::nullopt);
}

TEST_F(PallexJobsTest, RenumberingAfterTheFrontLeaves) {
  queued("a");
  auto b = queued("b");
  auto c = queued("c");
  (void)events_of(events_, "pallex.job");
  // Takes "a" away directly; the worker is not there to renumber, so the test calls that step
  // itself.
  ASSERT_TRUE(jobs().take_next());
  // "b" moves from 2 to 1 and "c" from 3 to 2. Each gets an event, in queue order, and the stored
  // positions change as well.
  renumber_queue(state());
  auto announced = events_of(events_, "pallex.job");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0]["id"], b.id);
  EXPECT_EQ(announced[0]["position"], 1);
  EXPECT_EQ(announced[1]["id"], c.id);
  EXPECT_EQ(announced[1]["position"], 2);
  auto waiting = jobs().waiting();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].position, 1u);
  EXPECT_EQ(waiting[1].position, 2u);
}

TEST_F(PallexJobsTest, MarkingRunningJobsOnly) {
  auto job = queued("a");
  (void)events_of(events_, "pallex.job");
  // Both marks look for the id among the running jobs, so for a job that is still waiting they
  // change nothing and send nothing.
  mark_running(state(), job.id, "m-1");
  mark_saving(state(), job.id);
  EXPECT_TRUE(events_of(events_, "pallex.job").empty()) << "a waiting job is not marked";
  EXPECT_EQ(jobs().waiting()[0].state, "queued");

  // Does by hand what the worker does on a start: the job leaves the queue and joins the running
  // list, where the marks can find it.
  jobs().add_running(*jobs().take_next());
  mark_running(state(), job.id, "m-1");
  auto running = events_of(events_, "pallex.job");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["state"], "running");
  EXPECT_EQ(running[0]["model"], "m-1");
  // Saving also sets the progress to 100 of 100, so the job shows as complete while its result is
  // being stored.
  mark_saving(state(), job.id);
  auto saving = events_of(events_, "pallex.job");
  ASSERT_EQ(saving.size(), 1u);
  EXPECT_EQ(saving[0]["state"], "saving");
  EXPECT_EQ(saving[0]["step"], 100);
  EXPECT_EQ(saving[0]["total"], 100);
  EXPECT_EQ(jobs().running()[0].state, "saving");

  ASSERT_TRUE(jobs().remove_running(job.id));
  // A late mark for a job that has left the running list is ignored, so it cannot bring back an
  // ended job.
  mark_running(state(), job.id, "m-2");
  EXPECT_TRUE(events_of(events_, "pallex.job").empty());
}

TEST(PallexJobValues, AspectNames) {
  // A name or its ratio gives the ratio. Matching is exact, so "Landscape" and the unsupported
  // "4:3" give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1:1", "1:1"},       {"square", "1:1"},           {"16:9", "16:9"},      {"landscape", "16:9"}, {"9:16", "9:16"},
      {"portrait", "9:16"}, {"Landscape", std::nullopt}, {"4:3", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, ratio] : cases) EXPECT_EQ(aspect_ratio(name), ratio) << name;
}

TEST(PallexJobValues, ProjectIds) {
  // Sixteen times "aZ9-" makes 64 characters, the longest id allowed, from the letters, digits and
  // hyphen that are permitted. Underscores, spaces, letters outside ASCII and an empty id are
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {repeat("aZ9-", 16), true}, {"a", true}, {repeat("a", 65), false}, {"", false}, {"a_b", false}, {"a b", false},
      {"\xc3\xa9", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_id(id), valid) << id;
}

TEST(PallexJobValues, WaiterAnsweredOnce) {
  TestEngine engine;
  auto waiter = result_waiter();
  CreationJob first;
  first.id = "first";
  CreationJob second;
  second.id = "second";
  waiter.sender.send(first);
  // The first answer stands and the second send has no effect, so two places trying to answer the
  // same job do no harm.
  waiter.sender.send(second);
  auto got = run_on(engine.executor(), waiter.receiver.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "first");
}

class PallexWorkerTest : public PallexJobsTest {
 protected:
  // An hour's fallback: every start the tests see came from a wake-up.
  void start_worker(std::chrono::milliseconds fallback = 1h) {
    runtime::spawn(engine_.executor(), job_worker(engine_.state_handle(), {.run = runs_.run(), .fallback = fallback}),
                   "test creation worker");
  }
  // Accepts more than n, since runs start on the engine's threads and the count may pass n between
  // two polls.
  bool started(std::size_t n) {
    return eventually([&] { return runs_.started().size() >= n; });
  }
  // Needs exact counts. The two lists are read one after the other, so a job on its way between
  // them can give a passing mismatch, which the polling rides out.
  bool settled(std::size_t running, std::size_t waiting) {
    return eventually([&] { return jobs().running().size() == running && jobs().waiting().size() == waiting; });
  }
  // Each job's states in the order its events came.
  std::map<std::string, std::vector<std::string>> states_by_job(const std::vector<nlohmann::json>& events) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : events) out[e["prompt"].get<std::string>()].push_back(e["state"].get<std::string>());
    return out;
  }
  // Stays a null JSON value when no event has that prompt.
  nlohmann::json last_of(const std::vector<nlohmann::json>& events, const std::string& prompt) {
    nlohmann::json last;
    for (const auto& e : events)
      if (e["prompt"] == prompt) last = e;
    return last;
  }
};

TEST_F(PallexWorkerTest, FourAtOnceOldestFirstWithEveryOutcome) {
  const std::vector<std::string> prompts = {"ok 1", "fail 2", "throw 3", "ok 4", "ok 5", "ok 6"};
  // All seven jobs are queued before the worker starts; otherwise the number of "queued" events
  // per job would depend on timing.
  for (const auto& p : prompts) queued(p);
  auto waiter = result_waiter();
  auto waited = enqueue(request("image", "fail 7"), std::move(waiter.sender));
  ASSERT_TRUE(waited);
  start_worker();

  ASSERT_TRUE(started(4));
  // Seven jobs with four slots leave three waiting: "ok 5", "ok 6" and "fail 7".
  ASSERT_TRUE(settled(4, 3));
  EXPECT_EQ(runs_.started(), (std::vector<std::string>{"ok 1", "fail 2", "throw 3", "ok 4"}));
  EXPECT_EQ(state().lifecycle->jobs(), 4u) << "each running job holds an activity guard";
  auto waiting = jobs().waiting();
  EXPECT_EQ(waiting[0].prompt, "ok 5");
  EXPECT_EQ(waiting[0].position, 1u);

  // One release frees one slot, so the next start is known. A failed run frees its slot just like
  // a successful one, and so does the throwing run after it.
  runs_.release("fail 2");
  ASSERT_TRUE(started(5));
  EXPECT_EQ(runs_.started()[4], "ok 5");
  runs_.release("throw 3");
  ASSERT_TRUE(started(6));
  EXPECT_EQ(runs_.started()[5], "ok 6");
  // Two slots were refilled, so four jobs run again and only "fail 7" waits.
  ASSERT_TRUE(settled(4, 1));
  // "fail 7" may not have started when it is released. The gate has to keep that release until its
  // run waits, or the queue would never empty.
  for (const auto& p : {"ok 1", "ok 4", "ok 5", "ok 6", "fail 7"}) runs_.release(p);
  ASSERT_TRUE(settled(0, 0));
  EXPECT_EQ(runs_.max_active(), 4);
  // Polled, because an activity guard may be dropped a little after its job leaves the running
  // list.
  EXPECT_TRUE(eventually([&] { return state().lifecycle->jobs() == 0; }));

  // Every run saw its job started and unnumbered.
  for (const auto& s : runs_.seen_states()) EXPECT_EQ(s, "starting");
  auto all = drain();
  const auto& announced = all["pallex.job"];
  auto states = states_by_job(announced);
  // "ok 1" is at the front from the start and is never renumbered, so it is announced as queued
  // once.
  EXPECT_EQ(states["ok 1"], (std::vector<std::string>{"queued", "starting", "running", "done"}));
  // Queued at 2, then moved to 1 when "ok 1" started, which makes two "queued" events. By the same
  // count "ok 6" has six, for positions 6 down to 1.
  EXPECT_EQ(states["fail 2"], (std::vector<std::string>{"queued", "queued", "starting", "running", "error"}));
  // Renumbered as the jobs ahead of it started.
  EXPECT_EQ(states["ok 6"], (std::vector<std::string>{"queued", "queued", "queued", "queued", "queued", "queued",
                                                      "starting", "running", "done"}));

  auto done = last_of(announced, "ok 1");
  EXPECT_EQ(done["items"], nlohmann::json::array({"image:ok 1"}));
  EXPECT_EQ(done["credits"], 2.5);
  EXPECT_EQ(done["billed"], "included");
  EXPECT_EQ(done["model"], "m-ok 1");
  EXPECT_EQ(done["error"], nullptr);
  // The position is cleared when a job starts, so an ended job shows null and not its last number.
  EXPECT_EQ(done["position"], nullptr);
  auto failed = last_of(announced, "fail 2");
  EXPECT_EQ(failed["items"], nlohmann::json::array());
  EXPECT_EQ(failed["error"], "It broke.");
  EXPECT_EQ(failed["code"], "media_paused");
  EXPECT_EQ(failed["detail"], (nlohmann::json{{"code", "media_paused"}}));
  EXPECT_EQ(failed["credits"], nullptr);
  auto broke = last_of(announced, "throw 3");
  EXPECT_EQ(broke["state"], "error");
  // An exception is caught by the worker and reported with the fixed text kRunBroke and no code.
  // It ends that job but neither the worker nor the other runs.
  EXPECT_EQ(broke["error"], kRunBroke);
  EXPECT_EQ(broke["code"], nullptr);

  // One change of the library per job that made something, and the backup
  // is woken for it.
  EXPECT_EQ(all["library.changed"], std::vector<nlohmann::json>(4, nlohmann::json::object()));
  EXPECT_TRUE(state().library_sync->wake().try_take());

  // Read long after the job ended: the answer is kept until the receiver asks for it. The waiter
  // gets the ended job also when it failed.
  auto answered = run_on(engine_.executor(), waiter.receiver.receive());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->id, waited->id);
  EXPECT_EQ(answered->state, "error");
  EXPECT_EQ(answered->error, "It broke.");
}

TEST_F(PallexWorkerTest, LibraryChangedOnlyAfterSuccess) {
  // Here the worker runs before the jobs arrive, so with the hour-long fallback it is the wake-up
  // from queuing that starts them.
  start_worker();
  queued("fail a");
  queued("ok b");
  ASSERT_TRUE(started(2));
  runs_.release("fail a");
  // Once the failed job has left the running list, neither an event nor a wake-up of the backup
  // may have followed from it.
  ASSERT_TRUE(settled(1, 0));
  EXPECT_TRUE(events_of(events_, "library.changed").empty());
  EXPECT_FALSE(state().library_sync->wake().try_take());
  runs_.release("ok b");
  ASSERT_TRUE(settled(0, 0));
  // Polled, since the wake-up may follow shortly after the job leaves the running list.
  EXPECT_TRUE(eventually([&] { return state().library_sync->wake().try_take(); }));
  auto changed = events_of(events_, "library.changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], nlohmann::json::object());
}

TEST_F(PallexWorkerTest, FallbackWaitFindsAJobWithoutWakeUp) {
  // The short fallback makes the worker look at the queue again by itself after 50 ms.
  start_worker(50ms);
  // Put in past enqueue_job, which would wake the worker.
  ASSERT_TRUE(jobs().admit(
      [](std::uint64_t position) {
        // The queue works out the position and passes it in; the builder only has to put it on the
        // job it returns.
        CreationJob job;
        job.id = "quiet";
        job.prompt = "ok quiet";
        job.state = "queued";
        job.position = position;
        return job;
      },
      std::nullopt, [](const CreationJob&) {}));
  EXPECT_TRUE(started(1));
  runs_.release("ok quiet");
  EXPECT_TRUE(settled(0, 0));
}

// The announcement runs before the worker can take the job, so its
// "queued" comes before its "starting" whichever thread each runs on.
TEST_F(PallexWorkerTest, AQueuedJobIsAnnouncedBeforeTheWorkerCanTakeIt) {
  // Declared outside the callback on purpose. The future of std::async waits in its destructor, so
  // one local to the callback would wait for a take that cannot finish until the callback returns.
  std::future<std::optional<CreationJob>> taken;
  ASSERT_TRUE(jobs().admit(
      [](std::uint64_t position) {
        CreationJob job;
        job.id = "first";
        job.state = "queued";
        job.position = position;
        return job;
      },
      std::nullopt,
      [&](const CreationJob& queued) {
        EXPECT_EQ(queued.id, "first");
        // The take runs on a second thread because it is expected to block; done within the
        // callback it would wait on itself.
        taken = std::async(std::launch::async, [&] { return jobs().take_next(); });
        // A timeout is the wanted result here: after 200 ms the take is still held back by the
        // announcement.
        EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "taken while it was being announced";
      }));
  // With admit finished, the blocked take goes through and returns the job that was announced.
  auto job = taken.get();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "first");
}

TEST_F(PallexWorkerTest, HoldsTwentyFourAndListsThem) {
  const std::string hub = engine_.add_client("hub");
  auto empty = json::parse(engine_.get("/engine/v1/pallex", hub).body);
  ASSERT_TRUE(empty);
  // With nothing queued the keys are still present, as empty arrays, an empty object or null, so a
  // client need not test for missing keys.
  EXPECT_EQ(*empty, (nlohmann::json{{"backend", nullptr},
                                    {"cloud", true},
                                    {"current", nullptr},
                                    {"packs", nlohmann::json::object()},
                                    {"queue", nlohmann::json::array()},
                                    {"running", nlohmann::json::array()},
                                    {"server", nullptr}}));

  start_worker();
  for (int i = 1; i <= 5; ++i) queued("ok " + std::to_string(i));
  ASSERT_TRUE(started(4));
  ASSERT_TRUE(settled(4, 1));
  auto listed = json::parse(engine_.get("/engine/v1/pallex", hub).body);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["running"].size(), 4u);
  // Running jobs are listed in the order they started, oldest first.
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*listed)["running"][i]["prompt"], "ok " + std::to_string(i + 1));
  ASSERT_EQ((*listed)["queue"].size(), 1u);
  EXPECT_EQ((*listed)["queue"][0]["prompt"], "ok 5");
  EXPECT_EQ((*listed)["queue"][0]["position"], 1);
  // "current" repeats the first running job, and becomes null once nothing runs.
  EXPECT_EQ((*listed)["current"], (*listed)["running"][0]);
  EXPECT_EQ((*listed)["cloud"], true);

  // "ok 5" is already waiting, so nineteen more bring the queue to its limit of 20. With the four
  // running, 24 jobs are held and the 25th is refused.
  for (int i = 6; i <= 24; ++i) queued("ok " + std::to_string(i));
  ASSERT_TRUE(settled(4, 20));
  auto full = enqueue(request("image", "ok 25"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "queue_full");

  // Most of these releases come before their runs start. Each prompt has its own gate, so a
  // release reaches its run whichever slot opens first.
  for (int i = 1; i <= 24; ++i) runs_.release("ok " + std::to_string(i));
  ASSERT_TRUE(settled(0, 0));
  auto after = json::parse(engine_.get("/engine/v1/pallex", hub).body);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["running"], nlohmann::json::array());
  EXPECT_EQ((*after)["current"], nullptr);
}

}  // namespace
}  // namespace tessivar::pallex_api
