/*
 * Makes one image within a single request and answers only when it is finished. The handler checks
 * the prompt and path, picks a model from the hosted list, runs a job for one image, looks the
 * result up in the library and, if asked, copies it to the caller's path. Each stage that fails
 * ends the request with its own status, and the cheap local checks come first so that a bad
 * request costs no call to the service. Library and disk work runs on the blocking pool.
 */
#include "pallex_api/agent_image.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/members.hpp"
#include "library/operations.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/images.hpp"
#include "pallex_api/jobs.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tessivar::pallex_api {

namespace {

struct AspectSize {
  std::string_view aspect;
  ImageSize size;
};
constexpr std::array<AspectSize, 4> kAspectSizes{{
    {"16:9", {1344, 768}},
    {"9:16", {768, 1344}},
    {"4:3", {1152, 896}},
    {"3:4", {896, 1152}},
}};

// The copy moves 1 MiB at a time, so memory use does not grow with the size of the image.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// Blank counts as absent: no copy.
std::optional<std::string> trimmed_path(const std::optional<std::string>& save_to) {
  if (!save_to) return std::nullopt;
  std::string_view path = utf8::trim_space(*save_to);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

JobRequest image_request(std::string prompt, ImageSize size, const nlohmann::json& model) {
  JobRequest request;
  request.kind = "image";
  request.prompt = std::move(prompt);
  request.width = size.width;
  request.height = size.height;
  request.count = 1;
  // A model entry without a string id leaves the request's model as JobRequest sets it by default.
  if (const std::string* id = json::string_member(model, "id")) request.model = *id;
  return request;
}

// A cancelled job has no code and no message of its own.
api::ErrorReply failed_job(const CreationJob& job) {
  std::string code = job.code.value_or("image_failed");
  // The status is worked out before the code is moved into the reply. Without a code the fallback
  // "image_failed" matches none of the special cases and gives 502.
  const std::uint16_t status = failed_image_status(code);
  return detailed_error(status, std::move(code), job.error.value_or("The image was not made."), job.detail);
}

}  // namespace

ImageSize image_size(const std::optional<std::string>& aspect) {
  // The match is exact, so "16:9" gives 1344 by 768, while "1:1", "16x9" or no aspect at all falls
  // through to 1024 by 1024.
  if (aspect) {
    for (const AspectSize& known : kAspectSizes) {
      if (*aspect == known.aspect) return known.size;
    }
  }
  return ImageSize{};
}

std::uint16_t failed_image_status(std::string_view code) {
  if (code == "usage_limit") return 429;
  if (code == "media_not_open") return 409;
  if (code == "sign_in_required") return 401;
  if (code == "insufficient_credits") return 402;
  return 502;
}

Status<std::string> save_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto source = platform::File::open_read(from);
  if (!source) return Err(os_error::text(source.error()));
  // The source is opened first, so an image that cannot be read fails before any folder or
  // temporary file is made at the target.
  auto target = files::AtomicWriter::open(to);
  if (!target) return Err(std::move(target).error().text);
  // On the heap, since 1 MiB is a lot to ask of a thread's stack.
  auto piece = std::make_unique<char[]>(kCopyPiece);
  for (;;) {
    auto got = source->read(piece.get(), kCopyPiece);
    if (!got) return Err(os_error::text(got.error()));
    // A read of zero bytes is the end of the file; an empty source therefore commits an empty
    // copy.
    if (*got == 0) break;
    if (auto put = target->write(std::string_view(piece.get(), *got)); !put) return put;
  }
  if (auto committed = target->commit(); !committed) return Err(std::move(committed).error().text);
  return Ok{};
}

boost::asio::awaitable<api::Reply> post_agent_image(api::AppState& state, const api::Caller& caller, api::Request&,
                                                    records::api::AgentImageBody body) {
  std::optional<std::string> prompt = trimmed_within(body.prompt, kMaxAgentPromptChars);
  if (!prompt) co_return api::error(400, "invalid_prompt", "The image needs a prompt of 1-2000 characters.");
  const std::optional<std::string> save_to = trimmed_path(body.save_to);
  // A relative path would be resolved against the engine's working directory, which the caller
  // does not know.
  if (save_to && !save_to->starts_with('/'))
    co_return api::error(400, "invalid_path", "saveTo must be an absolute path.");

  auto models = co_await hosted_models(state);
  if (!models) co_return api::error_owned(502, "catalog_failed", std::move(models.error().message));
  auto model = pick_image_model(*models, image_quality(body.quality));
  if (!model) co_return api::error(409, "image_unavailable", "No image model is available right now.");

  const ImageSize size = image_size(body.aspect);
  auto made = co_await make_image(state, caller.app, image_request(std::move(*prompt), size, *model));
  // An error here means there is no job to report on. A job that ran and failed comes back as a
  // value and is told apart by its state just below.
  if (!made) co_return api::error_owned(503, "busy", std::move(made).error());
  const CreationJob& job = *made;
  if (job.state != kDone) co_return failed_job(job);

  // The lambda may capture locals by reference because the coroutine stays suspended, with its
  // frame intact, until the pool has run it. Only the first item matters, as the request asked for
  // one image.
  auto item = co_await runtime::on_pool(*state.blocking, [&]() -> std::optional<library::LibraryItem> {
    if (job.items.empty()) return std::nullopt;
    return library::find_item(*state.library, job.items.front());
  });
  if (!item) co_return api::error(502, "image_failed", "The image was made but is not in the library.");

  if (save_to) {
    // A failed copy does not undo the image: it stays in the library, and the message says so, so
    // that the caller need not pay for a second one.
    auto saved = co_await runtime::on_pool(*state.blocking, [&] { return save_copy(item->disk_path, *save_to); });
    if (!saved)
      co_return api::error_owned(
          500, "save_failed",
          "The image is in the library but could not be saved to " + *save_to + ": " + saved.error());
  }

  // The job's own value form writes its credits null when not finite.
  const nlohmann::json ended = job_value(job);
  // Width and height are the size that was asked for, not one measured from the file. "path" is
  // null when no copy was requested.
  co_return api::json_reply(nlohmann::json{{"billed", json::member_or_null(ended, "billed")},
                                           {"credits", json::member_or_null(ended, "credits")},
                                           {"height", size.height},
                                           {"item", item->id},
                                           {"libraryPath", item->path},
                                           {"model", json::member_or_null(ended, "model")},
                                           {"name", json::member_or_null(*model, "name")},
                                           {"path", save_to ? nlohmann::json(*save_to) : nlohmann::json()},
                                           {"width", size.width}});
}

}  // namespace tessivar::pallex_api
