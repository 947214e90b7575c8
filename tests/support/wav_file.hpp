// wav_file: WAV files the audio tests write, in the layouts the microphone's
// file backend reads (PCM or float, plain or extensible format chunks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessivar::testing {

inline void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}

inline void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

inline constexpr std::uint16_t kWavPcm = 1;
inline constexpr std::uint16_t kWavFloat = 3;

// `samples` are the data chunk's bytes. `extensible` writes the format as
// WAVE_FORMAT_EXTENSIBLE with the code in its sub-format, as sox does for
// float; a LIST chunk before the format is stepped over by readers.
inline void write_wav(const std::filesystem::path& path, std::uint16_t code, std::uint16_t bits, std::uint32_t rate,
                      std::uint16_t channels, const std::string& samples, bool extensible = false) {
  std::string fmt;
  put_le16(fmt, extensible ? 0xFFFE : code);
  put_le16(fmt, channels);
  put_le32(fmt, rate);
  put_le32(fmt, rate * channels * bits / 8);
  put_le16(fmt, channels * bits / 8);
  put_le16(fmt, bits);
  if (extensible) {
    put_le16(fmt, 22);
    put_le16(fmt, bits);
    put_le32(fmt, 0);
    put_le16(fmt, code);
    fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "LIST";
  put_le32(body, 3);
  body += std::string("abc\0", 4);
  body += "fmt ";
  put_le32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  put_le32(body, static_cast<std::uint32_t>(samples.size()));
  body += samples;
  std::string file = "RIFF";
  put_le32(file, static_cast<std::uint32_t>(body.size()));
  std::ofstream(path, std::ios::binary) << file << body;
}

}  // namespace tessivar::testing
