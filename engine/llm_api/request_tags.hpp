// llm_api/request_tags: who a request speaks for, read from the caller and
// the engine's request headers; the chat intake tags, books and notes
// requests under it, and the per-app default route checks it.
#pragma once

#include "api/http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::llm_api {

// The header's value when every byte is a tab or printable ASCII; none when
// it is missing or holds another byte. No trimming.
std::optional<std::string> header_text(const std::vector<api::Header>& headers, std::string_view name);

// The caller's registered id, except that "shellet" sending exactly
// "shellet-plus" in x-engine-app speaks for "shellet-plus".
std::string app_id(const api::Caller& caller, const std::vector<api::Header>& headers);

}  // namespace tessivar::llm_api
