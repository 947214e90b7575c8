// handoffs/media: the signed media links of library items. Owns the token
// (a keyed digest of id and variant under the run's media key), the link
// text, the loading of an item's content and the open route that serves it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "api/fwd.hpp"

namespace tessivar::library {
class Library;
}

namespace tessivar::handoffs {

// Two fresh random version-4 UUIDs, 16 bytes each.
std::array<std::uint8_t, 32> new_media_key();

// 32 lower-case hex digits: the first 16 bytes of HMAC-SHA256 under the
// media key over the id, one zero byte and the variant.
std::string media_token(const api::AppState& state, std::string_view id, std::string_view variant);

// "/engine/v1/media/<token>/<id>/<variant>", every ':' of the id as "%3A".
std::string media_url(const api::AppState& state, std::string_view id, std::string_view variant);

// An item's content: bytes held in memory, or an open regular file that is
// sent from disk piece by piece.
struct MediaContent {
  std::string mime;
  std::string bytes;
  std::shared_ptr<std::FILE> file;  // set for the "file" variant
  std::uint64_t size = 0;           // of `file`, when it was opened
};

// Blocks: call it on the blocking pool. Nothing for an unknown id or
// variant, a missing item, or content that cannot be read.
std::optional<MediaContent> load_media(library::Library& library, std::string_view id, std::string_view variant);

// GET /engine/v1/media/{token}/{id}/{variant}.
void register_media_route(api::Router& router);

}  // namespace tessivar::handoffs
