// pallex/stores: the files of finished creations under the home root:
// images and videos in day folders with their details beside them, and the
// versions of 3D models with their project document. Every media file is
// marked as AI-made on its way to the disk and appears whole or not at all.
// The stores keep nothing in memory; a lock per 3D project serialises the
// saves that share one project document.
#pragma once

#include "ai_label/ai_label.hpp"
#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivar::pallex {

// How one creation was made, as the job run hands it to every store call.
struct CreationDetails {
  std::optional<double> credits;  // the job's total
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> duration;  // seconds
  std::string prompt;
  std::string model_name;
  std::string model_id;
  std::vector<std::string> refs;  // ids of the reference pictures, in pick order
  std::optional<std::string> message;
  std::optional<std::string> source_image_id;
  std::optional<std::string> brand_id;
  std::string app;
  std::uint32_t output_count = 0;
  std::uint64_t elapsed_ms = 0;
};

// What a store is handed: a file (left where it is), a downloaded file the
// store takes (marked where it lies and moved into place when marking only
// adds at its end, so a large video is not written twice; otherwise left),
// or bytes in memory, which the caller keeps until the call returns.
struct Media {
  static Media bytes(std::string_view bytes) { return Media{bytes}; }
  static Media file(std::filesystem::path path) { return Media{std::move(path)}; }
  static Media taken_file(std::filesystem::path path) { return Media{std::move(path), true}; }
  std::variant<std::string_view, std::filesystem::path> source;
  bool taken = false;
};

// What the stores take from their surroundings, replaced by tests.
struct StoreSeams {
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Wraps the writer of each media file, which forwards to `real`; empty:
  // no wrapper.
  std::function<std::unique_ptr<ai_label::Writer>(ai_label::Writer& real)> wrap_writer;
};

// "2025-03-07T09:05:07.042Z" and "2025-03-07", in UTC, of one clock read; a
// clock before 1970 reads as 1970-01-01T00:00:00.000Z.
struct NowTexts {
  std::string stamp;
  std::string date;
};
NowTexts now_texts(std::chrono::system_clock::time_point now);
NowTexts now_texts(const StoreSeams& seams = {});

// 1 to 64 ASCII letters, digits or "-": the ids of 3D projects and versions
// and of the creation jobs' projects.
bool is_valid_id(std::string_view id);

// The detail keys that images and videos share.
nlohmann::json details_value(std::string_view id, std::string_view stamp, const CreationDetails& details);
// A project document with no version yet.
nlohmann::json new_project(std::string_view request, std::string_view project, std::string_view stamp);

// The new id, or the message that ends the job.
Result<std::string, std::string> save_image(const Media& image, const CreationDetails& details,
                                            const StoreSeams& seams = {});
Result<std::string, std::string> save_video(const Media& video, std::optional<std::string_view> poster,
                                            const CreationDetails& details, const StoreSeams& seams = {});
Status<std::string> save_model(std::string_view project, std::string_view version, const Media& glb,
                               const CreationDetails& details, const StoreSeams& seams = {});

}  // namespace tessivar::pallex
