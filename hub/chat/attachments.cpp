// What the user hands to the chat: drops, the two pickers, the chat's own
// files folder and the import of a handed file into it.
#include "chat/chat.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "platform/fd.hpp"
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <cerrno>
#include <utility>

namespace tessivar::chat {

namespace fs = std::filesystem;

namespace {

enum class Handed { Folder, File, Neither };

// What a handed path is, links followed.
Handed handed_kind(const Path& path) {
  struct stat st {};
  // A failed stat, as on a dangling link, gives Neither, and so do sockets, pipes and devices
  // further down.
  if (::stat(path.c_str(), &st) != 0) return Handed::Neither;
  if (S_ISDIR(st.st_mode)) return Handed::Folder;
  return S_ISREG(st.st_mode) ? Handed::File : Handed::Neither;
}

// The name the n-th copy gets: "report (2).pdf", "archive.tar (2).gz",
// ".env (2)", "README (2)".
std::string numbered_name(std::string_view name, unsigned n) {
  const auto dot = name.rfind('.');
  // A dot at position 0 starts a hidden file's name and no extension, so ".env" stays whole. In
  // "archive.tar.gz" the last dot, at 11, is the one that splits.
  const bool split = dot != std::string_view::npos && dot > 0;
  std::string out(split ? name.substr(0, dot) : name);
  out += " (" + std::to_string(n) + ")";
  if (split) out += name.substr(dot);
  return out;
}

// Only helps to choose a free name. Whether the name is really free is settled by O_EXCL in
// copy_new.
bool something_at(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies into a new file, created 0600 like every file the hub keeps for the
// user, and never over one that appeared meanwhile. A failed copy leaves no
// part behind. The error is an errno value.
Status<int> copy_new(const Path& from, const Path& to) {
  platform::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Err(errno);
  // With O_EXCL the open fails with EEXIST when the name is taken, even by a dangling link.
  // Returning at once matters: the removal at the end would otherwise delete a file that this call
  // did not create.
  platform::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, files::kFileMode));
  if (!out) return Err(errno);
  char buf[1 << 16];
  int failed = 0;
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A signal interrupted the read before it got any data; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno;
      break;
    }
    if (n == 0) break;
    if (auto w = files::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) {
      // EIO stands in when errno is 0, because a `failed` of 0 would be taken for a finished copy.
      failed = errno != 0 ? errno : EIO;
      break;
    }
  }
  // Some file systems report a write error only on close, so its result counts as part of the
  // copy. release() gives up the descriptor first, so that it is not closed twice.
  if (failed == 0 && ::close(out.release()) != 0) failed = errno;
  if (failed == 0) return Ok{};
  // The removal's own error is dropped; the caller needs the reason the copy failed.
  std::error_code ec;
  fs::remove(to, ec);
  return Err(failed);
}

}  // namespace

// Sorts a drop into one JSON object whose two arrays are both present even when empty. Own folders
// and paths that are neither file nor folder are left out without an error.
std::string take_drop(const std::vector<Path>& paths) {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& path : paths) {
    if (is_own_folder(path)) continue;
    switch (handed_kind(path)) {
      case Handed::Folder:
        // A folder is listed only once it has been granted, so the page is not told of one whose
        // grant failed.
        if (grant_folder(path)) folders.push_back(utf8::path_text(path));
        break;
      case Handed::File:
        remember_file(path);
        files.push_back(utf8::path_text(path));
        break;
      case Handed::Neither: break;
    }
  }
  return json::write_compact(nlohmann::json{{"files", std::move(files)}, {"folders", std::move(folders)}});
}

void emit_drag(app::App& app, bool over) { app.emit("chat:drag", over ? "true" : "false"); }

void on_dropped(app::App& app, const std::vector<Path>& paths) {
  // A drop also ends the drag, so the page hears that first and then gets the list.
  emit_drag(app, false);
  app.emit("chat:drop", take_drop(paths));
}

runtime::Task<Result<std::optional<std::string>, std::string>> pick_folder(app::App& app) {
  auto chosen = co_await app::choose_path(app, {.kind = app::DialogKind::PickFolder,
                                                .title = "Add a folder to this chat",
                                                .filter = std::nullopt,
                                                .proposed_name = {}});
  // Cancelling is a success without a value, which the caller can tell from a refused folder.
  if (!chosen) co_return std::optional<std::string>();
  if (is_own_folder(*chosen))
    co_return Err(std::string("Tessivar's own folder, or a folder that contains it, can't be added to a chat."));
  auto granted = grant_folder(*chosen);
  if (!granted) co_return Err(std::move(granted.error()));
  co_return std::optional<std::string>(utf8::path_text(*chosen));
}

runtime::Task<std::vector<std::string>> pick_files(app::App& app) {
  auto chosen = co_await app::choose_paths(app, {.kind = app::DialogKind::PickFiles,
                                                 .title = "Attach files to this chat",
                                                 .filter = std::nullopt,
                                                 .proposed_name = {}});
  std::vector<std::string> accepted;
  for (const auto& path : chosen) {
    // Unlike in pick_folder, an unfit choice is skipped without an error, so the result can be
    // shorter than what the user chose.
    if (is_own_folder(path) || handed_kind(path) != Handed::File) continue;
    remember_file(path);
    accepted.push_back(utf8::path_text(path));
  }
  co_return accepted;
}

Result<std::string, std::string> workspace(std::string_view id) {
  // The id is checked before files_dir makes a path from it, so a refused id never leads to a
  // folder being created.
  if (auto checked = check_id(id); !checked) return Err(std::move(checked.error()));
  const Path folder = files_dir(id);
  if (auto made = files::create_folders(folder); !made) return Err(std::move(made.error()));
  if (auto granted = grant_folder(folder); !granted) return Err(std::move(granted.error()));
  return utf8::path_text(folder);
}

Result<std::string, std::string> import(std::string_view id, const Path& path) {
  if (auto checked = check_id(id); !checked) return Err(std::move(checked.error()));
  // The path is only an argument and does not show that the user handed the file over; was_dropped
  // has to confirm it before anything is read or created.
  if (!was_dropped(path)) return Err(std::string("Only files dropped on the chat can be added."));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(os_error::last());
  // The limit is inclusive: a file of exactly kImportLimit bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kImportLimit)
    return Err(std::string("Files up to 50 MB can be added to a chat."));
  const Path target = files_dir(id);
  if (auto made = files::create_folders(target); !made) return Err(std::move(made.error()));
  if (auto granted = grant_folder(target); !granted) return Err(std::move(granted.error()));
  // A path such as "/tmp/docs/" has no file name, and joining an empty name to the target would
  // name the folder itself.
  if (!path.has_filename()) return Err(std::string("Unknown file."));
  const std::string name = utf8::path_text(path.filename());
  Path candidate = target / name;
  // Numbers are added to the original name each time, not to the last try: with "a.txt" and "a
  // (2).txt" taken, n reaches 3 and gives "a (3).txt". A file that appears after this loop makes
  // the copy fail instead of being overwritten.
  for (unsigned n = 2; something_at(candidate); ++n) candidate = target / numbered_name(name, n);
  if (auto copied = copy_new(path, candidate); !copied) return Err(os_error::text(copied.error()));
  // The name goes back because it can differ from the source's when a number was added.
  return utf8::path_text(candidate.filename());
}

}  // namespace tessivar::chat
