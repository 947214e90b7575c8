// road/metered_body: the body of a relayed model answer that counts as a
// running job while it streams, and the reply that carries it. Its end drops
// the metered stream first (so the usage guard inside books), then the job,
// then reports the end.
#pragma once

#include "api/http/message.hpp"
#include "road/answer_stream.hpp"
#include "road/usage_guard.hpp"
#include "runtime/lifecycle.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tessivar::road {

std::unique_ptr<AnswerStream> metered_body(std::unique_ptr<AnswerStream> metered, runtime::ActivityGuard job);

// The reply of a relayed answer: `status` and `type` as the app gets them,
// the upstream body metered through the guard, the job held to its end.
api::Reply metered_reply(std::uint16_t status, std::string type, std::unique_ptr<AnswerStream> upstream,
                         UsageGuard guard, runtime::ActivityGuard job);

}  // namespace tessivar::road
