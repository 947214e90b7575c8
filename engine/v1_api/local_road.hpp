// v1_api/local_road: a /v1 request on the local runtime. Owns the model's
// catalog and presence checks, the body rewrite, the GPU lease from queue
// to the answer's end, the preparation of the engine model the runtime
// serves, the forward, the recoveries after a failed load of the active
// model, and the answer body that keeps the lease alive.
#pragma once

#include "active_model/resolution.hpp"
#include "base/result.hpp"
#include "gpu/gpu.hpp"
#include "net/http_client.hpp"
#include "road/answer_stream.hpp"
#include "road/request_tags.hpp"
#include "runtime/lifecycle.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::api {
struct AppState;
}

namespace tessivar::v1_api {

// The load estimate of a model the queue has not timed yet: its size in
// bytes / 1,500,000 + 2000 ms.
inline constexpr std::uint64_t kLoadBytesPerMs = 1'500'000;
inline constexpr std::uint64_t kLoadBaseMs = 2000;
// A request's answer may fail to load the active model this often and be
// retried with changed settings.
inline constexpr int kMaxRecoveries = 2;

// `target` is none for embeddings. The entry checks (installed, running)
// have passed.
boost::asio::awaitable<api::Reply> local_route(api::AppState& state, const road::RequestTags& tags,
                                               std::optional<active_model::target::Local> target, std::string path,
                                               const std::vector<api::Header>& headers, std::string body);

// "interactive", "image", "video" or "background", exactly; none (meaning
// interactive) for anything else.
std::optional<gpu::GpuPriority> parse_priority(const std::optional<std::string>& text);

// The body's "model" when it is a text.
std::optional<std::string> body_model(const nlohmann::json& body);

// The size-based guess when the queue remembers no load time.
std::optional<std::uint64_t> size_estimate(std::optional<std::uint64_t> size_bytes);

// An answer of the runtime whose body is still to come.
struct RuntimeAnswer {
  int status = 0;
  net::HttpHeaders headers;
  std::unique_ptr<road::AnswerStream> body;
};

// POST <runtime>/v1/<path> with the body as JSON, on a connection of its
// own without time-outs. Loopback, so on Beast rather than curl: each piece
// of a stream would otherwise hop to the curl thread and back.
boost::asio::awaitable<Result<RuntimeAnswer, net::HttpError>> post_to_runtime(std::string_view path,
                                                                               std::string body);

// After a failed load of the active model: turns its draft model off, else
// goes back to the safe context window (and announces the status); true
// when either changed something, so the request is worth sending again.
boost::asio::awaitable<bool> recover_load_failure(api::AppState& state);

// The answer body: each item beats the lease, then passes unchanged; at the
// inner stream's end the inner stream goes first (its usage guard books),
// then the lease ends "done", then the job.
std::unique_ptr<road::AnswerStream> local_answer_body(std::unique_ptr<road::AnswerStream> inner, gpu::QueueHandle queue,
                                                      gpu::LeaseGuard lease, runtime::ActivityGuard job);

}  // namespace tessivar::v1_api
