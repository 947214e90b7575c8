// The events a subscription holds so far, each as "kind data" with the data
// in compact JSON, for tests that check what a route announced.
#pragma once

#include "runtime/events.hpp"

#include <string>
#include <vector>

namespace tessivar::testing {

inline std::vector<std::string> drain_events(runtime::EventSubscription& sub) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    auto r = sub.try_read();
    if (!r) break;
    if (auto* e = std::get_if<runtime::EngineEvent>(&*r)) out.push_back(e->kind + " " + e->data.dump());
  }
  return out;
}

}  // namespace tessivar::testing
