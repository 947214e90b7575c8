// doubles/telegram_double: the Telegram Bot API on 127.0.0.1. Answers
// POST /bot<token>/getMe, getUpdates (a long poll: queued updates at once,
// else an empty result after the hold the test sets) and sendMessage in
// Telegram's envelope, scripted per token: the bot's user, a refusal with
// its status, an HTML 502, an answer that breaks off, or no answer at all. Every path and body is
// recorded. Point the engine at it with TESSIVAR_TELEGRAM_API=url().
#pragma once

#include "doubles/http_double.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::doubles {

class TelegramDouble {
 public:
  enum class Behaviour {
    kOk,       // {"ok":true,"result":...}
    kRefuse,   // {"ok":false,"error_code":status,"description":...} with that status
    kHtml502,  // an HTML page with status 502
    kSilent,   // reads the request and never answers
    kCutOff,   // a 200 head announcing more body than it sends, then the close
  };
  struct Script {
    Behaviour behaviour = Behaviour::kOk;
    // getMe's result for kOk (Telegram's User), as JSON text.
    std::string me = R"({"id":4242,"is_bot":true,"first_name":"Ops Bot","username":"ops_bot"})";
    int status = 401;  // kRefuse
    std::string description = "Unauthorized";
    // Replaces the whole answer body (with `status`) when set.
    std::optional<std::string> raw;
  };

  TelegramDouble();
  ~TelegramDouble();

  bool ok() const { return http_ != nullptr; }
  // The base address, without a trailing slash: "http://127.0.0.1:<port>".
  std::string url() const;

  // Tokens without a script are refused as Telegram refuses an unknown bot.
  void script(const std::string& token, Script script);
  // A text message from a chat, queued for the next getUpdates of `token`.
  void queue_message(const std::string& token, std::int64_t chat_id, const std::string& chat_type,
                     const std::string& title, const std::string& text);
  // An Update object as given, its update_id included, queued likewise.
  void queue_update(const std::string& token, const nlohmann::json& update);
  // How long an empty getUpdates waits before it answers.
  void set_hold(std::chrono::milliseconds hold);

  std::vector<ReceivedRequest> received() const { return http_->received(); }

 private:
  void handle(const ReceivedRequest& request, Connection& connection);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<std::string>> updates_;  // token to queued Update objects
  std::int64_t next_update_ = 1;
  std::chrono::milliseconds hold_{0};
  std::unique_ptr<HttpDouble> http_;
};

}  // namespace tessivar::doubles
