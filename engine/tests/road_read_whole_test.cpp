// An answer's body read whole: every road's error paths read through it, so
// its cap holds for the local runtime's answers too.
#include "road/answer_stream.hpp"

#include "scripted_answer.hpp"
#include "support/run_coro.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>
#include <string>

namespace tessivar::road {
namespace {

AnswerItem broken() { return AnswerItem(Err(net::HttpError{net::HttpErrorKind::kTransfer, "reset"})); }

TEST(ReadWhole, JoinsThePiecesUpToTheCap) {
  struct Case {
    const char* name;
    std::deque<AnswerItem> items;
    std::optional<std::string> whole;
  };
  std::string at_cap(kWholeBodyCap - 1, 'x');
  Case cases[] = {
      {"empty", {}, std::string()},
      {"pieces", {AnswerItem("ab"), AnswerItem("c")}, std::string("abc")},
      {"broken off", {AnswerItem("ab"), broken()}, std::nullopt},
      {"exactly the cap", {AnswerItem(at_cap), AnswerItem("y")}, at_cap + "y"},
      {"one byte past it", {AnswerItem(at_cap), AnswerItem("yz")}, std::nullopt},
  };
  for (Case& c : cases) {
    boost::asio::io_context io;
    testing::ScriptedAnswer body(std::move(c.items));
    auto read = testing::run_coro(io, read_whole(body));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.whole) << c.name;
  }
}

}  // namespace
}  // namespace tessivar::road
