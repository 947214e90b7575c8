#include "library/store.hpp"

#include "files/log.hpp"
#include "json/value.hpp"

#include <algorithm>

namespace tessivar::library {
namespace {

constexpr auto kCacheLife = std::chrono::seconds(3);

// All or nothing: one faulty entry empties the whole index. A file that
// exists but does not read is marked, so the first save keeps it aside as
// index.json.bad instead of dropping every registration silently.
IndexFile load_index(files::StateFile& file) {
  auto bytes = file.load();  // an unreadable file is already marked there
  if (!bytes) return IndexFile{};
  auto value = json::parse(*bytes);
  if (value) {
    auto index = json::read_value<IndexFile>(*value);
    if (index) return std::move(*index);
  }
  file.mark_unreadable();
  return IndexFile{};
}

}  // namespace

std::filesystem::path index_path(const std::filesystem::path& root) { return root / "library" / "index.json"; }

Library::Library(std::filesystem::path root, Now now)
    : root_(std::move(root)), now_(std::move(now)), file_(index_path(root_)), index_(load_index(file_)) {}

Library::Cached Library::cached_listing() const {
  std::lock_guard lock(cache_mu_);
  Cached out;
  out.generation = generation_;
  // A clock reading before the stored one counts as no time passed.
  if (cache_ && now_() - cache_->first < kCacheLife) out.items = cache_->second;
  return out;
}

// The list a cache drops is freed after the lock is released: thousands of
// items take a while to free, and other listings wait on the lock.
void Library::store_listing(std::uint64_t generation, Listing items) {
  auto at = now_();
  Listing dropped;
  std::lock_guard lock(cache_mu_);
  if (generation != generation_) return;
  if (cache_) dropped = std::move(cache_->second);
  cache_.emplace(at, std::move(items));
}

void Library::invalidate() {
  Listing dropped;
  std::lock_guard lock(cache_mu_);
  if (cache_) dropped = std::move(cache_->second);
  cache_.reset();
  ++generation_;
}

// A failed save is not reported: the change stays in memory and reaches the
// file with the next save that succeeds.
void Library::save_locked() { (void)file_.save(index_text(index_)); }

std::shared_ptr<Library> open(const std::filesystem::path& root, Library::Now now) {
  return std::make_shared<Library>(root, std::move(now));
}

std::string index_text(const IndexFile& index) { return json::write_pretty(index); }

void invalidate_cache(Library& library) { library.invalidate(); }

void add_link(Library& library, std::string_view id, Link link) {
  library.change_index([&](IndexFile& index) {
    auto& links = index.links[std::string(id)];
    std::erase_if(links, [&](const Link& old) { return old.app == link.app && old.target == link.target; });
    links.push_back(std::move(link));
    return true;
  });
  library.invalidate();
}

}  // namespace tessivar::library
