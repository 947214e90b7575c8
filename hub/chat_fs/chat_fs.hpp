// chat_fs: the chat agent's file operations inside one granted folder, the
// workspace root: the eight operations of the chat_fs command, the path rule
// that keeps every path inside the root, the text rule for file bytes, the
// error record the agent reads, and the chat's folder listing, peek and
// open. Only "/" separates; "\" is an ordinary character of a name.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::chat_fs {

using Path = std::filesystem::path;

// The failure of an operation: one of seven codes and a sentence.
struct ChatFsError {
  std::string code;
  std::string message;
  bool operator==(const ChatFsError&) const = default;
};

inline constexpr std::string_view kDenied = "E_DENIED";
inline constexpr std::string_view kNotFound = "E_NOT_FOUND";
inline constexpr std::string_view kNotUtf8 = "E_NOT_UTF8";
inline constexpr std::string_view kTooLarge = "E_TOO_LARGE";
inline constexpr std::string_view kIo = "E_IO";
inline constexpr std::string_view kOutsideRoot = "E_OUTSIDE_ROOT";
inline constexpr std::string_view kUnsupported = "E_UNSUPPORTED";

// A caller's maxBytes counts as at most this, and maxDepth as at most
// kDepthCeiling: a read holds the whole file and the walk one stack frame a
// level.
inline constexpr std::uint64_t kReadCeiling = 67'108'864;
inline constexpr std::uint64_t kDepthCeiling = 64;

ChatFsError error(std::string_view code, std::string message);
// E_NOT_FOUND for ENOENT and ENOTDIR, else E_IO; the system's message.
ChatFsError from_io(int err);
// {"code","message"}, code first.
std::string error_json(const ChatFsError& e);

// The command's refusal of a folder that was not granted.
ChatFsError not_granted();

// Runs one operation on the workspace root; the answer is a JSON object.
Result<nlohmann::json, ChatFsError> run(std::string_view root, std::string_view op, const nlohmann::json& args);

// The root's canonical form, or "Workspace folder does not exist: <root>".
Result<Path, ChatFsError> workspace_root(std::string_view root);

// A path of an operation made absolute inside the canonical root: relative
// to it, or absolute when it lies inside it; an absolute path elsewhere on
// the disk (its first component an entry of "/" and not of the root) is
// refused, any other leading "/" dropped; "." and ".." applied lexically first, existing parts
// resolved, links that lead out refused.
Result<Path, ChatFsError> resolve(std::string_view root, std::string_view path);
// resolve() for the entry itself: the parent is resolved and checked, the
// last component kept as it is, so a link is acted on, not its target.
Result<Path, ChatFsError> resolve_entry(std::string_view root, std::string_view path);

// The text under `name`, or "Missing argument: <name>".
Result<std::string, ChatFsError> arg_text(const nlohmann::json& args, std::string_view name);

// UTF-16 after a byte-order mark (either order), else UTF-8 with no zero
// byte in the first 8,192 bytes; a UTF-8 mark stays part of the text.
Result<std::string, ChatFsError> decode_text(std::string_view bytes);

// One tree operation's state.
struct TreeWalk {
  std::vector<std::string> ignore;
  std::vector<nlohmann::json> entries;
  Path root;  // canonical
  std::uint64_t max_depth = 6;
  std::uint64_t max_entries = 5000;
  bool ignore_dotfiles = false;
  bool truncated = false;
};

// Adds the entries below `folder` (its own entries at level depth + 1),
// depth first, each folder's entries in name order. Keeps its own stack.
void walk(TreeWalk& walk, const Path& folder, std::uint64_t depth);

// ---- the chat's folder listing, peek and open ----

inline constexpr std::size_t kDeskEntries = 200;
inline constexpr std::size_t kPeekBytes = 2048;
inline constexpr std::size_t kPeekBinaryWindow = 512;

// The folder's most recently changed entries {kind, modified, name, size},
// newest first, dot names left out, as a JSON array text.
Result<std::string, std::string> desk(std::string_view root);
// The first bytes of the file as text; "" for a binary file.
Result<std::string, std::string> peek(std::string_view root, std::string_view path);

// What chat_open hands to the desktop: the item to open, or to show in its
// folder.
struct OpenItem {
  Path path;
  bool reveal = false;
};
// The checked item. An item that would run as a program (a regular file
// with an execute bit, or a .desktop launcher) is revealed, never opened.
Result<OpenItem, std::string> open_item(std::string_view root, std::string_view path, bool reveal);

}  // namespace tessivar::chat_fs
