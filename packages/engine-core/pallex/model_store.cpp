// The 3D store: versions of one project's model and its project document.
#include "pallex/stores.hpp"

#include "ai_label/io.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "pallex/store_files.hpp"
#include "paths/paths.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>

namespace tessivar::pallex {
namespace {

constexpr std::size_t kKeptVersions = 30;

// One lock per project, kept for the life of the process: two saves of one
// project would otherwise both read the document, each add its version and
// the later rename would drop the other's entry.
std::mutex& project_lock(std::string_view project) {
  static std::mutex table_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_lock);
  auto& slot = table[std::string(project)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string request_text(const CreationDetails& d) {
  std::string_view message = d.message ? utf8::trim_space(*d.message) : std::string_view();
  return std::string(message.empty() ? utf8::trim_space(d.prompt) : message);
}

nlohmann::json version_entry(std::string_view version, std::string_view stamp, std::string_view request,
                             const CreationDetails& d) {
  nlohmann::json v{
      {"createdAt", stamp},    {"file", std::string(version) + ".glb"},
      {"id", version},         {"issues", 0},
      {"modelId", d.model_id}, {"modelName", d.model_name},
      {"refs", d.refs},        {"reply", ""},
      {"request", request},
  };
  if (d.credits) v["credits"] = credits_value(*d.credits, 1);
  return v;
}

// The document on disk, or a new one when there is none that reads as an
// object (null reads as an empty one).
nlohmann::json project_document(const files::Path& file, std::string_view request, std::string_view project,
                                std::string_view stamp) {
  auto bytes = files::read(file);
  if (bytes) {
    auto doc = json::parse(*bytes);
    if (doc && doc->is_null()) return nlohmann::json::object();
    if (doc && doc->is_object()) return std::move(doc).value();
  }
  return new_project(request, project, stamp);
}

void add_version(nlohmann::json& doc, nlohmann::json entry, std::string_view version, std::string_view stamp) {
  nlohmann::json kept = nlohmann::json::array();
  auto versions = doc.find("versions");
  if (versions != doc.end() && versions->is_array()) kept = *versions;
  kept.push_back(std::move(entry));
  if (kept.size() > kKeptVersions) kept.erase(kept.begin(), kept.end() - kKeptVersions);
  doc["versions"] = std::move(kept);
  doc["currentVersionId"] = version;
  doc["updatedAt"] = stamp;
}

bool starts_as_glb(ai_label::Reader& in) {
  char magic[4];
  return in.size() >= 4 && in.read_at(0, magic, 4) && std::string_view(magic, 4) == "glTF";
}

}  // namespace

Status<std::string> save_model(std::string_view project, std::string_view version, const Media& glb,
                               const CreationDetails& details, const StoreSeams& seams) {
  if (!is_valid_id(project) || !is_valid_id(version)) return Err(std::string("Invalid 3D project id."));
  auto in = open_media(glb);
  if (!in) return Err("Could not save the model: " + in.error());
  if (!starts_as_glb(**in)) return Err(std::string("The model did not come back as a GLB file."));

  const files::Path models = paths::home_root() / "pallex" / "models";
  const files::Path folder = models / std::string(project);
  auto made = files::create_folders(folder);
  if (!made) return Err("Could not create the models folder: " + made.error());

  // From the first file to the document's rename, so the current model,
  // the version list and its current id stay of one save.
  std::lock_guard turn(project_lock(project));
  const files::Path version_file = folder / (std::string(version) + ".glb");
  const MarkAs mark{details.model_name, false};
  auto written = write_media(**in, version_file, &mark, seams);
  if (!written) return Err("Could not save the model: " + written.error());
  auto again = ai_label::FileReader::open(version_file);
  if (!again) return Err("Could not save the model: " + again.error());
  written = write_media(*again, models / (std::string(project) + ".glb"), nullptr, seams);
  if (!written) return Err("Could not save the model: " + written.error());

  std::error_code ignored;
  std::filesystem::remove(models / (std::string(project) + ".png"), ignored);

  const NowTexts now = now_texts(seams);
  const std::string request = request_text(details);
  const files::Path doc_file = models / (std::string(project) + ".json");
  nlohmann::json doc = project_document(doc_file, request, project, now.stamp);
  add_version(doc, version_entry(version, now.stamp, request, details), version, now.stamp);
  auto saved = files::write(doc_file, json::write_compact(doc));
  if (!saved) return Err("Could not save the model details: " + saved.error());
  return Ok{};
}

}  // namespace tessivar::pallex
