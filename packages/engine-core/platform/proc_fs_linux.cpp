/*
 * Reads process facts from /proc, one process at a time. Listing starts from the numeric folder
 * names, and each pid's stat line is then read and parsed, so a full list is no snapshot:
 * processes may start or end while it is built. Failures turn into an empty optional or a shorter
 * list. The program-name helpers work on paths alone and read nothing.
 */
#include "platform/proc_fs.hpp"

#include "base/ascii.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <fstream>
#include <string>

namespace tessivar::platform {
namespace {

// The whole text must be the number: "self", "12a", an empty string and an overflowing value all
// fail, which is what lets list_pids pick out process folders.
template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Stat lines are far below this.
constexpr std::size_t kStatLineCap = 64 * 1024;

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  auto open = line.find('(');
  // For "42 (a) b) S 1 ..." the last ')' ends the name "a) b"; stopping at the first would shift
  // every later field.
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  std::string_view head = line.substr(0, open);
  while (head.ends_with(' ')) head.remove_suffix(1);
  if (!parse_number(head, st.pid)) return std::nullopt;

  // After the name: state(3) ppid(4) pgrp(5) session(6) ... starttime(22).
  std::string_view rest = line.substr(close + 1);
  std::vector<std::string_view> fields;
  // Twenty fields reach just as far as the start time; what follows on the line is not split.
  while (!rest.empty() && fields.size() < 20) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    auto cut = rest.find(' ');
    std::string_view f = rest.substr(0, cut);
    if (!f.empty()) fields.push_back(f);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  }
  // fields[0] is field 3 of the line, so field n sits at index n - 3 and the start time, field 22,
  // at index 19. A shorter line is refused whole rather than half filled.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!parse_number(fields[1], st.ppid) || !parse_number(fields[2], st.pgid) || !parse_number(fields[3], st.sid))
    return std::nullopt;
  std::string_view start = fields[19];
  while (start.ends_with('\n')) start.remove_suffix(1);
  if (!parse_number(start, st.start_time)) return std::nullopt;
  return st;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat", kStatLineCap);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (parse_number(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// A process that ends between the listing and its read is left out. Parent and child may be read
// at different moments, so a ppid can name a process absent from the list.
std::vector<ProcStat> list_proc_stats() {
  std::vector<ProcStat> out;
  for (pid_t pid : list_pids())
    if (auto st = read_proc_stat(pid)) out.push_back(*st);
  return out;
}

std::optional<uid_t> read_proc_owner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> read_proc_comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return std::nullopt;
  return name;
}

std::optional<std::filesystem::path> read_proc_exe(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path silently, so a result that fills the buffer counts as possibly
    // incomplete. The four tries use 4096, 16384, 65536 and 262144 bytes.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 4);  // possibly cut short: try a larger buffer
  }
  return std::nullopt;
}

std::filesystem::path without_deleted_mark(const std::filesystem::path& exe) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe.native();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

// The mark has to go before stem(): "/opt/tool (deleted)" has no dot, so its stem would be "tool
// (deleted)" and would not match "tool".
bool is_program(const std::filesystem::path& exe, std::string_view name) {
  return ascii::iequals(without_deleted_mark(exe).filename().stem().string(), name);
}

}  // namespace tessivar::platform
