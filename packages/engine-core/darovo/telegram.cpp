/*
 * Keeps the state of the connected Telegram bot in memory and mirrors it to one JSON file. The
 * start-up read turns that file into an optional state, where empty means not connected, and hands
 * it to the link. From then on each change is made and saved under the link's mutex, so file
 * writes follow the order of the changes. A newly recorded chat starts as pending, set_chat stores
 * the user's decision about it, and lookups by name answer for allowed chats alone.
 */
#include "darovo/telegram.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "base/test_hooks.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/instances.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifndef TESSIVAR_TELEGRAM_API_DEFAULT
#error "TESSIVAR_TELEGRAM_API_DEFAULT comes from the build"
#endif

namespace tessivar::darovo::telegram {

namespace {

bool name_in(std::string_view name, const std::vector<std::string_view>& taken) {
  return std::find(taken.begin(), taken.end(), name) != taken.end();
}

TelegramChat unstored_chat(std::int64_t id, std::string_view title, std::string_view kind) {
  TelegramChat chat;
  chat.id = id;
  chat.title = std::string(title);
  chat.kind = std::string(kind);
  chat.state = ChatState::Ignored;
  chat.seen_at = clock::unix_ms();
  return chat;
}

}  // namespace

std::string api_base() {
  const char* value = std::getenv(std::string(kApiVariable).c_str());
  if (value != nullptr) {
    std::string_view text(value);
    if (utf8::is_valid(text) && !utf8::trim_space(text).empty()) {
      while (!text.empty() && text.back() == '/') text.remove_suffix(1);
      return std::string(text);
    }
  }
  return test_hooks::build_url("TELEGRAM", TESSIVAR_TELEGRAM_API_DEFAULT);
}

std::filesystem::path state_file(const std::filesystem::path& root) { return root / "connections" / "telegram.json"; }

std::string state_text(const TelegramState& state) { return json::write_pretty(state); }

std::optional<TelegramState> read_state_file(const std::filesystem::path& file) {
  auto bytes = files::read(file);
  if (!bytes) {
    if (bytes.error() == files::ReadError::kUnreadable) files::set_aside(file);
    return std::nullopt;
  }
  // The record reader also takes an array of the fields; the file is an
  // object.
  std::string_view text = utf8::trim_space(*bytes);
  std::optional<TelegramState> state;
  // The UTF-8 check covers the whole file, while the trimmed view only serves to find the first
  // character, so white space before the brace is accepted.
  if (utf8::is_valid(*bytes) && !text.empty() && text.front() == '{') {
    auto read = json::read<TelegramState>(*bytes);
    if (read) state = std::move(*read);
  }
  if (!state) files::set_aside(file);
  return state;
}

// TelegramLink holds a mutex and can be neither copied nor moved, so it has to be returned as a
// fresh value built in the caller's place.
TelegramLink read_state(const std::filesystem::path& file) { return TelegramLink(file, read_state_file(file)); }

// Works on bytes: after lower-casing, a run of other characters, the bytes of non-ASCII letters
// included, becomes one gap, and its dash is written only once a further letter or digit follows.
// So "Gold & Silver!" gives gold-silver.
std::string name_from_title(std::string_view title, const std::vector<std::string_view>& taken) {
  std::string lowered = unicode::lower(utf8::make_valid(title));
  std::string base;
  bool gap = false;
  for (char c : lowered) {
    if (!ascii::is_alnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !base.empty()) base += '-';
    gap = false;
    base += c;
  }
  // The cut comes before the suffix, so a numbered name can pass 40: a full base plus "-2" has 42
  // characters, still under the 64 that valid_chat_name allows.
  if (base.size() > kMaxBaseName) base.resize(kMaxBaseName);
  if (base.empty()) base = "chat";
  if (!name_in(base, taken)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!name_in(candidate, taken)) return candidate;
  }
}

bool valid_chat_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxChatName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii::is_lower_digit_or(c, "-_"); });
}

void TelegramLink::save() const {
  if (!state_) {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    return;
  }
  (void)files::write(file_, state_text(*state_));  // a failed write is retried whole by the next save
}

std::optional<TelegramState> TelegramLink::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool TelegramLink::is_connected() const {
  std::lock_guard lock(mutex_);
  return state_.has_value();
}

void TelegramLink::connect(std::string_view username, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!state_ || state_->username != username) {
    state_ = TelegramState{};
    state_->username = std::string(username);
    state_->connected_at = clock::unix_ms();
  }
  state_->name = std::string(name);
  state_->error.reset();
  save();
}

void TelegramLink::disconnect() {
  std::lock_guard lock(mutex_);
  state_.reset();
  save();
}

std::pair<std::optional<TelegramChat>, std::string_view> TelegramLink::set_chat(
    std::int64_t id, ChatState state, const std::optional<std::string>& name) {
  // All refusals are decided before the first change, so a refused call leaves memory and file as
  // they were. Without a name the chat keeps its alias; on success the returned sentence is empty.
  std::lock_guard lock(mutex_);
  if (!state_) return {std::nullopt, kNotConnected};
  if (name && !valid_chat_name(*name)) return {std::nullopt, kBadChatName};
  auto& chats = state_->chats;
  if (name &&
      std::any_of(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id != id && c.alias == *name; }))
    return {std::nullopt, kNameTaken};
  auto chat = std::find_if(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == id; });
  if (chat == chats.end()) return {std::nullopt, kNoSuchChat};
  chat->state = state;
  if (name) chat->alias = *name;
  TelegramChat copy = *chat;
  save();
  return {std::move(copy), {}};
}

std::optional<TelegramChat> TelegramLink::find_chat(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  for (const TelegramChat& chat : state_->chats)
    if (chat.alias == name && chat.state == ChatState::Allowed) return chat;
  return std::nullopt;
}

TelegramLink::Recorded TelegramLink::record_chat(std::int64_t id, std::string_view title, std::string_view kind,
                                                 const std::optional<std::string>& text) {
  std::lock_guard lock(mutex_);
  if (!state_) return {unstored_chat(id, title, kind), false};
  auto& chats = state_->chats;
  auto known = std::find_if(chats.begin(), chats.end(), [&](const TelegramChat& c) { return c.id == id; });
  // A known chat keeps its alias, kind, first text and the user's decision; only the time and a
  // changed, non-empty title are updated.
  if (known != chats.end()) {
    known->seen_at = clock::unix_ms();
    if (!title.empty() && known->title != title) known->title = std::string(title);
    TelegramChat copy = *known;
    save();
    return {std::move(copy), false};
  }
  // At 200 chats the first ignored one in the list makes room. With none ignored, nothing is
  // stored and the newcomer is reported as ignored, so pending and allowed chats are not pushed
  // out.
  if (chats.size() >= kMaxChats) {
    auto ignored =
        std::find_if(chats.begin(), chats.end(), [](const TelegramChat& c) { return c.state == ChatState::Ignored; });
    if (ignored == chats.end()) return {unstored_chat(id, title, kind), false};
    chats.erase(ignored);
  }
  // These views point into the stored aliases, so they are collected after the erase and must be
  // used up before push_back, which can move the chats.
  std::vector<std::string_view> taken;
  taken.reserve(chats.size());
  for (const TelegramChat& c : chats) taken.push_back(c.alias);
  TelegramChat chat;
  chat.id = id;
  chat.alias = name_from_title(title, taken);
  chat.title = std::string(title);
  chat.kind = std::string(kind);
  if (text) chat.first_text = std::string(utf8::first_chars(*text, kFirstTextChars));
  chat.seen_at = clock::unix_ms();
  chat.state = ChatState::Pending;
  chats.push_back(chat);
  save();
  return {std::move(chat), true};
}

// An unchanged error skips the write; two absent errors count as equal, so clearing twice in a row
// saves at most once.
bool TelegramLink::set_error(const std::optional<std::string>& error) {
  std::lock_guard lock(mutex_);
  if (!state_ || state_->error == error) return false;
  state_->error = error;
  save();
  return true;
}

void TelegramLink::set_offset(std::int64_t offset) {
  std::lock_guard lock(mutex_);
  if (!state_ || state_->offset == offset) return;
  state_->offset = offset;
  save();
}

}  // namespace tessivar::darovo::telegram
