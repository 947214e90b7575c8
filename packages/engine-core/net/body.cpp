/*
 * Fetches an HTTP reply step by step and turns each way of stopping into a BodyError. fetch_body
 * opens the request, refuses a bad status or an announced oversize, then leaves the chunks to
 * read_body. The deadline is a point in time, so all steps share it rather than each getting a
 * fresh allowance. fetch_body returns only the bytes; a caller that must know about truncation
 * uses read_body.
 */
#include "net/body.hpp"

#include "net/status_text.hpp"
#include "runtime/deadline.hpp"

#include <charconv>
#include <utility>

namespace tessivar::net {
namespace {

using boost::asio::awaitable;

// The step's result, or nullopt when the deadline came first.
template <class T>
awaitable<std::optional<T>> within(const BodyLimits& limits, awaitable<T> step) {
  if (!limits.deadline) co_return co_await std::move(step);
  co_return co_await runtime::before(*limits.deadline, std::move(step));
}

}  // namespace

bool announces_too_much(const HttpHeaders& headers, std::size_t max_bytes) {
  auto length = find_header(headers, "content-length");
  if (!length) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  // A length with trailing characters, such as "12abc", announces nothing; the cap in read_body
  // still holds.
  return ec == std::errc() && end == length->data() + length->size() && n > max_bytes;
}

awaitable<Result<Body, BodyError>> read_body(HttpStream& stream, const BodyLimits& limits) {
  Body body;
  for (;;) {
    auto chunk = co_await within(limits, stream.read());
    if (!chunk) co_return Err(BodyError{BodyFault::kBody, true, {}});
    if (!*chunk) co_return Err(BodyError{BodyFault::kBody, false, chunk->error().message});
    if (!chunk->value()) co_return body;
    std::string& data = *chunk->value();
    // Cannot wrap, since the body never grows past max_bytes. With a cap of 10 and 8 bytes held,
    // room is 2: a chunk of 5 fails, or under truncate adds its first 2 bytes. An exact fit reads
    // on, so it is not marked truncated.
    std::size_t room = limits.max_bytes - body.bytes.size();
    if (data.size() <= room) {
      body.bytes += data;
      stream.recycle(std::move(data));
      continue;
    }
    if (!limits.truncate) co_return Err(BodyError{BodyFault::kTooLarge, false, {}});
    body.bytes.append(data, 0, room);
    body.truncated = true;
    co_return body;
  }
}

awaitable<Result<std::string, BodyError>> fetch_body(HttpClient& client, HttpRequest request,
                                                     const BodyLimits& limits) {
  auto opened = co_await within(limits, client.open(std::move(request)));
  if (!opened) co_return Err(BodyError{BodyFault::kNoAnswer, true, {}});
  if (!*opened) co_return Err(BodyError{BodyFault::kNoAnswer, false, opened->error().message});
  HttpStream& stream = opened->value();
  if (stream.status() < 200 || stream.status() > 299)
    co_return Err(BodyError{BodyFault::kStatus, false, status_text(stream.status())});
  if (!limits.truncate && announces_too_much(stream.headers(), limits.max_bytes))
    co_return Err(BodyError{BodyFault::kTooLarge, false, {}});
  auto body = co_await read_body(stream, limits);
  if (!body) co_return Err(std::move(body).error());
  co_return std::move(body->bytes);
}

}  // namespace tessivar::net
