#include "files/log.hpp"

#include "base/clock.hpp"
#include "files/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace tessivar::main {
namespace {

// Named once at start-up; tests name their own temp home's folder.
struct LogFolder {
  std::mutex lock;
  std::filesystem::path path;
};

// Never destroyed: a thread may still log while the process exits.
LogFolder& current_folder() {
  static LogFolder* f = new LogFolder;
  return *f;
}

// Written once at start, read by every log() after it.
std::atomic<LogSink> current_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { current_sink.store(sink); }

void log_to_standard_error(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void set_log_folder(std::filesystem::path path) {
  std::lock_guard hold(current_folder().lock);
  current_folder().path = std::move(path);
}

std::filesystem::path log_folder() {
  std::lock_guard hold(current_folder().lock);
  return current_folder().path;
}

void log_to(const std::filesystem::path& file, std::string_view message) {
  // Created 0700 like every folder of ours; a failure shows up at open.
  (void)files::create_folders(file.parent_path());
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogLimitBytes)
    ::unlink(file.c_str());

  std::string line = std::to_string(clock::unix_ms());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // No handle is kept between calls, so the hub or the user can read or
  // delete the file at any time. One append per line, so concurrent callers
  // never interleave inside a line.
  (void)files::append(file, line);
}

void log(std::string_view message) {
  if (LogSink sink = current_sink.load()) {
    sink(message);
    return;
  }
  std::filesystem::path dir = log_folder();
  if (dir.empty()) return;
  log_to(dir / "engine.log", message);
}

}  // namespace tessivar::main
