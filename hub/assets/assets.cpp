/*
 * Answers a request path with a decompressed file out of a table of Brotli streams. The path is
 * resolved to an entry, the entry's range is checked against the blob, and the stream is decoded
 * in full. Nothing is cached, so each lookup decodes anew and returns a body of its own.
 */
#include "assets/assets.hpp"

#include "base/media_types.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessivar::assets {

namespace {

constexpr std::string_view kIndex = "/index.html";

const Entry* entry_of(const Table& table, std::string_view path) {
  // The binary search relies on the table's bytewise order; in an unsorted table it would miss
  // entries that are there.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

// The first of the lookup's candidates that the table holds.
const Entry* resolve(const Table& table, std::string_view path) {
  if (path.empty() || path == "/") return entry_of(table, kIndex);
  if (const Entry* exact = entry_of(table, path)) return exact;
  std::string candidate(path);
  if (const Entry* html = entry_of(table, candidate + ".html")) return html;
  if (const Entry* folder = entry_of(table, candidate + "/index.html")) return folder;
  return entry_of(table, kIndex);
}

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round offers the whole 64 KiB chunk again and appends only the part that was filled. The
  // decoder moves next_in and available_in itself, so the input carries on across rounds.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  // Freed before the verdict, so that both outcomes release it. Input left over after a finished
  // stream counts as a failure too.
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early asks for more input, which there is none of.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view content_type(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its slash
  // at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  return media_types::type_of(path.substr(dot + 1)).value_or("application/octet-stream");
}

std::optional<Asset> find(const Table& table, std::string_view path) {
  const Entry* entry = resolve(table, path);
  // Subtracting avoids offset + length, which could wrap around; the test before it keeps the
  // difference from going below zero.
  if (entry == nullptr || entry->offset > table.blob.size() || entry->length > table.blob.size() - entry->offset)
    return std::nullopt;
  auto body = decompress(table.blob.subspan(entry->offset, entry->length));
  if (!body) return std::nullopt;
  // The type follows the entry that answered, not the request: "/chat" answered by "/chat.html" is
  // typed by ".html".
  return Asset{std::string(entry->path), std::move(*body), content_type(entry->path)};
}

std::optional<Asset> get(std::string_view path) { return find(embedded(), path); }

}  // namespace tessivar::assets
