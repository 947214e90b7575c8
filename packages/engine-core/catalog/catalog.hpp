// catalog: the model catalog of downloadable local models. Owns the catalog
// and its signed envelope, the built-in catalog, signature and content
// checks, catalog.json, loading at start, installing a newer catalog and the
// lookups by tag. Fetching published catalogs is the catalog routes' job.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"
#include "records/catalog.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::catalog {

using records::CatalogFamily;
using records::CatalogModel;
using records::CatalogSource;
using records::CatalogStatus;

// The largest catalog file accepted, on disk or downloaded.
inline constexpr std::size_t kMaxCatalogBytes = 1'048'576;
// The code of every catalog that is not used, from a file or the check.
inline constexpr std::string_view kCheckFailed = "catalog_check_failed";

struct Catalog {
  std::uint32_t format = 0;
  std::uint32_t version = 0;  // missing reads as 0
  std::optional<std::string> published_at;  // carried along, never interpreted
  std::vector<CatalogFamily> families;
  bool operator==(const Catalog&) const = default;
};

// The published form. `payload` is kept exactly as received: the signature
// covers its bytes, so it is never written anew.
struct SignedCatalog {
  std::uint32_t format = 0;
  std::string payload;
  std::string sig;  // Base64 of the 64-byte signature
  bool operator==(const SignedCatalog&) const = default;
};

// What catalog.json holds.
struct Cached {
  CatalogSource source = CatalogSource::Embedded;
  SignedCatalog file;
};

// Replaced: the new version is in use; Kept: the catalog in use stays.
struct InstallOutcome {
  enum class Kind { Replaced, Kept } kind = Kind::Kept;
  std::uint32_t version = 0;
};

using PublicKey = std::string;  // 32 bytes

// The one catalog store of the engine. The catalog in use is immutable and
// shared; installs swap the reference under the write lock. Lock order: the
// catalog lock before the status mutex.
class CatalogStore {
 public:
  CatalogStore(std::optional<PublicKey> key, std::filesystem::path path, Catalog in_use);
  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;

  const std::optional<PublicKey>& key() const { return key_; }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  friend std::shared_ptr<const Catalog> snapshot(const CatalogStore& state);
  friend CatalogStatus status(const CatalogStore& state);
  friend Result<InstallOutcome, Failure> install(CatalogStore& state, const SignedCatalog& signed_catalog,
                                                 CatalogSource source, bool save);
  friend std::shared_ptr<CatalogStore> load_from(std::string_view key_text, const std::filesystem::path& file);
  friend void record_check(CatalogStore& state, std::uint64_t checked_at, std::optional<std::string> error);

  const std::optional<PublicKey> key_;
  files::StateFile file_;
  mutable std::shared_mutex catalog_mu_;
  std::shared_ptr<const Catalog> catalog_;
  mutable std::mutex status_mu_;
  CatalogStatus status_;
};

// The settings fixed in the build: the verification key as Base64 text
// (empty in a build that cannot check signatures), and the address the
// catalog is published at.
std::string_view build_key_text();
std::string_view published_address();

// The build's verification key, or nullopt when it has none that is usable.
std::optional<PublicKey> parse_key(std::string_view base64_text);
// The build's 26-byte signing context label; signed messages start with it.
std::string_view signing_label();
// The built-in catalog; trusted as it is, without checks.
Catalog builtin();

// The engine's catalog store: the built-in catalog, then catalog.json in the
// engine folder when it holds a newer catalog that passes every check. Every
// problem with the file is silent.
std::shared_ptr<CatalogStore> load_at_start();
// The same with a given key text and file (tests use their own key).
std::shared_ptr<CatalogStore> load_from(std::string_view key_text, const std::filesystem::path& file);

std::shared_ptr<const Catalog> snapshot(const CatalogStore& state);
CatalogStatus status(const CatalogStore& state);

// A tag matches a query when they are equal or one is the other followed by
// ":latest"; case-sensitive, nothing trimmed.
bool same_tag(std::string_view tag, std::string_view query);
const CatalogModel* find_model(const Catalog& catalog, std::string_view tag);
std::optional<CatalogModel> model_entry(const CatalogStore& state, std::string_view tag);
bool contains(const CatalogStore& state, std::string_view tag);

// The catalog inside a signed envelope, or the user-facing reason it fails.
Result<Catalog, Failure> verify(const SignedCatalog& signed_catalog, const PublicKey& key);

// Takes a verified catalog into use when its version is higher than the one
// in use, saving it to catalog.json first when `save`.
Result<InstallOutcome, Failure> install(CatalogStore& state, const SignedCatalog& signed_catalog, CatalogSource source,
                                        bool save);
// The same from a file's bytes (at most kMaxCatalogBytes); always saves.
Result<InstallOutcome, Failure> install_bytes(CatalogStore& state, std::string_view bytes, CatalogSource source);

// Records the end of a refresh attempt: its time and its error, if any.
void record_check(CatalogStore& state, std::uint64_t checked_at, std::optional<std::string> error);

Result<Catalog, json::Error> read_catalog(std::string_view text);
Result<SignedCatalog, json::Error> read_signed(std::string_view text);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const Catalog*) {
  return json::record<Catalog>("Catalog", json::field("format", &Catalog::format),
                               json::field("version", &Catalog::version, json::has_default),
                               json::field("publishedAt", &Catalog::published_at, json::omit_absent),
                               json::field("families", &Catalog::families));
}
constexpr auto json_shape(const SignedCatalog*) {
  return json::record<SignedCatalog>("SignedCatalog", json::field("format", &SignedCatalog::format),
                                     json::field("payload", &SignedCatalog::payload),
                                     json::field("sig", &SignedCatalog::sig));
}
constexpr auto json_shape(const Cached*) {
  return json::record<Cached>("Cached", json::field("source", &Cached::source), json::field("file", &Cached::file));
}

}  // namespace tessivar::catalog

TESSIVAR_JSON_DECLARE(tessivar::catalog::Catalog);
TESSIVAR_JSON_DECLARE(tessivar::catalog::SignedCatalog);
TESSIVAR_JSON_DECLARE(tessivar::catalog::Cached);
