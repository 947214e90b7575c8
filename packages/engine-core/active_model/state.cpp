/*
 * Holds the model-choice record and the model facts in memory and moves them to and from their
 * JSON files. Readers copy values out under short locks, while a writer goes through Change, which
 * keeps one lock from the copy until the new record is saved and installed. load_at_start builds
 * the state, and normalize repairs the endpoint list there and before commits that may affect it.
 * The facts, GPU memory and verified names each have their own mutex, so using them does not wait
 * for a settings change.
 */
#include "active_model/state.hpp"

#include "active_model/endpoints.hpp"
#include "crypto/uuid.hpp"
#include "json/record.hpp"
#include "runtime/async_mutex.hpp"

#include <utility>

namespace tessivar::active_model {

// Members are initialised in declaration order, so llm_path is ready when llm_file_ is built from
// it.
ModelState::ModelState(std::filesystem::path engine_folder, Saved saved, InfoMap model_info,
                       std::shared_ptr<platform::CredentialStore> credentials)
    : llm_path(engine_folder / "llm.json"),
      model_info_path(engine_folder / "model-info.json"),
      credentials(std::move(credentials)),
      runtime_model_lock(std::make_unique<runtime::AsyncMutex>()),
      session_model_lock(std::make_unique<runtime::AsyncMutex>()),
      saved_(std::move(saved)),
      model_info_(std::move(model_info)),
      llm_file_(llm_path) {}

// Defined here because the header only forward-declares AsyncMutex, and destroying the unique_ptr
// members needs the complete type.
ModelState::~ModelState() = default;

Saved ModelState::copy_saved() const {
  std::lock_guard lock(settings_mutex_);
  return saved_;
}

// Replaces the record in memory only; it neither saves nor clears the verified names. Outside
// start-up, Change::commit calls it while holding the change lock.
void ModelState::install(Saved saved) {
  std::lock_guard lock(settings_mutex_);
  saved_ = std::move(saved);
}

// Returns a copy, since a reference into the map could be changed by set_info once the lock is
// released.
std::optional<Info> ModelState::info(const std::string& model) const {
  std::lock_guard lock(model_info_mutex_);
  auto it = model_info_.find(model);
  if (it == model_info_.end()) return std::nullopt;
  return it->second;
}

void ModelState::set_info(const std::string& model, Info info) {
  std::lock_guard lock(model_info_mutex_);
  model_info_[model] = std::move(info);
}

InfoMap ModelState::copy_model_info() const {
  std::lock_guard lock(model_info_mutex_);
  return model_info_;
}

std::optional<GpuMemory> ModelState::runtime_memory() const {
  std::lock_guard lock(runtime_memory_mutex_);
  return runtime_memory_;
}

void ModelState::set_runtime_memory(std::optional<GpuMemory> memory) {
  std::lock_guard lock(runtime_memory_mutex_);
  runtime_memory_ = memory;
}

void ModelState::add_verified_local(std::string name) {
  std::lock_guard lock(verified_local_mutex_);
  verified_local_.insert(std::move(name));
}

bool ModelState::verified_local_has(std::string_view name) const {
  std::lock_guard lock(verified_local_mutex_);
  // The set's std::less<> comparator lets a string_view be looked up without building a string.
  return verified_local_.find(name) != verified_local_.end();
}

void ModelState::clear_verified_local_names() {
  std::lock_guard lock(verified_local_mutex_);
  verified_local_.clear();
}

// The member order matters: lock_ is taken before copy_ is read, or two changes could start from
// the same record. The mutex is not recursive, so a thread must not open a second Change while one
// still holds the lock.
Change::Change(ModelState& state) : state_(state), lock_(state.change_mutex_), copy_(state.copy_saved()) {}

// Call it once at most: afterwards copy_ is moved from and a second unlock would throw. The file
// is written outside the settings lock, so readers get the old record meanwhile instead of waiting
// for the disk.
void Change::commit() {
  save_llm_file(state_, copy_);
  state_.install(std::move(copy_));
  lock_.unlock();
}

std::optional<Saved> read_saved(std::string_view document) {
  auto saved = json::read<Saved>(document);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

std::string write_saved(const Saved& saved) { return json::write_pretty(saved); }

std::optional<InfoMap> read_model_info(std::string_view document) {
  auto info = json::read<InfoMap>(document);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::string write_model_info(const InfoMap& info) { return json::write_pretty(info); }

std::unique_ptr<ModelState> load_at_start(const std::filesystem::path& engine_folder,
                                          std::shared_ptr<platform::CredentialStore> credentials) {
  auto state = std::make_unique<ModelState>(engine_folder, Saved{}, InfoMap{}, std::move(credentials));
  Saved saved;
  if (auto bytes = state->llm_file_.load()) {
    if (auto read = read_saved(*bytes)) {
      saved = std::move(*read);
    } else {
      // Marked so that the first save sets the unreadable file aside before replacing it; until
      // then the engine runs on a default record.
      state->llm_file_.mark_unreadable();
    }
  }
  // Ids given to endpoints here exist only in memory until some later change saves the record.
  normalize(saved);
  state->install(std::move(saved));
  if (auto bytes = files::read(state->model_info_path)) {
    // Written without model_info_mutex_ because no other code holds the new state yet.
    if (auto info = read_model_info(*bytes)) state->model_info_ = std::move(*info);
  }
  adopt_fallback_key(*state);
  return state;
}

void save_llm_file(ModelState& state, const Saved& saved) {
  // A failed save is not reported: the change holds in memory and the next
  // save tries again.
  (void)state.llm_file_.save(write_saved(saved));
}

void save_model_info(ModelState& state) {
  std::lock_guard writer(state.model_info_write_mutex_);
  // The copy takes the cache lock only briefly, inside the writer lock, so lookups do not wait for
  // the file write.
  std::string bytes = write_model_info(state.copy_model_info());
  (void)files::write(state.model_info_path, bytes);
}

std::string new_endpoint_id() { return crypto::short_id(12); }

// The pointer leads into saved.customs and is invalid once that vector grows, shrinks or is
// replaced.
const CustomEndpoint* find_endpoint(const Saved& saved, std::string_view id) {
  for (const auto& e : saved.customs)
    if (e.id == id) return &e;
  return nullptr;
}

CustomEndpoint* find_endpoint(Saved& saved, std::string_view id) {
  // as_const selects the overload above; without it this function would call itself forever.
  // Casting const away is valid because `saved` itself is not const.
  return const_cast<CustomEndpoint*>(find_endpoint(std::as_const(saved), id));
}

// Makes the ids non-empty and unique, then points active_custom at an existing entry. With ids
// "a", "a", "" and active_custom "x", the first keeps "a", the other two get fresh ids,
// active_custom becomes "a" and custom a copy of the first entry. A second run changes nothing.
void normalize(Saved& saved) {
  // A record that has only the single `custom` endpoint gets a list with that one entry.
  if (saved.customs.empty() && saved.custom) saved.customs.push_back(*saved.custom);
  std::set<std::string, std::less<>> seen;
  for (auto& e : saved.customs) {
    // A fresh id may itself repeat an id further down; that later one is
    // then renamed in turn.
    while (e.id.empty() || seen.contains(e.id)) e.id = new_endpoint_id();
    seen.insert(e.id);
  }
  if (saved.customs.empty()) {
    saved.active_custom.reset();
    saved.custom.reset();
    return;
  }
  if (!saved.active_custom || find_endpoint(saved, *saved.active_custom) == nullptr)
    saved.active_custom = saved.customs.front().id;
  // The step above ensures a match, so the result is not null here. The copy is renewed on each
  // run, so edits to the active list entry reach `custom` as well.
  saved.custom = *find_endpoint(saved, *saved.active_custom);
}

bool is_verified_local(const ModelState& state, std::string_view name) { return state.verified_local_has(name); }

// Call it after the new settings are installed. If the generation goes from 4 to 5, a preparation
// that noted 4 may no longer mark its model ready.
void clear_verified_local(ModelState& state) {
  // The bump comes first: a preparation that set the flag before it is
  // undone by the store below, one that sets it after sees the new value.
  ++state.runtime_model_generation;
  state.runtime_model_ready = false;
  state.clear_verified_local_names();
}

std::optional<std::string> active_local_model(const ModelState& state) {
  return state.read([](const Saved& s) { return s.active; });
}

std::optional<CustomEndpoint> active_custom_endpoint(const ModelState& state) {
  // The return type is spelled out because the two returns differ in type. The endpoint is copied
  // under the lock, as the found pointer must not outlive it.
  return state.read([](const Saved& s) -> std::optional<CustomEndpoint> {
    const CustomEndpoint* e = s.active_custom ? find_endpoint(s, *s.active_custom) : nullptr;
    if (e == nullptr) return std::nullopt;
    return *e;
  });
}

std::vector<CustomEndpoint> custom_endpoints(const ModelState& state) {
  return state.read([](const Saved& s) { return s.customs; });
}

std::map<std::string, AppChoice> app_defaults(const ModelState& state) {
  return state.read([](const Saved& s) { return s.app_defaults; });
}

std::optional<std::string> custom_access_status(const ModelState& state) {
  return state.read([](const Saved& s) { return s.custom_access; });
}

ExpertSettings expert_settings(const ModelState& state) {
  return state.read([](const Saved& s) { return s.expert; });
}

ModelSource model_source(const ModelState& state) {
  return state.read([](const Saved& s) { return s.source; });
}

}  // namespace tessivar::active_model

// Placed outside the namespace, with fully qualified names, to match the declarations in
// saved.hpp.
TESSIVAR_JSON_DEFINE(tessivar::active_model::CustomEndpoint);
TESSIVAR_JSON_DEFINE(tessivar::active_model::Saved);
TESSIVAR_JSON_DEFINE(tessivar::active_model::Info);
