/*
 * Makes and serves links to item content that carry their own proof. media_url puts a keyed token
 * in front of the id and variant; get_media computes the token again from the request and compares
 * before it touches the library. Content is then loaded on the blocking pool, as bytes for a
 * preview or as an open file that is streamed. Both sides depend on the media key in the shared
 * state, so links stop working when that key changes.
 */
#include "handoffs/media.hpp"

#include "api/app_state.hpp"
#include "api/file_stream.hpp"
#include "api/http/message.hpp"
#include "api/http/router.hpp"
#include "base/ascii.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"
#include "library/operations.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>
#include <exception>
#include <span>
#include <utility>

namespace tessivar::handoffs {

namespace {

using boost::asio::awaitable;

// Library ids never hold a zero byte, so id and variant cannot run together.
constexpr char kTokenSeparator = '\0';

// Writes exactly 16 bytes from the UUID's 32 hex digits, so the text must come without hyphens.
// The digits "3f" become 3 * 16 + 15 = 63.
void put_uuid_bytes(std::uint8_t* out) {
  std::string digits = crypto::uuid_v4();
  for (std::size_t i = 0; i < 16; ++i)
    out[i] = static_cast<std::uint8_t>(ascii::hex_value(digits[2 * i]) * 16 + ascii::hex_value(digits[2 * i + 1]));
}

// The file is opened here, so one that cannot be opened gives a 404 before any reply has begun.
std::optional<MediaContent> open_item_file(library::Library& library, std::string_view id) {
  auto found = library::item_file(library, id);
  if (!found) return std::nullopt;
  auto opened = api::open_regular_file(found->path);
  if (!opened) return std::nullopt;
  return MediaContent{.mime = std::move(found->mime), .file = std::move(opened->file), .size = opened->size};
}

// Every failure is the same bare 404, so a caller cannot tell a wrong
// token from a missing item; nothing is logged.
awaitable<api::Reply> get_media(api::AppState& state, api::Request& req) {
  std::string id(req.param("id"));
  std::string variant(req.param("variant"));
  // Checked first, so a request with a wrong token costs no library lookup and no disk access.
  if (!crypto::equal_constant_time(media_token(state, id, variant), req.param("token")))
    co_return api::empty_reply(404);
  std::optional<MediaContent> content;
  try {
    content = co_await runtime::on_pool(
        *state.blocking, [library = state.library, &id, &variant] { return load_media(*library, id, variant); });
  } catch (const std::exception&) { co_return api::empty_reply(404); }
  if (!content) co_return api::empty_reply(404);
  api::Reply reply;
  // A type that cannot stand in a header is left out, and the content is still sent.
  if (api::is_header_value(content->mime)) reply.headers.push_back({"Content-Type", content->mime});
  reply.headers.push_back({"Cache-Control", "private, max-age=3600"});
  // Should a browser show the content as a page, such as HTML or SVG, this keeps its scripts from
  // running and its outside resources from loading; inline styles and data: images still work.
  reply.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:"});
  if (content->file) {
    reply.stream = api::file_stream(*state.blocking, std::move(content->file), content->size);
    reply.length = content->size;
  } else {
    reply.body = std::move(content->bytes);
  }
  co_return reply;
}

}  // namespace

// Each UUID fills one half. Version and variant bits are fixed in a version-4 UUID, which leaves
// 122 random bits in each and 244 in the key.
std::array<std::uint8_t, 32> new_media_key() {
  std::array<std::uint8_t, 32> key{};
  put_uuid_bytes(key.data());
  put_uuid_bytes(key.data() + 16);
  return key;
}

// The variant is part of the digest, so a token made for "preview" does not open "file" of the
// same item.
std::string media_token(const api::AppState& state, std::string_view id, std::string_view variant) {
  std::string message;
  message.reserve(id.size() + 1 + variant.size());
  message.append(id).push_back(kTokenSeparator);
  message.append(variant);
  std::string_view key(reinterpret_cast<const char*>(state.media_key.data()), state.media_key.size());
  crypto::Digest digest = crypto::hmac_sha256(key, message);
  return crypto::hex(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string media_url(const api::AppState& state, std::string_view id, std::string_view variant) {
  std::string url = "/engine/v1/media/" + media_token(state, id, variant) + "/";
  for (char c : id) {
    // The token above is made over the plain id, not the escaped one. An id "a:b" is signed as
    // "a:b" and written as "a%3Ab".
    if (c == ':') {
      url += "%3A";
    } else {
      url += c;
    }
  }
  url += '/';
  url.append(variant);
  return url;
}

// Only the "file" branch sets the file handle, and get_media chooses between streaming and an
// in-memory body by that.
std::optional<MediaContent> load_media(library::Library& library, std::string_view id, std::string_view variant) {
  if (variant == "file") return open_item_file(library, id);
  if (variant == "preview") {
    auto preview = library::read_item_file(library, id);
    if (!preview) return std::nullopt;
    return MediaContent{.mime = std::move(preview->mime), .bytes = std::move(preview->bytes)};
  }
  return std::nullopt;
}

void register_media_route(api::Router& r) { r.get("/engine/v1/media/{token}/{id}/{variant}", get_media); }

}  // namespace tessivar::handoffs
