/*
 * Decides which model catalog is in use and answers lookups in it. load_from starts a store with
 * the built-in catalog and offers it the cached file, while install_bytes takes in a file given as
 * bytes. Both lead to install, which has verify check signature and content and then swaps the
 * catalog only for a higher version. Lookups work on a snapshot, a shared pointer to an immutable
 * catalog, so a swap never changes what a reader already holds.
 */
#include "catalog/catalog.hpp"

#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "json/record.hpp"
#include "paths/paths.hpp"

#include <cmath>
#include <set>
#include <utility>

namespace tessivar::catalog {

namespace {

// Counted over all families together; 500 models pass and 501 fail.
constexpr std::size_t kMaxModels = 500;
constexpr std::uint32_t kMinContext = 2048;
// Compared twice, with the envelope's format in verify and with the payload's own in
// content_problem.
constexpr std::uint32_t kFormat = 2;

bool blank(std::string_view text) { return utf8::trim_space(text).empty(); }

std::string quoted(std::string_view what, std::string_view id) {
  return std::string(what) + " '" + std::string(id) + "'";
}

// "qwen3.5:9b-q4_K_M" passes; "qwen3.5" has no colon and "qwen3.5:latest" can move to another
// model, so both fail.
bool is_fixed_tag(std::string_view tag) {
  return tag.find(':') != std::string_view::npos && !tag.ends_with(":latest") && !utf8::has_space(tag);
}

// The finite check is there for infinity, which would pass the test for a size above 0.
bool model_fields_valid(const CatalogModel& m) {
  return std::isfinite(m.size_gb) && m.size_gb > 0 && m.max_context >= kMinContext && m.link.starts_with("https://");
}

// The content checks of a published catalog; the reason of the first
// failure, or nullopt.
std::optional<std::string> content_problem(const Catalog& c) {
  if (c.format != kFormat) return "format " + std::to_string(c.format);
  if (c.version == 0) return "no version";
  if (c.families.empty()) return "no model families";
  // Earlier tags are fixed ones (checked before they were added), and two
  // fixed tags match by the tag rule only when they are equal.
  std::set<std::string_view> family_ids, ids, tags;
  // The sets above hold views into the strings of `c`, which outlives them. They sit outside the
  // loops, so a model id or tag must be unique across families, not just within its own.
  std::size_t models = 0;
  for (const CatalogFamily& family : c.families) {
    if (blank(family.id) || blank(family.name) || family_ids.contains(family.id)) return quoted("family", family.id);
    if (family.models.empty()) return quoted("family", family.id) + " has no models";
    family_ids.insert(family.id);
    for (const CatalogModel& m : family.models) {
      if (blank(m.id) || blank(m.name) || ids.contains(m.id)) return quoted("model", m.id);
      if (!is_fixed_tag(m.tag)) return quoted("tag", m.tag) + " is not a fixed tag";
      if (tags.contains(m.tag)) return quoted("tag", m.tag) + " is listed twice";
      if (!model_fields_valid(m)) return quoted("model", m.id);
      ids.insert(m.id);
      tags.insert(m.tag);
      ++models;
    }
  }
  if (models > kMaxModels) return std::string("too many models");
  return std::nullopt;
}

// Every catalog that is not used fails under the check's code.
Err<Failure> not_used(FailureKind kind, std::string message) {
  return Err(Failure{kind, std::string(kCheckFailed), std::move(message)});
}

}  // namespace

CatalogStore::CatalogStore(std::optional<PublicKey> key, std::filesystem::path path, Catalog in_use)
    : key_(std::move(key)), file_(std::move(path)) {
  // The status is filled from `in_use` before the last line moves it away. No lock is taken, as no
  // other thread can hold the store yet.
  status_.version = in_use.version;
  status_.source = CatalogSource::Embedded;
  status_.published_at = in_use.published_at;
  status_.updatable = key_.has_value();
  catalog_ = std::make_shared<const Catalog>(std::move(in_use));
}

// Empty text, bad Base64 and an unusable key all give nullopt, and a store without a key refuses
// every install.
std::optional<PublicKey> parse_key(std::string_view base64_text) {
  std::string_view text = utf8::trim_space(base64_text);
  if (text.empty()) return std::nullopt;
  auto key = crypto::base64_decode(text);
  if (!key || !crypto::ed25519_public_key_valid(*key)) return std::nullopt;
  return key;
}

Result<Catalog, json::Error> read_catalog(std::string_view text) { return json::read<Catalog>(text); }
Result<SignedCatalog, json::Error> read_signed(std::string_view text) { return json::read<SignedCatalog>(text); }

std::shared_ptr<CatalogStore> load_at_start() {
  return load_from(build_key_text(), paths::engine_dir() / "catalog.json");
}

// The cache keeps the signed envelope, not the parsed catalog, so its signature is checked again
// at each start. The install does not save, since the bytes just came from that file.
std::shared_ptr<CatalogStore> load_from(std::string_view key_text, const std::filesystem::path& file) {
  auto state = std::make_shared<CatalogStore>(parse_key(key_text), file, builtin());
  auto bytes = state->file_.load();
  if (!bytes) return state;
  auto cached = json::read<Cached>(*bytes);
  if (!cached) {
    state->file_.mark_unreadable();
    return state;
  }
  // Whatever the install says (no key, bad signature, not newer) is dropped:
  // the built-in catalog simply stays.
  (void)install(*state, cached->file, cached->source, false);
  return state;
}

// The lock covers only the copy of the pointer; the caller then reads without it, and the old
// catalog lives until its last holder lets go.
std::shared_ptr<const Catalog> snapshot(const CatalogStore& state) {
  std::shared_lock lock(state.catalog_mu_);
  return state.catalog_;
}

CatalogStatus status(const CatalogStore& state) {
  std::lock_guard lock(state.status_mu_);
  return state.status_;
}

bool same_tag(std::string_view tag, std::string_view query) {
  constexpr std::string_view kLatest = ":latest";
  auto is_latest_of = [&](std::string_view longer, std::string_view shorter) {
    // The length test keeps prefix and suffix from overlapping: "gemma4:latest" has 13 characters,
    // 6 for "gemma4" and 7 for ":latest".
    return longer.size() == shorter.size() + kLatest.size() && longer.starts_with(shorter) && longer.ends_with(kLatest);
  };
  return tag == query || is_latest_of(tag, query) || is_latest_of(query, tag);
}

// The result points into `catalog` and is valid only as long as that is; the first match in list
// order wins.
const CatalogModel* find_model(const Catalog& catalog, std::string_view tag) {
  for (const CatalogFamily& family : catalog.families) {
    for (const CatalogModel& m : family.models) {
      if (same_tag(m.tag, tag)) return &m;
    }
  }
  return nullptr;
}

std::optional<CatalogModel> model_entry(const CatalogStore& state, std::string_view tag) {
  auto catalog = snapshot(state);
  const CatalogModel* m = find_model(*catalog, tag);
  if (m == nullptr) return std::nullopt;
  // Copied out, because the snapshot may be the last owner of a catalog that was replaced
  // meanwhile.
  return *m;
}

bool contains(const CatalogStore& state, std::string_view tag) { return find_model(*snapshot(state), tag) != nullptr; }

// The payload is parsed only after its signature holds, so unsigned text never reaches the catalog
// reader.
Result<Catalog, Failure> verify(const SignedCatalog& signed_catalog, const PublicKey& key) {
  if (signed_catalog.format != kFormat)
    return not_used(FailureKind::refused, "This catalog format is not supported. Update Tessivar.");
  auto sig = crypto::base64_decode(utf8::trim_space(signed_catalog.sig));
  if (!sig || sig->size() != crypto::kEd25519SignatureBytes)
    return not_used(FailureKind::invalid, "The catalog file is not signed.");
  // The signature covers the label followed by the payload bytes, so a signature over the payload
  // alone does not pass.
  std::string message(signing_label());
  message += signed_catalog.payload;
  if (!crypto::ed25519_verify(*sig, message, key)) {
    return not_used(FailureKind::refused, "The catalog signature is not valid. The file was not used.");
  }
  auto catalog = read_catalog(signed_catalog.payload);
  if (!catalog) return not_used(FailureKind::invalid, "The catalog could not be read: " + catalog.error().text());
  if (auto problem = content_problem(*catalog))
    return not_used(FailureKind::invalid, "The catalog is not valid: " + *problem + ".");
  return std::move(catalog).value();
}

Result<InstallOutcome, Failure> install(CatalogStore& state, const SignedCatalog& signed_catalog, CatalogSource source,
                                        bool save) {
  if (!state.key_) {
    return not_used(FailureKind::refused,
                    "This build cannot check catalog signatures, so it keeps the catalog it came with.");
  }
  // Done before the lock is taken, so lookups are not held up by the signature check and parsing.
  auto verified = verify(signed_catalog, *state.key_);
  if (!verified) return Err(std::move(verified).error());
  auto next = std::make_shared<const Catalog>(std::move(verified).value());

  // Held through the file write, so two installs never interleave and the
  // later one compares against the version the earlier one put in.
  std::unique_lock lock(state.catalog_mu_);
  // An equal version is kept too, and that is a success, not a failure: with 5 in use, 5 and 4
  // give Kept and 6 gives Replaced.
  if (next->version <= state.catalog_->version)
    return InstallOutcome{InstallOutcome::Kind::Kept, state.catalog_->version};
  // Saved before anything in memory changes, so a failed write leaves both catalog and status as
  // they were.
  if (save) {
    std::string bytes = json::write_compact(Cached{source, signed_catalog});
    if (auto saved = state.file_.save(bytes); !saved)
      return not_used(FailureKind::io, "Could not save the model catalog: " + saved.error());
  }
  std::lock_guard status_lock(state.status_mu_);
  state.status_.version = next->version;
  state.status_.source = source;
  state.status_.published_at = next->published_at;
  state.catalog_ = std::move(next);
  // The version comes from the status because `next` was moved from and is null here.
  return InstallOutcome{InstallOutcome::Kind::Replaced, state.status_.version};
}

Result<InstallOutcome, Failure> install_bytes(CatalogStore& state, std::string_view bytes, CatalogSource source) {
  // Tested before parsing; a file of exactly kMaxCatalogBytes is still accepted.
  if (bytes.size() > kMaxCatalogBytes) return not_used(FailureKind::invalid, "The catalog file is too large.");
  auto signed_catalog = read_signed(bytes);
  if (!signed_catalog) return not_used(FailureKind::invalid, "This is not a Tessivar model catalog file.");
  return install(state, *signed_catalog, source, true);
}

void record_check(CatalogStore& state, std::uint64_t checked_at, std::optional<std::string> error) {
  std::lock_guard lock(state.status_mu_);
  state.status_.checked_at = checked_at;
  // A check without an error clears the one recorded before.
  state.status_.error = std::move(error);
}

}  // namespace tessivar::catalog

TESSIVAR_JSON_DEFINE(tessivar::catalog::Catalog);
TESSIVAR_JSON_DEFINE(tessivar::catalog::SignedCatalog);
TESSIVAR_JSON_DEFINE(tessivar::catalog::Cached);
