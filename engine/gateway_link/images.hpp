// gateway_link/images: an outside app's image, made by the engine's own
// creation code on behalf of the app and handed back as base64 text.
#pragma once

#include "api/fwd.hpp"
#include "gateway/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessivar::gateway_link {

// Holds only a weak reference; each pending result takes a strong one for
// its length. Nothing runs until the result is awaited.
gateway::ImageHook image_hook(std::weak_ptr<api::AppState> state);

boost::asio::awaitable<gateway::ImageResult> run_image(std::weak_ptr<api::AppState> state,
                                                       gateway::GatewayImageRequest request);

}  // namespace tessivar::gateway_link
