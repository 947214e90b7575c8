#include "api/file_stream.hpp"

#include "runtime/runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tessivar::api {

namespace {

using boost::asio::awaitable;

// Each piece is one trip to the blocking pool and back: at 256 KiB the
// wake-ups of those trips cost a large file a quarter of its throughput;
// at 1 MiB they are lost in the copying, and the memory stays a few MiB.
constexpr std::size_t kFilePiece = 1024 * 1024;

class FileBody final : public ReplyStream {
 public:
  FileBody(boost::asio::thread_pool& pool, std::shared_ptr<std::FILE> file, std::uint64_t size)
      : pool_(pool), file_(std::move(file)), left_(size) {}

  awaitable<std::optional<std::string>> next() override {
    if (left_ == 0 || broke_) co_return std::nullopt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFilePiece));
    std::string piece = co_await runtime::on_pool(pool_, [&] {
      std::string out(want, '\0');
      out.resize(std::fread(out.data(), 1, want, file_.get()));
      return out;
    });
    if (piece.empty()) {
      broke_ = true;
      co_return std::nullopt;
    }
    left_ -= piece.size();
    co_return piece;
  }
  bool broke_off() const override { return broke_; }

 private:
  boost::asio::thread_pool& pool_;
  std::shared_ptr<std::FILE> file_;
  std::uint64_t left_;
  bool broke_ = false;
};

}  // namespace

std::optional<OpenFile> open_regular_file(const std::filesystem::path& path) {
  std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return OpenFile{.file = std::move(file), .size = static_cast<std::uint64_t>(info.st_size)};
}

std::unique_ptr<ReplyStream> file_stream(boost::asio::thread_pool& pool, std::shared_ptr<std::FILE> file,
                                         std::uint64_t size) {
  return std::make_unique<FileBody>(pool, std::move(file), size);
}

Reply file_reply(boost::asio::thread_pool& pool, OpenFile opened) {
  Reply reply;
  reply.length = opened.size;
  reply.stream = file_stream(pool, std::move(opened.file), opened.size);
  return reply;
}

}  // namespace tessivar::api
