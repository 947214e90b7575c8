/*
 * Carries an upstream body to the app piece by piece, or gathers it whole. http_answer makes the
 * stream and reply_body adapts it to the form a reply is sent from. read_whole drains it instead,
 * giving nothing for a break or an overrun.
 */
#include "road/answer_stream.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::road {

namespace asio = boost::asio;

namespace {

class AnswerReply : public api::ReplyStream {
 public:
  explicit AnswerReply(std::unique_ptr<AnswerStream> answer) : answer_(std::move(answer)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!answer_) co_return std::nullopt;
    auto item = co_await answer_->next();
    if (item && *item) co_return std::move(**item);
    // An item here can only be an error, as a chunk has returned above; no item is a clean end,
    // which leaves broken_ false.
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

std::uint16_t passed_status(int status) {
  return status >= 100 && status <= 999 ? static_cast<std::uint16_t>(status) : 502;
}

std::optional<std::string> visible_content_type(const net::HttpHeaders& headers) {
  auto type = net::find_header(headers, "content-type");
  // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7E where it is not.
  bool visible =
      type && std::all_of(type->begin(), type->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return visible ? std::optional<std::string>(std::string(*type)) : std::nullopt;
}

std::string passed_content_type(const net::HttpHeaders& headers) {
  return visible_content_type(headers).value_or("application/json");
}

std::unique_ptr<AnswerStream> http_answer(std::unique_ptr<net::HttpClient> client, net::HttpStream stream) {
  return std::make_unique<ResponseAnswer<net::HttpStream, std::unique_ptr<net::HttpClient>>>(std::move(stream),
                                                                                             std::move(client));
}

std::unique_ptr<api::ReplyStream> reply_body(std::unique_ptr<AnswerStream> answer) {
  return std::make_unique<AnswerReply>(std::move(answer));
}

asio::awaitable<std::optional<std::string>> read_whole(AnswerStream& body) {
  std::string text;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) co_return text;
    // Compared with the room left, so no sum can overflow: with 60 MiB held, a 5 MiB piece exceeds
    // the remaining 4 MiB and is refused before it is appended.
    if (!*piece || (*piece)->size() > kWholeBodyCap - text.size()) co_return std::nullopt;
    text += **piece;
  }
}

asio::awaitable<std::optional<std::string>> read_whole(net::HttpStream stream) {
  ResponseAnswer<net::HttpStream> body(std::move(stream));
  co_return co_await read_whole(body);
}

}  // namespace tessivar::road
