#include "anthropic/stream.hpp"
#include "anthropic_api/relay.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "files/log.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"
#include "usage/meter.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::AnthropicEndpointDouble;

std::string joined_stream(std::string_view sep, bool last_blank = true) {
  auto events = AnthropicEndpointDouble::stream_events("claude-test");
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    out += events[i];
    if (i + 1 < events.size() || last_blank) out += sep;
  }
  return out;
}

// The endpoint's body cut into pieces of `cut` bytes, then the end (or an
// error after the pieces when `broken`).
class Pieces : public road::AnswerStream {
 public:
  Pieces(std::string_view bytes, std::size_t cut, bool broken = false) : broken_(broken) {
    for (std::size_t at = 0; at < bytes.size(); at += cut) pieces_.emplace_back(bytes.substr(at, cut));
  }
  boost::asio::awaitable<std::optional<road::AnswerItem>> next() override {
    if (at_ < pieces_.size()) co_return road::AnswerItem(pieces_[at_++]);
    if (broken_ && at_++ == pieces_.size())
      co_return road::AnswerItem(Err(net::HttpError{net::HttpErrorKind::kTransfer, "reset"}));
    co_return std::nullopt;
  }
  std::size_t count() const { return pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
  bool broken_;
};

struct Relayed {
  std::string out;
  std::size_t items = 0;  // items that reached the meter
  bool broke = false;
};

// The translated items through a meter, as the metered stream passes them.
Relayed relay(usage::StreamMeter& meter, std::string_view bytes, std::size_t cut, bool broken = false) {
  boost::asio::io_context io;
  auto task = [&]() -> boost::asio::awaitable<Relayed> {
    Relayed r;
    auto stream = anthropic_api::translating_stream(std::make_unique<Pieces>(bytes, cut, broken),
                                                    anthropic::StreamState("claude-test", 1));
    while (auto item = co_await stream->next()) {
      if (!*item) {
        r.broke = true;
        co_return r;
      }
      ++r.items;
      EXPECT_FALSE((*item)->empty());
      r.out += meter.feed(**item);
    }
    r.out += meter.finish();
    co_return r;
  };
  return run_coro(io, task()).value();
}

// Every chunk line the app gets is an OpenAI chunk or the end mark.
std::vector<nlohmann::json> chunk_lines(const std::string& out, bool& done) {
  std::vector<nlohmann::json> chunks;
  done = false;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    std::string payload = line.substr(6);
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    auto v = json::parse(payload);
    EXPECT_TRUE(v) << payload;
    if (v) chunks.push_back(*v);
  }
  return chunks;
}

// The usage chunk is the converter's; the meter keeps it only for an app
// that asked, and books the endpoint's counts either way. CRLF separators,
// a last event without its blank line and pieces cut anywhere convert the
// same.
TEST(AnthropicRelay, ConvertThenMeter) {
  const struct {
    const char* what;
    std::string bytes;
    std::size_t cut;
    bool strip;
  } cases[] = {
      {"LF, pieces of 7, usage asked", joined_stream("\n\n"), 7, false},
      {"LF, usage not asked", joined_stream("\n\n"), 7, true},
      {"CRLF separators", joined_stream("\r\n\r\n"), 5, true},
      {"no blank line after the last event", joined_stream("\n\n", false), 64, false},
      {"one piece", joined_stream("\n\n"), 100000, true},
  };
  for (const auto& c : cases) {
    usage::StreamMeter meter("text/event-stream", 200, c.strip, 40);
    Relayed r = relay(meter, c.bytes, c.cut);
    bool done = false;
    auto chunks = chunk_lines(r.out, done);
    EXPECT_TRUE(done) << c.what;
    std::string text, reasoning, tool_args;
    bool usage_chunk = false;
    std::string finish;
    for (const auto& ch : chunks) {
      EXPECT_EQ(ch.value("object", ""), "chat.completion.chunk") << c.what;
      if (ch.contains("usage") && ch["choices"].empty()) usage_chunk = true;
      for (const auto& choice : ch["choices"]) {
        const auto& d = choice["delta"];
        if (d.contains("content") && d["content"].is_string()) text += d["content"].get<std::string>();
        if (d.contains("reasoning_content") && d["reasoning_content"].is_string())
          reasoning += d["reasoning_content"].get<std::string>();
        if (d.contains("tool_calls"))
          for (const auto& call : d["tool_calls"])
            if (call.contains("function") && call["function"].contains("arguments"))
              tool_args += call["function"]["arguments"].get<std::string>();
        if (choice["finish_reason"].is_string()) finish = choice["finish_reason"].get<std::string>();
      }
    }
    EXPECT_EQ(text, "Hello there") << c.what;
    EXPECT_EQ(tool_args, R"({"q":"x"})") << c.what;
    EXPECT_EQ(finish, "tool_calls") << c.what;
    EXPECT_EQ(usage_chunk, !c.strip) << c.what;
    auto used = meter.usage();
    EXPECT_EQ(used.kind, usage::Measured::Kind::Reported) << c.what;
    EXPECT_EQ(used.counts.input, std::uint64_t(doubles::kMessagesInputTokens)) << c.what;
    EXPECT_EQ(used.counts.output, std::uint64_t(doubles::kMessagesOutputTokens)) << c.what;
    // A piece that completes no event gives no item.
    if (c.cut < 10) EXPECT_LT(r.items, (c.bytes.size() + c.cut - 1) / c.cut) << c.what;
  }
}

TEST(AnthropicRelay, AnErrorPassesOnWithoutTheLastEvent) {
  TempHome home;
  ScopedEnv trace("TESSIVAR_ENGINE_TRACE", "1");
  usage::StreamMeter meter("text/event-stream", 200, true, 40);
  Relayed r = relay(meter, joined_stream("\n\n", false), 4096, true);
  EXPECT_TRUE(r.broke);
  EXPECT_EQ(r.out.find("[DONE]"), std::string::npos);
  // No trace for a broken stream.
  EXPECT_FALSE(std::filesystem::exists(paths::logs_dir() / "engine.log"));
}

std::vector<std::string> log_entries() {
  std::ifstream in(paths::logs_dir() / "engine.log");
  std::stringstream all;
  all << in.rdbuf();
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(all, line)) {
    // A line of the trace's text goes with the entry before it.
    if (line.rfind("  ", 0) == 0 && !entries.empty()) {
      entries.back() += "\n" + line;
      continue;
    }
    auto space = line.find(' ');
    entries.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return entries;
}

// Read anew at every stream end: unset writes nothing, any value the line,
// "text" the line with the head and tail of the text.
TEST(AnthropicRelay, TraceFollowsTheVariableAtEachEnd) {
  TempHome home;
  const std::string line =
      "anthropic stream: stop=tool_use blocks[text=1,thinking=1,tool_use=1] text=11 chars thinking=12 chars usage=";
  const struct {
    const char* value;
    std::size_t entries;
    bool text;
  } cases[] = {{nullptr, 0, false}, {"1", 1, false},    {"text", 2, true},
               {nullptr, 2, false}, {"\xff", 2, false}, {"", 3, false}};
  std::size_t before = 0;
  for (const auto& c : cases) {
    ScopedEnv trace("TESSIVAR_ENGINE_TRACE", c.value);
    usage::StreamMeter meter("text/event-stream", 200, true, 40);
    relay(meter, joined_stream("\n\n"), 33);
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), c.entries) << (c.value ? c.value : "unset");
    bool wrote = entries.size() > before;
    before = entries.size();
    if (!wrote) continue;
    EXPECT_EQ(entries.back().rfind(line, 0), 0u) << entries.back();
    bool has_text = entries.back().find("\n  head: Hello there\n  tail: Hello there") != std::string::npos;
    EXPECT_EQ(has_text, c.text) << entries.back();
  }
}

}  // namespace
}  // namespace tessivar::testing
