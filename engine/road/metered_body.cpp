/*
 * Wraps an upstream answer in two layers: metered_stream adds the usage guard, then MeteredBody
 * adds the job guard, and reply_body makes the result the reply's stream. Items are pulled through
 * unchanged, one per next() call.
 */
#include "road/metered_body.hpp"

#include <optional>
#include <utility>

namespace tessivar::road {
namespace {

namespace asio = boost::asio;

class MeteredBody : public AnswerStream {
 public:
  MeteredBody(std::unique_ptr<AnswerStream> metered, runtime::ActivityGuard job)
      : job_(std::move(job)), metered_(std::move(metered)) {}

  asio::awaitable<std::optional<AnswerItem>> next() override {
    // A null stream means the end was already reported, so later calls return none again instead
    // of reaching into the dropped stream.
    if (!metered_) co_return std::nullopt;
    auto item = co_await metered_->next();
    if (item) co_return item;
    metered_.reset();
    job_.reset();
    co_return std::nullopt;
  }

 private:
  // In this order so a body dropped early books before the job ends too.
  std::optional<runtime::ActivityGuard> job_;
  // Members are destroyed in reverse order of declaration, so this one must stay last.
  std::unique_ptr<AnswerStream> metered_;
};

}  // namespace

std::unique_ptr<AnswerStream> metered_body(std::unique_ptr<AnswerStream> metered, runtime::ActivityGuard job) {
  return std::make_unique<MeteredBody>(std::move(metered), std::move(job));
}

api::Reply metered_reply(std::uint16_t status, std::string type, std::unique_ptr<AnswerStream> upstream,
                         UsageGuard guard, runtime::ActivityGuard job) {
  api::Reply reply;
  reply.status = status;
  reply.set_header("Content-Type", std::move(type));
  auto metered = metered_stream(std::move(upstream), std::move(guard));
  reply.stream = reply_body(metered_body(std::move(metered), std::move(job)));
  return reply;
}

}  // namespace tessivar::road
