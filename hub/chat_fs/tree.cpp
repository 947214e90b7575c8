// The tree walk: depth first, each folder's entries in name order, on a
// stack of its own so deep trees cost heap, not the window thread's stack.
#include "chat_fs/chat_fs.hpp"

#include "base/utf8.hpp"
#include "platform/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::chat_fs {

namespace {

struct Named {
  std::string name;  // valid UTF-8
  platform::DirEntry entry;
};

// One open folder of the walk.
struct Frame {
  Path folder;
  std::string prefix;  // its path below the root, "" or ending in "/"
  std::uint64_t depth = 0;
  std::vector<Named> entries;
  std::size_t next = 0;
};

// Sorted by code point, which is the byte order of UTF-8; a folder that
// cannot be listed has no entries.
std::vector<Named> sorted_entries(const Path& folder) {
  std::vector<Named> named;
  auto listed = platform::list_dir(folder);
  if (!listed) return named;
  named.reserve(listed->size());
  for (auto& e : *listed) {
    std::string name = utf8::make_valid(e.name);
    named.push_back({std::move(name), std::move(e)});
  }
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  return named;
}

// The folder's path below the root, joined with "/": "" for the root
// itself, the full path when it lies elsewhere.
std::string prefix_of(const Path& folder, const Path& root) {
  const std::string& f = folder.native();
  const std::string& r = root.native();
  if (f == r) return "";
  if (r == "/" && f.starts_with('/')) return f.substr(1) + "/";
  if (f.starts_with(r) && f.size() > r.size() && f[r.size()] == '/') return f.substr(r.size() + 1) + "/";
  return f + "/";
}

bool left_out(const TreeWalk& walk, const std::string& name) {
  if (walk.ignore_dotfiles && name.starts_with('.')) return true;
  return std::find(walk.ignore.begin(), walk.ignore.end(), name) != walk.ignore.end();
}

}  // namespace

void walk(TreeWalk& walk, const Path& folder, std::uint64_t depth) {
  std::vector<Frame> stack;
  stack.push_back({folder, prefix_of(folder, walk.root), depth, sorted_entries(folder), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    Named& item = top.entries[top.next++];
    if (left_out(walk, item.name)) continue;
    if (walk.entries.size() >= walk.max_entries) {
      walk.truncated = true;
      return;
    }
    std::string path = top.prefix + item.name;
    const auto kind = item.entry.kind;
    if (kind != platform::EntryKind::Folder && kind != platform::EntryKind::MountPoint) {
      walk.entries.push_back({{"kind", "file"}, {"path", std::move(path)}, {"size", item.entry.size}});
      continue;
    }
    walk.entries.push_back({{"kind", "dir"}, {"path", path}});
    const std::uint64_t level = top.depth + 1;
    if (level >= walk.max_depth) continue;
    Path below = top.folder / item.entry.name;
    // `top` is not used past this point: the push may move it.
    stack.push_back({below, path + "/", level, sorted_entries(below), 0});
  }
}

}  // namespace tessivar::chat_fs
