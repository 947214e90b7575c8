// api/answer_stream: an upstream answer's body on its way to the app: its
// chunks, or the transport error that broke it off. Routes wrap one stream
// in another (metering, lease beats) and hand the outermost to the reply,
// which sends a broken answer to the app broken.
#pragma once

#include "api/http/message.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessivar::api {

// An upstream answer's status as the app gets it: 100 to 999, else 502.
std::uint16_t passed_status(int status);
// Its content type as the app gets it: the upstream's when every byte is a
// tab or printable ASCII, else "application/json".
std::string passed_content_type(const net::HttpHeaders& headers);

// A chunk of the body, or the error that ended it early.
using AnswerItem = Result<std::string, net::HttpError>;

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The next item; nothing once the body ended cleanly.
  virtual boost::asio::awaitable<std::optional<AnswerItem>> next() = 0;
};

// The body of a response stream whose read() yields a piece, nothing at
// the end, or the error that broke it off (net::HttpStream,
// net::LoopbackStream); `Keep` is what must outlive the stream.
template <class Stream, class Keep = std::monostate>
class ResponseAnswer : public AnswerStream {
 public:
  explicit ResponseAnswer(Stream stream, Keep keep = {}) : keep_(std::move(keep)), stream_(std::move(stream)) {}
  boost::asio::awaitable<std::optional<AnswerItem>> next() override {
    auto read = co_await stream_.read();
    if (!read) co_return AnswerItem(Err(std::move(read).error()));
    if (!*read) co_return std::nullopt;
    co_return AnswerItem(std::move(**read));
  }

 private:
  Keep keep_;  // declared first, so it goes last
  Stream stream_;
};

// The body of an upstream answer; the stream keeps its client alive, as
// the client must outlive the transfers it runs.
std::unique_ptr<AnswerStream> http_answer(std::unique_ptr<net::HttpClient> client, net::HttpStream stream);

// The reply body that sends the items as they come. An error item ends the
// reply without its last chunk, so the app sees the answer broken off.
std::unique_ptr<ReplyStream> reply_body(std::unique_ptr<AnswerStream> answer);

}  // namespace tessivar::api
