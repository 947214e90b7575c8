// The brand files on disk: documents, asset lookup, the upload's decoding
// and its write.
#include "brands_api/brands.hpp"

#include "base/ascii.hpp"
#include "base/media_types.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "net/form.hpp"
#include "pallex/stores.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "records/api/sort_orders.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace tessivar::brands_api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadImage = "Invalid image data.";

using media_types::MediaType;

// The brand kit's types, in their lookup order.
bool is_brand_type(const MediaType& type) { return (type.sets & media_types::kBrand) != 0; }

fs::path asset_folder(std::string_view id) { return brand_root() / std::string(id) / "assets"; }

fs::path asset_file(std::string_view id, std::string_view asset, std::string_view ext) {
  return asset_folder(id) / (std::string(asset) + "." + std::string(ext));
}

// One upload or delete of an asset at a time, whatever its type: the key
// is the asset's name without an extension, which no file has.
std::shared_ptr<void> asset_turn(std::string_view id, std::string_view asset) {
  return files::take_turn(asset_folder(id) / std::string(asset));
}

}  // namespace

fs::path brand_root() { return paths::home_root() / "design-systems"; }

bool is_brand_id(std::string_view id) { return pallex::is_valid_id(id); }

std::vector<nlohmann::json> list_brands() {
  return records::api::list_folder(brand_root(), records::api::Listing::Brands);
}

std::optional<nlohmann::json> read_brand(std::string_view id) {
  auto bytes = files::read(brand_root() / (std::string(id) + ".json"));
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Status<std::string> write_brand(std::string_view id, std::string_view bytes) {
  return files::write(brand_root() / (std::string(id) + ".json"), bytes, {.temp = files::TempName::kAppend});
}

std::optional<FoundAsset> find_asset(std::string_view id, std::string_view name) {
  for (const MediaType& type : media_types::table()) {
    if (!is_brand_type(type)) continue;
    fs::path candidate = asset_file(id, name, type.extension);
    if (platform::is_regular_file(candidate, platform::LastLink::Follow))
      return FoundAsset{std::move(candidate), type.type};
  }
  return std::nullopt;
}

Result<DecodedImage, api::ErrorReply> decode_data_url(std::string_view data_url) {
  std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return Err(api::error(400, "invalid_image", kBadImage));
  std::string_view header = data_url.substr(0, comma);
  std::string_view data = data_url.substr(comma + 1);
  std::string_view rest = header;
  while (rest.starts_with("data:")) rest.remove_prefix(5);
  std::string mime = ascii::lower(rest.substr(0, rest.find(';')));
  auto ext = media_types::extension_of(mime, media_types::kBrand);
  if (!ext) return Err(api::error(400, "invalid_image", "Unsupported image type."));
  std::string bytes;
  if (header.ends_with(";base64")) {
    auto decoded = crypto::base64_decode(utf8::trim_space(data));
    if (!decoded) return Err(api::error(400, "invalid_image", kBadImage));
    bytes = std::move(*decoded);
  } else {
    bytes = net::percent_decode(data);
  }
  if (bytes.empty() || bytes.size() > kMaxImage)
    return Err(api::error(400, "invalid_image", "The image is empty or too large."));
  return DecodedImage{*ext, std::move(bytes)};
}

// The new file is renamed into place before the asset's other files go,
// so a failed write or rename leaves the asset as it was, and a reader
// always finds a whole file.
Status<std::string> write_asset(std::string_view id, std::string_view asset, std::string_view ext,
                                std::string_view bytes) {
  auto turn = asset_turn(id, asset);
  if (auto written = files::write(asset_file(id, asset, ext), bytes); !written) return written;
  for (const MediaType& type : media_types::table()) {
    if (!is_brand_type(type) || type.extension == ext) continue;
    std::error_code ignored;
    fs::remove(asset_file(id, asset, type.extension), ignored);
  }
  return Ok{};
}

Result<bool, std::string> delete_asset(std::string_view id, std::string_view asset) {
  auto turn = asset_turn(id, asset);
  auto found = find_asset(id, asset);
  if (!found) return false;
  std::error_code ec;
  if (!fs::remove(found->path, ec) && ec) return Err(os_error::text(ec.value()));
  return true;
}

}  // namespace tessivar::brands_api
