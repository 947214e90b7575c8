// chat/file_scheme: the chat file scheme's answers. The main page shows
// files of the granted folders through it; only the main view's own page
// is served, only to read, only files inside a granted folder, and nothing
// is cached. Pure: the shell hands it the request and sends what it answers.
#pragma once

#include "config/permissions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::chat {

// The scheme's name; the page reaches a file as chatfile://localhost/
// followed by its full path, percent-encoded.
inline constexpr std::string_view kFileScheme = "chatfile";

// A file larger than this is not shown (256 MiB); one of exactly this size is.
inline constexpr std::uint64_t kServeLimit = 268'435'456;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FileRequest {
  config::Caller caller;  // the requesting view and what its document is
  std::string method;
  std::string path;  // the request address's path, still percent-encoded
  Headers headers;
};

// Headers in the order they are sent.
struct FileResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

// Checks caller, method, address, grant, existence, kind and size in that
// order; the first that fails is the answer. Never fails itself.
FileResponse serve_file(const FileRequest& request);

// The content type of a file by its extension, "application/octet-stream"
// for one the viewer does not show; texts are UTF-8.
std::string content_type(const std::filesystem::path& path);

// A plain-text answer of `status` with the error headers; `origin` is the
// request's Origin header, when it had one.
FileResponse error_response(int status, std::string_view message, std::optional<std::string_view> origin);

}  // namespace tessivar::chat
