/*
 * Supplies the two answer bodies of this road, both pulled through next(): a converter wrapped
 * around a live upstream, and a single ready chunk. The live one feeds each piece to the
 * converter, and at a clean end finishes it and writes the trace.
 */
#include "anthropic_api/relay.hpp"

#include "base/utf8.hpp"
#include "files/log.hpp"

#include <cstdlib>
#include <utility>

namespace tessivar::anthropic_api {
namespace {

namespace asio = boost::asio;

// `upstream_` doubles as the end mark: once it is null, next() gives nothing more.
class TranslatingStream : public road::AnswerStream {
 public:
  TranslatingStream(std::unique_ptr<road::AnswerStream> upstream, anthropic::StreamState converter)
      : upstream_(std::move(upstream)), converter_(std::move(converter)) {}

  asio::awaitable<std::optional<road::AnswerItem>> next() override {
    while (upstream_) {
      auto item = co_await upstream_->next();
      // An error item leaves at once, so the converter is not finished and its summary is not
      // logged.
      if (item && !*item) co_return item;
      if (item) {
        std::string lines = converter_.push(**item);
        // An empty chunk would tell the app nothing, so read on until some event is complete.
        if (lines.empty()) continue;
        co_return road::AnswerItem(std::move(lines));
      }
      // Reset before the last chunk is returned, so the following call skips the loop and reports
      // the end.
      upstream_.reset();
      std::string last = converter_.finish();
      write_trace(converter_);
      if (!last.empty()) co_return road::AnswerItem(std::move(last));
    }
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<road::AnswerStream> upstream_;
  anthropic::StreamState converter_;
};

// One chunk, then the end.
class OneChunk : public road::AnswerStream {
 public:
  explicit OneChunk(std::string body) : body_(std::move(body)) {}
  asio::awaitable<std::optional<road::AnswerItem>> next() override {
    if (!body_) co_return std::nullopt;
    road::AnswerItem item(std::move(*body_));
    // Moving the text out leaves the optional engaged; without the reset the next call would send
    // a second chunk.
    body_.reset();
    co_return item;
  }

 private:
  std::optional<std::string> body_;
};

}  // namespace

std::unique_ptr<road::AnswerStream> translating_stream(std::unique_ptr<road::AnswerStream> upstream,
                                                       anthropic::StreamState converter) {
  return std::make_unique<TranslatingStream>(std::move(upstream), std::move(converter));
}

std::unique_ptr<road::AnswerStream> answer_stream(std::string body, road::UsageGuard guard) {
  return road::metered_stream(std::make_unique<OneChunk>(std::move(body)), std::move(guard));
}

std::optional<bool> trace_wanted() {
  const char* value = std::getenv("TESSIVAR_ENGINE_TRACE");
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  // Exact match: "text" gives true, while "1" or "Text" gives false, which still asks for a trace.
  return std::string_view(value) == "text";
}

void write_trace(const anthropic::StreamState& converter) {
  auto wanted = trace_wanted();
  // Tests presence, not the value: a held false goes on to log the summary.
  if (!wanted) return;
  main::log(converter.summary(*wanted));
}

}  // namespace tessivar::anthropic_api
