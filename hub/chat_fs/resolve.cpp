// The error record and the path rule.
#include "chat_fs/chat_fs.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "json/value.hpp"
#include "paths/compare.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace tessivar::chat_fs {

namespace fs = std::filesystem;

namespace {

ChatFsError outside(std::string_view path) {
  return error(kOutsideRoot, "Path is outside the workspace and was blocked: " + std::string(path));
}

// "." dropped and ".." applied by components, without the disk; nothing when
// a ".." finds nothing left to remove. `text` is absolute.
std::optional<Path> lexical_normal(std::string_view text) {
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    auto cut = text.find('/');
    std::string_view part = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  Path out("/");
  for (auto part : kept) out /= std::string(part);
  return out;
}

bool exists_no_follow(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether a path after its leading "/"s starts with an entry of the file
// system's top folder ("etc" of /etc/passwd): the Linux form of a path
// with a drive, which names a place of its own, where /src/a.txt names the
// root's src.
// The root's own entry wins: "/lib/util.ts" in a project with a lib folder
// means that folder, though /lib exists too.
bool names_the_disk(const Path& root, std::string_view rest) {
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first.empty() || first == "." || first == "..") return false;
  return exists_no_follow(Path("/") / std::string(first)) && !exists_no_follow(root / std::string(first));
}

// Steps 3 and 4 of the rule: the candidate, normalised.
Result<Path, ChatFsError> candidate(const Path& root, std::string_view path) {
  std::string_view trimmed = utf8::trim_space(path);
  std::string joined;
  if (trimmed.starts_with('/')) {
    // An absolute path inside the root is taken as it is, and one elsewhere
    // on the disk is refused, so the agent learns that it named a place
    // outside; any other names a place inside the root.
    auto absolute = lexical_normal(trimmed);
    if (absolute && paths::lies_under(*absolute, root)) return std::move(*absolute);
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    if (names_the_disk(root, trimmed)) return Err(outside(path));
  }
  joined = root.native() + "/" + std::string(trimmed);
  auto normal = lexical_normal(joined);
  if (!normal) return Err(outside(path));
  return std::move(*normal);
}

// Steps 5 to 8: the deepest existing part resolved and checked, the rest
// appended again.
Result<Path, ChatFsError> place_inside(const Path& root, Path normal, std::string_view path) {
  std::vector<Path> missing;
  while (!exists_no_follow(normal)) {
    if (!normal.has_relative_path()) return Err(outside(path));
    missing.push_back(normal.filename());
    normal = normal.parent_path();
  }
  std::error_code ec;
  Path real = fs::canonical(normal, ec);
  if (ec || !paths::lies_under(real, root)) return Err(outside(path));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
  return real;
}

}  // namespace

ChatFsError error(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

ChatFsError from_io(int err) { return error(err == ENOENT || err == ENOTDIR ? kNotFound : kIo, os_error::text(err)); }

std::string error_json(const ChatFsError& e) {
  std::string out = "{\"code\":";
  json::append_string(out, e.code);
  out += ",\"message\":";
  json::append_string(out, e.message);
  return out + "}";
}

ChatFsError not_granted() { return error(kDenied, "This folder was not added to the chat."); }

Result<Path, ChatFsError> workspace_root(std::string_view root) {
  std::error_code ec;
  Path c = fs::canonical(Path(std::string(root)), ec);
  if (ec) return Err(error(kNotFound, "Workspace folder does not exist: " + std::string(root)));
  return c;
}

Result<Path, ChatFsError> resolve(std::string_view root, std::string_view path) {
  auto base = workspace_root(root);
  if (!base) return Err(std::move(base.error()));
  auto normal = candidate(*base, path);
  if (!normal) return Err(std::move(normal.error()));
  return place_inside(*base, std::move(*normal), path);
}

Result<Path, ChatFsError> resolve_entry(std::string_view root, std::string_view path) {
  auto base = workspace_root(root);
  if (!base) return Err(std::move(base.error()));
  auto normal = candidate(*base, path);
  if (!normal) return Err(std::move(normal.error()));
  if (paths::same_path(*normal, *base)) return std::move(*base);
  // The candidate lies strictly inside the root here, or its parent
  // fails the check below.
  auto parent = place_inside(*base, normal->parent_path(), path);
  if (!parent) return Err(std::move(parent.error()));
  return *parent / normal->filename();
}

Result<std::string, ChatFsError> arg_text(const nlohmann::json& args, std::string_view name) {
  if (args.is_object()) {
    auto found = args.find(name);
    if (found != args.end() && found->is_string()) return found->get<std::string>();
  }
  return Err(error(kIo, "Missing argument: " + std::string(name)));
}

}  // namespace tessivar::chat_fs
