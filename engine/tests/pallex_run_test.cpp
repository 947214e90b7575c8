// The creation job run against the backend double, signed in through the
// identity double, with quick polls: every failure in the order the run
// meets it, the model choice, the submit body, polling, the results in the
// library and the credits, end to end through the worker.
#include "api/app_state.hpp"
#include "crypto/base64.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "library/operations.hpp"
#include "library/store.hpp"
#include "llm_events.hpp"
#include "pallex/stores.hpp"
#include "pallex_api/jobs.hpp"
#include "pallex_api/queue.hpp"
#include "pallex_api/run.hpp"
#include "pallex_test_files.hpp"
#include "paths/paths.hpp"
#include "runtime/deadline.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::pallex_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::BackendAnswer;
using pallex_api::CreationJob;
using pallex_api::JobRequest;
using pallex_testing::answer_of;
using pallex_testing::be32;
using pallex_testing::parsed;
using pallex_testing::png_of;
using pallex_testing::slurp;
using pallex_testing::write_file;
using testing::run_on;
using testing::TestEngine;
using testing::TestEngineOptions;

// The identity double is built with this id and the engine's auth config gets it too. The two have
// to agree for the sign-in in SetUp to go through.
constexpr const char* kClientId = "test-client";

// Low byte first, as the binary glTF container wants its numbers; the MP4 below uses be32 instead.
// The braces build the string from four chars, so zero bytes stay in it: le32(48) is 0x30 followed
// by three zeros, still four bytes long.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Only the opening bytes are those of a JPEG, enough for SubmitBodies to expect image/jpeg. The
// space after \xe0 ends the hex escape; without it the "a" would be read as one more hex digit.
const std::string kJpeg = "\xff\xd8\xff\xe0 a jpeg";
// Two MP4 boxes whose sizes count their own four size bytes: 4 + 8 for "ftypisom" is 12, and 4 +
// 10 for "mdatframes" is 14. A change of either text needs a new number.
const std::string kMp4 = be32(12) + "ftypisom" + be32(14) + "mdatframes";
// The smallest GLB with a JSON chunk. The marking step has to be able to extend it, since
// VideosAndModels looks for an added extension in the stored copy.
const std::string kGlb = [] {
  // A GLB chunk has to be a multiple of four bytes long, and JSON is padded with spaces. These 27
  // characters become 28.
  std::string j = R"({"asset":{"version":"2.0"}})";
  while (j.size() % 4) j += ' ';
  // Twelve bytes of file header and eight of chunk header make the 20. With 28 bytes of JSON the
  // total length field says 48 and the chunk length field says 28.
  return "glTF" + le32(2) + le32(static_cast<std::uint32_t>(20 + j.size())) +
         le32(static_cast<std::uint32_t>(j.size())) + "JSON" + j;
}();

// The progress is taken as any JSON value, so a test can also send a text or a number outside 0 to
// 100.
BackendAnswer processing(nlohmann::json progress) {
  return answer_of({{"status", "processing"}, {"progress", std::move(progress)}});
}

// The order and the gaps matter to the tests. A plain model stands before the featured one of its
// kind, edit-none has neither a name nor maxInputs, vid-2 has "true" as a text, and the last entry
// is no object. Adding or moving a row can change which model a job without a picked one gets.
const nlohmann::json kModels = parsed(R"({"models":[
  {"id":"img-plain","kind":"image","name":"Plain","featured":false},
  {"id":"img-star","kind":"image","name":"Star","featured":true},
  {"id":"edit-plain","kind":"edit","name":"Edit Plain","maxInputs":4},
  {"id":"edit-star","kind":"edit","name":"Edit Star","featured":true,"maxInputs":4},
  {"id":"edit-none","kind":"edit"},
  {"id":"edit-one","kind":"edit","name":"Edit One","maxInputs":1},
  {"id":"vid","kind":"video","name":"Motion","maxInputs":1,"defaultDuration":5},
  {"id":"vid-2","kind":"video","featured":"true","maxInputs":1},
  {"id":"mesh","kind":"3d","name":"Mesh","featured":true,"maxInputs":4},
  "not an entry"
],"open":true})");

JobRequest image_job(std::string prompt = "a cat") {
  JobRequest r;
  r.kind = "image";
  r.prompt = std::move(prompt);
  return r;
}
JobRequest video_job() {
  JobRequest r;
  r.kind = "video";
  r.prompt = "a boat";
  return r;
}
// The project and version become the stored file's place, chair-1/v1.glb, and the item id
// model:chair-1 that VideosAndModels expects.
JobRequest model_job() {
  JobRequest r;
  r.kind = "3d";
  r.prompt = "a chair";
  r.project = "chair-1";
  r.version = "v1";
  return r;
}

const nlohmann::json kBrand = parsed(
    R"({"id":"acme","name":"Acme","colors":{"primary":"#1e3a8a","secondary":"#ff0000","background":"#ffffff"}})");
// What the run makes of kBrand: #1e3a8a is named dark blue, #ff0000 vivid red and #ffffff white,
// with the primary colour called the main one. It changes together with the colours above.
constexpr const char* kBrandSentence =
    "Color palette: dark blue main color, vivid red secondary color on a white background.";

// Each test gets its own signed-in engine with a creation worker running in it. A test sets the
// double's answers, hands a request to ended(), which queues it and blocks until the worker has
// finished it, and then looks at the returned job, the requests the double received, the events
// and the files on disk.
class PallexRunTest : public ::testing::Test {
 protected:
  // The order counts. The auth config needs a working identity double, the sign-in needs the
  // engine, and the answers are in place before the worker starts. Subscribing comes last, so what
  // was published during the sign-in is not in the tests' event lists.
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClientId);
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    testing::sign_in(*engine_, hub_);
    default_answers();
    // The lambda reads timing_ anew for each job, which lets a test shorten the limit between two
    // jobs. It holds this, so the engine must not outlive the fixture's other members; see their
    // order below.
    runtime::spawn(engine_->executor(),
                   pallex_api::job_worker(
                       engine_->state_handle(),
                       {.run = [this](api::AppState& s,
                                      CreationJob job) { return pallex_api::run_job(s, std::move(job), timing_); }}),
                   "test creation worker");
    events_.emplace(runtime::subscribe(state().events));
  }

  api::AppState& state() { return engine_->state(); }

  // The model list afresh from the double, not from the cache.
  void set_models(const nlohmann::json& list) {
    backend_.set_answer("GET", "/media/models", answer_of(list));
    // A fresh cache makes the next job ask the double again. The failure table depends on it: it
    // counts the requests for the list to tell how far a job came.
    state().media_models = std::make_shared<pallex_api::MediaModelCache>();
  }
  void set_status(std::vector<BackendAnswer> answers) {
    // The answers are given in order, one a poll, and the last one has to go on answering:
    // ModelChoice sets a single success and runs several jobs against it, and the time limit case
    // polls one "processing" until the limit.
    backend_.set_answers("GET", "/media/jobs/h-1", std::move(answers));
  }
  // The base state is a job h-1 that succeeds on its first poll with no outputs, which for an
  // image job is a normal end. The failure table calls this before each case, so whatever a scene
  // changes in the double, the timing or the library hook must be put back here.
  void default_answers() {
    set_models(kModels);
    backend_.set_answer("POST", "/media/jobs", answer_of({{"id", "h-1"}}));
    set_status({answer_of({{"status", "success"}, {"outputs", nlohmann::json::array()}, {"credits", 1.5}})});
    timing_ = kQuick;
    // Takes away the hook that the vanishing-file case leaves behind, which would otherwise stay
    // in place for the cases after it.
    state().library->set_before_store_for_tests(nullptr);
  }
  // A result file the double serves.
  std::string result(const std::string& name, std::string bytes, std::string type = "application/octet-stream") {
    backend_.set_answer("GET", "/results/" + name, BackendAnswer{200, std::move(bytes), std::move(type)});
    return backend_.url() + "/results/" + name;
  }
  // The status and outputs are written last and win over the same keys in extra. Extra is for what
  // stands beside them, such as credits and source.
  void succeed_with(const std::vector<std::string>& outputs, nlohmann::json extra = nlohmann::json::object()) {
    extra["status"] = "success";
    extra["outputs"] = outputs;
    set_status({answer_of(extra)});
  }

  // Library items the jobs pick.
  std::string add_image(const std::string& bytes) {
    auto id = pallex::save_image(pallex::Media::bytes(bytes), pallex::CreationDetails{.prompt = "a picked one"});
    EXPECT_TRUE(id) << id.error();
    // The picture was saved behind the library's back, so its cached listing has to go before a
    // job or item_path can find the new item.
    library::invalidate_cache(*state().library);
    return "image:" + id.value_or("");
  }
  std::string add_video() {
    auto id = pallex::save_video(pallex::Media::bytes(kMp4), std::nullopt, pallex::CreationDetails{.prompt = "clip"});
    EXPECT_TRUE(id) << id.error();
    library::invalidate_cache(*state().library);
    return "video:" + id.value_or("");
  }
  // For an unknown id this records a failure and gives an empty path, so the test goes on to its
  // next check instead of reading through an empty optional.
  fs::path item_path(const std::string& id) {
    auto item = library::find_item(*state().library, id);
    EXPECT_TRUE(item) << id;
    return item ? fs::path(item->disk_path) : fs::path();
  }
  // The text is written as it is, without being parsed, so a test can also save a brand file that
  // is not JSON.
  void save_brand(const std::string& id, std::string_view text) {
    write_file(paths::home_root() / "design-systems" / (id + ".json"), text);
  }

  // The job queued for "pallex", as it ended.
  CreationJob ended(JobRequest request) {
    // The waiter's sender travels with the job and its receiver gets the finished job. The wait is
    // bounded at 30 seconds, so a job that never ends fails the test instead of hanging it. When
    // queueing is refused or nothing arrives, the failure is recorded and an empty job returned.
    auto waiter = pallex_api::result_waiter();
    auto job = pallex_api::enqueue_job(state(), "pallex", std::move(request), std::move(waiter.sender));
    EXPECT_TRUE(job) << (job ? "" : job.error().message);
    if (!job) return {};
    auto got =
        run_on(engine_->executor(), runtime::before(std::chrono::steady_clock::now() + 30s, waiter.receiver.receive()));
    EXPECT_TRUE(got && *got) << "the job did not end";
    return got && *got ? **got : CreationJob{};
  }
  // The body of the last submit.
  nlohmann::json last_submit() {
    // The polls go to /media/jobs/h-1, a path of its own, so the last request here is a submit.
    // With no submit yet the result is a null value, which equals none of the expected bodies.
    auto sent = backend_.received("/media/jobs");
    return sent.empty() ? nlohmann::json() : parsed(sent.back().body);
  }
  // Reads what has arrived so far without waiting and empties the subscription, so a call before a
  // job clears the earlier events. Entries that are not an EngineEvent are dropped.
  std::vector<runtime::EngineEvent> drain() {
    std::vector<runtime::EngineEvent> out;
    while (auto next = events_->try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*next)) out.push_back(*e);
    }
    return out;
  }
  std::vector<nlohmann::json> of_kind(const std::vector<runtime::EngineEvent>& events, std::string_view kind) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e.data);
    return out;
  }
  nlohmann::json usage_rows() { return usage::view(*state().usage)["rows"]; }

  // Polls every 2 ms keep the tests short, while 30 seconds is far more than a job against the
  // double needs. Only the time limit case sets a lower limit.
  static constexpr pallex_api::PollTiming kQuick{.image = 2ms, .video_and_3d = 2ms, .limit = 30s};

  // Members are built from top to bottom and destroyed in reverse. The identity double comes first
  // because ca_ takes its CA file, and the engine stands after the doubles, ca_ and timing_, so it
  // is gone before anything its worker uses.
  doubles::IdentityDouble identity_{kClientId};
  doubles::BackendDouble backend_;
  // Set while the fixture is built, before SetUp makes the engine, so that HTTPS requests to the
  // identity double accept its test CA.
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  pallex_api::PollTiming timing_ = kQuick;
  std::unique_ptr<TestEngine> engine_;
  std::string hub_;
  // Optional because the subscription needs the running engine, which exists only from SetUp on.
  std::optional<runtime::EventSubscription> events_;
};

// The table follows the run's own order: brand, model list, model choice, picked images, submit,
// polling, results. A case breaks one step and expects that step's message, so a check moved to
// another place in the run shows up here.
TEST_F(PallexRunTest, FailuresInTheOrderTheRunMeetsThem) {
  const std::string video = add_video();
  // One byte over the limit and exactly at it: 8388609 and 8388608 bytes for 8 MiB. The second
  // must be stored without growing, as a single added byte would push it over.
  const std::string big = add_image(std::string(pallex_api::kMaxPickedBytes + 1, 'x'));
  const std::string exact = add_image(std::string(pallex_api::kMaxPickedBytes, 'x'));
  const std::string vanishing = add_image(png_of(2, 2));
  // The path is looked up now, while the file is still there. The hook that deletes it later runs
  // inside a library call and needs nothing but the path.
  const std::string vanishing_file = item_path(vanishing).string();
  const std::string picture = add_image(png_of(4, 3));
  // The longest brand id that is looked up. The 65-letter case is its neighbour and is turned down
  // without reaching the model list.
  const std::string letters64(64, 'b');
  save_brand(letters64, R"({"name":"B","colors":{"primary":"#ff0000"}})");
  save_brand("plain", R"({"name":"Plain","colors":{}})");
  save_brand("garbled", "{not json");
  save_brand("acme", kBrand.dump());
  auto with_brand = [](std::string brand) {
    JobRequest r = image_job();
    r.brand = std::move(brand);
    return r;
  };
  auto with_refs = [](std::vector<std::string> refs, std::optional<std::string> model = std::nullopt) {
    JobRequest r = image_job();
    r.refs = std::move(refs);
    r.model = std::move(model);
    return r;
  };
  // Works only because default_answers has just emptied the model cache; a cached list would hide
  // the 503.
  auto models_down = [&] { backend_.set_answer("GET", "/media/models", BackendAnswer{503, ""}); };

  const struct {
    const char* what;
    // A function and not a ready request, because it must run after default_answers in the loop.
    // Answers set while the table is being built would be overwritten before the job starts.
    std::function<JobRequest()> scene;  // sets the double and returns the request
    std::optional<std::string> message;  // none: any message (the system's own text)
    std::optional<std::string> code;
    const char* detail;  // compact; null: none
    bool hosted = true;  // whether the model list was asked for
  } cases[] = {
      {"a brand id of 65 letters, before the model list",
       [&] {
         // The 503 is a tripwire. Had the run asked for the models first, the message would be the
         // one about HTTP 503 and not the brand's.
         models_down();
         return with_brand(std::string(65, 'b'));
       },
       "The picked brand is no longer saved.",
       {},
       nullptr,
       false},
      {"a brand id with an underscore",
       [&] { return with_brand("ac_me"); },
       "The picked brand is no longer saved.",
       {},
       nullptr,
       false},
      {"a brand not saved",
       [&] { return with_brand("gone"); },
       "The picked brand is no longer saved.",
       {},
       nullptr,
       false},
      {"a brand file that is not JSON",
       [&] { return with_brand("garbled"); },
       "The picked brand is no longer saved.",
       {},
       nullptr,
       false},
      {"a brand without colours, before the model list",
       [&] {
         models_down();
         return with_brand("plain");
       },
       "The picked brand has no colors.",
       {},
       nullptr,
       false},
      {"a brand id of 64 letters is looked up",
       [&] {
         // Here the 503 message is the proof that the brand got through: it is saved, has a
         // colour, and the run went on to the model list.
         models_down();
         return with_brand(letters64);
       },
       "Could not read the cloud models (HTTP 503).",
       {},
       nullptr},
      {"the model list refused",
       [&] {
         models_down();
         return image_job();
       },
       "Could not read the cloud models (HTTP 503).",
       {},
       nullptr},
      {"a picked model gone", [&] { return with_refs({}, "flux-9"); },
       "The picked model is not available anymore. Pick another one.", "model_unavailable", nullptr},
      {"no model of the wanted kind",
       [&] {
         set_models(parsed(R"({"models":[{"id":"vid","kind":"video"}]})"));
         return image_job();
       },
       "No cloud model can do this right now.",
       {},
       nullptr},
      {"a picked image not in the library",
       [&] {
         // The first pick is fine and the second unknown, so one good picture does not carry the
         // job past the check.
         return with_refs({picture, "image:0123456789abcdef"});
       },
       "A picked image is no longer in the library.",
       {},
       nullptr},
      {"a picked video", [&] { return with_refs({video}); }, "Only images can be used here.", {}, nullptr},
      {"a picked image whose file goes once it is listed",
       [&] {
         // Between the listing's scan and the read of the file.
         state().library->set_before_store_for_tests([&] {
           // With an error_code the removal does not throw into the library's call, also when the
           // hook runs again after the file has gone.
           std::error_code ec;
           fs::remove(vanishing_file, ec);
         });
         return with_refs({vanishing});
       },
       "Could not read a picked image: No such file or directory (os error 2)",
       {},
       nullptr},
      {"a picked image over 8 MiB",
       [&] { return with_refs({big}); },
       "A picked image is too big (8 MB at most).",
       {},
       nullptr},
      {"8 MiB is loaded; a model without maxInputs takes none",
       [&] { return with_refs({exact}, "edit-none"); },
       "This model takes at most 0 image(s).",
       {},
       nullptr},
      {"more images than the model takes",
       [&] {
         // The same picture twice counts as two images, one more than edit-one takes. The message
         // opens with the model's name, where the nameless edit-none above gets "This model".
         return with_refs({picture, picture}, "edit-one");
       },
       "Edit One takes at most 1 image(s).",
       {},
       nullptr},
      {"the submit refused",
       [&] {
         // The service's "Pay." is replaced by the engine's own text for this code, while the code
         // and the detail pass through unchanged. Compare not_found below, which keeps the
         // service's message.
         backend_.set_answer("POST", "/media/jobs",
                             BackendAnswer{402, R"({"error":{"code":"insufficient_credits","message":"Pay."}})"});
         return image_job();
       },
       "Not enough credits for this. Top up to keep going.", "insufficient_credits",
       R"({"code":"insufficient_credits","message":"Pay."})"},
      {"a submit answer without an id",
       [&] {
         // The id has to be a text; the number 7 is treated like no id at all.
         backend_.set_answer("POST", "/media/jobs", answer_of({{"id", 7}}));
         return image_job();
       },
       "Tessivar did not start the job.",
       {},
       nullptr},
      {"a submit answer whose id is no path segment",
       [&] {
         // As a path segment ".." would climb to the parent, and percent-encoding leaves dots as
         // they are, so it is refused outright. An id that only contains dots and a slash is
         // encoded instead; see TheServicesIdIsOneSegmentOfTheStatusPath.
         backend_.set_answer("POST", "/media/jobs", answer_of({{"id", ".."}}));
         return image_job();
       },
       "Tessivar did not start the job.",
       {},
       nullptr},
      {"the time limit",
       [&] {
         // The job polls every 2 ms and hears "processing" until 40 ms have passed. The next
         // default_answers restores the long limit.
         timing_.limit = 40ms;
         set_status({processing(10)});
         return image_job();
       },
       "The job took too long. If it finishes later, it is not charged twice.",
       {},
       nullptr},
      {"the job unknown to the service",
       [&] {
         // A not_found ends the job at once. Other refusals while polling are passed over, as the
         // Polling test shows with a 503.
         set_status({BackendAnswer{404, R"({"error":{"code":"not_found","message":"No such job."}})"}});
         return image_job();
       },
       "No such job.", "not_found", R"({"code":"not_found","message":"No such job."})"},
      {"a failed job with its error",
       [&] {
         set_status({answer_of({{"status", "failed"}, {"error", "It broke."}})});
         return image_job();
       },
       "It broke.",
       {},
       nullptr},
      {"a failed job with an empty error",
       [&] {
         // An empty error is still a text and is kept as it is. Only an error of another type,
         // like the 3 in the next case, gives way to the standard sentence.
         set_status({answer_of({{"status", "failed"}, {"error", ""}})});
         return image_job();
       },
       "",
       {},
       nullptr},
      {"a failed job without an error text",
       [&] {
         set_status({answer_of({{"status", "failed"}, {"error", 3}})});
         return image_job();
       },
       "The job failed. It was not charged.",
       {},
       nullptr},
      {"a status answer without status",
       [&] {
         // No status at all counts as failed, not as still running, so the job ends on the first
         // poll.
         set_status({answer_of({{"progress", 50}})});
         return image_job();
       },
       "The job failed. It was not charged.",
       {},
       nullptr},
      {"a 3D model without outputs",
       [&] {
         // Empty outputs are an error for a 3D job only: default_answers gives an image job the
         // same and it ends as done. The 4 credits in the answer must not reach the job or the
         // usage book.
         succeed_with({}, {{"credits", 4}});
         return model_job();
       },
       "The model came back empty.",
       {},
       nullptr},
      {"a result that cannot be downloaded",
       [&] {
         succeed_with({backend_.url() + "/results/gone.png"}, {{"credits", 2}});
         backend_.set_answer("GET", "/results/gone.png", BackendAnswer{404, ""});
         return image_job();
       },
       "Could not download the result (HTTP 404).",
       {},
       nullptr},
      {"a result that cannot be stored",
       [&] {
         succeed_with({result("a.png", png_of(8, 8))}, {{"credits", 2}});
         // A file where the day folders go.
         fs::rename(paths::home_root() / "images", paths::home_root() / "images.kept");
         // A plain file now has the folder's name, so no day folder can be made. Nothing moves
         // images.kept back, not even default_answers, so this scene has to stay last in the
         // table.
         write_file(paths::home_root() / "images", "in the way");
         return image_job();
       },
       std::nullopt,
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    default_answers();
    // The double keeps the requests of the earlier cases, so only a growing count shows that this
    // job asked for the list.
    const std::size_t lists_before = backend_.received("/media/models").size();
    CreationJob job = ended(c.scene());
    EXPECT_EQ(job.state, "error") << c.what;
    if (c.message) {
      EXPECT_EQ(job.error, c.message) << c.what;
    } else {
      EXPECT_FALSE(job.error.value_or("").empty()) << c.what;
    }
    EXPECT_EQ(job.code, c.code) << c.what;
    // A case without a detail compares with a JSON null, so a detail that turns up unexpectedly
    // fails too.
    EXPECT_EQ(c.detail ? parsed(c.detail) : nlohmann::json(), job.detail) << c.what;
    EXPECT_TRUE(job.items.empty()) << c.what;
    EXPECT_EQ(job.credits, std::nullopt) << c.what;
    EXPECT_EQ(backend_.received("/media/models").size() > lists_before, c.hosted) << c.what;
  }
  EXPECT_EQ(usage_rows(), nlohmann::json::array()) << "a run that fails books nothing";
}

TEST_F(PallexRunTest, RefusedSubmitIsAnnouncedWhenItHasADetail) {
  // The code and message come from the service, and this is what makes the refusal worth
  // announcing. The announced model is the chosen one with "media:" in front.
  backend_.set_answer("POST", "/media/jobs",
                      BackendAnswer{429, R"({"error":{"code":"too_many_jobs","message":"Slow down."}})"});
  (void)drain();
  CreationJob job = ended(image_job());
  EXPECT_EQ(job.code, "too_many_jobs");
  auto refused = of_kind(drain(), "hosted.refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], parsed(R"({"app":"pallex","model":"media:img-star",
                                   "error":{"code":"too_many_jobs","message":"Slow down."}})"));

  // No answer at all: nothing the service said, nothing announced.
  backend_.set_answer("POST", "/media/jobs", BackendAnswer{.status = 302, .location = "file:///etc/hostname"});
  job = ended(image_job());
  // The rest of the message is the transport's own text, so only its start is checked.
  EXPECT_TRUE(job.error.value_or("").starts_with("Could not reach Tessivar: ")) << job.error.value_or("");
  EXPECT_TRUE(of_kind(drain(), "hosted.refused").empty());
}

TEST_F(PallexRunTest, ModelChoice) {
  const std::string picture = add_image(png_of(4, 3));
  // One GLB serves the image, video and 3D jobs alike. This test looks at the model that was sent,
  // not at what is stored.
  succeed_with({result("m.glb", kGlb)});
  auto job = [&](std::string kind, std::optional<std::string> model, bool refs) {
    JobRequest r = kind == "3d" ? model_job() : kind == "video" ? video_job() : image_job();
    r.model = std::move(model);
    if (refs) r.refs = {picture};
    return r;
  };
  const struct {
    const char* what;
    JobRequest request;
    const char* model;  // the model sent; null: model_unavailable
  } cases[] = {
      {"a picked image model for an image", job("image", "img-plain", false), "img-plain"},
      {"a picked edit model for an image", job("image", "edit-plain", true), "edit-plain"},
      {"a picked video model for a video", job("video", "vid", false), "vid"},
      {"a picked 3D model for a 3D job", job("3d", "mesh", false), "mesh"},
      {"a picked edit model for a video", job("video", "edit-plain", false), nullptr},
      {"a picked video model for an image", job("image", "vid", false), nullptr},
      {"a picked image model for a 3D job", job("3d", "img-star", false), nullptr},
      {"a picked 3D model for a video", job("video", "mesh", false), nullptr},
      {"a featured image model over an earlier unfeatured one", job("image", std::nullopt, false), "img-star"},
      {"an edit model for an image with references", job("image", std::nullopt, true), "edit-star"},
      {"the first video model when the text \"true\" is no feature", job("video", std::nullopt, false), "vid"},
      {"the featured 3D model", job("3d", std::nullopt, false), "mesh"},
  };
  for (const auto& c : cases) {
    // For a model of the wrong kind the number of submits must stay the same: the job is turned
    // down before anything is sent that could cost credits.
    const std::size_t before = backend_.received("/media/jobs").size();
    CreationJob ended_job = ended(c.request);
    if (c.model == nullptr) {
      EXPECT_EQ(ended_job.code, "model_unavailable") << c.what;
      EXPECT_EQ(backend_.received("/media/jobs").size(), before) << c.what;
      continue;
    }
    EXPECT_EQ(ended_job.state, "done") << c.what << ": " << ended_job.error.value_or("");
    EXPECT_EQ(last_submit()["model"], c.model) << c.what;
    EXPECT_EQ(ended_job.model, c.model) << c.what << ": the running job names the hosted model";
  }
}

// Bodies are compared whole, so a field too many fails just like a wrong one. That is how the
// cases show that a negative seed, an unknown aspect or an unset size is left out.
TEST_F(PallexRunTest, SubmitBodies) {
  const std::string png = add_image(png_of(4, 3));
  const std::string jpeg = add_image(kJpeg);
  const std::string other = add_image("RIFF....WEBP");
  // Built from the stored file and not from the bytes passed to add_image, because saving a PNG
  // adds the AI mark and the marked file is what gets sent.
  auto url_of = [&](const std::string& id, const char* mime) {
    return "data:" + std::string(mime) + ";base64," + crypto::base64_encode(slurp(item_path(id)));
  };
  const std::string png_url = url_of(png, "image/png");
  ASSERT_NE(slurp(item_path(png)), png_of(4, 3)) << "the stored picture is marked; its marked bytes are sent";
  save_brand("acme", kBrand.dump());
  succeed_with({result("m.glb", kGlb)});

  auto image = [](auto&& change) {
    JobRequest r = image_job();
    change(r);
    return r;
  };
  JobRequest six_refs = model_job();
  // The mesh model takes four. The last two ids are not in the library, so the job could not
  // succeed if they were looked up: the list is cut before the pictures are loaded. An image job
  // over its model's limit is refused instead.
  six_refs.refs = {png, jpeg, other, png, "image:never-loaded", "image:never-loaded-either"};
  JobRequest aspect_video = video_job();
  // The name landscape goes out as 16:9. The 4:3 of odd_aspect is not one of the known names, so
  // its body has no aspect; nor does it have a duration, although the model lists a default of 5.
  aspect_video.aspect = "landscape";
  aspect_video.duration = 8;
  aspect_video.source = png;
  aspect_video.seed = 0;
  JobRequest odd_aspect = video_job();
  odd_aspect.aspect = "4:3";

  const struct {
    const char* what;
    JobRequest request;
    nlohmann::json body;
  } cases[] = {
      {"an image model gets 1024 a side and one image",
       image_job(),
       {{"model", "img-star"}, {"prompt", "a cat"}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
      {"an image model with a width",
       image([](JobRequest& r) { r.width = 512; }),
       {{"model", "img-star"}, {"prompt", "a cat"}, {"width", 512}, {"height", 1024}, {"count", 1}}},
      {"count 0 is one",
       image([](JobRequest& r) { r.count = 0; }),
       {{"model", "img-star"}, {"prompt", "a cat"}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
      {"count 9 is four",
       image([](JobRequest& r) { r.count = 9; }),
       {{"model", "img-star"}, {"prompt", "a cat"}, {"width", 1024}, {"height", 1024}, {"count", 4}}},
      {"a negative seed is left out, 0 is sent",
       image([](JobRequest& r) {
         r.seed = -1;
         r.model = "img-plain";
       }),
       {{"model", "img-plain"}, {"prompt", "a cat"}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
      {"seed 0",
       image([](JobRequest& r) { r.seed = 0; }),
       {{"model", "img-star"}, {"prompt", "a cat"}, {"width", 1024}, {"height", 1024}, {"count", 1}, {"seed", 0}}},
      {"an edit model with a height only",
       image([&](JobRequest& r) {
         // Once one side is given, the other is filled in with 1024. With neither given, as in the
         // next case, an edit model gets no sizes at all, while an image model gets 1024 for both.
         r.refs = {png};
         r.height = 768;
       }),
       {{"model", "edit-star"},
        {"prompt", "a cat"},
        {"width", 1024},
        {"height", 768},
        {"count", 1},
        {"images", {png_url}}}},
      {"an edit model without sizes",
       image([&](JobRequest& r) {
         // The pictures go out in the order they were picked, each with the type its first bytes
         // show, the RIFF....WEBP one as image/webp.
         r.refs = {png, jpeg, other};
       }),
       {{"model", "edit-star"},
        {"prompt", "a cat"},
        {"count", 1},
        {"images", {png_url, url_of(jpeg, "image/jpeg"), url_of(other, "image/webp")}}}},
      {"a brand prompt loses its three periods",
       image([](JobRequest& r) {
         // The spaces and the three periods go, leaving "A cat"; then one period, a space and the
         // colour sentence are added. Without a brand the periods stay, as the next case shows.
         r.prompt = "  A cat...  ";
         r.brand = "acme";
       }),
       {{"model", "img-star"},
        {"prompt", std::string("A cat. ") + kBrandSentence},
        {"width", 1024},
        {"height", 1024},
        {"count", 1}}},
      {"no brand keeps the periods",
       image([](JobRequest& r) { r.prompt = "A cat..."; }),
       {{"model", "img-star"}, {"prompt", "A cat..."}, {"width", 1024}, {"height", 1024}, {"count", 1}}},
      {"a 3D job with six references sends four",
       six_refs,
       {{"model", "mesh"},
        {"prompt", "a chair"},
        {"images", {png_url, url_of(jpeg, "image/jpeg"), url_of(other, "image/webp"), png_url}}}},
      {"a video with an aspect name, a duration and its source",
       aspect_video,
       {{"model", "vid"},
        {"prompt", "a boat"},
        {"aspect", "16:9"},
        {"duration", 8},
        {"seed", 0},
        {"images", {png_url}}}},
      {"a video with an unknown aspect", odd_aspect, {{"model", "vid"}, {"prompt", "a boat"}}},
  };
  for (const auto& c : cases) {
    CreationJob job = ended(c.request);
    EXPECT_EQ(job.state, "done") << c.what << ": " << job.error.value_or("");
    EXPECT_EQ(last_submit(), c.body) << c.what;
  }
  auto sent = backend_.received("/media/jobs");
  ASSERT_FALSE(sent.empty());
  // The submit names the app; the polls do not, which the Polling test checks.
  EXPECT_EQ(sent.back().header("x-tessivar-app"), "pallex");
}

TEST_F(PallexRunTest, Polling) {
  // A network failure and a refusal other than not_found are dropped, and
  // progress is clipped to 0..99.
  set_status({BackendAnswer{.status = 302, .location = "file:///etc/hostname"}, BackendAnswer{503, ""}, processing(150),
              processing(-5), processing("40"), processing(42),
              answer_of({{"status", "success"}, {"outputs", nlohmann::json::array()}})});
  (void)drain();
  CreationJob job = ended(image_job());
  EXPECT_EQ(job.state, "done") << job.error.value_or("");
  // One request for each of the seven answers: the two that failed did not end the job, and after
  // the success no more polls followed.
  EXPECT_EQ(backend_.received("/media/jobs/h-1").size(), 7u);
  for (const auto& poll : backend_.received("/media/jobs/h-1")) {
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.header("x-tessivar-app"), "") << "polls carry no app";
  }
  std::vector<std::pair<int, int>> progress;
  for (const auto& e : of_kind(drain(), "pallex.job")) {
    if (e["state"] == "running") progress.emplace_back(e["step"].get<int>(), e["total"].get<int>());
  }
  // The first pair is the running state before any progress is known. Then 150 becomes 99, -5
  // becomes 0, the text "40" counts as 0, and 42 stays. Two equal steps in a row are both
  // announced, and the two failed polls announce nothing.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}, {99, 100}, {0, 100}, {0, 100}, {42, 100}}));
}

TEST_F(PallexRunTest, TheServicesIdIsOneSegmentOfTheStatusPath) {
  // The slash becomes %2F and the space %20, so the id cannot lead out of /media/jobs/. The
  // success is set only for the encoded path; a request to any other would not find it.
  backend_.set_answer("POST", "/media/jobs", answer_of({{"id", "../h 1"}}));
  backend_.set_answer("GET", "/media/jobs/..%2Fh%201",
                      answer_of({{"status", "success"}, {"outputs", nlohmann::json::array()}}));
  CreationJob job = ended(image_job());
  EXPECT_EQ(job.state, "done") << job.error.value_or("");
  EXPECT_EQ(backend_.received("/media/jobs/..%2Fh%201").size(), 1u);
}

TEST_F(PallexRunTest, ImagesLandInTheLibraryMarked) {
  succeed_with({result("a.png", png_of(640, 480)), result("b.png", png_of(32, 16))},
               {{"credits", 3}, {"source", "included"}});
  // The spaces around the prompt are there to be trimmed: the details file must say "two cats".
  // The title comes from the message and not from the prompt.
  JobRequest request = image_job("  two cats ");
  request.count = 2;
  request.message = "Make two";
  CreationJob job = ended(request);
  ASSERT_EQ(job.state, "done") << job.error.value_or("");
  ASSERT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.credits, 3.0);
  EXPECT_EQ(job.billed, "included");
  library::invalidate_cache(*state().library);
  for (const auto& id : job.items) {
    ASSERT_TRUE(id.starts_with("image:")) << id;
    auto item = library::find_item(*state().library, id);
    ASSERT_TRUE(item) << id << " is listed";
    EXPECT_EQ(item->title, "Make two");
    const std::string bytes = slurp(item->disk_path);
    EXPECT_NE(bytes.find("trainedAlgorithmicMedia"), std::string::npos) << "marked as AI-made";
    // The details lie beside the picture under the same name, with .json in place of its
    // extension.
    auto details = parsed(slurp(fs::path(item->disk_path).replace_extension(".json")));
    EXPECT_EQ(details["modelId"], "img-star");
    EXPECT_EQ(details["model"], "Star");
    EXPECT_EQ(details["prompt"], "two cats");
    // 3 credits over two outputs is 1.5 for each file, while the job itself keeps the full 3.
    EXPECT_EQ(details["credits"], 1.5) << "the job's credits shared by its outputs";
    EXPECT_TRUE(details["genMs"].is_number_unsigned());
  }
  // The items keep the order of the outputs: the first is a.png, 640 wide.
  EXPECT_EQ(parsed(slurp(fs::path(item_path(job.items[0])).replace_extension(".json")))["width"], 640);
  EXPECT_TRUE(fs::is_empty(paths::home_root() / pallex_api::kDownloadFolder)) << "no download stays behind";
}

TEST_F(PallexRunTest, VideosAndModels) {
  const std::string jpeg = add_image(kJpeg);
  const std::string png = add_image(png_of(4, 3));
  auto video_from = [&](const std::string& source) {
    JobRequest r = video_job();
    r.source = source;
    return r;
  };
  succeed_with({result("v.mp4", kMp4, "video/mp4")});
  CreationJob from_jpeg = ended(video_from(jpeg));
  ASSERT_EQ(from_jpeg.items.size(), 1u) << from_jpeg.error.value_or("");
  const fs::path jpeg_video = item_path(from_jpeg.items[0]);
  // replace_extension changes the path it is called on, so a copy is made and jpeg_video can be
  // used again below.
  EXPECT_FALSE(fs::exists(fs::path(jpeg_video).replace_extension(".png"))) << "a JPEG source is no poster";
  auto details = parsed(slurp(fs::path(jpeg_video).replace_extension(".json")));
  // The first six characters are the prefix "image:"; the details hold the bare id.
  EXPECT_EQ(details["sourceImageId"], jpeg.substr(6));
  EXPECT_EQ(details["seconds"], 5) << "the model's default duration";
  EXPECT_EQ(details.count("refs"), 0u);

  CreationJob from_png = ended(video_from(png));
  ASSERT_EQ(from_png.items.size(), 1u) << from_png.error.value_or("");
  const fs::path png_video = item_path(from_png.items[0]);
  // A PNG source is copied byte for byte from the library, its mark included, and becomes the
  // poster beside the video.
  EXPECT_EQ(slurp(fs::path(png_video).replace_extension(".png")), slurp(item_path(png))) << "the poster";
  EXPECT_NE(slurp(png_video).find("trainedAlgorithmicMedia"), std::string::npos);

  succeed_with({result("m1.glb", kGlb), result("m2.glb", "second"), result("m3.glb", "third")}, {{"credits", 6}});
  CreationJob model = ended(model_job());
  // Three outputs still make one item, named after the project and not after a file.
  EXPECT_EQ(model.items, (std::vector<std::string>{"model:chair-1"})) << model.error.value_or("");
  EXPECT_EQ(backend_.received("/results/m1.glb").size(), 1u);
  EXPECT_TRUE(backend_.received("/results/m2.glb").empty()) << "only the first output is fetched";
  EXPECT_TRUE(backend_.received("/results/m3.glb").empty());
  const fs::path version = paths::home_root() / "pallex" / "models" / "chair-1" / "v1.glb";
  // This glTF extension holds XMP metadata and is not in kGlb, so finding it shows that the mark
  // was added on storing.
  EXPECT_NE(slurp(version).find("KHR_xmp_json_ld"), std::string::npos) << "marked as AI-made";
  auto project = parsed(slurp(paths::home_root() / "pallex" / "models" / "chair-1.json"));
  EXPECT_EQ(project["currentVersionId"], "v1");
  // With only one output stored, the version carries all 6 credits.
  EXPECT_EQ(project["versions"][0]["credits"], 6.0);
}

TEST_F(PallexRunTest, AFailedDownloadKeepsWhatWasStored) {
  // The outputs are fetched in order, so a.png is already stored when the second one answers with
  // a 500.
  succeed_with({result("a.png", png_of(4, 4)), backend_.url() + "/results/gone.png"}, {{"credits", 2}});
  backend_.set_answer("GET", "/results/gone.png", BackendAnswer{500, ""});
  CreationJob job = ended(image_job());
  EXPECT_EQ(job.error, "Could not download the result (HTTP 500).");
  library::invalidate_cache(*state().library);
  auto items = library::search_items(*state().library, library::ItemKind::Image, std::nullopt, std::nullopt);
  ASSERT_EQ(items.size(), 1u) << "the first image stays stored";
  // Only the PNG signature is compared, since the mark makes the stored file differ from the bytes
  // served.
  EXPECT_EQ(slurp(items[0].disk_path).substr(0, 4), "\x89PNG");
  // The answer named 2 credits, and an image was stored, but a job that ends in an error books
  // nothing.
  EXPECT_EQ(usage_rows(), nlohmann::json::array());
}

TEST_F(PallexRunTest, CreditsBooked) {
  const struct {
    const char* what;
    nlohmann::json credits;  // null: the answer has none
    // Thousandths of a credit, rounded and never below zero: 1.2345 becomes 1235, 0.0004 becomes 0
    // and -2.5 becomes 0. A zero still books a row with one request; no row at all means that the
    // answer held no usable number.
    std::optional<std::uint64_t> milli;  // none: nothing booked
  } cases[] = {
      {"no credits", nullptr, std::nullopt},
      {"credits that are no number", "2", std::nullopt},
      {"0.0004", 0.0004, 0},
      {"negative", -2.5, 0},
      {"1.2345", 1.2345, 1235},
      {"an integer", 3, 3000},
  };
  for (const auto& c : cases) {
    nlohmann::json extra{{"source", "purchased"}, {"included", {{"left", 10}}}};
    if (!c.credits.is_null()) extra["credits"] = c.credits;
    succeed_with({}, extra);
    // The book is emptied for each case, so exactly one row is expected and its request count is
    // 1.
    ASSERT_TRUE(usage::reset(*state().usage)) << c.what;
    (void)drain();
    CreationJob job = ended(image_job());
    EXPECT_EQ(job.state, "done") << c.what;
    EXPECT_TRUE(job.items.empty()) << c.what;
    auto events = drain();
    auto rows = usage_rows();
    if (!c.milli) {
      EXPECT_EQ(rows, nlohmann::json::array()) << c.what;
      EXPECT_TRUE(of_kind(events, "usage.changed").empty()) << c.what;
      EXPECT_TRUE(of_kind(events, "hosted.usage").empty()) << c.what;
      EXPECT_EQ(job.credits, std::nullopt) << c.what;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0]["model"], "media:img-star") << c.what;
    EXPECT_EQ(rows[0]["app"], "pallex") << c.what;
    EXPECT_EQ(rows[0]["requests"], 1) << c.what;
    EXPECT_EQ(rows[0]["input"], 0) << c.what;
    EXPECT_EQ(rows[0]["creditMilli"], *c.milli) << c.what;
    EXPECT_EQ(of_kind(events, "usage.changed"), (std::vector<nlohmann::json>{{{"app", "pallex"}}})) << c.what;
    // The event carries the credits as the service gave them, so -2.5 and 0.0004 appear here
    // although the book has 0. The source and the included object are passed on unchanged.
    EXPECT_EQ(of_kind(events, "hosted.usage"), (std::vector<nlohmann::json>{{{"app", "pallex"},
                                                                             {"model", "media:img-star"},
                                                                             {"credits", c.credits.get<double>()},
                                                                             {"source", "purchased"},
                                                                             {"included", {{"left", 10}}}}}))
        << c.what;
  }
}

TEST_F(PallexRunTest, EndToEndEventsInOrder) {
  set_status({processing(30), answer_of({{"status", "success"},
                                         {"outputs", {result("a.png", png_of(4, 4))}},
                                         {"credits", 1.25},
                                         {"source", "purchased"}})});
  (void)drain();
  CreationJob job = ended(image_job());
  ASSERT_EQ(job.state, "done") << job.error.value_or("");
  // The finished job reaches the waiter before the worker is through with it, and library.changed
  // comes after the done event. Draining without this wait could miss the last events.
  ASSERT_TRUE(testing::eventually([&] { return state().creation_jobs->running().empty(); }, 10s));
  std::vector<std::string> seen;
  for (const auto& e : drain()) {
    if (e.kind == "pallex.job") {
      std::string state = e.data["state"];
      // The step is added only when the total is 100, which tells the reported progress from the
      // first running event with its total of 0.
      if (state == "running" && e.data["total"] == 100) state += " " + std::to_string(e.data["step"].get<int>());
      seen.push_back("pallex.job " + state);
    } else if (e.kind != "llm.changed") {
      seen.push_back(e.kind);
    }
  }
  // Booking comes after saving and before done, so a client that sees the job done can already
  // read its usage. llm.changed is left out above, so its place is not fixed here.
  EXPECT_EQ(seen, (std::vector<std::string>{"pallex.job queued", "pallex.job starting", "pallex.job running",
                                            "pallex.job running 30", "pallex.job saving", "usage.changed",
                                            "hosted.usage", "pallex.job done", "library.changed"}));
  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["model"], "media:img-star");
  // 1.25 credits in thousandths.
  EXPECT_EQ(rows[0]["creditMilli"], 1250);
  EXPECT_EQ(job.items.size(), 1u);
  EXPECT_EQ(job.credits, 1.25);
  EXPECT_EQ(job.billed, "purchased");
}

}  // namespace
}  // namespace tessivar::pallex_run_test
