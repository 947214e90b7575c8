// darovo/telegram: the Telegram link's state. Owns whether a bot is
// connected, its chats with the user's decisions about them, the long poll's
// offset and the link's last problem, behind one lock, and the file
// connections/telegram.json that exists exactly while a bot is connected.
// Nothing here talks to Telegram; the bot token lives in the vault.
#pragma once

#include "records/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::darovo::telegram {

using records::ChatState;
using records::TelegramChat;
using TelegramState = records::TelegramLinkView;

inline constexpr std::size_t kMaxChats = 200;
inline constexpr std::size_t kFirstTextChars = 200;
inline constexpr std::size_t kMaxChatName = 64;
inline constexpr std::size_t kMaxBaseName = 40;

inline constexpr std::string_view kApiVariable = "TESSIVAR_TELEGRAM_API";

inline constexpr std::string_view kNotConnected = "Telegram is not connected.";
inline constexpr std::string_view kBadChatName = "The chat name may only use lowercase letters, digits, - and _.";
inline constexpr std::string_view kNameTaken = "Another chat already uses this name.";
inline constexpr std::string_view kNoSuchChat = "There is no such chat.";

// Every operation takes the lock for its whole run, the file write
// included, and waits for nothing else while it holds it.
class TelegramLink {
 public:
  TelegramLink(std::filesystem::path file, std::optional<TelegramState> state)
      : file_(std::move(file)), state_(std::move(state)) {}
  TelegramLink(const TelegramLink&) = delete;
  TelegramLink& operator=(const TelegramLink&) = delete;

  const std::filesystem::path& path() const { return file_; }

  std::optional<TelegramState> snapshot() const;
  bool is_connected() const;
  // The same username keeps the chats, connectedAt and the offset and
  // clears the error; another one starts over.
  void connect(std::string_view username, std::string_view name);
  void disconnect();
  // The changed chat, or the refusal's sentence.
  std::pair<std::optional<TelegramChat>, std::string_view> set_chat(std::int64_t id, ChatState state,
                                                                    const std::optional<std::string>& name);
  // The allowed chat of that name.
  std::optional<TelegramChat> find_chat(std::string_view name) const;
  struct Recorded {
    TelegramChat chat;
    bool is_new = false;
  };
  Recorded record_chat(std::int64_t id, std::string_view title, std::string_view kind,
                       const std::optional<std::string>& text);
  // Whether the stored error changed.
  bool set_error(const std::optional<std::string>& error);
  void set_offset(std::int64_t offset);

 private:
  // With the lock held: writes the state, or removes the file when no bot is
  // connected. A failure keeps the change in memory only.
  void save() const;

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::optional<TelegramState> state_;
};

// TESSIVAR_TELEGRAM_API, read at every call, with every trailing "/" gone,
// when it is valid UTF-8 and not blank; else the public Bot API.
std::string api_base();

// <automation folder>/connections/telegram.json
std::filesystem::path state_file(const std::filesystem::path& root);

// A file that exists but does not read is moved aside as telegram.json.bad,
// so the next connect or disconnect cannot destroy it; the link then starts
// not connected.
std::optional<TelegramState> read_state_file(const std::filesystem::path& file);
// The start-up load of the link from `file`.
TelegramLink read_state(const std::filesystem::path& file);

// The pretty file text of a state.
std::string state_text(const TelegramState& state);

// Lower-cased title, ASCII letters and digits joined by single "-", at most
// 40 characters, "chat" when nothing is left; then "-2", "-3"... until no
// name in `taken` equals it.
std::string name_from_title(std::string_view title, const std::vector<std::string_view>& taken);

bool valid_chat_name(std::string_view name);

}  // namespace tessivar::darovo::telegram
