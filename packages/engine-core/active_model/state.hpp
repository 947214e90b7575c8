// active_model/state: the engine's one shared model-choice state. Owns the
// settings record kept in llm.json with its locks, loading and saving, the
// normalisation of the endpoint list, the model facts cache of
// model-info.json, and the change sequence every change of the record
// follows.
#pragma once

#include "active_model/saved.hpp"
#include "files/state_file.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {
class CredentialStore;
}
namespace tessivar::runtime {
class AsyncMutex;
}

namespace tessivar::active_model {

// What the local runtime last reported about the memory of its dedicated
// GPUs; filled by the context fitting.
struct GpuMemory {
  std::string gpu;          // the counted GPUs' names, joined by " + "
  std::uint64_t total = 0;  // bytes
  std::uint64_t other = 0;  // bytes other programs already hold
  bool operator==(const GpuMemory&) const = default;
};

class ModelState {
 public:
  ModelState(std::filesystem::path engine_folder, Saved saved, InfoMap model_info,
             std::shared_ptr<platform::CredentialStore> credentials);
  ~ModelState();
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  const std::filesystem::path llm_path;
  const std::filesystem::path model_info_path;
  const std::shared_ptr<platform::CredentialStore> credentials;

  // The settings lock: held only to copy `saved` out or replace it.
  Saved copy_saved() const;
  // Runs `f` on `saved` under the settings lock; `f` copies a value out.
  template <class F>
  auto read(F f) const {
    std::lock_guard lock(settings_mutex_);
    return f(saved_);
  }
  void install(Saved saved);

  // The facts cache under its own lock.
  std::optional<Info> info(const std::string& model) const;
  void set_info(const std::string& model, Info info);
  InfoMap copy_model_info() const;

  std::optional<GpuMemory> runtime_memory() const;
  void set_runtime_memory(std::optional<GpuMemory> memory);

  void add_verified_local(std::string name);
  bool verified_local_has(std::string_view name) const;
  void clear_verified_local_names();

  // The single holder preparing the engine-made runtime model.
  const std::unique_ptr<runtime::AsyncMutex> runtime_model_lock;
  std::atomic<bool> runtime_model_ready{false};
  // Bumped by clear_verified_local. A preparation notes it before it reads
  // the settings and marks the model ready only while it is unchanged: a
  // clear that ran meanwhile means what it created is already stale.
  std::atomic<std::uint64_t> runtime_model_generation{0};
  // Serialises the creation of session models ("tessivar/s-..."): a name
  // two requests need at once is created by the first, found by the second.
  const std::unique_ptr<runtime::AsyncMutex> session_model_lock;

 private:
  friend class Change;
  friend void save_llm_file(ModelState& state, const Saved& saved);
  friend void save_model_info(ModelState& state);
  friend std::unique_ptr<ModelState> load_at_start(const std::filesystem::path& engine_folder,
                                                   std::shared_ptr<platform::CredentialStore> credentials);

  mutable std::mutex settings_mutex_;
  Saved saved_;
  mutable std::mutex model_info_mutex_;
  InfoMap model_info_;
  mutable std::mutex runtime_memory_mutex_;
  std::optional<GpuMemory> runtime_memory_;
  mutable std::mutex verified_local_mutex_;
  std::set<std::string, std::less<>> verified_local_;

  // Held from the copy to the install, so two overlapping changes never copy
  // the same record and drop each other's work. Always taken before the
  // settings lock, never while holding it.
  std::mutex change_mutex_;
  files::StateFile llm_file_;
  // One writer of model-info.json at a time: the copy and the write stay
  // together, so an older copy never lands after a newer one.
  std::mutex model_info_write_mutex_;
};

// One change of the record: takes the change lock and a copy of `saved`;
// commit() saves the copy and installs it. Dropped without commit, nothing
// is saved or replaced.
class Change {
 public:
  explicit Change(ModelState& state);
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  Saved& record() { return copy_; }
  void commit();

 private:
  ModelState& state_;
  std::unique_lock<std::mutex> lock_;
  Saved copy_;
};

// Reads llm.json and model-info.json from `engine_folder`; never fails and
// writes no file (an unreadable llm.json is set aside as llm.json.bad just
// before the first save replaces it).
std::unique_ptr<ModelState> load_at_start(const std::filesystem::path& engine_folder,
                                          std::shared_ptr<platform::CredentialStore> credentials);

// The record of a document, or none when the document is not a valid one.
std::optional<Saved> read_saved(std::string_view document);
std::string write_saved(const Saved& saved);
std::optional<InfoMap> read_model_info(std::string_view document);
std::string write_model_info(const InfoMap& info);

// Writes the record to llm.json through llm.json.tmp; failures are silent.
void save_llm_file(ModelState& state, const Saved& saved);
// Writes the facts cache to model-info.json; failures are silent.
void save_model_info(ModelState& state);

void normalize(Saved& saved);
std::string new_endpoint_id();

bool is_verified_local(const ModelState& state, std::string_view name);
void clear_verified_local(ModelState& state);

// Accessors: each copies one value out under the settings lock.
std::optional<std::string> active_local_model(const ModelState& state);
std::optional<CustomEndpoint> active_custom_endpoint(const ModelState& state);
std::vector<CustomEndpoint> custom_endpoints(const ModelState& state);
std::map<std::string, AppChoice> app_defaults(const ModelState& state);
std::optional<std::string> custom_access_status(const ModelState& state);
ExpertSettings expert_settings(const ModelState& state);
ModelSource model_source(const ModelState& state);

// The endpoint of `saved.customs` with exactly that id, or nullptr.
const CustomEndpoint* find_endpoint(const Saved& saved, std::string_view id);
CustomEndpoint* find_endpoint(Saved& saved, std::string_view id);

}  // namespace tessivar::active_model
