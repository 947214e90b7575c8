// fake_mcp: a stand-in for an MCP server that the engine starts as a child
// with three pipes. Its behaviour comes from the variables listed in
// doubles/fake_mcp.hpp; it records its start and every line it receives so
// tests can assert on what the engine did.
#include "json/value.hpp"
#include "protocol.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

const char* var(const char* name) { return std::getenv(name); }

long number(const char* name, long fallback) {
  const char* v = var(name);
  return v ? std::strtol(v, nullptr, 10) : fallback;
}

void append_to(const char* file, std::string_view text) {
  if (!file) return;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line of `bytes` 'x' bytes and a line feed, written in pieces so the
// program itself never holds the whole line.
void flood(int fd, long bytes) {
  std::string piece(65536, 'x');
  while (bytes > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<long>(bytes, static_cast<long>(piece.size())));
    write_all(fd, std::string_view(piece.data(), n));
    bytes -= static_cast<long>(n);
  }
  write_all(fd, "\n");
}

void record_start(int argc, char** argv) {
  const char* file = var("FAKE_MCP_STARTS");
  if (!file) return;
  nlohmann::json start = nlohmann::json::object();
  start["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
  char cwd[4096];
  start["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  start["pid"] = static_cast<long>(::getpid());
  start["env"] = nlohmann::json::array();
  for (char** e = environ; e && *e; ++e) start["env"].push_back(*e);
  append_to(file, tessivar::json::write_compact(start) + "\n");
}

// A process of our own group that outlives nothing by itself: it sleeps
// until it is killed. Its pid goes to the named file.
void start_grandchild(const char* pid_file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  if (pid > 0) append_to(pid_file, std::to_string(pid) + "\n");
}

// A helper that leaves our process group and session, as a daemonising
// helper does, so that killing our group misses it: it sleeps until killed,
// or for `life_ms` when that is above 0. Its standard streams go to
// /dev/null, as a daemon's do. Its pid goes to the named file once it has
// left: the engine kills our group as soon as we end, and a helper still in
// it then would die with us.
void start_detached(const char* pid_file, long life_ms) {
  int left[2];
  if (::pipe2(left, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(left[0]);
    ::setsid();
    ::close(left[1]);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (life_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(life_ms));
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  ::close(left[1]);
  // End of file once the helper has closed its end, after its setsid.
  char none;
  while (pid > 0 && ::read(left[0], &none, 1) < 0 && errno == EINTR) {}
  ::close(left[0]);
  if (pid > 0) append_to(pid_file, std::to_string(pid) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  record_start(argc, argv);
  if (const char* pid_file = var("FAKE_MCP_GRANDCHILD")) start_grandchild(pid_file);
  if (const char* pid_file = var("FAKE_MCP_DETACHED")) start_detached(pid_file, number("FAKE_MCP_DETACHED_LIFE_MS", 0));
  if (const char* text = var("FAKE_MCP_STDERR")) write_all(2, text);
  if (long n = number("FAKE_MCP_FLOOD_STDERR", 0); n > 0) flood(2, n);
  if (long n = number("FAKE_MCP_FLOOD_STDOUT", 0); n > 0) flood(1, n);
  if (const char* text = var("FAKE_MCP_STDOUT")) write_all(1, text);

  const long exit_code = number("FAKE_MCP_EXIT_CODE", -1);
  const long exit_after = number("FAKE_MCP_EXIT_AFTER_MS", 0);
  if (exit_code >= 0 && exit_after <= 0) return static_cast<int>(exit_code);
  if (exit_code >= 0) {
    std::thread([exit_code, exit_after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      std::fflush(nullptr);
      ::_exit(static_cast<int>(exit_code));
    }).detach();
  }

  const char* record = var("FAKE_MCP_RECORD");
  const bool speaks = var("FAKE_MCP_PROTOCOL") != nullptr;
  static fake_mcp::LineOut out;
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    for (auto feed = line.find('\n'); feed != std::string::npos; feed = line.find('\n')) {
      append_to(record, line.substr(0, feed + 1));
      std::string received = line.substr(0, feed);
      // A double that stops reading keeps running, its input unread.
      if (speaks && !fake_mcp::answer(received, out)) {
        for (;;) ::pause();
      }
      line.erase(0, feed + 1);
    }
  }
  if (!line.empty()) append_to(record, line);
  append_to(var("FAKE_MCP_EVENTS"), "input ended\n");
  if (var("FAKE_MCP_IGNORE_EOF")) {
    for (;;) ::pause();
  }
  return 0;
}
