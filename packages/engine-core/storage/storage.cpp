/*
 * Does the disk work behind a data-folder move: checking the target, planning, copying, undoing
 * and deleting, and finding which disk a path lies on. Tree walks go by the kind list_dir reports
 * for each entry, so links inside a tree are not followed and mount points are not entered. Checks
 * and copies return their errors to the caller, while deletion and roll-back carry on past
 * failures. A copy leaves its source in place, so roll_back can drop the copy until
 * remove_copied_sources deletes the old folders.
 */
#include "storage/storage.hpp"

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "paths/compare.hpp"
#include "paths/paths.hpp"
#include "platform/files.hpp"
#include "platform/volumes.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tessivar::storage {
namespace {

using platform::EntryKind;

std::string fail(std::string_view what, const Path& path, const std::string& reason) {
  return std::string(what) + " " + utf8::path_text(path) + ": " + reason;
}

// Stops at the maximum instead of wrapping: with a = UINT64_MAX - 1 and b = 5, b exceeds the 1
// that is left, so the result is UINT64_MAX. A wrapped sum would make a huge folder look small.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Copies chunk by chunk. `progress` gets the bytes of each chunk once it is fully written, not a
// running total, so the caller has to add them up.
Status<std::string> copy_file(const Path& from, const Path& to, unsigned mode,
                              const std::function<void(std::uint64_t)>& progress) {
  auto src = platform::File::open_read(from);
  if (!src) return Err(fail("Could not read", from, os_error::text(src.error())));
  // The permission bits travel with the file: a runtime program that lost
  // its execute bit in the move would no longer start.
  auto dst = platform::File::create(to, mode);
  if (!dst) return Err(fail("Could not write", to, os_error::text(dst.error())));

  auto buf = std::make_unique<char[]>(kCopyChunkBytes);
  while (true) {
    auto got = src->read(buf.get(), kCopyChunkBytes);
    if (!got) return Err(fail("Could not read", from, os_error::text(got.error())));
    if (*got == 0) break;
    // A write may take less than it was given: of 10 bytes it may take 6, then the next pass
    // offers the remaining 4 from offset 6. A write of zero bytes is an error, since the loop
    // would otherwise never end.
    for (std::size_t done = 0; done < *got;) {
      auto put = dst->write(buf.get() + done, *got - done);
      if (!put) return Err(fail("Could not write", to, os_error::text(put.error())));
      if (*put == 0) return Err(fail("Could not write", to, "failed to write whole buffer"));
      done += *put;
    }
    if (progress) progress(*got);
  }
  // A failure reported only at close (a full disk on some file systems)
  // must not pass, or the source would later be deleted over a short copy.
  if (int err = dst->close()) return Err(fail("Could not write", to, os_error::text(err)));
  return Ok{};
}

}  // namespace

// Deletes as much as it can and reports nothing. A link at `path` is removed itself and its target
// is left alone. A mount point inside is skipped, so the folders above it are not empty and stay
// too.
void remove_tree(const Path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return;
  if (st.type() == std::filesystem::file_type::directory) {
    if (auto entries = platform::list_dir(path)) {
      for (const auto& e : *entries) {
        Path child = path / e.name;
        if (e.kind == EntryKind::MountPoint) continue;
        if (e.kind == EntryKind::Folder) {
          remove_tree(child);
          continue;
        }
        std::filesystem::remove(child, ec);
      }
    }
  }
  std::filesystem::remove(path, ec);
}

// A link whose target is gone still counts as present, because the entry itself is examined. A
// plain exists() would follow the link and say no.
bool present(const Path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Resolves links in the part of the path that exists and appends the rest by name. If /data is a
// link to /mnt/d and nothing lies below it, /data/new/sub/ gathers "sub", then "new", and gives
// /mnt/d/new/sub.
Path resolved(const Path& path) {
  // Names are gathered one by one: a path that ends in a separator has an
  // empty last name, which must not become a component.
  std::vector<Path> rest;
  Path probe = path;
  std::error_code ec;
  while (!std::filesystem::exists(probe, ec)) {
    Path parent = probe.parent_path();
    // No ancestor exists, as can happen with a relative path, so only the text is normalised.
    if (parent.empty() || parent == probe) return path.lexically_normal();
    if (!probe.filename().empty()) rest.push_back(probe.filename());
    probe = std::move(parent);
  }
  Path out = std::filesystem::canonical(probe, ec);
  if (ec) out = probe;
  // The names were gathered deepest first, so they are appended in reverse.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
  return out.lexically_normal();
}

// Tests by doing: it creates the folder with any missing parents, then writes and removes a small
// file. The created folders remain after success, so a caller that wants to undo them must call
// missing_folders beforehand.
Status<Failure> check_writable(const Path& target) {
  auto refused = [](FailureKind kind, std::string message) {
    return Err(Failure{kind, "invalid_folder", std::move(message)});
  };
  if (!target.native().starts_with('/'))
    return refused(FailureKind::invalid, "Pick a full folder path, like D:\\Tessivar.");
  if (auto made = files::create_folders(target); !made)
    return refused(FailureKind::io, fail("Could not create", target, made.error()));

  Path probe = target / ".tessivar-write-test";
  auto file = platform::File::create(probe, 0600);
  if (!file) return refused(FailureKind::io, fail("Tessivar cannot write to", target, os_error::text(file.error())));
  constexpr std::string_view kProbe = "ok";
  auto put = file->write(kProbe.data(), kProbe.size());
  // Closed before either result is examined, so a failure that shows only at close is caught as
  // well; a write error is still reported first.
  int closed = file->close();
  if (!put) return refused(FailureKind::io, fail("Tessivar cannot write to", target, os_error::text(put.error())));
  if (*put != kProbe.size())
    return refused(FailureKind::io, fail("Tessivar cannot write to", target, "failed to write whole buffer"));
  if (closed) return refused(FailureKind::io, fail("Tessivar cannot write to", target, os_error::text(closed)));

  std::error_code ec;
  std::filesystem::remove(probe, ec);
  return Ok{};
}

Status<Failure> check_move_target(std::span<const Move> moves) {
  auto refused = [](FailureKind kind, std::string message) {
    return Err(Failure{kind, "target_not_empty", std::move(message)});
  };
  auto nested = [](const Path& a, const Path& b) { return paths::lies_under(a, b) || paths::lies_under(b, a); };
  for (const auto& m : moves) {
    // By the names as given, and by where they lie: a target reached
    // through a link into the current folder would be copied into itself.
    if (nested(m.to, m.from) || nested(resolved(m.to), resolved(m.from)))
      return refused(FailureKind::invalid, "The new folder cannot be inside the current one (or the other way round).");
    // A folder that cannot be listed, such as one not made yet, passes this check; only a listing
    // with entries in it is refused.
    auto entries = platform::list_dir(m.to);
    if (entries && !entries->empty())
      return refused(FailureKind::conflict, utf8::path_text(m.to) + " already has files. Pick an empty folder.");
  }
  return Ok{};
}

// Returns the next move worth making and advances the caller's cursor past it and past the entries
// it skips, so repeated calls end with nothing. Each hit walks the whole source folder for its
// size, which can take long on a large tree.
std::optional<Move> next_existing_move(std::span<const PlannedMove>& cursor) {
  while (!cursor.empty()) {
    const PlannedMove& p = cursor.front();
    cursor = cursor.subspan(1);
    if (paths::same_path(p.from, p.to)) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(p.from, ec)) continue;  // follows links
    return Move{p.from, p.to, p.label, folder_size(p.from)};
  }
  return std::nullopt;
}

// Without a new root the plan leads to the default layout. The order of the result is models,
// packs, runtime, less those that do not exist or would stay where they are.
std::vector<Move> planned_moves(const std::optional<Path>& new_root) {
  paths::Layout now = paths::layout_for(paths::read_location());
  paths::Layout next = paths::layout_for(new_root);
  const PlannedMove planned[] = {
      {now.models, "models", next.models}, {now.packs, "packs", next.packs}, {now.runtime, "runtime", next.runtime}};
  std::span<const PlannedMove> cursor = planned;
  std::vector<Move> out;
  while (auto move = next_existing_move(cursor)) out.push_back(std::move(*move));
  return out;
}

// Sums file sizes only; links, mount points and other entries add nothing. A folder that cannot be
// listed is passed over, so the result can be lower than the true size.
std::uint64_t folder_size(const Path& folder) {
  // A stack instead of recursion: one open folder at a time, whatever the depth.
  std::uint64_t total = 0;
  std::vector<Path> pending{folder};
  while (!pending.empty()) {
    Path dir = std::move(pending.back());
    pending.pop_back();
    auto entries = platform::list_dir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.kind == EntryKind::Folder) {
        pending.push_back(dir / e.name);
        continue;
      }
      if (e.kind == EntryKind::File) total = add(total, e.size);
    }
  }
  return total;
}

std::vector<DiskInfo> disks() {
  std::vector<DiskInfo> out;
  for (auto& v : platform::mounted_volumes()) {
    // The first volume listed for a mount path is kept and later ones for the same path are
    // dropped, as are volumes that report no capacity.
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const DiskInfo& d) { return paths::same_path(d.mount, v.mount); });
    if (seen || v.total == 0) continue;
    // The name is made before v.mount is moved from below. Trailing slashes go, but a lone "/"
    // keeps its one character.
    std::string name = utf8::path_text(v.mount);
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    out.push_back({std::move(name), std::move(v.mount), v.total, v.free, v.removable});
  }
  std::sort(out.begin(), out.end(), [](const DiskInfo& a, const DiskInfo& b) { return a.name < b.name; });
  return out;
}

// Picks the longest mount point that contains the path. For /mnt/data/x both "/" and "/mnt/data"
// match and the latter wins; for /mnt/data2/x the character after "/mnt/data" is "2", not a
// separator, so only "/" is left.
std::optional<DiskInfo> match_disk(std::string_view path_text, const std::vector<DiskInfo>& disks) {
  const DiskInfo* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : disks) {
    std::string mount = utf8::path_text(d.mount);
    if (!path_text.starts_with(mount)) continue;
    // The size comparison must come before the indexing, which would read past the end when the
    // path is the mount point itself.
    bool at_separator = mount.ends_with('/') || mount.size() == path_text.size() || path_text[mount.size()] == '/';
    if (!at_separator) continue;
    // Of equally long mount points the later one wins.
    if (!best || mount.size() >= best_len) {
      best = &d;
      best_len = mount.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<DiskInfo> disk_for(const Path& path) {
  // The folder may not exist yet: its nearest existing ancestor decides,
  // and the names below it cross no mount point.
  return match_disk(utf8::path_text(resolved(path)), disks());
}

// Nothing means that no listed disk matches, which callers must tell apart from a full disk's 0.
std::optional<std::uint64_t> free_bytes(const Path& path) {
  auto d = disk_for(path);
  if (!d) return std::nullopt;
  return d->free;
}

// False also when the disk of either path is unknown, so only a true result says anything
// definite.
bool same_disk(const Path& a, const Path& b) {
  auto da = disk_for(a);
  auto db = disk_for(b);
  return da && db && paths::same_path(da->mount, db->mount);
}

// Decimal gigabytes with one digit after the point: 2340000000 bytes give "2.3". The largest
// 64-bit value needs 13 characters, so the buffer is ample.
std::string gb_text(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
  return text;
}

// Recreates `from` under `to`, empty folders included, as each level makes its own folder before
// listing. It stops at the first error and leaves the partial copy, which the caller has to
// remove; the source is not changed.
Status<std::string> copy_tree(const Path& from, const Path& to, const std::function<void(std::uint64_t)>& progress) {
  if (auto made = files::create_folders(to); !made) return Err(fail("Could not create", to, made.error()));
  auto entries = platform::list_dir(from);
  if (!entries) return Err(fail("Could not read", from, os_error::text(entries.error())));

  for (const auto& e : *entries) {
    Path src = from / e.name;
    Path dst = to / e.name;
    switch (e.kind) {
      case EntryKind::Folder: {
        auto inner = copy_tree(src, dst, progress);
        if (!inner) return inner;
        break;
      }
      case EntryKind::File: {
        auto copied = copy_file(src, dst, e.mode, progress);
        if (!copied) return copied;
        break;
      }
      case EntryKind::Link: {
        // The link itself moves: what it points to stays where it is and is
        // never deleted with the old folder, so dropping the link would
        // leave that data unreachable from the new place.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(src, ec);
        if (ec) return Err(fail("Could not read", src, os_error::text(ec.value())));
        std::filesystem::create_symlink(target, dst, ec);
        if (ec) return Err(fail("Could not write", dst, os_error::text(ec.value())));
        break;
      }
      case EntryKind::MountPoint:  // another file system: neither entered nor copied
      case EntryKind::Other:       // fifos and devices hold no data (and a fifo would block)
        break;
    }
  }
  return Ok{};
}

// Undoes the steps newest first. A copied folder still has its source, so deleting the copy is
// enough; any other step is renamed back. It must not run after remove_copied_sources, or the last
// copy would be deleted.
void roll_back(std::span<const MoveStep> steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->kind == MoveStep::Kind::Copied) {
      remove_tree(it->to);
      continue;
    }
    std::error_code ec;
    std::filesystem::rename(it->to, it->from, ec);
  }
}

// Lists the folders that creating `folder` would add, highest first: with only /a there, /a/b/c
// gives /a/b and /a/b/c. It has to be called before they are made, since afterwards nothing is
// missing.
std::vector<Path> missing_folders(const Path& folder) {
  std::vector<Path> out;
  for (Path probe = folder; !probe.empty() && !present(probe);) {
    if (!probe.filename().empty()) out.push_back(probe);
    Path parent = probe.parent_path();
    // The root is its own parent, so the climb must end here.
    if (parent == probe) break;
    probe = std::move(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Goes through the list backwards so that a child is removed before its parent, given the
// highest-first order of missing_folders. A folder that has gained other content stays, and so do
// those above it.
void remove_empty_folders(std::span<const Path> folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::error_code ec;
    // Only a folder, and removing one that is not empty fails.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(*it, ec))) std::filesystem::remove(*it, ec);
  }
}

// Only copied steps leave something behind at `from`. After this the move can no longer be rolled
// back, so it belongs after every copy has succeeded.
void remove_copied_sources(std::span<const MoveStep> steps) {
  for (const auto& s : steps)
    if (s.kind == MoveStep::Kind::Copied) remove_tree(s.from);
}

}  // namespace tessivar::storage
