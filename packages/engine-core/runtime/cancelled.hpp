// runtime/cancelled: the text of a wait that ended because its caller went
// away, the same wherever it waited (a lock, a lease, an outbound call).
#pragma once

#include "base/failure.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tessivar::runtime {

inline constexpr std::string_view kCancelledMessage = "The request was cancelled.";

// That wait as a failure; `code` is the one the caller's refusals name.
inline Failure cancelled_failure(std::string code) {
  return Failure{FailureKind::cancelled, std::move(code), std::string(kCancelledMessage)};
}

}  // namespace tessivar::runtime
