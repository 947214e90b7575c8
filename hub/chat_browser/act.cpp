// One step of the page kit: the call script, the one-shot result slot, the
// time limit and the reading of the kit's answer.
#include "chat_browser/chat_browser.hpp"

#include "chat_browser/scripts.hpp"
#include "json/value.hpp"
#include "runtime/deadline.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace tessivar::chat_browser {

namespace {

constexpr std::string_view kNotOpen = "The browser is not open. Open a page first.";
constexpr std::string_view kClosed = "The page closed before it answered.";
constexpr std::string_view kTimedOut = "The page did not answer in 10 seconds. It may still be loading.";
constexpr std::string_view kUnreadable = "The page gave an answer that could not be read.";

// The first result the page gives, or the news that none will come.
struct ResultSlot {
  std::mutex mutex;
  bool sent = false;
  bool closed = false;
  std::string result;
  runtime::Notify ready;
};

// The sending end: the first call fills the slot, later ones find it taken;
// when the last copy is let go without a call, the slot is closed.
class Sender {
 public:
  explicit Sender(std::shared_ptr<ResultSlot> slot) : slot_(std::move(slot)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    {
      std::lock_guard hold(slot_->mutex);
      if (slot_->sent) return;
      slot_->closed = true;
    }
    slot_->ready.notify_one();
  }
  void send(std::string result) {
    {
      std::lock_guard hold(slot_->mutex);
      if (slot_->sent) return;
      slot_->sent = true;
      slot_->result = std::move(result);
    }
    slot_->ready.notify_one();
  }

 private:
  std::shared_ptr<ResultSlot> slot_;
};

std::function<void(std::string)> result_callback(const std::shared_ptr<ResultSlot>& slot) {
  auto sender = std::make_shared<Sender>(slot);
  return [sender](std::string result) { sender->send(std::move(result)); };
}

// Waits from the hand-over for the first of result, close and time limit.
runtime::Task<Result<std::string, std::string>> answer(std::shared_ptr<ResultSlot> slot,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  (void)co_await runtime::before(deadline, slot->ready.wait());
  std::lock_guard hold(slot->mutex);
  if (slot->sent) co_return read_result(slot->result);
  if (slot->closed) co_return Err(std::string(kClosed));
  co_return Err(std::string(kTimedOut));
}

}  // namespace

std::string_view page_kit() { return scripts::kPageKit; }

std::string key_script(std::string_view nonce) {
  std::string script(scripts::kKeyScript);
  constexpr std::string_view kPlaceholder = "__NONCE__";
  if (auto at = script.find(kPlaceholder); at != std::string::npos) script.replace(at, kPlaceholder.size(), nonce);
  return script;
}

std::string call_script(std::string_view op, const nlohmann::json& args) {
  std::string script = "(() => {\n";
  script += scripts::kPageKit;
  script += "\ntry {\n  return JSON.stringify(__tessivarKit(";
  json::append_string(script, op);
  script += ", ";
  json::append_compact(script, args);
  script +=
      "));\n} catch (e) {\n"
      "  const message = e && e.message ? String(e.message) : \"\";\n"
      "  return JSON.stringify({ error: message !== \"\" ? message : String(e) });\n"
      "}\n})()";
  return script;
}

Result<std::string, std::string> read_result(std::string_view result) {
  // The reader allows JSON's white space around the one value, and nothing else.
  auto outer = json::parse(result);
  if (!outer || !outer->is_string()) return Err(std::string(kUnreadable));
  auto value = json::parse(outer->get_ref<const std::string&>());
  if (!value) return Err(value.error().text());
  if (value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) return Err(error->get<std::string>());
  }
  return json::write_compact(*value);
}

runtime::Task<Result<std::string, std::string>> act_with(ScriptRunner run, std::string op, nlohmann::json args,
                                                         std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ResultSlot>();
  auto handed = run(call_script(op, args), result_callback(slot));
  if (!handed) co_return Err(handed.error());
  co_return co_await answer(std::move(slot), limit);
}

runtime::Task<Result<std::string, std::string>> act(app::App& app, std::string tab, std::string op,
                                                    nlohmann::json args) {
  const std::string script = call_script(op, args);
  auto slot = std::make_shared<ResultSlot>();
  std::optional<Status<std::string>> handed;  // none: no tab
  co_await app::on_main_loop(app, [&] {
    if (app::WebView* view = find_tab(app, tab)) handed = view->evaluate(script, result_callback(slot));
  });
  if (!handed) co_return Err(std::string(kNotOpen));
  if (!*handed) co_return Err(handed->error());
  co_return co_await answer(std::move(slot), kActLimit);
}

}  // namespace tessivar::chat_browser
