// brands_api: brand kits under <home root>/design-systems, which never
// follows a moved data folder. Owns the brand documents, their image assets
// (one file per asset name, its type told by the extension), the upload of
// data URLs and the fetch of brand images from the web. Keeps no state:
// every request asks the disk.
#pragma once

#include "api/http/error_reply.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::web_fetch {
struct Seams;
}

namespace tessivar::brands_api {

inline constexpr std::size_t kMaxBrandFile = 4'194'304;    // the pretty form
inline constexpr std::size_t kMaxImage = 6'291'456;        // a decoded upload
inline constexpr std::size_t kMaxFetched = 2'097'152;      // a fetched image

std::filesystem::path brand_root();

// 1 to 64 ASCII letters, digits or "-": brand ids and asset names alike,
// so neither can name anything outside its folder.
bool is_brand_id(std::string_view id);

// Blocking. The listing's documents, newest first; what cannot be read is
// left out.
std::vector<nlohmann::json> list_brands();
// Blocking. The stored value, or nothing when the file is missing,
// unreadable or not JSON.
std::optional<nlohmann::json> read_brand(std::string_view id);
// Blocking. Readers see the old document or the new one, never a part.
// Errors are OS error texts.
Status<std::string> write_brand(std::string_view id, std::string_view bytes);

struct FoundAsset {
  std::filesystem::path path;
  std::string_view mime;
};
// The first regular file of the name in table order; expects checked names.
std::optional<FoundAsset> find_asset(std::string_view id, std::string_view name);

struct DecodedImage {
  std::string_view ext;
  std::string bytes;
};
Result<DecodedImage, api::ErrorReply> decode_data_url(std::string_view data_url);

// Blocking. Puts the image in place under its extension, then removes the
// asset's files of every other type; one upload or delete of an asset at a
// time. Errors are OS error texts.
Status<std::string> write_asset(std::string_view id, std::string_view asset, std::string_view ext,
                                std::string_view bytes);
// Blocking. Removes the one file find_asset finds, in the asset's turn;
// false when there is none. Errors are OS error texts.
Result<bool, std::string> delete_asset(std::string_view id, std::string_view asset);

// By name only: empty, localhost, *.localhost, *.local, and the loopback,
// private, link-local and unique-local address literals.
bool is_local_host(std::string_view host);

inline constexpr std::chrono::milliseconds kFetchTimeLimit{15'000};  // first byte sent to the body's end

// The image at `url` as "data:<type>;base64,<bytes>". The seams resolve
// names and judge addresses, for the first address and every redirect.
boost::asio::awaitable<Result<std::string, api::ErrorReply>> fetch_image(
    std::string_view url, const web_fetch::Seams& seams, std::chrono::milliseconds time_limit = kFetchTimeLimit);

}  // namespace tessivar::brands_api
