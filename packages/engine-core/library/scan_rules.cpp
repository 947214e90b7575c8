#include "library/scans.hpp"

#include "library/values.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <system_error>

namespace tessivar::library {

std::optional<FileFacts> examine(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFacts facts;
  facts.folder = S_ISDIR(st.st_mode);
  facts.regular = S_ISREG(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    facts.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return facts;
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  auto facts = examine(path);
  if (!facts || !facts->regular) return std::nullopt;
  return facts->size;
}

void for_each_entry(const std::filesystem::path& folder,
                    const std::function<void(const std::filesystem::path&, const std::string&)>& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // An entry that cannot be read ends the walk there, as the iterator does.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    f(path, path.filename().native());
  }
}

std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for_each_entry(folder, [&](const std::filesystem::path& path, const std::string&) {
    auto facts = examine(path);
    if (facts && facts->folder) out.push_back(path);
  });
  return out;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  std::filesystem::path out = path;
  out.replace_extension(ext);
  return out;
}

bool is_record_file(std::string_view name) {
  auto ext = extension_of(name);
  return ext && *ext == "json";
}

std::optional<std::string> source_id(const nlohmann::json& record) {
  const std::string* id = text_member(record, "id");
  if (!id || !is_source_id(*id)) return std::nullopt;
  return *id;
}

std::uint64_t created_at(const nlohmann::json& record, const std::filesystem::path& file) {
  if (const std::string* stamp = text_member(record, "createdAt")) {
    if (auto ms = parse_timestamp(*stamp)) return *ms;
  }
  auto facts = examine(file);
  return facts ? facts->modified_ms : 0;
}

nlohmann::json meta_list(const nlohmann::json& record, std::initializer_list<std::string_view> keys) {
  nlohmann::json meta = nlohmann::json::object();
  bool object = record.is_object();
  for (std::string_view key : keys) {
    auto& slot = meta[std::string(key)];
    if (!object) continue;
    auto it = record.find(key);
    if (it != record.end()) slot = *it;
  }
  return meta;
}

}  // namespace tessivar::library
