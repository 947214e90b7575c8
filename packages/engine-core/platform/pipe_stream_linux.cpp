/*
 * Wraps our ends of a child's pipes in Asio stream descriptors. The reader fills a fixed buffer
 * from the pipe and cuts lines out of it; whatever follows a line feed stays there for the next
 * call, so calls to next() must not overlap. The writer offers an immediate attempt that may take
 * part of the bytes, and an awaited write for the rest. Both keep their descriptor in an Impl, and
 * destroying that closes it.
 */
#include "platform/pipe_stream.hpp"

#include "base/os_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace tessivar::process {

namespace asio = boost::asio;

struct PipeLineReader::Impl {
  // release() hands the descriptor over to the stream, which closes it from then on; the emptied
  // Fd must not close it too.
  Impl(const asio::any_io_executor& ex, platform::Fd fd, std::size_t cap) : pipe(ex, fd.release()), cap(cap) {}
  asio::posix::stream_descriptor pipe;
  std::size_t cap;
  std::array<char, kPipeReadBuffer> buf{};
  std::size_t begin = 0, end = 0;  // what of buf is not yet handed out
  bool at_end = false;
};

PipeLineReader::PipeLineReader(const asio::any_io_executor& ex, platform::Fd fd, std::size_t cap)
    : impl_(std::make_unique<Impl>(ex, std::move(fd), cap)) {}
PipeLineReader::~PipeLineReader() = default;

asio::awaitable<std::optional<PipeLine>> PipeLineReader::next() {
  Impl& s = *impl_;
  PipeLine line;
  // Tells an empty line from the end of the stream: a lone line feed gives an empty PipeLine, no
  // bytes at all give nothing.
  bool read_any = false;
  for (;;) {
    if (s.begin == s.end) {
      if (s.at_end) break;
      auto [ec, n] = co_await s.pipe.async_read_some(asio::buffer(s.buf), asio::as_tuple(asio::use_awaitable));
      s.begin = 0;
      s.end = n;
      // End of stream comes with n == 0, so the buffer is empty and the next turn leaves the loop.
      // The flag stays set, so later calls return nothing without reading again.
      if (ec == asio::error::eof) s.at_end = true;
      else if (ec) co_return std::nullopt;
      continue;
    }
    read_any = true;
    const char* from = s.buf.data() + s.begin;
    const std::size_t avail = s.end - s.begin;
    const void* feed = std::memchr(from, '\n', avail);
    const std::size_t upto = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) : avail;
    // line.bytes never outgrows the cap, so the subtraction cannot wrap. With a cap of 4, "abcdef"
    // and a line feed keep "abcd" and count 2 dropped; once the cap is reached, keep is 0 and the
    // rest of the line is read merely to be counted.
    const std::size_t keep = std::min(upto, s.cap - line.bytes.size());
    line.bytes.append(from, keep);
    line.dropped += upto - keep;
    s.begin += upto;
    if (feed) {
      // Steps over the line feed itself, which is neither kept nor counted as dropped.
      ++s.begin;
      co_return line;
    }
  }
  if (!read_any) co_return std::nullopt;
  co_return line;
}

struct PipeWriter::Impl {
  Impl(const asio::any_io_executor& ex, platform::Fd fd) : pipe(ex, fd.release()) {
    boost::system::error_code ec;
    // Without this mode a synchronous write_some waits for room in a full pipe instead of
    // reporting would_block, so write_now depends on it.
    pipe.non_blocking(true, ec);
    at_once = !ec;
  }
  asio::posix::stream_descriptor pipe;
  bool at_once = false;  // the pipe never blocks a write: write_now may try one
};

PipeWriter::PipeWriter(const asio::any_io_executor& ex, platform::Fd fd)
    : impl_(std::make_unique<Impl>(ex, std::move(fd))) {}
PipeWriter::~PipeWriter() = default;

Result<std::size_t, std::string> PipeWriter::write_now(std::string_view bytes) {
  // Taking nothing is not an error: the caller passes what is left to write(), which works in
  // either mode.
  if (!impl_->at_once) return std::size_t{0};
  boost::system::error_code ec;
  const std::size_t n = impl_->pipe.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block) return std::size_t{0};
  if (ec) return Err(os_error::text(ec.value()));
  return n;
}

// The coroutine holds just a view, so the caller keeps the bytes alive until it finishes. After an
// error, part of them may already be in the pipe, and how many is not reported.
asio::awaitable<Status<std::string>> PipeWriter::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(impl_->pipe, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(os_error::text(ec.value()));
  co_return Ok{};
}

// The pending write() then returns the error text of an aborted operation; bytes the pipe already
// took are not withdrawn.
void PipeWriter::cancel() {
  boost::system::error_code ignored;
  impl_->pipe.cancel(ignored);
}

}  // namespace tessivar::process
