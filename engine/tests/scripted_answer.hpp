// A model answer for tests: hands out its items in order, then the end.
#pragma once

#include "road/answer_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>
#include <utility>

namespace tessivar::testing {

class ScriptedAnswer : public road::AnswerStream {
 public:
  explicit ScriptedAnswer(std::deque<road::AnswerItem> items) : items_(std::move(items)) {}
  boost::asio::awaitable<std::optional<road::AnswerItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    road::AnswerItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<road::AnswerItem> items_;
};

}  // namespace tessivar::testing
