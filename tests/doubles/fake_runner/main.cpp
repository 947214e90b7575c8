// fake_runner: a stand-in for the Darovo runner that the engine starts once
// per flight with three pipes. It records its start line and environment
// and plays the script of doubles/fake_runner.hpp, so tests can drive every
// line of the protocol and every way a runner can misbehave.
#include "json/value.hpp"
#include "platform/pipe_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// Reads one JSON start line from standard input, records it with the process id, arguments and
// environment, then runs the actions listed under the first plan step's "fake" member in order.
// Unless an action exits first, finish() then decides how the process ends. Protocol lines go to
// descriptor 1, noise to descriptor 2 and observations to the record file, all through write_all.
// A single Input is handed from main to wait_answer and finish, because it may hold bytes read
// beyond the last line returned. The globals secrets and telegram must be filled from the start
// line before the first action, since substitute and send_telegram read them.
extern char** environ;

namespace {

using Json = nlohmann::json;

// Loops because a pipe or socket may take only part of the text. An interrupted write is retried;
// any other failure drops the rest without telling the caller.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Does nothing unless FAKE_RUNNER_RECORD names a file. Opening with O_APPEND on each call puts
// every entry at the current end, also when several runners share the file.
void record(const Json& entry) {
  const char* file = std::getenv("FAKE_RUNNER_RECORD");
  if (!file) return;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, tessivar::json::write_compact(entry) + "\n");
  ::close(fd);
}

// pause() returns after a handled signal, hence the loop.
[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// Standard input, a line at a time.
class Input {
 public:
  // Serves buffered lines before reading again, so several lines arriving in one read come out one
  // per call, without their line feed. At end of input an unfinished line is not returned: "a\nb"
  // gives "a", then nothing.
  std::optional<std::string> line() {
    for (;;) {
      if (auto feed = buf_.find('\n'); feed != std::string::npos) {
        std::string out = buf_.substr(0, feed);
        buf_.erase(0, feed + 1);
        return out;
      }
      char chunk[8192];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buf_;
};

Json secrets;
Json telegram;

// With secrets {"KEY": "abc"}, "x {{secret.KEY}}" becomes "x abc". Marks with unknown names stay
// as they are, and so does the whole text when the start line's secrets are not an object.
void substitute(std::string& text) {
  if (!secrets.is_object()) return;
  for (const auto& [name, value] : secrets.items()) {
    const std::string mark = "{{secret." + name + "}}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value.get<std::string>());
    }
  }
}

// Works on its own copy, so the script keeps its marks. Recursion reaches strings at any depth,
// but only values: object keys are left alone.
Json substituted(Json value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    substitute(text);
    return text;
  }
  if (value.is_structured()) {
    for (auto& element : value) element = substituted(element);
  }
  return value;
}

void out_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(1, line);
}

// Step ids cycle through "ids" values: 5 lines with 2 ids give s0, s1, s0, s1, s0. The lower bound
// of 1 keeps the modulo from dividing by zero.
void flood(const Json& spec) {
  const long lines = spec.value("lines", 0L);
  const long ids = std::max(1L, spec.value("ids", 1L));
  const std::string output(static_cast<std::size_t>(spec.value("bytes", 0L)), 'o');
  for (long i = 0; i < lines; ++i) {
    Json step = {
        {"type", "step"}, {"stepId", "s" + std::to_string(i % ids)}, {"status", "running"}, {"output", output}};
    out_line(tessivar::json::write_compact(step));
  }
}

// Sends one line of kStdoutLineCap + past bytes, not counting its line feed, in pieces of at most
// 64 KiB. A past of 1 is thus one byte over the cap, and a negative one stays below it.
void overlong(long past) {
  std::string piece(65536, 'x');
  auto left = static_cast<long>(tessivar::process::kStdoutLineCap) + past;
  while (left > 0) {
    auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(piece.size())));
    write_all(1, std::string_view(piece.data(), n));
    left -= static_cast<long>(n);
  }
  write_all(1, "\n");
}

// POST <api>/bot<token>/sendMessage over plain HTTP to the loopback double.
void send_telegram(const std::string& text) {
  // Each way out of this function records a "telegram" entry, so a test can tell a refused or
  // failed send from an answered one.
  if (!telegram.is_object()) {
    record({{"telegram", "no telegram"}});
    return;
  }
  const std::string api = telegram.value("api", "");
  const std::string prefix = "http://127.0.0.1:";
  if (api.rfind(prefix, 0) != 0) {
    record({{"telegram", "not loopback"}});
    return;
  }
  const int port = std::atoi(api.c_str() + prefix.size());
  Json chat_id = nullptr;
  // Takes the first chat in key order, as nlohmann::json sorts object keys; without chats the id
  // stays null.
  if (telegram["chats"].is_object() && !telegram["chats"].empty()) chat_id = telegram["chats"].begin().value();
  const std::string body = tessivar::json::write_compact(Json{{"chat_id", chat_id}, {"text", text}});
  const std::string request = "POST /bot" + telegram.value("token", "") +
                              "/sendMessage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    record({{"telegram", "no connection"}});
    if (fd >= 0) ::close(fd);
    return;
  }
  write_all(fd, request);
  std::string answer;
  char chunk[4096];
  // The head is enough: the double may keep the connection open.
  for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // Records only the status line, such as "HTTP/1.1 200 OK". If the connection ended before any
  // CRLF, whatever arrived is recorded, even an empty text.
  record({{"telegram", answer.substr(0, answer.find("\r\n"))}});
}

// The forked process inherits the runner's open descriptors, so it keeps the output pipes open
// even after the runner exits. It never returns to the script.
void start_grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) sleep_forever();
  if (pid > 0) record({{"grandchild", pid}});
}

// Consumes and records every line up to the answer, including a "ground" line, which finish() will
// then not see. End of input also returns, and the script goes on.
void wait_answer(Input& in) {
  while (auto line = in.line()) {
    record({{"received", *line}});
    auto value = tessivar::json::parse(*line);
    if (value && value->is_object() && value->value("type", "") == "answer") return;
  }
}

// After the script: what the runner does with its input.
[[noreturn]] void finish(Input& in, const std::string& how) {
  // "stay" never reads again, so neither a ground line nor end of input ends the process.
  if (how == "stay") sleep_forever();
  while (auto line = in.line()) {
    record({{"received", *line}});
    // The ground line is compared as exact text; the same object with a space after the colon
    // would not match. "ignore" keeps reading past it and sleeps once input ends.
    if (how != "ignore" && *line == R"({"type":"ground"})") std::exit(0);
  }
  if (how == "ignore") sleep_forever();
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Both switches are checked before the first read, so the start line is left unread in the pipe.
  if (std::getenv("FAKE_RUNNER_EXIT_AT_ONCE")) return 0;
  if (std::getenv("FAKE_RUNNER_NO_READ")) sleep_forever();

  Input in;
  auto first = in.line();
  if (!first) return 3;
  auto start = tessivar::json::parse(*first);
  Json entry = {{"pid", static_cast<long>(::getpid())}, {"argv", Json::array()}, {"env", Json::object()}};
  for (int i = 0; i < argc; ++i) entry["argv"].push_back(argv[i]);
  for (char** e = environ; e && *e; ++e) {
    std::string_view pair(*e);
    auto eq = pair.find('=');
    // Splits at the first '=', so "A=b=c" is stored as A with "b=c".
    if (eq != std::string_view::npos) entry["env"][std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }
  // A start line that does not parse is recorded as plain text, before the exit with 4 below.
  entry["start"] = start ? *start : Json(*first);
  record(entry);
  if (!start || !start->is_object()) return 4;
  secrets = start->value("secrets", Json::object());
  telegram = start->value("telegram", Json(nullptr));

  Json script = nullptr;
  // The non-const operator[] adds missing members as null, so a start line without a plan simply
  // has no script.
  const Json& steps = (*start)["plan"]["steps"];
  if (steps.is_array() && !steps.empty() && steps[0].contains("fake")) script = steps[0]["fake"];
  if (!script.is_array()) {
    out_line(R"({"type":"land","status":"landed","summary":"done"})");
    finish(in, "wait");
  }

  std::string how = "wait";
  // Only the first key of each action counts, and an unknown key does nothing.
  for (const Json& action : script) {
    if (!action.is_object() || action.empty()) continue;
    const std::string& key = action.begin().key();
    const Json& arg = action.begin().value();
    if (key == "line") out_line(tessivar::json::write_compact(substituted(arg)));
    if (key == "raw") {
      std::string text = arg.get<std::string>();
      substitute(text);
      out_line(text);
    }
    // Written as raw bytes: 0xff cannot occur in valid UTF-8.
    if (key == "invalid_utf8") out_line("{\"type\":\"step\",\"stepId\":\"\xff\"}");
    if (key == "stderr" && arg.is_number()) {
      for (long i = 1; i <= arg.get<long>(); ++i) write_all(2, "runner line " + std::to_string(i) + "\n");
    }
    if (key == "stderr" && arg.is_string()) {
      std::string text = arg.get<std::string>();
      substitute(text);
      write_all(2, text + "\n");
    }
    if (key == "sleep_ms") std::this_thread::sleep_for(std::chrono::milliseconds(arg.get<long>()));
    if (key == "wait_answer") wait_answer(in);
    // Leaves at once, skipping the remaining actions and finish().
    if (key == "exit") return arg.get<int>();
    if (key == "grandchild") start_grandchild();
    if (key == "overlong") overlong(arg.get<long>());
    if (key == "flood") flood(arg);
    if (key == "telegram") send_telegram(arg.get<std::string>());
    // Only stores the ending; later actions still run, and the last "end" wins.
    if (key == "end") how = arg.get<std::string>();
  }
  finish(in, how);
}
