#include "platform/volumes.hpp"

#include "base/saturating.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <charconv>

namespace tessivar::platform {
namespace {

// Pseudo and RAM file systems hold no user files; network ones can hang a
// statvfs for minutes; optical discs and images are read-only.
constexpr std::string_view kNotStorage[] = {
    "autofs",     "binfmt_misc", "bpf",       "cgroup", "cgroup2", "configfs",  "debugfs", "devpts", "devtmpfs",
    "efivarfs",   "fusectl",     "hugetlbfs", "mqueue", "nsfs",    "pipefs",    "proc",    "pstore", "rpc_pipefs",
    "securityfs", "selinuxfs",   "smackfs",   "sockfs", "sysfs",   "tracefs",   "ramfs",   "tmpfs",  "zramfs",
    "9p",         "afs",         "ceph",      "cifs",   "davfs",   "glusterfs", "lustre",  "ncpfs",  "nfs",
    "nfs4",       "smb3",        "smbfs",     "sshfs",  "iso9660", "udf",       "squashfs"};

// A mount is a line of some hundred bytes: room for tens of thousands.
constexpr std::size_t kMountinfoCap = 4 * 1024 * 1024;

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc() && end == s.data() + i + 4 && v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    auto cut = line.find(' ');
    if (cut != 0) f.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) break;
    line.remove_prefix(cut + 1);
  }
  return f;
}

bool read_flag(const std::string& file) {
  auto text = read_small_file(file, 64);
  return text && text->starts_with('1');
}

bool is_removable(unsigned major, unsigned minor) {
  if (major == 0) return false;  // no block device behind it
  std::string dev = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition has no flag of its own; its disk, one level up, has.
  return read_flag(dev + "/removable") || read_flag(dev + "/../removable");
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root point options [optional...] - type source super
    auto f = split_spaces(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 1 >= f.size()) continue;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    Mount m;
    auto maj = f[2].substr(0, colon), min = f[2].substr(colon + 1);
    if (std::from_chars(maj.data(), maj.data() + maj.size(), m.dev_major).ec != std::errc() ||
        std::from_chars(min.data(), min.data() + min.size(), m.dev_minor).ec != std::errc())
      continue;
    m.point = unescape(f[4]);
    m.fs_type = std::string(f[dash + 1]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool is_storage_fs(std::string_view type) {
  for (auto t : kNotStorage)
    if (type == t) return false;
  // FUSE file systems are mostly network or virtual; fuseblk sits on a disk.
  if (type == "fuse" || type.starts_with("fuse.")) return false;
  return true;
}

std::vector<Volume> mounted_volumes() {
  std::string text = read_small_file("/proc/self/mountinfo", kMountinfoCap).value_or("");
  std::vector<Volume> out;
  for (const auto& m : parse_mountinfo(text)) {
    if (!is_storage_fs(m.fs_type)) continue;
    struct stat st {};
    if (::stat(m.point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct statvfs vfs {};
    if (::statvfs(m.point.c_str(), &vfs) != 0) continue;
    std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    out.push_back({m.point, saturating::mul(vfs.f_blocks, unit), saturating::mul(vfs.f_bavail, unit),
                   is_removable(m.dev_major, m.dev_minor)});
  }
  return out;
}

}  // namespace tessivar::platform
