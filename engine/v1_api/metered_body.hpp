// v1_api/metered_body: the body of a relayed model answer that counts as a
// running job while it streams. Its end drops the metered stream first (so
// the usage guard inside books), then the job, then reports the end.
#pragma once

#include "api/answer_stream.hpp"
#include "runtime/lifecycle.hpp"

#include <memory>

namespace tessivar::v1_api {

std::unique_ptr<api::AnswerStream> metered_body(std::unique_ptr<api::AnswerStream> metered, runtime::ActivityGuard job);

}  // namespace tessivar::v1_api
