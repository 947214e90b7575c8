// runtime_api/passthrough: /ollama/{*path}, a fixed part of the runtime's own
// API for registered apps. Method and path pass an allow-list (the body too
// for pulls and generate calls), the one generate call that passes (an
// unload) queues for the GPU, and the runtime's reply streams back through
// runtime_relay, which publishes a relayed pull's progress.
#pragma once

#include "api/fwd.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "gpu/gpu.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::catalog {
struct Catalog;
}

namespace tessivar::runtime_api {

// The engine's refusal of a method and path with its parsed body (null when
// it is not JSON); nothing when the request may go to the runtime.
std::optional<api::ErrorReply> passthrough_refusal(api::Method method, std::string_view path,
                                                   const nlohmann::json& body, const catalog::Catalog& catalog);

// A generate body that only unloads: "keep_alive" the integer 0 or "0", no
// text prompt, and no "images" at all.
bool is_unload_request(const nlohmann::json& body);

// The model a pull body names: "model", else "name", when text.
std::optional<std::string> pulled_model(const nlohmann::json& body);

// From x-engine-priority and x-engine-label (either absent).
gpu::GpuPriority passthrough_priority(const std::string* header);
std::string passthrough_label(const std::string* header);

// Any method on /ollama/{*path}.
void register_passthrough(api::Router& router);

}  // namespace tessivar::runtime_api
