// road/answer_stream: an upstream answer's body on its way to the app: its
// chunks, or the transport error that broke it off. Routes wrap one stream
// in another (metering, lease beats) and hand the outermost to the reply,
// which sends a broken answer to the app broken. Owns the one whole read of
// an answer's body, with its cap.
#pragma once

#include "api/http/message.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessivar::road {

// An upstream answer's status as the app gets it: 100 to 999, else 502.
std::uint16_t passed_status(int status);
// The upstream's content type when every byte is a tab or printable ASCII.
std::optional<std::string> visible_content_type(const net::HttpHeaders& headers);
// Its content type as the app gets it: the visible one, else "application/json".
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
std::unique_ptr<api::ReplyStream> reply_body(std::unique_ptr<AnswerStream> answer);

// The cap of a body read whole: a default client's buffered body.
inline constexpr std::size_t kWholeBodyCap = 64 * 1024 * 1024;

// The rest of an answer's body, up to kWholeBodyCap; none when it broke off
// or ran past the cap.
boost::asio::awaitable<std::optional<std::string>> read_whole(AnswerStream& body);
// The same of an upstream stream, whose client the caller keeps alive.
boost::asio::awaitable<std::optional<std::string>> read_whole(net::HttpStream stream);

}  // namespace tessivar::road
