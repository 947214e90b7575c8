/*
 * Turns manifest entries into paths and answers from names, sizes and small side files what is
 * already on disk. The path helpers build on item_dir, so tests and deletions meet at the same
 * places. Removal ignores errors and goes on with the next path. The last functions decide whether
 * the older app is running, splitting the rule, which works on a given list, from the reading of
 * the machine's processes.
 */
#include "packs/files.hpp"

#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "packs/manifest.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tessivar::packs {

namespace fs = std::filesystem;

namespace {

Path with_suffix(const Path& target, std::string_view suffix) {
  Path out = target;
  // Appends to the last name without a separator and without replacing an extension: "model.bin"
  // becomes "model.bin.part".
  out += std::string(suffix);
  return out;
}

// The side file's or marker's text names `digest`.
bool names_digest(const Path& side_file, std::string_view digest) {
  auto text = files::read(side_file);
  // A side file that is missing or unreadable names nothing, so the download or archive counts as
  // not there.
  if (!text) return false;
  return ascii::iequals(utf8::trim_space(*text), digest);
}

void remove_if_empty_folder(const Path& folder) {
  std::error_code ec;
  // A link in the folder's place is not ours to remove.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || !fs::is_empty(folder, ec) || ec) return;
  // Removes a folder only while it is empty, so a file that appears after the check above makes
  // this fail and survives.
  fs::remove(folder, ec);
}

bool is_shellet_folder(const Path& folder) {
  std::string name = folder.filename().string();
  if (ascii::iequals(name, "tessivar shellet")) return true;
  // "shellet" alone is not enough: "x/release/shellet" passes, "x/shellet" does not.
  return ascii::iequals(name, "shellet") && ascii::iequals(folder.parent_path().filename().string(), "release");
}

}  // namespace

// The first match wins. The pointer leads into the caller's items and is valid as long as they
// are.
const records::PackItem* find_item(std::span<const records::PackItem> items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

Path item_dir(const records::PackItem& item) { return paths::resolve(item.dir); }

Path file_path(const records::PackItem& item, const records::PackFile& file) {
  Path dir = item_dir(item);
  if (file.subdir) dir = paths::join(dir, *file.subdir);
  return paths::join(dir, file.name);
}

Path extract_dir(const records::PackItem& item, const records::PackFile& file) {
  return paths::join(item_dir(item), file.extract.value_or(""));
}

Path part_path(const Path& target) { return with_suffix(target, ".part"); }
Path digest_path(const Path& target) { return with_suffix(target, ".sha256"); }

std::uint64_t part_bytes(const Path& target) {
  std::error_code ec;
  auto size = fs::file_size(part_path(target), ec);
  return ec ? 0 : size;
}

bool file_complete(const Path& target, const records::PackFile& file) {
  std::error_code ec;
  auto size = fs::file_size(target, ec);
  // The size goes first, so a target cut short is refused without reading its side file.
  if (ec || size != file.bytes) return false;
  return names_digest(digest_path(target), file.sha256);
}

bool file_installed(const records::PackItem& item, const records::PackFile& file) {
  if (!file.extract) return file_complete(file_path(item, file), file);
  return names_digest(paths::join(extract_dir(item, file), kMarkerName), file.sha256);
}

std::string download_url(const records::PackFile& file) {
  std::string_view base = release_base();
  if (!file.url.starts_with(base)) return file.url;
  const char* mirror = std::getenv("TESSIVAR_PACK_MIRROR");
  if (mirror == nullptr || !utf8::is_valid(mirror)) return file.url;
  std::string_view value = utf8::trim_space(mirror);
  if (value.empty()) return file.url;
  while (value.ends_with('/')) value.remove_suffix(1);
  // Trailing slashes were stripped so that exactly one joins the two: "mirror/packs//" gives
  // "mirror/packs/" followed by what came after the release base.
  return std::string(value) + "/" + file.url.substr(base.size());
}

// Goes depth first: a folder's own file beats anything below it, but a deep match in an earlier
// subfolder beats a shallow one in a later. Depth 1 covers `folder` and its direct subfolders.
std::optional<Path> find_sd_server(const Path& folder, unsigned depth) {
  Path server = folder / Path(programs::kSdServer);
  if (platform::is_regular_file(server, platform::LastLink::Follow)) return server;
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // A separate error code, so one entry that cannot be examined is skipped and does not end the
    // listing.
    std::error_code entry_ec;
    if (!fs::is_directory(it->path(), entry_ec)) continue;
    if (auto found = find_sd_server(it->path(), depth - 1)) return found;
  }
  return std::nullopt;
}

void remove_download(const Path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  fs::remove(digest_path(target), ec);
  fs::remove(part_path(target), ec);
}

void remove_pack_files(const records::PackItem& item) {
  std::vector<const records::PackFile*> all;
  for (const auto& f : item.files) all.push_back(&f);
  // Files of all variants are included, whichever one was installed, so leftovers of another
  // variant go too.
  for (const auto& [name, variant] : item.variants) {
    for (const auto& f : variant.files) all.push_back(&f);
  }
  for (const auto* f : all) remove_download(file_path(item, *f));
  Path dir = item_dir(item);
  if (item.legacy_manifest) {
    std::error_code ec;
    fs::remove(dir / "pack.json", ec);
  }
  // Innermost first: "models" can be empty only after "upscalers" is gone, and the item folder
  // only after "models".
  remove_if_empty_folder(dir / "models" / "upscalers");
  remove_if_empty_folder(dir / "models");
  remove_if_empty_folder(dir);
}

bool old_app_running(std::span<const process::RunningProgram> running) {
  for (const auto& p : running) {
    if (!platform::is_program(p.exe, programs::kOldApp)) continue;
    // Linux adds " (deleted)" to the path of a running program whose file was removed or replaced;
    // the mark goes before the folder is judged.
    Path folder = platform::without_deleted_mark(p.exe).parent_path();
    // A program whose folder cannot be told counts: better refuse than
    // delete files the older app has open.
    if (folder.filename().empty()) return true;
    // One program outside a Shellet folder settles the answer; Shellet's own is passed over and
    // the search goes on.
    if (!is_shellet_folder(folder)) return true;
  }
  return false;
}

std::vector<process::RunningProgram> processes_for_old_app() {
  std::vector<process::RunningProgram> out;
  for (pid_t pid : platform::list_pids()) {
    auto exe = platform::read_proc_exe(pid);
    if (!exe) {
      auto name = platform::read_proc_comm(pid);
      // With neither path nor name to read, for example because the process has ended since the
      // listing, it is left out.
      if (!name) continue;
      // A bare name has no parent folder, which is the case old_app_running counts as the older
      // app when the name matches.
      exe = Path(*name);
    }
    out.push_back({static_cast<std::uint32_t>(pid), std::move(*exe)});
  }
  return out;
}

bool old_app_running() { return old_app_running(processes_for_old_app()); }

}  // namespace tessivar::packs
