/*
 * Saves, selects, lists and removes custom endpoints, keeping the record and the credential store
 * in step. Endpoints live in the shared Saved record, while keys sit in the credential store under
 * a name derived from the endpoint's origin, so endpoints on one origin share a key. Each edit
 * opens a Change, alters its record, normalizes it and commits; an early return skips the commit.
 * Saving and selecting both require the account's approval, while removal does not. At load,
 * adopt_fallback_key moves a key from the older shared entry to an origin's own.
 */
#include "active_model/endpoints.hpp"

#include "active_model/address.hpp"
#include "active_model/state.hpp"
#include "base/utf8.hpp"
#include "json/record.hpp"
#include "platform/credential_store.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::active_model {
namespace {

constexpr std::string_view kEndpointEfforts[] = {"low", "medium", "high", "xhigh", "max"};
constexpr std::string_view kNoStore = "Windows Credential Manager is not available.";

// "" or only spaces: none; one of the endpoint words: that word.
Result<std::optional<std::string>, std::string> parse_endpoint_effort(std::string_view text) {
  std::string_view t = utf8::trim_space(text);
  // Blank text is a success holding no effort, which lets a save clear the setting. " high " gives
  // "high", but "High" is an error because case must match.
  if (t.empty()) return std::optional<std::string>();
  for (std::string_view word : kEndpointEfforts)
    if (t == word) return std::optional<std::string>(std::string(word));
  return Err("Unknown effort level: " + std::string(t) + ". Use low, medium, high, xhigh or max.");
}

// A missing value takes the default; a given one is pulled into range, not refused: 100 becomes
// 4096 and 2000000 becomes 1048576.
std::uint32_t clamp_context(std::optional<std::uint32_t> given) {
  if (!given) return kDefaultEndpointContext;
  return std::clamp(*given, kMinEndpointContext, kMaxEndpointContext);
}

// Best effort: a failed removal is ignored, so callers go on to change the record either way.
void remove_key(const ModelState& state, const std::optional<std::string>& entry) {
  if (!entry || !state.credentials) return;
  (void)state.credentials->remove(kCredentialService, *entry);
}

// The step that stores or deletes a key; the only step of a save after
// which nothing is refused.
Status<std::string> store_key(const ModelState& state, std::string_view address, std::string_view raw) {
  auto entry = key_entry_for(address);
  if (!entry || !state.credentials) return Err(std::string(kNoStore));
  std::string_view key = utf8::trim_space(raw);
  // A blank key is a request to delete the stored one, and it succeeds even if the removal fails.
  if (key.empty()) {
    remove_key(state, entry);
    return Ok{};
  }
  auto stored = state.credentials->set(kCredentialService, *entry, key);
  if (stored) return Ok{};
  if (stored.error().kind == platform::CredentialError::Kind::kUnavailable) return Err(std::string(kNoStore));
  return Err("Could not store the API key: " + stored.error().message);
}

}  // namespace

std::optional<std::string> key_entry_for(std::string_view address) {
  auto origin = origin_of(address);
  if (!origin) return std::nullopt;
  return std::string(kKeyEntryPrefix) + *origin;
}

std::optional<std::string> read_key(const ModelState& state, const std::optional<std::string>& entry) {
  if (!entry || !state.credentials) return std::nullopt;
  auto secret = state.credentials->get(kCredentialService, *entry);
  // An empty secret counts as no key, as does a failed read.
  if (!secret || secret->empty()) return std::nullopt;
  return std::move(*secret);
}

std::optional<std::string> custom_endpoint_key(const ModelState& state, std::string_view address) {
  // Only the origin's own entry: a key stored for one origin never goes to another.
  return read_key(state, key_entry_for(address));
}

std::optional<EndpointWithKey> custom_endpoint_with_key(const ModelState& state, std::string_view id) {
  // The endpoint is copied inside the read, because the found pointer refers into the record. The
  // credential store is then asked after the read has ended.
  auto endpoint = state.read([&](const Saved& s) -> std::optional<CustomEndpoint> {
    const CustomEndpoint* e = find_endpoint(s, id);
    if (e == nullptr) return std::nullopt;
    return *e;
  });
  if (!endpoint) return std::nullopt;
  auto key = custom_endpoint_key(state, endpoint->base_url);
  return EndpointWithKey{std::move(*endpoint), std::move(key)};
}

nlohmann::json custom_endpoint_view(const ModelState& state, const CustomEndpoint& endpoint) {
  nlohmann::json view = nlohmann::json::object();
  view["baseUrl"] = endpoint.base_url;
  view["contextLength"] = endpoint.context_length;
  view["effort"] = endpoint.effort ? nlohmann::json(*endpoint.effort) : nlohmann::json(nullptr);
  // Tells only whether a key exists; the key itself stays out of the view. Each call reads the
  // credential store to find out.
  view["hasKey"] = custom_endpoint_key(state, endpoint.base_url).has_value();
  view["id"] = endpoint.id;
  view["inAccount"] = endpoint.in_account;
  view["model"] = endpoint.model;
  view["protocol"] = std::string(json::word_of(endpoint.protocol));
  return view;
}

Result<std::string, std::string> save_custom_endpoint(ModelState& state, const SaveEndpointInput& input) {
  // The change lock covers the checks, the key and the install, so the key
  // step cannot race a removal of another endpoint on the same origin.
  Change change(state);
  Saved& saved = change.record();
  if (saved.custom_access != "approved") return Err(std::string(kNeedAccess));
  auto checked = check_endpoint_url(input.base_url);
  if (!checked) return Err(std::move(checked).error());
  if (!origin_approved_in(saved, *checked)) return Err(std::string(kNotApproved));
  std::string model(utf8::trim_space(input.model));
  if (model.empty() || model.size() > kMaxEndpointModelBytes)
    return Err(std::string("Enter the model name the endpoint expects."));

  // Picks the record to overwrite. A given id must exist; without one, the active endpoint is
  // replaced unless addon is set. If target stays null, a new endpoint is added.
  const CustomEndpoint* target = nullptr;
  if (input.id) {
    target = find_endpoint(saved, *input.id);
    if (target == nullptr) return Err(std::string(kEndpointGone));
  } else if (!input.addon && saved.active_custom) {
    target = find_endpoint(saved, *saved.active_custom);
  }

  // Starts from the target's effort, so an absent input keeps it, blank text clears it and a valid
  // word replaces it.
  std::optional<std::string> effort = target ? target->effort : std::nullopt;
  if (input.effort) {
    auto parsed = parse_endpoint_effort(*input.effort);
    if (!parsed) return Err(std::move(parsed).error());
    effort = std::move(*parsed);
  }
  // An absent api_key leaves the stored key alone. This step comes after the other refusals and
  // before the record is touched, so a rejected save changes no key and a failed key write changes
  // no endpoint.
  if (input.api_key) {
    if (auto stored = store_key(state, *checked, *input.api_key); !stored) return Err(std::move(stored).error());
  }

  CustomEndpoint record;
  record.id = target ? target->id : new_endpoint_id();
  record.base_url = std::move(*checked);
  record.model = std::move(model);
  record.context_length = clamp_context(input.context_length);
  record.protocol = input.protocol.value_or(target ? target->protocol : Protocol::OpenAi);
  record.effort = std::move(effort);
  // The last read of target, which points into the saved list; adding to that list below could
  // invalidate it.
  record.in_account = target ? target->in_account : false;

  if (CustomEndpoint* existing = find_endpoint(saved, record.id)) {
    *existing = record;
  } else {
    saved.customs.push_back(record);
  }
  // The first saved endpoint becomes the active one, but the source is not switched here;
  // use_custom_endpoint does that.
  if (!saved.active_custom) saved.active_custom = record.id;
  normalize(saved);
  change.commit();
  return record.id;
}

Status<std::string> use_custom_endpoint(ModelState& state, std::string_view id) {
  Change change(state);
  Saved& saved = change.record();
  if (saved.custom_access != "approved") return Err(std::string(kNeedAccess));
  const CustomEndpoint* endpoint = find_endpoint(saved, id);
  if (endpoint == nullptr) return Err(std::string(kEndpointGone));
  // Approval is tested again at selection, since the account's answer may have changed after the
  // endpoint was saved.
  if (!origin_approved_in(saved, endpoint->base_url)) return Err(std::string(kNotApproved));
  saved.active_custom = std::string(id);
  saved.source = ModelSource::Custom;
  normalize(saved);
  change.commit();
  return Ok{};
}

void remove_custom_endpoint(ModelState& state, std::string_view id) {
  Change change(state);
  Saved& saved = change.record();
  const CustomEndpoint* removed = find_endpoint(saved, id);
  if (removed == nullptr) return;
  auto origin = origin_of(removed->base_url);
  // The key may go only if no other endpoint uses the origin. With /v1 and /v2 saved on one host,
  // removing /v1 keeps the key for /v2.
  bool shared = std::any_of(saved.customs.begin(), saved.customs.end(), [&](const CustomEndpoint& e) {
    return e.id != id && origin && origin_of(e.base_url) == origin;
  });
  // Must come before the erase below, as removed points into the list being edited.
  if (!shared) remove_key(state, key_entry_for(removed->base_url));
  std::erase_if(saved.customs, [&](const CustomEndpoint& e) { return e.id == id; });
  saved.custom.reset();
  if (saved.active_custom == id) saved.active_custom.reset();
  if (saved.customs.empty()) saved.source = ModelSource::Local;
  normalize(saved);
  change.commit();
}

void remove_all_custom_endpoints(ModelState& state) {
  Change change(state);
  Saved& saved = change.record();
  // Entry names are derived from the saved addresses, so the keys go before the list is cleared.
  // Endpoints sharing an origin ask for the same removal twice, which is harmless because the
  // result is ignored.
  for (const CustomEndpoint& e : saved.customs) remove_key(state, key_entry_for(e.base_url));
  remove_key(state, std::string(kFallbackKeyEntry));
  saved.customs.clear();
  saved.custom.reset();
  saved.active_custom.reset();
  saved.source = ModelSource::Local;
  normalize(saved);
  change.commit();
}

void set_custom_in_account(ModelState& state, std::string_view id, bool flag) {
  Change change(state);
  Saved& saved = change.record();
  // An unknown id sets no flag and reports nothing, though the change is still committed.
  if (CustomEndpoint* e = find_endpoint(saved, id)) e->in_account = flag;
  normalize(saved);
  change.commit();
}

void adopt_fallback_key(ModelState& state) {
  if (!state.credentials) return;
  // The endpoint first: with none to tie a key to, the store is not asked,
  // so a start without custom endpoints opens no credential store.
  auto owner = state.read([](const Saved& s) -> std::optional<std::string> {
    // A sole endpoint owns the key even when it is not active. With several, only the active one
    // can claim it.
    if (s.customs.size() == 1) return s.customs.front().base_url;
    const CustomEndpoint* active = s.active_custom ? find_endpoint(s, *s.active_custom) : nullptr;
    if (active == nullptr) return std::nullopt;
    return active->base_url;
  });
  // With no endpoint to tie it to, the key stays where it is, unused.
  if (!owner) return;
  auto entry = key_entry_for(*owner);
  if (!entry) return;
  auto fallback = read_key(state, std::string(kFallbackKeyEntry));
  if (!fallback) return;
  // A key the origin already holds wins, and the fallback is then dropped unused.
  if (!read_key(state, entry)) {
    // If the write fails, the fallback entry stays, so the key is not lost and a later call can
    // try again.
    if (!state.credentials->set(kCredentialService, *entry, *fallback)) return;
  }
  remove_key(state, std::string(kFallbackKeyEntry));
}

}  // namespace tessivar::active_model
