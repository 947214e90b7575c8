#include "crypto/base64.hpp"

#include <sodium.h>

namespace tessivar::crypto {
namespace {

std::string encode(std::string_view bytes, int variant) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  text.pop_back();  // the terminating NUL that libsodium counts in the length
  return text;
}

bool decode_into(std::string_view text, int variant, std::string& bytes) {
  // Within the capacity it has, resizing keeps the buffer.
  bytes.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No ignore set: every character must be part of the encoding. libsodium
  // itself refuses non-zero padding bits and, in the padded variant,
  // missing padding.
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                             nullptr, &len, &end, variant);
  if (rc != 0 || end != text.data() + text.size()) {
    bytes.clear();
    return false;
  }
  bytes.resize(len);
  return true;
}

std::optional<std::string> decode(std::string_view text, int variant) {
  std::string bytes;
  if (!decode_into(text, variant, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }

bool base64_decode_into(std::string_view text, std::string& out) {
  return decode_into(text, sodium_base64_VARIANT_ORIGINAL, out);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace tessivar::crypto
