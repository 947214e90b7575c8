// The chat file scheme: every check in its order, each refusal its own text.
#include "chat/file_scheme.hpp"

#include "app/app.hpp"
#include "base/ascii.hpp"
#include "base/media_types.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "net/form.hpp"
#include "platform/files.hpp"

#include <cerrno>

namespace tessivar::chat {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kSandbox = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii::iequals(key, name)) return value;
  return std::nullopt;
}

// The file's full path from the address: leading "/" dropped, decoded,
// checked as UTF-8. A Linux full path is absolute, so it gets exactly one
// "/" in front whatever the page wrote.
enum class Address { Invalid, Empty };
Result<Path, Address> file_path(std::string_view address) {
  while (address.starts_with('/')) address.remove_prefix(1);
  auto decoded = net::percent_decode_strict(address);
  if (!decoded || !utf8::is_valid(*decoded)) return Err(Address::Invalid);
  if (decoded->empty()) return Err(Address::Empty);
  std::string_view rest = *decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return Path("/" + std::string(rest));
}

}  // namespace

std::string content_type(const Path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.empty() || !utf8::is_valid(extension)) return "application/octet-stream";
  auto type = media_types::type_of(extension, media_types::kViewer);
  if (!type) return "application/octet-stream";
  if (type->starts_with("text/")) return std::string(*type) + "; charset=utf-8";
  return std::string(*type);
}

FileResponse error_response(int status, std::string_view message, std::optional<std::string_view> origin) {
  FileResponse response{status, {}, std::string(message)};
  response.headers = {{"Content-Type", std::string(kPlainText)},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", std::string(origin.value_or("null"))}};
  return response;
}

FileResponse serve_file(const FileRequest& request) {
  const auto origin = header_value(request.headers, "Origin");
  auto refuse = [&](int status, std::string_view message) { return error_response(status, message, origin); };

  // The answer echoes the Origin: a remote document in the main view, or a
  // sandboxed one (origin "null"), must not read granted files.
  if (request.caller.webview != app::kMainWindow || request.caller.content != config::Content::Local ||
      origin == "null")
    return refuse(403, "Only the chat window can show these files.");
  if (request.method != "GET" && request.method != "HEAD") return refuse(405, "Files can only be read here.");
  auto path = file_path(request.path);
  if (!path && path.error() == Address::Invalid) return refuse(400, "The file address is not valid.");
  constexpr std::string_view kNotGranted = "This file is not in a folder added to the chat.";
  std::optional<Path> place = path ? granted_place(*path) : std::nullopt;
  if (!place) return refuse(403, kNotGranted);

  // The checked place is opened once, and every answer below comes from
  // that descriptor: a link put in its place (or in place of a folder on
  // the way) after the check is refused, never followed out of the grant.
  auto held = platform::hold_file(*place);
  if (!held && held.error() == ELOOP) return refuse(403, kNotGranted);
  if (!held) return refuse(404, "The file was not found. It may have been moved or deleted.");
  if (held->real_path != *place) return refuse(403, kNotGranted);
  if (!held->regular) return refuse(404, "This is a folder, not a file.");
  const std::uint64_t size = held->size;
  if (size > kServeLimit) return refuse(413, "This file is too big to show here. Open it in its app.");

  FileResponse response;
  if (request.method == "GET") {
    auto read = platform::read_held(*held, kServeLimit);
    if (!read) return refuse(500, "Could not read the file: " + os_error::text(read.error()));
    response.body = std::move(*read);
  }
  const std::string type = content_type(*path);
  response.headers = {{"Content-Type", type},
                      {"Content-Length", std::to_string(size)},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", std::string(origin.value_or("null"))},
                      {"X-Content-Type-Options", "nosniff"}};
  if (type.starts_with("text/html") || type.starts_with("image/svg"))
    response.headers.emplace_back("Content-Security-Policy", std::string(kSandbox));
  return response;
}

}  // namespace tessivar::chat
