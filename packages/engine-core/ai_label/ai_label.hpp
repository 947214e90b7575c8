// ai_label: the AI-made marking of created files. Owns the XMP packet, its
// places in PNG (an iTXt chunk after IHDR), MP4 (a top-level uuid box) and
// GLB (a KHR_xmp_json_ld packet in the JSON chunk), and the walk that finds
// those places. Marking never fails on content: a file it does not know,
// that is malformed or already carries XMP or a C2PA manifest comes back as
// it was. Only chunk and box headers and the GLB JSON chunk are read; the
// rest is copied through in pieces, so a large video is never held whole.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::ai_label {

// The IPTC digital source types: made by a trained model, or composed with
// what one made (the creation used reference pictures).
inline constexpr std::string_view kTrainedMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
inline constexpr std::string_view kCompositeMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

// The XMP packet on one line; only the model name is XML-escaped.
std::string xmp_packet(std::string_view source_type, std::string_view model_name);

// Where the bytes to mark come from. Reads never run past size(): the walk
// checks every length first.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `len` bytes from `offset`. Errors are OS error texts.
  virtual Status<std::string> read_at(std::uint64_t offset, char* out, std::size_t len) = 0;
  // The whole content when it lies in memory, so it is copied without a buffer.
  virtual const char* data() const { return nullptr; }
};

// Where the marked bytes go, in order. Errors are OS error texts.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status<std::string> write(std::string_view bytes) = 0;
};

// Writes the marked content of `in` to `out`; only a failed read or write
// is an error.
Status<std::string> mark(Reader& in, Writer& out, std::string_view model_name, bool composite);

// When the marked content is the whole of `in` followed by more bytes (an
// MP4's box at the end, or nothing when `in` is left as it was): those
// bytes, so a file can be marked where it lies. Nullopt when marking
// changes what lies inside (PNG, GLB). Errors are OS error texts.
Result<std::optional<std::string>, std::string> appended_mark(Reader& in, std::string_view model_name, bool composite);

// The marked bytes, or a copy of `bytes` when they are left as they were.
std::string mark_ai_made(std::string_view bytes, std::string_view model_name, bool composite);

}  // namespace tessivar::ai_label
