// runtime/cancelled: the text of a wait that ended because its caller went
// away, the same wherever it waited (a lock, a lease, an outbound call).
#pragma once

#include <string_view>

namespace tessivar::runtime {

inline constexpr std::string_view kCancelledMessage = "The request was cancelled.";

}  // namespace tessivar::runtime
