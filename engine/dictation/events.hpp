// dictation/events: one event of a dictation session, the pair its parts
// hand to the session's event stream. Kinds and data keys are the words the
// stream carries ("level", "silence", ...).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tessivar::dictation {

struct DictationEvent {
  std::string name;
  nlohmann::json data;
};

}  // namespace tessivar::dictation
