/*
 * Holds the file and record rules that the scans build on. for_each_entry walks a folder and hands
 * out names with the open folder, the examine functions turn them into facts, and read_record
 * turns a record file into JSON plus its source id. Failures become an empty result or a default,
 * so one bad file costs the listing no more than its own entry. Scans call meta_list last, because
 * it empties the values it takes.
 */
#include "library/scans.hpp"

#include "json/value.hpp"
#include "library/store.hpp"
#include "library/values.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessivar::library {

namespace {

FileFacts facts_of(const struct stat& st) {
  FileFacts facts;
  facts.folder = S_ISDIR(st.st_mode);
  facts.regular = S_ISREG(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 would wrap to a huge number when cast, so it stays 0. Otherwise 12 s and
  // 345678901 ns give 12345 ms.
  if (st.st_mtim.tv_sec >= 0) {
    facts.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return facts;
}

// Folders have a size too, so the type is tested before the size is handed out.
std::optional<std::uint64_t> size_if_regular(const std::optional<FileFacts>& facts) {
  if (!facts || !facts->regular) return std::nullopt;
  return facts->size;
}

}  // namespace

// AT_FDCWD makes a relative path start at the working directory; an absolute path ignores it.
std::optional<FileFacts> examine(const std::string& path) { return examine_at(AT_FDCWD, path); }

std::optional<FileFacts> examine_at(int folder_fd, const std::string& name) {
  struct stat st {};
  // Flag 0 follows links, so a link whose target is missing gives nothing.
  if (::fstatat(folder_fd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return facts_of(st);
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) { return size_if_regular(examine(path)); }

std::optional<std::uint64_t> regular_file_size_at(int folder_fd, const std::string& name) {
  return size_if_regular(examine_at(folder_fd, name));
}

void for_each_entry(const std::string& folder,
                    const std::function<void(const std::string&, std::string_view, int)>& f) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  // The length of the folder with its slash, 10 for "/a/videos/". Each entry cuts the buffer back
  // to it and appends its name, so one string serves the whole walk.
  const std::size_t base = path.size();
  // readdir ends the walk on an error as at the end: what could not be read
  // is left out.
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Otherwise list_subfolders would return the folder itself and its parent.
    if (name == "." || name == "..") continue;
    path.resize(base);
    path += name;
    // Path, name and descriptor hold only during this call: the next entry overwrites the buffer,
    // and the folder is closed at the end. A callback must copy what it keeps.
    f(path, name, ::dirfd(dir));
  }
  ::closedir(dir);
}

std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  for_each_entry(folder, [&](const std::string& path, std::string_view, int) {
    auto facts = examine(path);
    if (facts && facts->folder) out.push_back(path);
  });
  return out;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::size_t name = path.rfind('/');
  name = name == std::string_view::npos ? 0 : name + 1;
  // A dot counts only after the first character of the last component. With "png", "/d/a.b/clip"
  // becomes "/d/a.b/clip.png", "/d/.x" becomes "/d/.x.png", and "/d/x.tar.gz" becomes
  // "/d/x.tar.png".
  std::size_t dot = path.rfind('.');
  std::string out(path.substr(0, dot != std::string_view::npos && dot > name ? dot : path.size()));
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

// Opened without blocking and read only when regular, so a FIFO given a
// record's name never holds the scan. One read of the size the file has.
std::optional<nlohmann::json> read_json_file(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The extra byte leaves room for the read that reports the end: a 100-byte file fills 100 of 101
  // bytes, and the next read returns 0 without growing the buffer. It also keeps an empty file's
  // buffer above zero, so doubling works.
  if (ok) bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (ok) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative result is an error and discards what was read so
      // far.
      ok = n == 0;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // Cuts off the spare room, which would otherwise reach the parser as zero bytes.
  bytes.resize(have);
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_record_file(std::string_view name) {
  auto ext = extension_of(name);
  return ext && *ext == "json";
}

std::optional<std::string> source_id(const nlohmann::json& record) {
  const std::string* id = text_member(record, "id");
  if (!id || !is_source_id(*id)) return std::nullopt;
  // A copy, since the pointer leads into the record, which read_record moves away next.
  return *id;
}

std::optional<Record> read_record(const std::string& file) {
  auto value = read_json_file(file);
  if (!value) return std::nullopt;
  auto id = source_id(*value);
  if (!id) return std::nullopt;
  return Record{std::move(*value), std::move(*id)};
}

std::uint64_t created_at(const nlohmann::json& record, const std::string& file) {
  if (const std::string* stamp = text_member(record, "createdAt")) {
    // A stamp that does not parse is treated like a missing one. If the file cannot be examined
    // either, the time is 0 and the item sorts to the end of the listing.
    if (auto ms = parse_timestamp(*stamp)) return *ms;
  }
  auto facts = examine(file);
  return facts ? facts->modified_ms : 0;
}

nlohmann::json meta_list(nlohmann::json& record, std::initializer_list<std::string_view> keys) {
  nlohmann::json meta = nlohmann::json::object();
  bool object = record.is_object();
  for (std::string_view key : keys) {
    // Creates the key with null first, so each key is present even if the record lacks it or is no
    // object.
    auto& slot = meta[std::string(key)];
    if (!object) continue;
    auto it = record.find(key);
    // The record keeps the key with a null value, so a key listed twice would end up null.
    if (it != record.end()) slot = std::move(*it);
  }
  return meta;
}

}  // namespace tessivar::library
