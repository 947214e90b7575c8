/*
 * Serves the bot API over the HTTP double, with one handler for all requests. The handler splits
 * the path into token and method, finds the token's script, and lets the scripted behaviour decide
 * before the method is looked at. Tests fill scripts and update queues from their own thread; one
 * mutex guards both, and the condition variable wakes a getUpdates that is waiting for a message.
 * Replies go out after the mutex is released.
 */
#include "doubles/telegram_double.hpp"

#include "net/form.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace tessivar::doubles {

namespace {

const Headers kTelegramJson = {{"content-type", "application/json"}};

std::string telegram_envelope_ok(const nlohmann::json& result) {
  return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

std::string telegram_envelope_refusal(int code, const std::string& description) {
  return nlohmann::json{{"ok", false}, {"error_code", code}, {"description", description}}.dump();
}

}  // namespace

TelegramDouble::TelegramDouble() {
  http_ = std::make_unique<HttpDouble>([this](const ReceivedRequest& r, Connection& c) { handle(r, c); });
  // Port 0 means the server did not start; dropping it makes ok() false.
  if (http_->port() == 0) http_.reset();
}

TelegramDouble::~TelegramDouble() {
  {
    // Set and signalled before the server goes, so that a handler waiting in getUpdates or kSilent
    // leaves its wait at once.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  http_.reset();
}

std::string TelegramDouble::url() const {
  std::string base = http_->url("/");
  base.pop_back();
  return base;
}

void TelegramDouble::script(const std::string& token, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[token] = std::move(script);
}

void TelegramDouble::queue_message(const std::string& token, std::int64_t chat_id, const std::string& chat_type,
                                   const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    nlohmann::json chat{{"id", chat_id}, {"type", chat_type}};
    if (chat_type == "private") chat["first_name"] = title;
    else chat["title"] = title;
    // One counter serves all tokens and gives the update and its message the same id.
    std::int64_t id = next_update_++;
    // In a private chat the sender's id equals the chat's. Group ids are negative, so chat -100
    // gets the fixed sender 7 instead.
    nlohmann::json update{{"update_id", id},
                          {"message",
                           {{"message_id", id},
                            {"from", {{"id", chat_id > 0 ? chat_id : 7}, {"is_bot", false}, {"first_name", "Ada"}}},
                            {"chat", chat},
                            {"date", 1700000000},
                            {"text", text}}}};
    updates_[token].push_back(update.dump());
  }
  changed_.notify_all();
}

void TelegramDouble::queue_update(const std::string& token, const nlohmann::json& update) {
  {
    std::lock_guard lock(mutex_);
    // The given update_id is kept as it is and does not advance next_update_.
    updates_[token].push_back(update.dump());
  }
  changed_.notify_all();
}

void TelegramDouble::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void TelegramDouble::handle(const ReceivedRequest& request, Connection& connection) {
  // /bot<token>/<method>, the token percent-decoded as one segment.
  std::string_view target = request.target;
  // For "/bot42/getMe" the last slash is at 6: the token is the 2 characters from 4, "42", and the
  // method "getMe". "/bot42" alone has its last slash at 0 and is refused. Decoding comes after
  // the split, so an escaped slash stays inside the token.
  std::size_t slash = target.rfind('/');
  if (request.method != "POST" || !target.starts_with("/bot") || slash < 4) {
    connection.reply(404, telegram_envelope_refusal(404, "Not Found"), kTelegramJson);
    return;
  }
  std::string token = net::percent_decode(target.substr(4, slash - 4));
  std::string method(target.substr(slash + 1));

  std::unique_lock lock(mutex_);
  auto found = scripts_.find(token);
  if (found == scripts_.end()) {
    lock.unlock();
    connection.reply(401, telegram_envelope_refusal(401, "Unauthorized"), kTelegramJson);
    return;
  }
  // A copy, since the replies below read it after the lock is released, when script() may replace
  // the entry.
  Script script = found->second;
  switch (script.behaviour) {
    case Behaviour::kRefuse:
      lock.unlock();
      if (script.raw) connection.reply(script.status, *script.raw, kTelegramJson);
      else connection.reply(script.status, telegram_envelope_refusal(script.status, script.description), kTelegramJson);
      return;
    case Behaviour::kHtml502:
      lock.unlock();
      connection.reply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", {{"content-type", "text/html"}});
      return;
    case Behaviour::kCutOff: {
      lock.unlock();
      // These 26 bytes follow a head that announces 90, so the client is left waiting for 64 more
      // when the connection closes.
      const std::string begun = R"({"ok":true,"result":{"id":)";
      connection.close_after();
      if (connection.start_sized(200, begun.size() + 64, kTelegramJson)) connection.write(begun);
      return;
    }
    // Waits in slices of 20 ms because nothing here notifies changed_ when connection.stopping()
    // turns true.
    case Behaviour::kSilent:
      while (!stopping_ && !connection.stopping()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      return;
    case Behaviour::kOk: break;
  }
  // A raw body under kOk answers whichever method was called, with status 200.
  if (script.raw) {
    lock.unlock();
    connection.reply(200, *script.raw, kTelegramJson);
    return;
  }
  if (method == "getMe") {
    lock.unlock();
    connection.reply(200, telegram_envelope_ok(nlohmann::json::parse(script.me)), kTelegramJson);
    return;
  }
  if (method == "getUpdates") {
    auto& queued = updates_[token];
    // The wait releases the mutex, so queue_message() can add an update and end the hold early. A
    // message for another token wakes it too, but the condition sends it back to waiting. With the
    // default hold of 0 an empty queue is answered at once.
    if (queued.empty()) changed_.wait_for(lock, hold_, [&] { return stopping_ || !updates_[token].empty(); });
    nlohmann::json result = nlohmann::json::array();
    for (const std::string& update : updates_[token]) result.push_back(nlohmann::json::parse(update));
    // Cleared under the same lock that read them, so an update is handed out once; the request's
    // offset plays no part.
    updates_[token].clear();
    lock.unlock();
    connection.reply(200, telegram_envelope_ok(result), kTelegramJson);
    return;
  }
  if (method == "sendMessage") {
    lock.unlock();
    // Parsing without exceptions turns a malformed body into a value that is not an object, and
    // the reply then echoes chat 0 and an empty text.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    nlohmann::json chat_id = body.is_object() && body.contains("chat_id") ? body["chat_id"] : nlohmann::json(0);
    nlohmann::json text = body.is_object() && body.contains("text") ? body["text"] : nlohmann::json("");
    nlohmann::json message{
        {"message_id", 1}, {"chat", {{"id", chat_id}, {"type", "private"}}}, {"date", 1700000000}, {"text", text}};
    connection.reply(200, telegram_envelope_ok(message), kTelegramJson);
    return;
  }
  lock.unlock();
  connection.reply(404, telegram_envelope_refusal(404, "Not Found: method not found"), kTelegramJson);
}

}  // namespace tessivar::doubles
