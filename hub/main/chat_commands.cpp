// The chat window's commands: conversations, granted folders, attachments,
// the workspace file operations, listing, peek and open, the browser tabs
// and the page kit.
#include "main/command_table.hpp"

#include "base/os_error.hpp"
#include "chat/chat.hpp"
#include "chat_browser/chat_browser.hpp"
#include "chat_fs/chat_fs.hpp"
#include "config/config.hpp"
#include "json/value.hpp"
#include "platform/file_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace tessivar::main {

namespace {

// For operations without a value: success is the JSON null, and the error text goes through
// reject, which quotes it.
Answer done(const Status<std::string>& status) { return status ? answer("null") : reject(status.error()); }

// For results that are plain text, such as a path. string_text quotes and escapes it, because an
// answer must hold valid JSON.
Answer text_or_reject(const Result<std::string, std::string>& result) {
  return result ? answer(json::string_text(*result)) : reject(result.error());
}

// For results that are JSON already. They pass through unchanged; quoting them as text_or_reject
// does would hand the page a string in place of the object.
Answer json_or_reject(const Result<std::string, std::string>& result) {
  return result ? answer(*result) : reject(result.error());
}

// The front end's development address takes part in the own-page check
// whether or not this build loads the page from it.
std::string_view dev_url() { return config::build_context().front.dev_url; }

}  // namespace

Answer chat_list(app::App&, Args&) { return answer(chat::list()); }

Answer chat_load(app::App&, Args& args) { return json_or_reject(chat::load(text_arg(args, 0))); }

Answer chat_save(app::App&, Args& args) {
  // The index and the type named in std::get must agree with kSaveChatArgs in commands.cpp. If the
  // row changes without this line, std::get throws.
  return done(chat::save(text_arg(args, 0), std::get<nlohmann::json>(args[1])));
}

Answer chat_delete(app::App&, Args& args) { return done(chat::remove(text_arg(args, 0))); }

Answer chat_workspace(app::App&, Args& args) { return text_or_reject(chat::workspace(text_arg(args, 0))); }

Answer chat_import(app::App&, Args& args) { return text_or_reject(chat::import(text_arg(args, 0), text_arg(args, 1))); }

runtime::Task<Answer> chat_pick_folder(app::App& app, Args) {
  auto picked = co_await chat::pick_folder(app);
  if (!picked) co_return reject(picked.error());
  // The result has two layers: the outer one carries a failure, and an empty inner one is a
  // success answered as null, so the page can tell the two apart.
  co_return answer(*picked ? json::string_text(**picked) : "null");
}

runtime::Task<Answer> chat_pick_files(app::App& app, Args) {
  auto picked = co_await chat::pick_files(app);
  // There is no error branch: whatever came back becomes a JSON value, and the writer does the
  // escaping.
  nlohmann::json list = picked;
  co_return answer(json::write_compact(list));
}

runtime::Task<Answer> open_chat(app::App& app, Args) {
  Status<std::string> opened = Ok{};
  // The lambda writes to a local of this coroutine by reference. That holds because the coroutine
  // stays suspended here, with its frame alive, until the main loop has run the lambda.
  co_await app::on_main_loop(app, [&] { opened = chat::open_new_chat(app); });
  co_return done(opened);
}

// The grant check comes first, whatever the operation.
Answer chat_fs(app::App&, Args& args) {
  const std::string& root = text_arg(args, 0);
  // Built by hand and not with reject, because error_json already yields JSON and reject would
  // wrap it in a string.
  if (!chat::folder_granted(root)) return {false, chat_fs::error_json(chat_fs::not_granted())};
  auto result = chat_fs::run(root, text_arg(args, 1), std::get<nlohmann::json>(args[2]));
  if (!result) return {false, chat_fs::error_json(result.error())};
  return answer(json::write_compact(*result));
}

Answer chat_desk(app::App&, Args& args) { return json_or_reject(chat_fs::desk(text_arg(args, 0))); }

Answer chat_peek(app::App&, Args& args) { return text_or_reject(chat_fs::peek(text_arg(args, 0), text_arg(args, 1))); }

// Revealing asks the file manager to select the item; without one, its
// folder opens.
Answer chat_open(app::App& app, Args& args) {
  // The steps below go by the path and the reveal flag of the returned item, not by the arguments.
  auto item = chat_fs::open_item(text_arg(args, 0), text_arg(args, 1), std::get<bool>(args[2]));
  if (!item) return reject(item.error());
  // Stays Ok when the file manager accepts the reveal, since neither branch below assigns it then.
  Status<int> opened = Ok{};
  if (!item->reveal) {
    opened = open_with_desktop(app, file_uri(item->path));
  } else if (!platform::show_in_file_manager(file_uri(item->path))) {
    opened = open_with_desktop(app, file_uri(item->path.parent_path()));
  }
  return opened ? answer("null") : reject("Could not open it: " + os_error::text(opened.error()));
}

runtime::Task<Answer> chat_browser_open(app::App& app, Args args) {
  // Result needs a starting value, so it begins as an empty error that the lambda replaces on the
  // main loop.
  Result<std::string, std::string> opened = Err(std::string());
  co_await app::on_main_loop(
      app, [&] { opened = chat_browser::open(app, text_arg(args, 0), text_arg(args, 1), dev_url()); });
  co_return text_or_reject(opened);
}

Answer chat_browser_bounds(app::App& app, Args& args) {
  // The four numbers are x, y, width and height, in the order of kTabBoundsArgs. All are doubles,
  // so the compiler would not notice two of them swapped.
  return done(chat_browser::set_bounds(app, text_arg(args, 0), std::get<double>(args[1]), std::get<double>(args[2]),
                                       std::get<double>(args[3]), std::get<double>(args[4]), std::get<bool>(args[5])));
}

Answer chat_browser_nav(app::App& app, Args& args) {
  return done(chat_browser::navigate_history(app, text_arg(args, 0), text_arg(args, 1)));
}

Answer chat_browser_url(app::App& app, Args& args) {
  // This command has no rejection of its own: whatever address text comes back is quoted and
  // answered as a success.
  return answer(json::string_text(chat_browser::current_url(app, text_arg(args, 0))));
}

Answer chat_browser_close(app::App& app, Args& args) { return done(chat_browser::close(app, text_arg(args, 0))); }

// Args is taken by value so that the texts and JSON handed to act live in this frame until the
// co_await ends.
runtime::Task<Answer> chat_browser_act(app::App& app, Args args) {
  auto result =
      co_await chat_browser::act(app, text_arg(args, 0), text_arg(args, 1), std::get<nlohmann::json>(args[2]));
  co_return json_or_reject(result);
}

}  // namespace tessivar::main
