// minisign's files, as its tool writes them:
//   key:       "untrusted comment: ..." / Base64("Ed" key-id[8] public-key[32])
//   signature: "untrusted comment: ..." / Base64("Ed"|"ED" key-id[8] sig[64])
//              "trusted comment: <text>" / Base64(global-sig[64])
// where the global signature signs sig[64] followed by the trusted text.
#include "release/signature.hpp"

#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/blake2b.hpp"
#include "crypto/ed25519.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace tessivar::release {
namespace {

// The prefixes include the space after the colon: a line without it is refused, and the trusted
// text starts right behind it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A key line is accepted with "Ed" alone; in a signature the letter case tells which form was
// signed, so it must be compared exactly.
constexpr std::string_view kLegacy = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::size_t kKeyIdBytes = 8;

// Both fields hold raw bytes cut from the decoded line, not Base64 or hex.
struct PublicKey {
  std::string key_id;
  std::string key;
};

// The trusted comment is kept without its prefix and line end but otherwise byte for byte, because
// the global signature is checked over exactly these bytes.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// The file's lines without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b"; an
  // empty line in the middle is kept and so shifts the positions that the readers index.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line end has already been taken whole, as substr with npos runs to the
    // end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The outer Base64 that carries each file as text.
Result<std::string, std::string> decode_text(std::string_view encoded) {
  auto bytes = crypto::base64_decode(utf8::trim_space(encoded));
  if (!bytes) return Err(std::string("The key or signature is not valid base64."));
  if (!utf8::is_valid(*bytes)) return Err(std::string("The key or signature is not text."));
  return std::move(*bytes);
}

// One Base64 line of a minisign file, `size` bytes long.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = crypto::base64_decode(utf8::trim_space(line));
  // The exact length is what lets the callers cut the result at fixed offsets without checking
  // again.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

Result<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return Err(std::string("the key has no untrusted comment line"));
  // 2 + 8 + 32 = 42 bytes: the algorithm at 0, the key id at 2, the key from 10 to the end.
  auto bytes = decode_line(lines[1], kLegacy.size() + kKeyIdBytes + crypto::kEd25519PublicKeyBytes);
  if (!bytes) return Err(std::string("the key line is not a minisign key"));
  if (!bytes->starts_with(kLegacy)) return Err(std::string("the key's algorithm is not supported"));
  return PublicKey{bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes)};
}

Result<Signature, std::string> read_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4) return Err(std::string("the signature needs four lines"));
  if (!lines[0].starts_with(kUntrusted)) return Err(std::string("the signature has no untrusted comment line"));
  // 2 + 8 + 64 = 74 bytes, laid out like the key line, with the signature from 10 to the end.
  auto bytes = decode_line(lines[1], kLegacy.size() + kKeyIdBytes + crypto::kEd25519SignatureBytes);
  if (!bytes) return Err(std::string("the signature line is not a minisign signature"));
  std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != kLegacy && algorithm != kPrehashed)
    return Err(std::string("the signature's algorithm is not supported"));
  if (!lines[2].starts_with(kTrusted)) return Err(std::string("the signature has no trusted comment line"));
  auto global = decode_line(lines[3], crypto::kEd25519SignatureBytes);
  if (!global) return Err(std::string("the global signature is not valid"));
  return Signature{algorithm == kPrehashed, bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes),
                   std::string(lines[2].substr(kTrusted.size())), std::move(*global)};
}

// True only when the key ids agree and both signatures verify. The ids are compared first, so a
// signature made with another key is turned down before the download is hashed.
bool matches(std::string_view bytes, const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) return false;
  std::string message;
  if (sig.prehashed) {
    auto digest = crypto::blake2b_512(bytes);
    message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    // The view now points into message, which is declared outside this block so that it still
    // lives when the signature is verified below.
    bytes = message;
  }
  if (!crypto::ed25519_verify(sig.signature, bytes, key.key)) return false;
  // This signature covers the 64 signature bytes followed by the trusted text, so a changed
  // trusted comment fails here even when the download itself matches.
  return crypto::ed25519_verify(sig.global_signature, sig.signature + sig.trusted_comment, key.key);
}

}  // namespace

// The key is decoded and parsed before the signature, so when both are malformed the key's failure
// is the one reported. Unreadable input gets a sentence of its own, while a different key id and a
// failed verification both end in kSignatureMismatch.
Status<std::string> verify_signature(std::string_view bytes, std::string_view public_key, std::string_view signature) {
  auto key_text = decode_text(public_key);
  if (!key_text) return Err(std::move(key_text).error());
  auto key = read_public_key(*key_text);
  if (!key) return Err("The update key is not valid: " + key.error());
  auto sig_text = decode_text(signature);
  if (!sig_text) return Err(std::move(sig_text).error());
  auto sig = read_signature(*sig_text);
  if (!sig) return Err("The signature is not valid: " + sig.error());
  if (!matches(bytes, *key, *sig)) return Err(std::string(kSignatureMismatch));
  return Ok{};
}

}  // namespace tessivar::release
