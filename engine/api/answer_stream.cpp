/*
 * Adapts an HTTP transfer to an AnswerStream, and an AnswerStream to the reply body. A transport
 * error travels as an item through the first and becomes the broken flag in the second.
 */
#include "api/answer_stream.hpp"

#include <utility>

namespace tessivar::api {

namespace asio = boost::asio;

namespace {

// `client_` is declared before `stream_`, so the stream is destroyed first, while its client still
// exists.
class HttpAnswer : public AnswerStream {
 public:
  HttpAnswer(std::unique_ptr<net::HttpClient> client, net::HttpStream stream)
      : client_(std::move(client)), stream_(std::move(stream)) {}

  asio::awaitable<std::optional<AnswerItem>> next() override {
    auto read = co_await stream_.read();
    if (!read) co_return AnswerItem(Err(std::move(read).error()));
    // A successful read without a chunk is the clean end, unlike a failed read above.
    if (!*read) co_return std::nullopt;
    co_return AnswerItem(std::move(**read));
  }

 private:
  std::unique_ptr<net::HttpClient> client_;
  net::HttpStream stream_;
};

class AnswerReply : public ReplyStream {
 public:
  explicit AnswerReply(std::unique_ptr<AnswerStream> answer) : answer_(std::move(answer)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // After the end or an error, later calls land here and leave `broken_` as it was.
    if (!answer_) co_return std::nullopt;
    auto item = co_await answer_->next();
    if (item && *item) co_return std::move(**item);
    // An item that gets this far can only be an error; no item means a clean end.
    broken_ = item.has_value();
    // Dropped at once: the guards it carries end before the reply does.
    answer_.reset();
    co_return std::nullopt;
  }
  bool broke_off() const override { return broken_; }

 private:
  std::unique_ptr<AnswerStream> answer_;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<AnswerStream> http_answer(std::unique_ptr<net::HttpClient> client, net::HttpStream stream) {
  return std::make_unique<HttpAnswer>(std::move(client), std::move(stream));
}

std::unique_ptr<ReplyStream> reply_body(std::unique_ptr<AnswerStream> answer) {
  return std::make_unique<AnswerReply>(std::move(answer));
}

}  // namespace tessivar::api
