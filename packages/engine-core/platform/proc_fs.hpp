// platform/proc_fs: readers of /proc for the process helpers. Entries that
// vanish or cannot be read while we look are skipped, never reported.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::platform {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;  // the session
  char state = '?';
  std::uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid apart
};

// One line of /proc/<pid>/stat. The command name may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

std::optional<ProcStat> read_proc_stat(pid_t pid);
std::vector<pid_t> list_pids();
std::vector<ProcStat> list_proc_stats();
// The user id that owns /proc/<pid> (the process's effective user, root for
// one that cannot be inspected); nothing once it is gone.
std::optional<uid_t> read_proc_owner(pid_t pid);
// /proc/<pid>/exe; nothing for kernel threads, zombies and other users' processes.
std::optional<std::filesystem::path> read_proc_exe(pid_t pid);
// /proc/<pid>/comm: the process name (at most 15 bytes of the program's
// name), readable also for other users' processes; nothing once it is gone.
std::optional<std::string> read_proc_comm(pid_t pid);

// Whether a program path from read_proc_exe names the program `name`: its
// file name without the extension, ASCII case ignored. The kernel marks a
// program file removed since the start (a build an update pruned) with
// " (deleted)"; the process is still that program, so the mark is dropped.
bool is_program(const std::filesystem::path& exe, std::string_view name);

// The program path from read_proc_exe without the kernel's " (deleted)".
std::filesystem::path without_deleted_mark(const std::filesystem::path& exe);

}  // namespace tessivar::platform
