// The copy of a runner's standard error into the engine log. The reader
// keeps no more of a line than the log can show, so a runner that writes
// one endless line costs the engine a bounded buffer.
#include "darovo_api/darovo_api.hpp"

#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "files/log.hpp"
#include "net/redact.hpp"
#include "platform/pipe_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

// The bytes of a code point that the cap cut off at its start, so the kept
// part is judged without them.
std::size_t cut_tail(std::string_view bytes) {
  std::size_t back = 0;
  while (back < 3 && back < bytes.size() &&
         (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == bytes.size()) return 0;
  auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
  std::size_t need = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? back + 1 : 0;
}

std::string log_text(std::string_view line, const std::vector<std::string>& secrets) {
  nlohmann::json text = std::string(utf8::first_chars(line, kStderrLineChars));
  darovo::flights::mask_secrets(text, secrets);
  return net::redact(text.get_ref<const std::string&>());
}

}  // namespace

boost::asio::awaitable<void> log_runner_stderr(platform::Fd stderr_pipe, std::string flight_id,
                                               std::vector<std::string> secrets) {
  process::PipeLineReader reader(co_await boost::asio::this_coro::executor, std::move(stderr_pipe), kStderrLineBytes);
  for (std::uint64_t number = 1;; ++number) {
    auto line = co_await reader.next();
    if (!line) co_return;
    std::string_view kept = line->bytes;
    if (line->dropped > 0) kept.remove_suffix(cut_tail(kept));
    else if (kept.ends_with('\r')) kept.remove_suffix(1);
    if (!utf8::is_valid(kept)) co_return;
    if (number <= kStderrLines) main::log("darovo runner " + flight_id + ": " + log_text(kept, secrets));
  }
}

}  // namespace tessivar::darovo_api
