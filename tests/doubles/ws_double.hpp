// doubles/ws_double: a scripted websocket server on 127.0.0.1 that speaks
// the real protocol (handshake, masking, framing, close), plain or over TLS
// with a certificate of the shared test CA. It answers plain HTTP requests
// too (200 "{}"), so it can stand for the whole backend of a sign-in. Tests
// script what it sends and assert on what it recorded: every handshake's
// headers and every frame it received.
#pragma once

#include "doubles/http_double.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::doubles {

struct WsReceived {
  enum class Kind { kText, kBinary, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;   // text in full, ping and pong payloads, a close's reason
  std::size_t size = 0;  // the payload's size (binary data is not kept)
  std::optional<std::uint16_t> close_code;
};

class WsDouble {
 public:
  // Texts to send after a text frame arrives, given that frame.
  using Responder = std::function<std::vector<std::string>(const std::string& text)>;
  // The same, told which connection the frame came on.
  using IndexedResponder = std::function<std::vector<std::string>(std::size_t index, const std::string& text)>;

  // With `tls_names`, TLS with a fresh certificate for those DNS names and
  // `tls_ips`.
  explicit WsDouble(std::optional<std::vector<std::string>> tls_names = std::nullopt,
                    std::vector<std::string> tls_ips = {"127.0.0.1"});
  ~WsDouble();
  WsDouble(const WsDouble&) = delete;
  WsDouble& operator=(const WsDouble&) = delete;

  bool ok() const;
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS): the backend's base address.
  std::string base_url() const;

  // Sent to every new connection right after its handshake.
  void set_greeting(std::vector<std::string> texts);
  // Upgrade requests from now on get this HTTP status and no websocket,
  // and count as plain requests; none: they are accepted again.
  void decline_upgrades(std::optional<unsigned> status);
  void set_responder(Responder responder);
  void set_indexed_responder(IndexedResponder responder);

  // Websocket connections accepted so far; the newest is the last index.
  std::size_t connections() const;
  // Waits until `count` connections were accepted.
  bool wait_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The upgrade request of connection `index`.
  ReceivedRequest handshake(std::size_t index) const;
  std::vector<WsReceived> received(std::size_t index) const;
  // The text frames of connection `index`, in order.
  std::vector<std::string> texts(std::size_t index) const;
  // Whether connection `index` has ended (either side).
  bool ended(std::size_t index) const;
  // The plain HTTP requests answered.
  std::vector<ReceivedRequest> http_requests() const;

  // Acting on connection `index`, in the order called.
  void send_text(std::size_t index, std::string text);
  void send_binary(std::size_t index, std::string bytes);
  void ping(std::size_t index, std::string payload);
  void close(std::size_t index, std::optional<std::uint16_t> code, std::string reason = {});
  // Ends the TCP connection without a close frame.
  void drop(std::size_t index);
  // Ends the TCP connection with a reset.
  void reset(std::size_t index);
  // Reads nothing more: pings go unanswered, and the peer's writes stall once
  // the socket buffers are full.
  void stop_reading(std::size_t index);
  // Writes `bytes` to the connection as they are, past the websocket layer:
  // a frame the library would never send. For a connection that stopped
  // reading (the library's own state is ended by then).
  void send_raw(std::size_t index, std::string bytes);
  // One unmasked text frame of `payload`, whatever bytes it holds (under
  // 126 of them).
  static std::string text_frame(std::string_view payload);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessivar::doubles
