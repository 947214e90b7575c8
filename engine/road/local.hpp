// road/local: a request on the local runtime, the one road every caller of
// this computer's model takes (/v1 and the gateway's chat). Owns the GPU
// lease from queue to the answer's end, the loading notes, the preparation
// of the engine model the runtime serves, the post, the recoveries after a
// failed load of the active model, and the answer body that holds the
// lease, the job and the booking until the answer ends.
#pragma once

#include "active_model/resolution.hpp"
#include "api/fwd.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "road/answer_stream.hpp"
#include "road/gpu_switch.hpp"
#include "road/request_tags.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::road {

// The load estimate of a model the queue has not timed yet: its size in
// bytes / 1,500,000 + 2000 ms.
inline constexpr std::uint64_t kLoadBytesPerMs = 1'500'000;
inline constexpr std::uint64_t kLoadBaseMs = 2000;
// A request's answer may fail to load the active model this often and be
// retried with changed settings.
inline constexpr int kMaxRecoveries = 2;

// The size-based guess when the queue remembers no load time.
std::optional<std::uint64_t> size_estimate(std::optional<std::uint64_t> size_bytes);

// An answer of the runtime whose body is still to come.
struct RuntimeAnswer {
  int status = 0;
  net::HttpHeaders headers;
  std::unique_ptr<AnswerStream> body;
};

// POST <runtime>/v1/<path> with the body as JSON, on a connection of its
// own without time-outs. Loopback, so on Beast rather than curl: each piece
// of a stream would otherwise hop to the curl thread and back.
boost::asio::awaitable<Result<RuntimeAnswer, net::HttpError>> post_to_runtime(std::string_view path, std::string body);

// After a failed load of the active model: turns its draft model off, else
// goes back to the safe context window (and announces the status); true
// when either changed something, so the request is worth sending again.
boost::asio::awaitable<bool> recover_load_failure(api::AppState& state);

// The booking of a chat's answer.
struct LocalBooking {
  RequestTags tags;
  std::string model;
  bool strip_usage = false;  // the engine asked the stream for its usage
  std::uint64_t prompt_size = 0;
};

// One request for the local runtime. The entry checks (installed, running,
// the model's own) have passed.
struct LocalAsk {
  std::string path;  // below /v1/
  std::string body;  // the bytes the runtime gets
  // The engine model the runtime serves, prepared under the lease; none
  // (embeddings) prepares nothing and never retries.
  std::optional<active_model::target::Local> target;
  // The lease's details are completed here from the target: its model, the
  // catalog's display name and whether the runtime holds it already.
  GpuAsk gpu;
  std::optional<LocalBooking> booking;  // none books nothing
};

// Why a request got no answer to pass on.
struct LocalFailure {
  enum class Kind {
    kLeft,        // the caller left while queued
    kUnprepared,  // the engine model could not be created or loaded: text
    kUnreachable, // the post failed (the next start check asks again): text
    kFailed,      // the runtime answered status >= 500 and no recovery helped: status, text
  };
  Kind kind;
  int status = 0;
  std::string text;
};

// What the runtime answered: its status and headers, and the body that owns
// the lease, the job and the booking; each piece beats the lease.
struct LocalReply {
  int status = 0;
  net::HttpHeaders headers;
  std::unique_ptr<AnswerStream> body;
};

// Queues for the GPU, prepares the model, posts and recovers. The caller
// turns the failure into its own answer.
boost::asio::awaitable<Result<LocalReply, LocalFailure>> local_forward(api::AppState& state, LocalAsk ask);

}  // namespace tessivar::road
