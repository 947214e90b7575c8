/*
 * Turns a creation request into stored library items through the hosted service. run_job takes the
 * steps in order: it settles the brand and the model, reads and counts the picked images, submits
 * the body, polls the returned id, then downloads, stores and books the results. A RunContext in
 * its frame collects what the early steps learn, and the later helpers read it by reference. The
 * first failing step ends the run with a message for the job. Blocking file and store work goes to
 * the pool, while requests and pauses are awaited. Local checks come before the submit, so a brand
 * that is gone costs no service job.
 */
#include "pallex_api/run.hpp"

#include "api/app_state.hpp"
#include "base/media_types.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "json/members.hpp"
#include "library/operations.hpp"
#include "library/store.hpp"
#include "net/form.hpp"
#include "pallex/palette.hpp"
#include "pallex/stores.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tessivar::pallex_api {

namespace asio = boost::asio;

namespace {

// These texts end up as the job's error message. kPickedUnreadable ends in a colon because the
// system's error text is appended to it, and the 8 MB in kPickedTooBig restates kMaxPickedBytes
// (8'388'608), so the two change together.
constexpr std::string_view kBrandGone = "The picked brand is no longer saved.";
constexpr std::string_view kBrandColorless = "The picked brand has no colors.";
constexpr std::string_view kModelGone = "The picked model is not available anymore. Pick another one.";
constexpr std::string_view kNoFittingModel = "No cloud model can do this right now.";
constexpr std::string_view kPickedGone = "A picked image is no longer in the library.";
constexpr std::string_view kPickedNotImage = "Only images can be used here.";
constexpr std::string_view kPickedUnreadable = "Could not read a picked image: ";
constexpr std::string_view kPickedTooBig = "A picked image is too big (8 MB at most).";
constexpr std::string_view kNotStarted = "Tessivar did not start the job.";
constexpr std::string_view kTookTooLong = "The job took too long. If it finishes later, it is not charged twice.";
constexpr std::string_view kJobFailed = "The job failed. It was not charged.";
constexpr std::string_view kModelEmpty = "The model came back empty.";

// Stands in for a side the request leaves out: a width of 512 alone is sent as 512 by 1024.
constexpr std::uint32_t kDefaultSide = 1024;
constexpr std::uint32_t kMostImages = 4;

enum class JobKind { Image, Video, Model3d };

// A kind that is neither "video" nor "3d", an unknown one included, runs as an image job.
JobKind kind_of(const CreationJob& job) {
  if (job.kind == "video") return JobKind::Video;
  if (job.kind == "3d") return JobKind::Model3d;
  return JobKind::Image;
}

MediaError run_failure(std::string_view message, std::optional<std::string> code = std::nullopt) {
  return MediaError{std::string(message), std::move(code), nullptr};
}

// A non-negative integer member; anything else is none.
std::optional<std::uint64_t> count_member(const nlohmann::json& entry, std::string_view key) {
  const nlohmann::json* m = json::member(entry, key);
  if (m == nullptr) return std::nullopt;
  // A parsed non-negative number is held as unsigned, but a value built in code from a signed
  // integer is held as signed, so both forms are read. 5 gives 5, while -1, 5.0 and "5" give none.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

struct Brand {
  std::string id;
  std::string sentence;
};

// Checked before any path is formed: the id must name a file of the brand
// folder and nothing beside it. Blocks.
Result<Brand, MediaError> read_brand(const std::string& id) {
  if (!is_valid_id(id)) return Err(run_failure(kBrandGone));
  auto document = library::read_json_file((paths::home_root() / "design-systems" / (id + ".json")).string());
  if (!document) return Err(run_failure(kBrandGone));
  auto sentence = pallex::brand_palette(*document);
  if (!sentence) return Err(run_failure(kBrandColorless));
  return Brand{id, std::move(*sentence)};
}

struct ChosenModel {
  std::string id;
  std::string kind;
  // Points into the model list that run_job holds, so that list must outlive each read of the
  // name.
  const nlohmann::json* name = nullptr;  // a text, or null when the entry has none
  // Stays 0 when the entry names no limit, and run_job then refuses any picture for this model.
  std::uint64_t max_inputs = 0;
  std::optional<std::uint32_t> default_duration;
};

// An image job accepts a picked model of either kind, whether or not it has refs; pictures given
// to a model that takes none are caught later by the max_inputs check.
bool kind_fits(JobKind job, std::string_view model_kind) {
  switch (job) {
    case JobKind::Video: return model_kind == "video";
    case JobKind::Model3d: return model_kind == "3d";
    case JobKind::Image: return model_kind == "image" || model_kind == "edit";
  }
  return false;
}

std::string_view wanted_kind(JobKind job, const JobRequest& request) {
  if (job == JobKind::Video) return "video";
  if (job == JobKind::Model3d) return "3d";
  return request.refs.empty() ? "image" : "edit";
}

std::string_view text_or_empty(const nlohmann::json& entry, std::string_view key) {
  const std::string* text = json::string_member(entry, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// Returns the first match in list order, or null. The result points into `models`, so a caller
// must not pass a temporary and keep the pointer. Entries that are not objects are skipped before
// `matches` sees them.
const nlohmann::json* find_entry(const nlohmann::json& models, const auto& matches) {
  for (const nlohmann::json& entry : models) {
    if (entry.is_object() && matches(entry)) return &entry;
  }
  return nullptr;
}

// The picked model when it fits the job, else the wanted kind's featured
// model, else its first.
Result<const nlohmann::json*, MediaError> choose_entry(const nlohmann::json& list, JobKind job,
                                                       const JobRequest& request) {
  const nlohmann::json* listed = json::member(list, "models");
  static const nlohmann::json kNone = nlohmann::json::array();
  // A missing or malformed member is searched as an empty list and ends in the usual messages.
  // kNone is static and both branches are lvalues, so no copy is made: a returned pointer into a
  // copy would dangle.
  const nlohmann::json& models = listed != nullptr && listed->is_array() ? *listed : kNone;
  // A picked model is never swapped for another: an unknown id, or a model whose kind does not
  // fit, fails the run with a code.
  if (request.model) {
    const nlohmann::json* picked = find_entry(models, [&](const nlohmann::json& e) {
      return text_or_empty(e, "id") == *request.model && kind_fits(job, text_or_empty(e, "kind"));
    });
    if (picked == nullptr) return Err(run_failure(kModelGone, "model_unavailable"));
    return picked;
  }
  const std::string_view wanted = wanted_kind(job, request);
  auto of_kind = [&](const nlohmann::json& e) { return text_or_empty(e, "kind") == wanted; };
  const nlohmann::json* chosen =
      find_entry(models, [&](const nlohmann::json& e) { return of_kind(e) && is_featured(e); });
  if (chosen == nullptr) chosen = find_entry(models, of_kind);
  if (chosen == nullptr) return Err(run_failure(kNoFittingModel));
  return chosen;
}

ChosenModel chosen_model(const nlohmann::json& entry) {
  ChosenModel out;
  out.id = text_or_empty(entry, "id");
  out.kind = text_or_empty(entry, "kind");
  if (const nlohmann::json* name = json::member(entry, "name"); name != nullptr && name->is_string()) out.name = name;
  out.max_inputs = count_member(entry, "maxInputs").value_or(0);
  // A duration beyond 32 bits is dropped, as the cast would wrap it: 4294967296 would become 0.
  if (auto seconds = count_member(entry, "defaultDuration");
      seconds && *seconds <= std::numeric_limits<std::uint32_t>::max())
    out.default_duration = static_cast<std::uint32_t>(*seconds);
  return out;
}

// A video's source, else the first pictures of `refs`.
std::vector<std::string> picked_ids(JobKind job, const JobRequest& request) {
  if (job == JobKind::Video) {
    if (request.source) return {*request.source};
    return {};
  }
  // With six refs the first four are taken, in the order given; with two, both.
  const std::size_t n = std::min(request.refs.size(), kMaxPickedImages);
  return {request.refs.begin(), request.refs.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Keeps the order of the ids and stops at the first picture that fails, so a job never goes out
// with part of its pictures. Reads files, so it runs on the blocking pool.
Result<std::vector<PickedImage>, MediaError> load_picked(library::Library& library,
                                                         const std::vector<std::string>& ids) {
  std::vector<PickedImage> out;
  for (const std::string& id : ids) {
    auto image = load_picked_image(library, id);
    if (!image) return Err(run_failure(image.error()));
    out.push_back(std::move(*image));
  }
  return out;
}

// Without a brand the prompt passes through untouched. With one, outer space and closing dots go
// first so that the joint has a single dot: "A red fox... " becomes "A red fox. " followed by the
// brand's sentence.
std::string branded_prompt(std::string_view prompt, const std::optional<Brand>& brand) {
  if (!brand) return std::string(prompt);
  std::string_view trimmed = utf8::trim_space(prompt);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return std::string(trimmed) + ". " + brand->sentence;
}

nlohmann::json submit_body(JobKind job, const JobRequest& request, const ChosenModel& model, std::string prompt,
                           const std::vector<PickedImage>& picked) {
  nlohmann::json body{{"model", model.id}, {"prompt", std::move(prompt)}};
  if (job == JobKind::Video) {
    if (request.aspect) {
      if (auto ratio = aspect_ratio(*request.aspect)) body["aspect"] = *ratio;
    }
    if (request.duration) body["duration"] = *request.duration;
  }
  if (job == JobKind::Image) {
    // An image model always gets a size; an edit model keeps its picture's
    // unless one side was asked for.
    if (model.kind == "image" || request.width || request.height) {
      body["width"] = request.width.value_or(kDefaultSide);
      body["height"] = request.height.value_or(kDefaultSide);
    }
    // A missing count and a 0 both give 1, and 9 gives 4.
    body["count"] = std::clamp<std::uint32_t>(request.count.value_or(1), 1, kMostImages);
  }
  if (request.seed && *request.seed >= 0) body["seed"] = *request.seed;
  if (!picked.empty()) body["images"] = image_data_urls(picked);
  return body;
}

asio::awaitable<void> pause(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

void publish_progress(api::AppState& state, const CreationJob& job, const nlohmann::json& status) {
  // Capped at 99, so a job that reports 100 while still processing does not look finished; a
  // missing or unreadable figure shows as 0.
  const auto progress =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(count_member(status, "progress").value_or(0), 99));
  auto changed = state.creation_jobs->change_running(job.id, [&](CreationJob& j) {
    j.step = progress;
    j.total = 100;
  });
  if (changed) publish_job(state, *changed);
}

// Asks after the job at `path` until the service reports success (its
// answer), a failure, or the time limit since `submitted` passes.
asio::awaitable<Result<nlohmann::json, MediaError>> poll_until_done(api::AppState& state, const CreationJob& job,
                                                                    const std::string& path,
                                                                    Clock::time_point submitted,
                                                                    std::chrono::milliseconds interval,
                                                                    std::chrono::milliseconds limit) {
  // Waits before the first request too. The limit is tested before each request, so a result that
  // becomes ready after it is not fetched. With the default image interval of 2'000 ms and limit
  // of 2'100'000 ms that makes about 1050 requests at most.
  for (;;) {
    co_await pause(interval);
    if (Clock::now() - submitted > limit) co_return Err(run_failure(kTookTooLong));
    auto status = co_await hosted_request(state, "GET", path, std::nullopt, std::nullopt);
    if (!status) {
      // not_found is the one code that ends the wait, as asking again about an unknown job cannot
      // help. After any other fault, lasting or not, the request is repeated until the time limit.
      if (status.error().code == "not_found") co_return Err(std::move(status).error());
      continue;  // a passing fault; the next poll asks again
    }
    // Three outcomes: "processing" goes round again, "success" returns the whole answer, and every
    // other word, or none at all, ends the run as failed. A further in-progress word of the
    // service would have to be added here.
    const std::string* word = json::string_member(*status, "status");
    if (word != nullptr && *word == "processing") {
      publish_progress(state, job, *status);
      continue;
    }
    if (word != nullptr && *word == "success") co_return std::move(status).value();
    const std::string* error = json::string_member(*status, "error");
    co_return Err(run_failure(error != nullptr ? std::string_view(*error) : kJobFailed));
  }
}

std::vector<std::string> output_urls(const nlohmann::json& answer) {
  std::vector<std::string> out;
  const nlohmann::json* outputs = json::member(answer, "outputs");
  if (outputs == nullptr || !outputs->is_array()) return out;
  for (const nlohmann::json& entry : *outputs) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

// None and 0 differ: a reported 0 is still booked, a missing or non-numeric value is not.
std::optional<double> credits_of(const nlohmann::json& answer) {
  const nlohmann::json* credits = json::member(answer, "credits");
  if (credits == nullptr || !credits->is_number()) return std::nullopt;
  return credits->get<double>();
}

// What the run knows about the job once the service reports success.
struct RunContext {
  JobKind kind;
  ChosenModel model;
  std::vector<PickedImage> picked;
  std::optional<Brand> brand;
};

pallex::CreationDetails creation_details(const CreationJob& job, const RunContext& run, const nlohmann::json& answer,
                                         std::size_t outputs, std::chrono::milliseconds elapsed) {
  const JobRequest& request = job.request;
  pallex::CreationDetails d;
  d.credits = credits_of(answer);
  // The sides as asked for, not as sent: an image made at the default size leaves both empty.
  d.width = request.width;
  d.height = request.height;
  d.duration = request.duration ? request.duration : run.model.default_duration;
  d.prompt = request.prompt;
  d.model_name = run.model.name != nullptr ? run.model.name->get<std::string>() : run.model.id;
  d.model_id = run.model.id;
  if (run.kind != JobKind::Video) {
    for (const PickedImage& image : run.picked) d.refs.push_back(image.id);
  } else if (!run.picked.empty()) {
    d.source_image_id = run.picked.front().id;
  }
  d.message = request.message;
  if (run.brand) d.brand_id = run.brand->id;
  d.app = job.app;
  d.output_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(outputs, std::numeric_limits<std::uint32_t>::max()));
  // A negative span would turn into a huge count in the cast, so it is held at 0.
  d.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  return d;
}

// Downloads each result in turn and hands it to its store as the file it
// came down into (an image or video file is the store's to move into
// place); items already stored stay when a later one fails.
asio::awaitable<Result<std::vector<std::string>, MediaError>> store_results(api::AppState& state,
                                                                            const CreationJob& job,
                                                                            const RunContext& run,
                                                                            const std::vector<std::string>& outputs,
                                                                            const pallex::CreationDetails& details) {
  std::vector<std::string> items;
  if (run.kind == JobKind::Model3d) {
    if (outputs.empty()) co_return Err(run_failure(kModelEmpty));
    auto file = co_await download_result(state, outputs.front());
    if (!file) co_return Err(run_failure(file.error()));
    const std::string project = job.request.project.value_or("");
    const std::string version = job.request.version.value_or("");
    auto saved = co_await runtime::on_pool(*state.blocking, [&] {
      return pallex::save_model(project, version, pallex::Media::file(file->path()), details);
    });
    if (!saved) co_return Err(run_failure(saved.error()));
    items.push_back("model:" + project);
    co_return items;
  }
  // The poster is the source picture itself, and goes along only when its bytes are PNG. It is a
  // view into run.picked, so those bytes must stay put until the last save.
  std::optional<std::string_view> poster;
  if (run.kind == JobKind::Video && !run.picked.empty() &&
      media_types::sniff_image(run.picked.front().bytes) == "image/png")
    poster = run.picked.front().bytes;
  for (const std::string& url : outputs) {
    auto file = co_await download_result(state, url);
    if (!file) co_return Err(run_failure(file.error()));
    auto saved = co_await runtime::on_pool(*state.blocking, [&] {
      const pallex::Media media = pallex::Media::taken_file(file->path());
      return run.kind == JobKind::Video ? pallex::save_video(media, poster, details)
                                        : pallex::save_image(media, details);
    });
    if (!saved) co_return Err(run_failure(saved.error()));
    items.push_back((run.kind == JobKind::Video ? "video:" : "image:") + *saved);
  }
  co_return items;
}

// Called once per run, after storing. The credits are recorded before the events go out, so a
// listener that looks the usage up on "usage.changed" can find them.
void book_credits(api::AppState& state, const CreationJob& job, const ChosenModel& model, const nlohmann::json& answer,
                  double credits) {
  const std::string label = media_label(model.id);
  record_media_credits(state, job.app, label, answer);
  runtime::publish(state.events, "usage.changed", {{"app", job.app}});
  publish_hosted_usage(state, job.app, label, credits, answer);
}

}  // namespace

Result<PickedImage, std::string> load_picked_image(library::Library& library, std::string_view id) {
  auto item = library::find_item(library, id);
  if (!item) return Err(std::string(kPickedGone));
  if (item->kind != library::ItemKind::Image) return Err(std::string(kPickedNotImage));
  // Asking for one byte more than allowed tells a file at the limit from one above it without
  // reading a huge file whole: 8'388'608 bytes pass, while a larger file comes back as 8'388'609
  // and is refused below.
  auto read = platform::read_regular(item->disk_path, kMaxPickedBytes + 1, platform::LastLink::Follow);
  if (!read) return Err(std::string(kPickedUnreadable) + os_error::text(read.error()));
  if (read->bytes.size() > kMaxPickedBytes) return Err(std::string(kPickedTooBig));
  while (id.starts_with("image:")) id.remove_prefix(6);
  return PickedImage{std::string(id), std::move(read->bytes)};
}

std::vector<std::string> image_data_urls(const std::vector<PickedImage>& images) {
  std::vector<std::string> out;
  out.reserve(images.size());
  for (const PickedImage& image : images) {
    // Bytes of no known mark go as WebP, as they always have.
    std::string_view mime = media_types::sniff_image(image.bytes).value_or("image/webp");
    out.push_back("data:" + std::string(mime) + ";base64," + crypto::base64_encode(image.bytes));
  }
  return out;
}

// Takes the job by value, since the coroutine goes on after the call that made it; `request`
// refers into this copy.
asio::awaitable<Result<RunOutcome, MediaError>> run_job(api::AppState& state, CreationJob job, PollTiming timing) {
  RunContext run{.kind = kind_of(job), .model = {}, .picked = {}, .brand = std::nullopt};
  const JobRequest& request = job.request;

  if (request.brand) {
    auto brand = co_await runtime::on_pool(*state.blocking, [&] { return read_brand(*request.brand); });
    if (!brand) co_return Err(std::move(brand).error());
    run.brand = std::move(*brand);
  }

  // Held in this frame for the whole run, because `entry` and run.model.name point into it.
  auto list = co_await hosted_models(state);
  if (!list) co_return Err(std::move(list).error());
  auto entry = choose_entry(*list, run.kind, request);
  if (!entry) co_return Err(std::move(entry).error());
  run.model = chosen_model(**entry);

  const std::vector<std::string> ids = picked_ids(run.kind, request);
  if (!ids.empty()) {
    auto picked = co_await runtime::on_pool(*state.blocking, [&] { return load_picked(*state.library, ids); });
    if (!picked) co_return Err(std::move(picked).error());
    run.picked = std::move(*picked);
  }
  // Checked before the submit, so it costs no job: three pictures for a model with a limit of 1
  // end here with the model's name in the message.
  if (run.picked.size() > run.model.max_inputs) {
    std::string name = run.model.name != nullptr ? run.model.name->get<std::string>() : "This model";
    co_return Err(run_failure(name + " takes at most " + std::to_string(run.model.max_inputs) + " image(s)."));
  }

  nlohmann::json body =
      submit_body(run.kind, request, run.model, branded_prompt(request.prompt, run.brand), run.picked);
  // Taken before the request, so the submit itself counts toward the time limit and the elapsed
  // time.
  const Clock::time_point submitted = Clock::now();
  auto started = co_await hosted_request(state, "POST", "/media/jobs", job.app, std::move(body));
  if (!started) {
    if (!started.error().detail.is_null())
      publish_hosted_refused(state, job.app, media_label(run.model.id), started.error().detail);
    co_return Err(std::move(started).error());
  }
  // The service's id goes into the status path as one segment; one that
  // cannot be a segment ("", "." or "..") names no job to ask after.
  const std::string* hosted_id = json::string_member(*started, "id");
  auto segment = hosted_id != nullptr ? net::outside_path_segment(*hosted_id) : std::nullopt;
  if (!segment) co_return Err(run_failure(kNotStarted));
  mark_running(state, job.id, run.model.id);

  const auto interval = run.kind == JobKind::Image ? timing.image : timing.video_and_3d;
  auto answer = co_await poll_until_done(state, job, "/media/jobs/" + *segment, submitted, interval, timing.limit);
  if (!answer) co_return Err(std::move(answer).error());
  // Read before downloading, so the stored time covers the making and not the transfer or the
  // saving.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - submitted);

  mark_saving(state, job.id);
  const std::vector<std::string> outputs = output_urls(*answer);
  const pallex::CreationDetails details = creation_details(job, run, *answer, outputs.size(), elapsed);
  auto items = co_await store_results(state, job, run, outputs, details);
  if (!items) co_return Err(std::move(items).error());

  // Booked only once every result is stored: a run that fails books nothing.
  if (details.credits) book_credits(state, job, run.model, *answer, *details.credits);
  RunOutcome outcome{details.credits, std::move(*items), std::nullopt};
  if (const std::string* source = json::string_member(*answer, "source")) outcome.billed = *source;
  co_return outcome;
}

// The lambda is no coroutine itself: it passes timing and job by value into run_job's frame, so
// the awaitable does not depend on the JobRun object staying alive. It does keep the reference to
// state, which must outlive the run.
JobRun job_run(PollTiming timing) {
  return [timing](api::AppState& state, CreationJob job) { return run_job(state, std::move(job), timing); };
}

}  // namespace tessivar::pallex_api
