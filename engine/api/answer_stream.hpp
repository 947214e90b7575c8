// api/answer_stream: an upstream answer's body on its way to the app: its
// chunks, or the transport error that broke it off. Routes wrap one stream
// in another (metering, lease beats) and hand the outermost to the reply,
// which sends a broken answer to the app broken.
#pragma once

#include "api/http/message.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tessivar::api {

// A chunk of the body, or the error that ended it early.
using AnswerItem = Result<std::string, net::HttpError>;

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The next item; nothing once the body ended cleanly.
  virtual boost::asio::awaitable<std::optional<AnswerItem>> next() = 0;
};

// The body of an upstream answer; the stream keeps its client alive, as
// the client must outlive the transfers it runs.
std::unique_ptr<AnswerStream> http_answer(std::unique_ptr<net::HttpClient> client, net::HttpStream stream);

// The reply body that sends the items as they come. An error item ends the
// reply without its last chunk, so the app sees the answer broken off.
std::unique_ptr<ReplyStream> reply_body(std::unique_ptr<AnswerStream> answer);

}  // namespace tessivar::api
