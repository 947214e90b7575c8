// library/store: the library handle the whole engine shares. Owns the index
// file library/index.json under the home root (registered entries and
// links), its loading and saving, the recording of links, and the cache of
// the full listing that every change drops. The cache lock and the index
// lock are never held together.
#pragma once

#include "files/state_file.hpp"
#include "library/item.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::library {

class Library {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Loads the index from `root`/library/index.json; `now` lets tests move
  // the listing cache's clock without waiting.
  explicit Library(std::filesystem::path root, Now now = Clock::now);

  const std::filesystem::path& root() const { return root_; }

  // Runs f on the index under its lock and returns what f returns.
  template <class F>
  auto read_index(F&& f) const {
    std::lock_guard lock(index_mu_);
    return std::forward<F>(f)(static_cast<const IndexFile&>(index_));
  }

  // Runs `edit` on the index under its lock; when it returns true the index
  // is saved before the lock is released. Callers drop the cached listing
  // afterwards, once the index lock is free.
  template <class F>
  void change_index(F&& edit) {
    std::lock_guard lock(index_mu_);
    if (std::forward<F>(edit)(index_)) save_locked();
  }

  using Listing = std::shared_ptr<const std::vector<LibraryItem>>;

  // The cached listing when it is younger than 3 seconds, and the
  // generation to hand back to store_listing with a listing scanned now.
  struct Cached {
    Listing items;
    std::uint64_t generation = 0;
  };
  Cached cached_listing() const;
  // Keeps `items` unless the cache was dropped since `generation` was read:
  // a scan that began before a change must not outlive it in the cache.
  void store_listing(std::uint64_t generation, Listing items);
  void invalidate();

  // Called by the listing between its scan and storing it; unit tests hold
  // a scan there to land a change half-way.
  void set_before_store_for_tests(std::function<void()> hook) { before_store_ = std::move(hook); }
  void before_store() const {
    if (before_store_) before_store_();
  }

 private:
  void save_locked();

  std::filesystem::path root_;
  Now now_;
  std::function<void()> before_store_;

  mutable std::mutex cache_mu_;
  // Shared and never changed, so the lock is held to take or replace it,
  // never to copy it.
  std::optional<std::pair<Clock::time_point, Listing>> cache_;
  std::uint64_t generation_ = 0;  // raised by every invalidate()

  mutable std::mutex index_mu_;
  files::StateFile file_;
  IndexFile index_;
};

std::filesystem::path index_path(const std::filesystem::path& root);

// The handle for `root` (paths::home_root at start-up). Never fails: a
// missing or unreadable index gives an empty one; one that exists but does
// not read is set aside as index.json.bad before the first save replaces it.
std::shared_ptr<Library> open(const std::filesystem::path& root, Library::Now now = Library::Clock::now);

// The whole file parsed as one JSON value; nothing when it cannot be read
// or is not JSON.
std::optional<nlohmann::json> read_json_file(const std::string& file);

// The index as written: two-space pretty JSON, links in UTF-8 key order.
std::string index_text(const IndexFile& index);

void invalidate_cache(Library& library);

// Records the link for `id` (any id, listed or not): an older link of the
// same app and target (two absent targets are equal) goes, the new one is
// appended; then the index is saved and the listing dropped.
void add_link(Library& library, std::string_view id, Link link);

}  // namespace tessivar::library
