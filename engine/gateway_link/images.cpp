/*
 * Makes one image for an outside app and returns its file as base64 text. The hook passes each
 * request to run_image, which has the engine's library create the image and then reads the
 * finished file back from disk. Each failure comes back as a code and a message.
 */
#include "gateway_link/images.hpp"

#include "api/app_state.hpp"
#include "base/os_error.hpp"
#include "crypto/base64.hpp"
#include "files/state_file.hpp"
#include "pallex_api/images.hpp"
#include "runtime/runtime.hpp"

#include <string>
#include <utility>

namespace tessivar::gateway_link {

namespace asio = boost::asio;
using gateway::ImageFailure;
using gateway::ImageResult;

namespace {

constexpr std::string_view kImageStopping = "Tessivar Engine is stopping.";

ImageResult image_failed(std::string message) { return Err(ImageFailure{"image_failed", std::move(message)}); }

}  // namespace

gateway::ImageHook image_hook(std::weak_ptr<api::AppState> state) {
  return
      [state = std::move(state)](gateway::GatewayImageRequest request) { return run_image(state, std::move(request)); };
}

asio::awaitable<ImageResult> run_image(std::weak_ptr<api::AppState> weak, gateway::GatewayImageRequest request) {
  std::shared_ptr<api::AppState> state = weak.lock();
  // The hook can outlive the engine state, so a lost state is answered as a failure.
  if (!state) co_return image_failed(std::string(kImageStopping));
  pallex_api::JobRequest job_request{.kind = "image",
                                     .prompt = std::move(request.prompt),
                                     .width = request.width,
                                     .height = request.height,
                                     .count = 1};
  auto item = co_await pallex_api::make_library_image(*state, request.app_name, std::move(job_request));
  // The creation code's own error code is passed on; the stop and read failures use
  // "image_failed".
  if (!item) co_return Err(ImageFailure{std::move(item.error().code), std::move(item.error().message)});
  // The file read blocks, so it runs on the pool, with its own copy of the path.
  auto bytes =
      co_await runtime::on_pool(*state->blocking, [path = item->disk_path] { return files::read_detailed(path); });
  if (!bytes) co_return image_failed("Could not read the image: " + os_error::text(bytes.error().os_error));
  co_return crypto::base64_encode(*bytes);
}

}  // namespace tessivar::gateway_link
