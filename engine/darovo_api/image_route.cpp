// The image route: one picture made for a bot through the creation queue on
// Darovo's behalf, whichever app asked, answered with its library item. The
// route keeps nothing and takes no lease of its own: the creation code
// decides where and when the image is made.
#include "darovo_api/darovo_api.hpp"

#include "api/http/error_reply.hpp"
#include "base/utf8.hpp"
#include "json/members.hpp"
#include "pallex_api/images.hpp"
#include "records/api/automation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessivar::darovo_api {

namespace {

constexpr std::size_t kImagePromptChars = 4000;
constexpr std::size_t kImageLabelChars = 200;
constexpr std::uint32_t kSmallestSide = 256;
constexpr std::uint32_t kLargestSide = 2048;
constexpr std::uint32_t kDefaultSide = 1024;

std::uint32_t image_side(const std::optional<std::uint32_t>& given) {
  return given ? std::clamp(*given, kSmallestSide, kLargestSide) : kDefaultSide;
}

// "<bot>: <prompt>" for a bot name that is not blank; no label otherwise.
std::optional<std::string> image_label(const std::optional<std::string>& bot_name, std::string_view prompt) {
  if (!bot_name) return std::nullopt;
  std::string_view name = utf8::trim_space(*bot_name);
  if (name.empty()) return std::nullopt;
  std::string label(name);
  label += ": ";
  label += prompt;
  return clip_text(label, kImageLabelChars);
}

// A full queue passes in a moment; the job's own end does not, and a made
// image that cannot be found is the engine's fault.
std::uint16_t image_fault_status(pallex_api::ImageFault fault) {
  switch (fault) {
    case pallex_api::ImageFault::kNoResult: return 503;
    case pallex_api::ImageFault::kCancelledHere:
    case pallex_api::ImageFault::kRunFailed: return 409;
    case pallex_api::ImageFault::kNoItem: return 500;
  }
  return 500;
}

}  // namespace

boost::asio::awaitable<api::Reply> post_image(api::AppState& state, const api::Caller&, api::Request&,
                                              records::api::ImageBody body) {
  std::string prompt(utf8::first_chars(utf8::trim_space(body.prompt), kImagePromptChars));
  if (prompt.empty()) co_return api::error(400, "invalid_bot", "The image needs a description.");

  pallex_api::JobRequest request;
  request.kind = "image";
  request.width = image_side(body.width);
  request.height = image_side(body.height);
  request.count = 1;
  request.message = image_label(body.bot_name, prompt);
  request.prompt = std::move(prompt);
  auto made = co_await pallex_api::make_library_image(state, "darovo", std::move(request));
  if (!made) {
    pallex_api::ImageError& failure = made.error();
    co_return api::error_owned(image_fault_status(failure.fault), failure.code, std::move(failure.message));
  }
  const library::LibraryItem& item = *made;
  co_return api::json_reply({{"height", json::member_or_null(item.meta, "height")},
                             {"id", item.id},
                             {"path", item.path},
                             {"width", json::member_or_null(item.meta, "width")}});
}

}  // namespace tessivar::darovo_api
