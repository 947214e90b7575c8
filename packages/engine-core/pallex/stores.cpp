/*
 * Saves finished images and videos with a JSON details file beside them, and builds the JSON that
 * the 3D store shares. Both saves run in one order: read the clock once, make the day folder, draw
 * an id, write the marked media, then write the details. The media comes first, so no details file
 * is written for media that failed; if the details fail, the media stays and the caller gets the
 * error. One id names all files of a save.
 */
#include "pallex/stores.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/media_types.hpp"
#include "base/utf8.hpp"
#include "crypto/uuid.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "pallex/store_files.hpp"
#include "paths/paths.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tessivar::pallex {
namespace {

// An unknown size is written as null, so the key is present either way.
nlohmann::json size_value(const std::optional<std::uint32_t>& v) { return v ? nlohmann::json(*v) : nullptr; }

// Big-endian, as PNG stores its numbers: bytes 00 00 04 00 give 1024. The caller must make sure
// that four bytes exist at `at`.
std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

// The IHDR width and height at the head of PNG bytes, when both are set.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view head) {
  // The length check covers both reads below, as the height takes bytes 20 to 23, the last of the
  // head.
  if (head.size() < kMediaHead || head.substr(0, 8) != media_types::kPngSignature) return std::nullopt;
  std::uint32_t width = be32_at(head, 16), height = be32_at(head, 20);
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{width, height};
}

std::string details_text(const nlohmann::json& details) { return json::write_pretty(details); }

// The day folder of a save, made with its parents.
Result<files::Path, std::string> day_folder(std::string_view kind, const NowTexts& now, std::string_view noun) {
  files::Path folder = paths::home_root() / std::string(kind) / now.date;
  auto made = files::create_folders(folder);
  if (!made) return Err("Could not create the " + std::string(noun) + " folder: " + made.error());
  return folder;
}

}  // namespace

NowTexts now_texts(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = duration_cast<milliseconds>(now.time_since_epoch());
  // Clamped before both the date and the time are derived, so the two agree for a clock before
  // 1970.
  if (since.count() < 0) since = milliseconds{0};
  const sys_days day = floor<days>(sys_time<milliseconds>(since));
  // What is left of the day is split step by step: 32707042 ms becomes 9 h, 5 min, 7 s and 42 ms,
  // written as 09:05:07.042.
  auto in_day = since - duration_cast<milliseconds>(day.time_since_epoch());
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ms = in_day - h - m - s;
  const std::string date = clock::utc_day(since.count());
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:%02d.%03dZ", date.c_str(), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<int>(ms.count()));
  return NowTexts{stamp, date};
}

NowTexts now_texts(const StoreSeams& seams) {
  return now_texts(seams.clock ? seams.clock() : std::chrono::system_clock::now());
}

// save_model builds file and folder names from these ids, so a "/" or "." must not pass: an id
// like "../x" would lead out of the models folder.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = ascii::is_alnum_or(c, "-");
    if (!ok) return false;
  }
  return true;
}

// Optional facts leave their key out when absent, except width and height, which become null.
// Credits are the job's total shared among its outputs, so 12 credits for 4 pictures record 3 on
// each. The savers add their own keys to the returned object.
nlohmann::json details_value(std::string_view id, std::string_view stamp, const CreationDetails& d) {
  nlohmann::json v = nlohmann::json::object();
  if (d.brand_id) v["brandId"] = *d.brand_id;
  v["createdAt"] = stamp;
  if (d.credits) v["credits"] = credits_value(*d.credits, d.output_count);
  v["genMs"] = d.elapsed_ms;
  v["height"] = size_value(d.height);
  v["id"] = id;
  // A message of nothing but white space counts as none.
  if (d.message) {
    std::string_view message = utf8::trim_space(*d.message);
    if (!message.empty()) v["message"] = message;
  }
  v["model"] = d.model_name;
  v["modelId"] = d.model_id;
  if (!d.refs.empty()) {
    // The first reference picture is also recorded as the parent.
    v["parentId"] = d.refs.front();
    v["refs"] = d.refs;
  }
  v["path"] = "";
  v["prompt"] = d.prompt;
  v["provider"] = "tessivar";
  v["width"] = size_value(d.width);
  return v;
}

// Used by the model store when no project document can be read; the version list and current id
// start empty and are filled when the version is added. The title is the start of the request, or
// a fixed text when the request is empty.
nlohmann::json new_project(std::string_view request, std::string_view project, std::string_view stamp) {
  std::string_view title = utf8::first_chars(request, 80);
  return nlohmann::json{
      {"createdAt", stamp},
      {"currentVersionId", ""},
      {"id", project},
      {"messages", nlohmann::json::array()},
      {"title", title.empty() ? std::string_view("3D model") : title},
      {"updatedAt", stamp},
      {"versions", nlohmann::json::array()},
  };
}

Result<std::string, std::string> save_image(const Media& image, const CreationDetails& details,
                                            const StoreSeams& seams) {
  const NowTexts now = now_texts(seams);
  auto folder = day_folder("images", now, "images");
  if (!folder) return Err(std::move(folder).error());
  std::string id = crypto::uuid_v4();

  // An image made from reference pictures is marked as a composite.
  const MarkAs mark{details.model_name, !details.refs.empty()};
  auto head = write_marked(image, *folder / (id + ".png"), mark, seams);
  if (!head) return Err("Could not save the image: " + head.error());

  nlohmann::json value = details_value(id, now.stamp, details);
  // The size read from the written file replaces the one in the details; when the head is no PNG
  // with a usable size, the values from the details stay.
  if (auto size = png_size(*head)) {
    value["width"] = size->first;
    value["height"] = size->second;
  }
  if (details.app == "darovo") value["app"] = details.app;
  auto written = files::write(*folder / (id + ".json"), details_text(value));
  if (!written) return Err("Could not save the image details: " + written.error());
  return id;
}

// Works as save_image does, but a failed poster write is ignored while a failed video or details
// write ends the save. The recorded size comes from the details, as the video's head is not
// examined.
Result<std::string, std::string> save_video(const Media& video, std::optional<std::string_view> poster,
                                            const CreationDetails& details, const StoreSeams& seams) {
  const NowTexts now = now_texts(seams);
  auto folder = day_folder("videos", now, "videos");
  if (!folder) return Err(std::move(folder).error());
  std::string id = crypto::uuid_v4();

  const MarkAs mark{details.model_name, false};
  auto head = write_marked(video, *folder / (id + ".mp4"), mark, seams);
  if (!head) return Err("Could not save the video: " + head.error());
  // The video stands without its poster.
  if (poster) (void)files::write(*folder / (id + ".png"), *poster);

  nlohmann::json value = details_value(id, now.stamp, details);
  value["seconds"] = size_value(details.duration);
  value["audio"] = true;
  value["posterPath"] = nullptr;
  if (details.source_image_id) value["sourceImageId"] = *details.source_image_id;
  auto written = files::write(*folder / (id + ".json"), details_text(value));
  if (!written) return Err("Could not save the video details: " + written.error());
  return id;
}

}  // namespace tessivar::pallex
