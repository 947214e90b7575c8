// tessivar-hub-commands: the hub's page commands over standard input and
// output, for the browser tests. Runs main::dispatch_command on the shell
// tests' recording application over a data folder of its own (a temp home
// it removes at the end), so the chat's commands (saved chats, granted
// folders, chat_fs, imports) answer as they do in the hub.
//
// Arguments, each before the first command: --grant <folder> grants the
// folder to the chat; --drop <file> remembers the file as dropped on the
// window, so chat_import takes it.
// Prints "ready <data folder>" first; then reads one call per line,
// {"id": <n>, "cmd": <name>, "args": {...}}, and writes "<n> <reply>" with
// the page's reply form ({"ok":true,"value":...} or {"ok":false,"error":...}).
// Ends when standard input closes, once the calls under way have answered.
#include "../main_rig.hpp"
#include "chat/chat.hpp"
#include "json/value.hpp"
#include "main/dispatch.hpp"
#include "paths/paths.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace {

using namespace tessivar;

// Answers written whole, one line each, from whichever thread answers.
class Replies {
 public:
  void write(const std::string& id, const main::Answer& answer) {
    std::string line = id + " " + main::reply_text(answer) + "\n";
    std::lock_guard hold(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    --open_;
    done_.notify_all();
  }
  void opened() {
    std::lock_guard hold(mutex_);
    ++open_;
  }
  // A call that never answers (a page kit step on the recording view has
  // its own 10 s limit) ends the wait after a minute.
  void wait_all() {
    std::unique_lock hold(mutex_);
    done_.wait_for(hold, std::chrono::minutes(1), [&] { return open_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int open_ = 0;
};

void call(app::App& app, Replies& replies, const std::string& line) {
  auto message = json::parse(line);
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    std::fprintf(stderr, "tessivar-hub-commands: not a call: %s\n", line.c_str());
    return;
  }
  auto held = std::make_shared<nlohmann::json>(std::move(*message));
  const nlohmann::json& id = (*held)["id"];
  std::string key = id.is_number_integer() ? std::to_string(id.get<long long>()) : "0";
  if (!(*held)["args"].is_object()) (*held)["args"] = nlohmann::json::object();
  const std::string& name = (*held)["cmd"].get_ref<const std::string&>();
  replies.opened();
  // The call's text lives as long as its answer may come.
  main::Call c{name, &(*held)["args"], [&replies, key, held](main::Answer a) { replies.write(key, a); }};
  if (!main::dispatch_command(app, std::move(c)))
    replies.write(key, {false, json::string_text(main::not_found_text(name))});
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string home_template = (fs::temp_directory_path() / "tessivar-hub-commands-XXXXXX").string();
  if (!::mkdtemp(home_template.data())) {
    std::perror("tessivar-hub-commands: mkdtemp");
    return 1;
  }
  const fs::path home = home_template;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");

  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--grant") {
      if (auto granted = chat::grant_folder(argv[i + 1]); !granted) {
        std::fprintf(stderr, "tessivar-hub-commands: %s\n", granted.error().c_str());
        return 1;
      }
    } else if (option == "--drop") {
      chat::remember_file(argv[i + 1]);
    } else {
      std::fprintf(stderr, "tessivar-hub-commands: unknown option %s\n", option.c_str());
      return 1;
    }
  }

  {
    // The application goes first, so no late answer finds the replies gone.
    Replies replies;
    tessivar::testing::RecordingApp app;
    std::printf("ready %s\n", paths::data_dir().c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) call(app, replies, line);
    replies.wait_all();
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  std::fflush(nullptr);
  _exit(0);
}
