// doubles/release_signer: the maker's release signing, done by minisign's
// own tool on a key pair the test generates (no private key is committed).
// Keys and signatures come out as the release service hands them on: the
// standard Base64 of the files' texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::doubles {

class ReleaseSigner {
 public:
  // Generates a key pair without a password in `dir`.
  explicit ReleaseSigner(std::filesystem::path dir);

  bool ok() const { return !public_key_.empty(); }
  // Base64 of the public-key file, 152 characters.
  const std::string& public_key() const { return public_key_; }

  enum class Form { kPrehashed, kLegacy };
  // Base64 of the signature file of `bytes`; nothing when minisign failed.
  std::optional<std::string> sign(std::string_view bytes, Form form = Form::kPrehashed,
                                  const std::string& trusted_comment = "timestamp:1 file:setup") const;

 private:
  std::filesystem::path dir_;
  std::string public_key_;
};

}  // namespace tessivar::doubles
