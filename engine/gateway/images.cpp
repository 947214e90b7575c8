/*
 * Answers an image generation request by checking it, running the image hook under a deadline and
 * wrapping the result as base64 JSON. Access comes first and all body checks follow, so a bad
 * request never takes one of the app's concurrent slots. Once admitted, the slot is held until the
 * coroutine ends, however it ends. From the missing-hook check on, the errors built here use
 * final_error, which tells clients not to retry.
 */
#include "gateway/images.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "gateway/access.hpp"
#include "gateway/chat.hpp"
#include "gateway/front.hpp"
#include "gateway/state.hpp"
#include "json/instances.hpp"
#include "runtime/deadline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tessivar::gateway {

namespace asio = boost::asio;
using records::gateway::ImageBody;

namespace {

constexpr std::string_view kImageBodyRefused = "Send prompt (and optionally size) as JSON.";
constexpr std::string_view kPromptRefused = "prompt is required (at most 4000 characters).";
constexpr std::string_view kFormatRefused = "Only response_format \"b64_json\" is supported.";
constexpr std::string_view kSizeRefused = "size must look like 1024x1024.";
constexpr std::string_view kNoImageHook = "Images are not available on this computer right now.";
constexpr std::string_view kImageLate = "The image took too long.";
constexpr std::size_t kPromptChars = 4000;

// Accepts 64 to 4096 and ignores blanks around the number, so "1024 x 768" is as good as
// "1024x768".
std::optional<std::uint32_t> size_side(std::string_view text) {
  auto value = ascii::parse_u64(utf8::trim_space(text), UINT32_MAX);
  if (!value || *value < 64 || *value > 4096) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Drops the fraction, clamps, then rounds down to a multiple of 16, so 1000 becomes 992. Both
// bounds are multiples of 16 themselves, so the rounding cannot push a side below 256.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
  auto value = static_cast<std::uint32_t>(static_cast<double>(side) * factor);
  value = std::clamp<std::uint32_t>(value, 256, 1536);
  return value - value % 16;
}

}  // namespace

std::optional<ImageSize> parse_size(const std::optional<std::string>& size) {
  std::string_view text = size ? utf8::trim_space(*size) : std::string_view();
  if (text.empty() || text == "auto") return ImageSize{1024, 1024};
  std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = size_side(text.substr(0, x));
  auto height = size_side(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  // The longer side sets one factor for both, and the factor never enlarges. 4096x1024 gives 0.375
  // and so 1536x384. For extreme shapes the clamp wins over the proportions: 4096x64 would be
  // 1536x24 and becomes 1536x256.
  double factor = std::min(1.0, 1536.0 / static_cast<double>(std::max(*width, *height)));
  return ImageSize{scaled_side(*width, factor), scaled_side(*height, factor)};
}

std::uint16_t image_error_status(std::string_view code) {
  // Matches the ending, so codes with a prefix before quota_exceeded count too. Codes not known
  // here fall through to 502.
  if (code.ends_with("quota_exceeded")) return 429;
  if (code == "sign_in_required" || code == "image_unavailable") return 503;
  return 502;
}

// The shared pointer is held by value, so the store outlives the wait for the image. req and
// origin are references and must stay valid until the coroutine finishes.
asio::awaitable<api::Reply> images_generations(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                               const std::optional<std::string>& origin) {
  auto access = check_access(*store, req, origin, "images");
  if (!access) co_return std::move(access).error();
  const RegistryApp& app = access->app;
  const RegistryLimits& limits = access->limits;

  auto body = json::read<ImageBody>(req.body);
  if (!body) co_return api_error(400, "invalid_request", kImageBodyRefused);
  std::string prompt = body->prompt.value_or(std::string());
  // Blank text is refused, but the limit counts characters, not bytes, of the untrimmed prompt,
  // which is also what the hook receives.
  if (utf8::trim_space(prompt).empty() || utf8::count_chars(prompt) > kPromptChars)
    co_return api_error(400, "invalid_request", kPromptRefused);
  if (body->n.value_or(1) > limits.images_per_request)
    co_return api_error(400, "invalid_request", "n must be at most " + std::to_string(limits.images_per_request) + ".");
  if (body->response_format && *body->response_format != "b64_json")
    co_return api_error(400, "invalid_request", kFormatRefused);
  auto size = parse_size(body->size);
  if (!size) co_return api_error(400, "invalid_request", kSizeRefused);
  const ImageHook* hook = store->image_hook.get();
  if (hook == nullptr) co_return final_error(503, "image_unavailable", kNoImageHook);

  auto admitted = admit_request(store, app.client_id, limits.concurrent_images);
  if (!admitted) co_return std::move(admitted).error();
  RequestSlot slot = std::move(*admitted);
  // A client that goes away unwinds through here: the request is cancelled.
  struct Release {
    RequestSlot& slot;
    // Runs on every way out, including an exception or the coroutine being destroyed while it
    // waits. release is declared after slot, so slot is still alive here.
    ~Release() { slot.release(); }
  } release{slot};
  publish_activity(*store, app.client_id, app.name);

  auto deadline = std::chrono::steady_clock::now() + store->timing.image_wait;
  auto result = co_await runtime::before(
      deadline, (*hook)(GatewayImageRequest{app.name, std::move(prompt), size->width, size->height}));
  // The job may still run: a retry would only queue another.
  if (!result) co_return final_error(504, "image_timeout", kImageLate);
  // Set for a failure as well as for an image, since in both cases the hook has answered. A
  // timeout or a vanished client leaves it unset when the slot is released.
  slot.finished = true;
  // Two layers: the outer result is empty when the deadline passed, the inner one holds either the
  // image or the hook's failure.
  if (!*result) {
    const ImageFailure& failure = result->error();
    co_return final_error(image_error_status(failure.code), failure.code, failure.message);
  }
  auto seconds = static_cast<std::int64_t>(clock::unix_ms() / 1000);
  nlohmann::json image = nlohmann::json::object();
  image["b64_json"] = std::move(**result);
  nlohmann::json out = nlohmann::json::object();
  out["created"] = seconds;
  out["data"] = nlohmann::json::array({std::move(image)});
  co_return api::json_reply(out);
}

}  // namespace tessivar::gateway
