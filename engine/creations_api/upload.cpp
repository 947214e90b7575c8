// The file PUT: the body counted, checked and written to a temporary file
// beside the target while it arrives, then renamed over the target.
#include "creations_api/upload.hpp"

#include "creations_api/creations.hpp"

#include "api/app_state.hpp"
#include "base/os_error.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessivar::creations_api {

namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;

// One block is written on the pool while the next fills from the client: an
// upload holds two blocks, and a disk slower than the client holds the
// client back through the body source.
constexpr std::size_t kUploadBlock = std::size_t{1} << 20;

// The temporary file of one upload, shared with the pool task that writes
// the block in flight, so a handler that ends meanwhile frees nothing under
// it. Dropped without a commit, it removes the file.
class Spool : public std::enable_shared_from_this<Spool> {
 public:
  // Blocking. Nothing when the collection folder is missing: no record can
  // be there, so the bytes are only counted. A temporary file that cannot
  // be made is a failure kept for the answer after the body. Each upload
  // names its own, so two uploads of one file never share one.
  static std::shared_ptr<Spool> open(const fs::path& target) {
    std::error_code ec;
    if (!fs::is_directory(target.parent_path(), ec)) return nullptr;
    auto spool = std::make_shared<Spool>();
    std::array<std::uint8_t, 8> unique{};
    crypto::random_bytes(unique);
    spool->temp_ = target.parent_path() / (target.filename().string() + "." + crypto::hex(unique) + ".tmp");
    auto file = platform::File::create(spool->temp_, files::kFileMode);
    if (!file) {
      spool->failed_ = file.error();
      spool->temp_.clear();
      return spool;
    }
    spool->file_ = std::move(file).value();
    return spool;
  }
  ~Spool() { discard(); }

  // Starts writing the first `size` bytes of `block` on the pool, taking
  // the block and giving back the one written before. After wait().
  void write(boost::asio::thread_pool& pool, std::string& block, std::size_t size) {
    std::swap(block, writing_);
    busy_ = true;
    boost::asio::post(pool, [self = shared_from_this(), size] {
      if (self->failed_ == 0) {
        auto put = self->file_->write_all(std::string_view(self->writing_.data(), size));
        if (!put) {
          self->failed_ = put.error();
          self->discard();
        }
      }
      self->written_.notify_one();
    });
  }

  // Until the write in flight, if any, is done.
  awaitable<void> wait() {
    if (!busy_) co_return;
    // Only a cancelled wait ends early; the write goes on holding the spool.
    if (!co_await written_.wait()) throw std::runtime_error("The upload was cancelled.");
    busy_ = false;
  }

  // Blocking, after wait(): the temporary file synced and renamed over the
  // target, or the first failure's OS error text.
  Status<std::string> commit(const fs::path& target) {
    if (failed_ != 0) return Err(os_error::text(failed_));
    int closed = file_->close();
    file_.reset();
    if (closed != 0) {
      discard();
      return Err(os_error::text(closed));
    }
    auto writer = files::AtomicWriter::adopt(target, temp_);
    if (!writer) {
      discard();
      return Err(std::move(writer).error().text);
    }
    temp_.clear();  // the writer's now: renamed, or removed when the rename fails
    auto done = writer->commit();
    if (!done) return Err(std::move(done).error().text);
    return Ok{};
  }

  // Blocking, after wait(): closes and removes the temporary file.
  void discard() {
    file_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  fs::path temp_;
  std::optional<platform::File> file_;
  std::string writing_;
  int failed_ = 0;
  bool busy_ = false;
  runtime::Notify written_;
};

awaitable<void> abandon(boost::asio::thread_pool& pool, std::shared_ptr<Spool> spool) {
  if (!spool) co_return;
  co_await spool->wait();
  co_await runtime::on_pool(pool, [&spool] { spool->discard(); });
}

api::Reply too_large() { return api::error(413, "too_large", "The file is empty or too large."); }

}  // namespace

api::Reply saved_reply(api::AppState& state) {
  api::announce_library_change(state);
  return api::json_text_reply(200, R"({"saved":true})");
}

awaitable<api::Reply> put_file(api::AppState& state, const api::Caller&, api::Request& req) {
  std::string collection(req.param("collection"));
  std::string id(req.param("id"));
  std::string name(req.param("file"));
  if (auto checked = check_collection_and_id(collection, id); !checked) co_return checked.error();
  auto known = upload_target(collection, name);
  if (!known) co_return upload_type(collection, name, {}).error();
  const fs::path target = collection_dir(collection) / (id + "." + std::string(known->ext));
  api::BodySource& body = *req.body_source;
  boost::asio::thread_pool& pool = *state.blocking;

  std::string block(kUploadBlock, '\0');
  std::size_t filled = 0;
  std::uint64_t count = 0;
  bool decided = false;
  std::shared_ptr<Spool> spool;
  for (;;) {
    std::size_t n = co_await body.read_some(std::span(block).subspan(filled));
    filled += n;
    count += n;
    bool ended = n == 0;
    if (ended && !body.whole()) {
      co_await abandon(pool, std::move(spool));
      co_return api::empty_reply(400);  // the server answers a failed body itself
    }
    if (!decided && (filled >= kUploadHead || ended)) {
      auto type = upload_type(collection, name, std::string_view(block.data(), std::min(filled, kUploadHead)));
      if (!type) co_return std::move(type).error();
      decided = true;
      spool = co_await runtime::on_pool(pool, [&target] { return Spool::open(target); });
    }
    if (count > known->limit) {
      co_await abandon(pool, std::move(spool));
      co_return too_large();
    }
    if (!ended && filled < block.size()) continue;
    if (spool && filled != 0) {
      co_await spool->wait();
      spool->write(pool, block, filled);
      block.resize(kUploadBlock);
    }
    filled = 0;
    if (ended) break;
  }

  // The record is looked at only now, so a body refused for its type or
  // size says so before a missing record does.
  const fs::path record = record_path(collection, id);
  Result<bool, std::string> stored = false;
  try {
    if (spool) co_await spool->wait();
    stored = co_await runtime::on_pool(pool, [&]() -> Result<bool, std::string> {
      if (!spool) return false;
      if (!platform::is_regular_file(record, platform::LastLink::Follow)) {
        spool->discard();
        return false;
      }
      auto committed = spool->commit(target);
      if (!committed) return Err(std::move(committed).error());
      return true;
    });
  } catch (const std::exception& e) { co_return api::error_owned(500, "save_failed", e.what()); }
  if (!stored) co_return api::error_owned(500, "save_failed", "Could not save: " + stored.error());
  if (!*stored) co_return api::error(404, "not_found", "Save the record first.");
  co_return saved_reply(state);
}

}  // namespace tessivar::creations_api
