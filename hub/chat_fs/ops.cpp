// The eight operations of the chat_fs command.
#include "chat_fs/chat_fs.hpp"

#include "base/utf8.hpp"
#include "chat_fs/text.hpp"
#include "crypto/base64.hpp"
#include "files/state_file.hpp"
#include "paths/compare.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

namespace tessivar::chat_fs {

namespace fs = std::filesystem;

namespace {

using Answer = Result<nlohmann::json, ChatFsError>;

// Carries out the chat agent's file requests inside the workspace root. run() finds the operation
// by name in kOperations and calls it with the root and the JSON arguments; it takes the root as
// already granted. Each operation resolves its paths against the root before it touches them, then
// answers with a JSON object or a ChatFsError. Those that work on contents or folders use
// resolve(), which follows links, while move and remove use resolve_entry(), which keeps the last
// component as named. Nothing is remembered between calls.
constexpr std::uint64_t kTextReadDefault = 2'097'152;
constexpr std::uint64_t kBase64ReadDefault = 10'485'760;

// Null when the key is absent or args is no object. The pointer leads into args and is good only
// as long as args is unchanged; the value may still be a JSON null, so callers check its type.
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

// Only a JSON true counts; 1 or "true" reads as false, without an error.
bool flag(const nlohmann::json& args, const char* key) {
  const auto* v = member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A JSON number written with digits only; anything else counts as absent.
std::optional<std::uint64_t> count(const nlohmann::json& args, const char* key) {
  const auto* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // For numbers held as signed, which a value built in code can be. A negative one falls through
  // and counts as absent, so the caller's default applies.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A mount point is a folder to the agent; whatever is neither of the two is reported as "file".
std::string_view kind_text(platform::EntryKind kind) {
  return kind == platform::EntryKind::Folder || kind == platform::EntryKind::MountPoint ? "dir" : "file";
}

// A path argument as received and resolved.
struct PathArg {
  // Used in error messages, so the agent sees the path as it wrote it.
  std::string text;
  // The one to hand to the system: absolute and checked to lie inside the root.
  Path path;
};

// A failure of either step is passed on unchanged, so a missing argument and a path outside the
// root keep their own codes.
Result<PathArg, ChatFsError> resolved_arg(std::string_view root, const nlohmann::json& args, std::string_view key) {
  auto text = arg_text(args, key);
  if (!text) return Err(std::move(text.error()));
  auto path = resolve(root, *text);
  if (!path) return Err(std::move(path.error()));
  return PathArg{std::move(*text), std::move(*path)};
}

Answer read_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  // The names shift here and in the operations below: path is the text as received, target the
  // resolved path.
  auto& [path, target] = *named;
  const auto* encoding = member(args, "encoding");
  // Any other encoding, or a value that is not a string, means a text read.
  const bool base64 = encoding != nullptr && encoding->is_string() && encoding->get<std::string>() == "base64";
  // A maxBytes of 100,000,000 is cut to 67,108,864; one of -1 or 2.5 counts as absent and gives
  // the default. A maxBytes of 0 is kept and lets only an empty file through.
  const std::uint64_t limit =
      std::min(count(args, "maxBytes").value_or(base64 ? kBase64ReadDefault : kTextReadDefault), kReadCeiling);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Err(error(kNotFound, "File not found: " + path));
  if (S_ISDIR(st.st_mode)) return Err(error(kIo, "Not a file: " + path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) {
    return Err(error(kTooLarge, "File is too large (" + std::to_string(size) + " bytes, limit " +
                                    std::to_string(limit) + "): " + path));
  }
  // The limit is handed over again because the file can grow between the stat and this read.
  auto read = platform::read_regular(target, static_cast<std::size_t>(limit), platform::LastLink::Follow);
  if (!read) return Err(from_io(read.error()));
  nlohmann::json out{{"size", size}};
  if (base64) {
    // The limit counts the file's bytes, not this text, which is a third longer: 10,485,760 bytes
    // become 13,981,016 characters.
    out["content"] = crypto::base64_encode(read->bytes);
    return out;
  }
  // A file that breaks the text rule ends in an error here; with encoding "base64" the same file
  // skips this step.
  auto text = decode_text(read->bytes);
  if (!text) return Err(std::move(text.error()));
  out["content"] = std::move(*text);
  return out;
}

// The first two bytes of the file that is there; none when it cannot be read.
std::string head_of(const Path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  std::array<char, 2> head{};
  ssize_t n = ::read(fd.get(), head.data(), head.size());
  return n > 0 ? std::string(head.data(), static_cast<std::size_t>(n)) : std::string();
}

// Through a temp file and a rename, so a failed write never costs the old
// content; an existing file keeps its mode.
Answer write_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  auto& [path, target] = *named;
  auto content = arg_text(args, "content");
  if (!content) return Err(std::move(content.error()));
  struct stat st {};
  const bool existing = ::stat(target.c_str(), &st) == 0;
  if (existing && S_ISDIR(st.st_mode)) return Err(error(kIo, "Target is a directory."));
  // Comes before the parent check below, which then finds the new folders. Without createDirs a
  // missing parent is an error.
  if (flag(args, "createDirs")) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Err(from_io(ec.value()));
  }
  struct stat parent {};
  if (::stat(target.parent_path().c_str(), &parent) != 0) return Err(from_io(errno));
  if (!S_ISDIR(parent.st_mode)) return Err(from_io(ENOTDIR));

  // Has to be read before the write replaces the file. A file that starts with a UTF-16 mark is
  // written in UTF-16 again; a new or unreadable one gives no mark and gets the text's bytes as
  // they are.
  const auto mark = utf16_mark(head_of(target));
  const std::string bytes = mark ? encode_utf16(*content, *mark) : *content;
  // The 07777 mask drops the file type and keeps the permission and special bits. Under a umask of
  // 022 a new file ends as 0644, while an existing 0666 file would be narrowed to that too without
  // the chmod below.
  const unsigned mode = existing ? (st.st_mode & 07777) : 0666;  // a new file: the umask decides
  auto written = files::write(target, bytes, {.temp = files::TempName::kAppend, .mode = mode});
  if (!written) return Err(error(kIo, std::move(written.error())));
  // The umask narrows the mode the temp file is created with.
  if (existing) (void)::chmod(target.c_str(), mode);
  // Counts the text as received, also when it was written as UTF-16.
  return nlohmann::json{{"bytes", content->size()}};
}

Answer mkdir_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  auto& [path, target] = *named;
  std::error_code ec;
  // Makes missing parents too, and a folder that is already there is no error.
  fs::create_directories(target, ec);
  if (ec) return Err(from_io(ec.value()));
  return nlohmann::json::object();
}

Answer list_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  auto& [path, target] = *named;
  auto entries = platform::list_dir(target);
  // Whatever the reason for the failure, the agent gets E_NOT_FOUND.
  if (!entries) return Err(error(kNotFound, "Directory not found: " + path));
  nlohmann::json list = nlohmann::json::array();
  // A name that is not valid UTF-8 is repaired for the answer and so can differ from the one on
  // disk.
  for (const auto& e : *entries) list.push_back({{"kind", kind_text(e.kind)}, {"name", utf8::make_valid(e.name)}});
  return nlohmann::json{{"entries", std::move(list)}};
}

Answer tree_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  auto& [path, target] = *named;
  // Checked here because walk() returns nothing: a missing folder has to become an error before it
  // starts.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err(error(kNotFound, "Directory not found: " + path));
  auto base = workspace_root(root);
  if (!base) return Err(std::move(base.error()));
  TreeWalk tree;
  tree.root = std::move(*base);
  // A maxDepth of 1000 becomes 64; without one it is 6.
  tree.max_depth = std::min(count(args, "maxDepth").value_or(6), kDepthCeiling);
  tree.max_entries = count(args, "maxEntries").value_or(5000);
  tree.ignore_dotfiles = flag(args, "ignoreDotfiles");
  if (const auto* ignore = member(args, "ignore"); ignore != nullptr && ignore->is_array())
    for (const auto& name : *ignore)
      if (name.is_string()) tree.ignore.push_back(name.get<std::string>());
  // Depth counts from the folder asked for, not from the root: for the path "src", the entries
  // directly in src are level 1.
  walk(tree, target, 0);
  return nlohmann::json{{"entries", std::move(tree.entries)}, {"truncated", tree.truncated}};
}

Answer stat_op(std::string_view root, const nlohmann::json& args) {
  auto named = resolved_arg(root, args, "path");
  if (!named) return Err(std::move(named.error()));
  auto& [path, target] = *named;
  struct stat st {};
  // A path with nothing there is an answer, not an error; one that leads outside the root has
  // already failed above.
  if (::stat(target.c_str(), &st) != 0) return nlohmann::json{{"exists", false}};
  return nlohmann::json{{"exists", true},
                        {"kind", S_ISDIR(st.st_mode) ? "dir" : "file"},
                        {"size", static_cast<std::uint64_t>(st.st_size)}};
}

// Moves the entry itself: a link is moved as a link.
Answer move_op(std::string_view root, const nlohmann::json& args) {
  auto from_text = arg_text(args, "from");
  if (!from_text) return Err(std::move(from_text.error()));
  auto from = resolve_entry(root, *from_text);
  if (!from) return Err(std::move(from.error()));
  auto to_text = arg_text(args, "to");
  if (!to_text) return Err(std::move(to_text.error()));
  auto to = resolve_entry(root, *to_text);
  if (!to) return Err(std::move(to.error()));
  struct stat st {};
  // Looked up before any folder is made, so a missing source leaves no new folders behind. lstat
  // also finds a link whose target is gone.
  if (::lstat(from->c_str(), &st) != 0) return Err(error(kNotFound, "Source not found."));
  std::error_code ec;
  fs::create_directories(to->parent_path(), ec);
  if (ec) return Err(from_io(ec.value()));
  // An existing file at the new place is replaced without a question, and a move to another file
  // system fails, as rename() does not copy.
  if (::rename(from->c_str(), to->c_str()) != 0) return Err(from_io(errno));
  return nlohmann::json::object();
}

// Removes the entry itself: a link goes, what it points to stays.
Answer remove_op(std::string_view root, const nlohmann::json& args) {
  auto path = arg_text(args, "path");
  if (!path) return Err(std::move(path.error()));
  auto target = resolve_entry(root, *path);
  if (!target) return Err(std::move(target.error()));
  auto base = workspace_root(root);
  if (!base) return Err(std::move(base.error()));
  // Paths are compared after resolving, so "." and "src/.." are refused like the root's own path.
  // This must stay ahead of every removal below.
  if (paths::same_path(*target, *base)) return Err(error(kDenied, "The workspace root cannot be deleted."));
  struct stat st {};
  // An entry that is already gone counts as removed, so the request can be repeated.
  if (::lstat(target->c_str(), &st) != 0) return nlohmann::json::object();
  // Since lstat does not follow links, a link to a folder is unlinked here and never reaches the
  // recursive branch.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(target->c_str()) != 0) return Err(from_io(errno));
    return nlohmann::json::object();
  }
  if (!flag(args, "recursive")) {
    // rmdir fails on a folder that still has entries, so contents go only when the agent asks for
    // "recursive".
    if (::rmdir(target->c_str()) != 0) return Err(from_io(errno));
    return nlohmann::json::object();
  }
  std::error_code ec;
  // Links inside the folder are removed as links, not followed. A failure partway leaves what was
  // already deleted gone.
  fs::remove_all(*target, ec);
  if (ec) return Err(from_io(ec.value()));
  return nlohmann::json::object();
}

using Operation = Answer (*)(std::string_view root, const nlohmann::json& args);

struct OperationRow {
  std::string_view name;
  Operation run;
};

// The size has to match the rows: with a larger number the spare rows would have an empty name and
// a null function, which run() would call for an empty op.
constexpr std::array<OperationRow, 8> kOperations{{
    {"read", read_op},
    {"write", write_op},
    {"mkdir", mkdir_op},
    {"list", list_op},
    {"tree", tree_op},
    {"stat", stat_op},
    {"move", move_op},
    {"remove", remove_op},
}};

}  // namespace

// Names must match exactly, in lower case; an unknown one is refused before the root or the
// arguments are looked at.
Result<nlohmann::json, ChatFsError> run(std::string_view root, std::string_view op, const nlohmann::json& args) {
  for (const auto& row : kOperations)
    if (row.name == op) return row.run(root, args);
  return Err(error(kUnsupported, "Unsupported file operation: " + std::string(op)));
}

}  // namespace tessivar::chat_fs
