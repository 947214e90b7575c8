// doubles/endpoint_doubles: custom chat endpoints over TLS on 127.0.0.1, as
// an app's user adds them: one speaking the OpenAI style (/chat/completions,
// /completions, /models) and one the Anthropic Messages API (/v1/messages,
// /v1/models). Their
// certificates name the test host names given (signed by the shared test
// CA), so the engine reaches them through TESSIVAR_TEST_PUBLIC_HOSTS with
// host-name checks on. Both record every request they read.
#pragma once

#include "doubles/http_double.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::doubles {

// What the OpenAI-style double reports as usage when asked.
inline constexpr int kEndpointPromptTokens = 11;
inline constexpr int kEndpointCompletionTokens = 7;
// What the Messages double reports: input at the start, output at the end.
inline constexpr int kMessagesInputTokens = 25;
inline constexpr int kMessagesOutputTokens = 9;

// Keeps a chunked stream open with ": keep-alive" comments until the client
// goes (or the double stops, or 15 s pass), so a test can leave mid-stream.
void hold_stream(Connection& c);

// The answer to a model list request: GET <address>/models on the
// OpenAI-style double, GET /v1/models on the Messages one.
struct ModelsAnswer {
  int status = 200;
  std::string body = R"({"data":[{"id":"model-a"},{"id":"model-b"}],"object":"list"})";
  std::string content_type = "application/json";
};

// The host names and the CA file of a TLS endpoint double, and the model
// list both kinds serve.
class TlsEndpoint {
 public:
  void set_models_answer(ModelsAnswer answer);
  bool ok() const { return http_ != nullptr; }
  std::uint16_t port() const { return http_->port(); }
  // "https://<host>:<port><path>".
  std::string address(std::string_view host, std::string_view path = "") const;
  std::vector<ReceivedRequest> received() const { return http_->received(); }
  int connections() const { return http_->connections(); }
  // The shared test CA: point CURL_CA_BUNDLE here.
  static std::filesystem::path ca_file();

 protected:
  TlsEndpoint() = default;
  void start(const std::vector<std::string>& hosts, Handler handler);
  void reply_models(Connection& c) const;
  std::unique_ptr<HttpDouble> http_;
  mutable std::mutex models_mu_;
  ModelsAnswer models_;
};

class OpenAiEndpointDouble : public TlsEndpoint {
 public:
  enum class Mode {
    kNormal,          // whole or streamed as asked; the usage chunk only when asked for
    kRefuseUsageAsk,  // 400 naming "Stream_Options" to a request that asks for stream usage
    kUnprocessable,   // 422 naming neither word to a request that asks for stream usage
    kServerError,     // 500 with an error body
    kNoContentType,   // a whole answer without a content-type header
    kRedirect,        // 307 to /moved on this double
    kHold,            // one content chunk, then the stream stays open until the client goes
  };
  explicit OpenAiEndpointDouble(std::vector<std::string> hosts = {"api.one.example.com"});
  void set_mode(Mode mode) { mode_ = mode; }

 private:
  void handle(const ReceivedRequest& req, Connection& c);
  std::atomic<Mode> mode_{Mode::kNormal};
};

class AnthropicEndpointDouble : public TlsEndpoint {
 public:
  enum class Mode {
    kNormal,           // whole or streamed (thinking, text and tool-use blocks)
    kCrlf,             // the stream's events end in "\r\n\r\n"
    kNoLastBlankLine,  // the stream's last event lacks its blank line
    kErrorEvent,       // an "error" event after the first text delta ends the stream
    kUnauthorized,     // 401 with a Messages error body
    kHtml,             // 200 with an HTML page
    kHold,             // the first events, then the stream stays open until the client goes
  };
  // Requests without an anthropic-version get 400 (tests read the version
  // from received()); with `key` set, a request that sends it neither as
  // x-api-key nor as a Bearer token gets 401.
  explicit AnthropicEndpointDouble(std::vector<std::string> hosts = {"api.claude.example.com"}, std::string key = {});
  void set_mode(Mode mode) { mode_ = mode; }

  // The events of a streamed answer, in order, each without its separator.
  static std::vector<std::string> stream_events(std::string_view model);
  // The whole answer.
  static std::string whole_answer(std::string_view model);

 private:
  void handle(const ReceivedRequest& req, Connection& c);
  std::string key_;
  std::atomic<Mode> mode_{Mode::kNormal};
};

}  // namespace tessivar::doubles
