// Helpers of the creation tests: the smallest PNG the image store takes,
// files read and written whole, and the backend double's JSON answers.
#pragma once

#include "doubles/identity_double.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tessivar::pallex_testing {

// Most significant byte first, the order PNG uses for its integers. Each cast keeps the low eight
// bits, so 13 becomes the bytes 0, 0, 0, 13.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length 13 is four bytes of width, four of height and the five in the literal. The literals
// carry explicit lengths because a plain C string would end at its first zero byte.
inline std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + ihdr + be32(0) + be32(0) + "IEND" + be32(0);
}

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The result is dereferenced unchecked, so the text must be valid JSON.
inline nlohmann::json parsed(std::string_view text) { return *json::parse(text); }
inline doubles::BackendAnswer answer_of(const nlohmann::json& value, int status = 200) {
  return doubles::BackendAnswer{status, json::write_compact(value)};
}

}  // namespace tessivar::pallex_testing
