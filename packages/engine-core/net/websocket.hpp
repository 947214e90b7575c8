// net/websocket: the websocket client of the outbound layer (the phone
// relay, dictation). Owns the connect (TLS with SNI and certificate and host
// checks against the system store; plain ws:// to this computer only), the
// one reader of a connection and its writing half, and the text frame and
// address forms both users share. Beast stays in the .cpp.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::net {

// A phone's chat body may be 12 MiB, and its JSON text holds more.
inline constexpr std::size_t kWsMessageLimit = 16 * 1024 * 1024;
// How long a close of ours waits for the peer's close frame before the
// connection is torn down without it.
inline constexpr std::chrono::seconds kWsCloseLimit{5};

// An outgoing frame. A close carries `data` as its reason, and no payload
// at all when `close_code` is absent.
struct WsFrame {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;
  std::optional<std::uint16_t> close_code;
};

// What the reader delivers: messages in order, then one of three endings,
// which every later read repeats.
struct WsEvent {
  enum class Kind {
    kText,
    kBinary,
    kClosed,  // the peer's close frame; `data` its reason
    kEnded,   // the stream ended without a close frame
    kFailed,  // a read error; `data` the library's description
  };
  Kind kind = Kind::kText;
  std::string data;
  std::optional<std::uint16_t> close_code;

  bool ending() const { return kind != Kind::kText && kind != Kind::kBinary; }
};

struct WsCore;

// The reading half. The connection lives as long as it: dropping it tears
// the socket down, and the writing half's calls fail from then on.
class WsReader {
 public:
  explicit WsReader(std::shared_ptr<WsCore> core);
  WsReader(WsReader&&) noexcept;
  WsReader& operator=(WsReader&&) noexcept;
  ~WsReader();

  // The next event. A cancelled wait loses nothing: it ends with
  // operation_aborted thrown, and the event stays for the next call.
  boost::asio::awaitable<WsEvent> next();
  // Frames of any kind heard so far, control frames included: a peer that
  // answers nothing at all is seen by this number standing still.
  std::uint64_t heard() const;

 private:
  void shut_down();
  std::shared_ptr<WsCore> core_;
  std::optional<WsEvent> ending_;
};

// The writing half, for one writer at a time.
class WsWriter {
 public:
  explicit WsWriter(std::shared_ptr<WsCore> core);

  // Sends the frame and waits until it is written; the error is the
  // library's description. A close sends the close frame and waits for the
  // peer's answer, the connection's end, or kWsCloseLimit.
  boost::asio::awaitable<Status<std::string>> send(WsFrame frame);

 private:
  std::shared_ptr<WsCore> core_;
};

struct WsConnection {
  WsReader reader;
  WsWriter writer;
};

struct WsConnectOptions {
  // One limit over resolving, TCP, TLS and the handshake; none: no limit.
  std::optional<std::chrono::milliseconds> limit;
  std::size_t message_limit = kWsMessageLimit;
  // Who answers the upgrade, as a failed upgrade's text names it: "the
  // speech service".
  std::string service = "the service";
};

// The codes of a failed connect: its limit passed, or anything else.
inline constexpr std::string_view kWsTimedOut = "ws_timed_out";
inline constexpr std::string_view kWsFailed = "ws_failed";

// Opens ws:// or wss:// `url`: a handshake with only the headers it needs
// (no User-Agent, no subprotocol). The failure's message is a description
// for the user; an upgrade that fails or is turned down is told in words of
// ours naming options.service, never the library's. An address refused
// before any connect is invalid, the rest unavailable.
boost::asio::awaitable<Result<WsConnection, Failure>> ws_connect(std::string url, WsConnectOptions options = {});

// The value's compact JSON text (keys in order) as one text frame.
WsFrame text_message(const nlohmann::json& value);

// A websocket address of the backend: `backend_url` with every trailing "/"
// removed, "https://" to "wss://", "http://" to "ws://", then `path`.
std::string ws_address(std::string_view backend_url, std::string_view path);

}  // namespace tessivar::net
