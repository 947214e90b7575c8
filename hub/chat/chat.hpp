// chat: the native side of the hub's chat window. Owns the chat id rule, the
// saved conversations under <data folder>/hub-chat/conversations, the set of
// folders granted to the chat (and its file folders.json), the files dropped
// or picked during this run, a chat's own files folder and the import into
// it, and opening a new chat in the main window. The chat file scheme's
// answers are in chat/file_scheme.hpp.
#pragma once

#include "app/app.hpp"
#include "base/result.hpp"
#include "runtime/awaitable_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::chat {

using Path = std::filesystem::path;

// A saved conversation's compact form may hold this many bytes.
inline constexpr std::size_t kConversationLimit = 33'554'432;
// A file imported into a chat may hold this many bytes.
inline constexpr std::uint64_t kImportLimit = 52'428'800;

// ---- chat ids and conversations ----

// The id when it is 1 to 64 of A-Z, a-z, 0-9, "_" and "-", else "Unknown chat.".
Result<std::string_view, std::string> check_id(std::string_view id);

Path chat_dir();           // <data folder>/hub-chat
Path conversations_dir();  // <data folder>/hub-chat/conversations
Path files_dir(std::string_view id);  // <data folder>/hub-chat/files/<id>; the id checked first

// The summaries {id, title, updatedAt} of every readable conversation,
// newest first, as a JSON array text; never fails.
std::string list();
// The stored value as compact JSON text, "null" when nothing usable is stored.
Result<std::string, std::string> load(std::string_view id);
// Writes the value compact with sorted keys; nothing is touched when the id
// is bad or the bytes pass kConversationLimit.
Status<std::string> save(std::string_view id, const nlohmann::json& conversation);
// Removes the conversation and the chat's files folder (links inside it as
// links); file failures are not reported.
Status<std::string> remove(std::string_view id);

// ---- granted folders ----

Path folders_file();  // <data folder>/hub-chat/folders.json

// Whether the path exists and lies in a granted folder, by components of
// its canonical form.
bool folder_granted(const Path& path);
// That canonical form, when it lies in a granted folder.
std::optional<Path> granted_place(const Path& path);
// Grants the folder's canonical form and answers the path as passed in;
// "Could not open <folder>: <error>" when it cannot be canonicalised.
Result<Path, std::string> grant_folder(const Path& path);
// The home root and a moved data root, what lies in them and every folder
// that holds them.
bool is_own_folder(const Path& path);

// ---- dropped and picked files ----

// Remembers a file the user handed to the chat in this run.
void remember_file(const Path& path);
bool was_dropped(const Path& path);

// Takes dropped paths: own folders are skipped, folders granted, regular
// files remembered. The payload {"files","folders"} of chat:drop, paths as
// dropped, in drop order.
std::string take_drop(const std::vector<Path>& paths);
// Sends chat:drag with true or false.
void emit_drag(app::App& app, bool over);
// take_drop, then chat:drag false and chat:drop with the payload.
void on_dropped(app::App& app, const std::vector<Path>& paths);

// The folder the user picked (granted), or nothing when cancelled; refuses
// own folders.
runtime::Task<Result<std::optional<std::string>, std::string>> pick_folder(app::App& app);
// The regular files the user picked, remembered, as path texts.
runtime::Task<std::vector<std::string>> pick_files(app::App& app);

// Creates and grants the chat's files folder; the path as formed.
Result<std::string, std::string> workspace(std::string_view id);
// Copies a remembered file into the chat's files folder under a free name
// ("name (n).ext"); the name it got.
Result<std::string, std::string> import(std::string_view id, const Path& path);

// Shows the main window and sends the page hub:visible true, then
// hub:navigate "newchat"; "The Hub window is not open." without one.
// Main loop only.
Status<std::string> open_new_chat(app::App& app);

// Forgets the granted folders and dropped files so a test starts over;
// only for tests.
void reset_for_tests();

}  // namespace tessivar::chat
