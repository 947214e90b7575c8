// pallex/store_files: what the creation stores share on the way to the
// disk: opening the media they are handed, writing it marked (or copied)
// through a temp file, and the credit figures of the details.
#pragma once

#include "ai_label/ai_label.hpp"
#include "files/state_file.hpp"
#include "pallex/stores.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace tessivar::pallex {

// The bytes of a written media file that the details look at (a PNG's
// signature and IHDR size).
inline constexpr std::size_t kMediaHead = 24;

// Errors are OS error texts.
Result<std::unique_ptr<ai_label::Reader>, std::string> open_media(const Media& media);

struct MarkAs {
  std::string_view model_name;
  bool composite = false;
};

// Writes `in` to `file`, marked when `mark` is given, through a temp file
// that is renamed into place only when whole. Gives the first kMediaHead
// bytes written. Errors are OS error texts.
Result<std::string, std::string> write_media(ai_label::Reader& in, const files::Path& file, const MarkAs* mark,
                                             const StoreSeams& seams);

// write_media of `media` (opened by open_media), or, for a taken file that
// marking only adds to at its end, those bytes added where it lies and the
// file renamed to `file`.
Result<std::string, std::string> write_marked(const Media& media, const files::Path& file, const MarkAs& mark,
                                              const StoreSeams& seams);

// `credits` over `outputs` (at least 1), to three decimals; null when not finite.
nlohmann::json credits_value(double credits, std::uint32_t outputs);

}  // namespace tessivar::pallex
