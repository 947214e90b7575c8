// road/request_tags: who a request speaks for, read from the caller and
// the engine's request headers; the chat intake tags, books and notes
// requests under it, and the per-app default route checks it.
#pragma once

#include "api/http/message.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::road {

// The header's value when every byte is a tab or printable ASCII; none when
// it is missing or holds another byte. No trimming.
std::optional<std::string> header_text(const std::vector<api::Header>& headers, std::string_view name);

// The caller's registered id, except that "shellet" sending exactly
// "shellet-plus" in x-engine-app speaks for "shellet-plus".
std::string app_id(const api::Caller& caller, const std::vector<api::Header>& headers);

// A tag keeps this many characters; longer values are cut.
inline constexpr std::size_t kTagChars = 120;

// Who one /v1 request speaks for, and the run, label and task it names;
// they go into the session note, the GPU lease and the usage record.
struct RequestTags {
  std::string app;
  std::optional<std::string> run;
  std::optional<std::string> label;
  std::optional<std::string> task;
};

// A tag header as header_text gives it, trimmed and cut to kTagChars; none
// when that leaves it empty.
std::optional<std::string> tag_text(const std::vector<api::Header>& headers, std::string_view name);

// The app from app_id; run, label and task from x-engine-run, -label and
// -task through tag_text. Nothing here refuses.
RequestTags request_tags(const api::Caller& caller, const std::vector<api::Header>& headers);

// The session note of one /v1 request, built once by the intake's
// dispatch: the road calls it when its own checks have passed, before it
// forwards. An empty one notes nothing (embeddings are never noted).
using SessionNote = std::function<void()>;

}  // namespace tessivar::road
