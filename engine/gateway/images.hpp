// gateway/images: POST /v1/images/generations on the gateway listener: the
// image body and its checks, the size rule, the hand-over to the image hook
// and the answer by the hook's result.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::gateway {

class GatewayStore;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// "<w>x<h>" scaled into 256 to 1536 in steps of 16; absent, blank or
// "auto" is 1024 by 1024; none for a size it refuses.
std::optional<ImageSize> parse_size(const std::optional<std::string>& size);

// The status of an image runner's error code.
std::uint16_t image_error_status(std::string_view code);

// POST /v1/images/generations.
boost::asio::awaitable<api::Reply> images_generations(std::shared_ptr<GatewayStore> store, const api::Request& req,
                                                      const std::optional<std::string>& origin);

}  // namespace tessivar::gateway
