/*
 * Relays a short list of the runtime's own endpoints to apps. A request is first held against the
 * list, then the runtime is started if needed, an unload waits for the GPU, and the call is
 * forwarded with its original body. The reply's status and content type are passed on, and
 * RuntimeRelay streams the body. The job guard and any GPU lease move into the relay, so they last
 * as long as the body does and not just until the handler returns.
 */
#include "runtime_api/passthrough.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "catalog/catalog.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "ollama/pull.hpp"
#include "ollama/supervisor.hpp"
#include "road/answer_stream.hpp"
#include "road/gpu_switch.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime_api/runtime_api.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace tessivar::runtime_api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotAvailable = "This runtime endpoint is not available.";

// Visible ASCII, tab and space allowed: what a header value may be to pass.
bool is_visible_ascii(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7E). An empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A body that was not JSON arrives as null and simply has no members, so the checks below take it
// without a test of their own. The pointer is into the body and lasts only as long as it does.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The runtime's body piece by piece: the lease kept alive with each, a
// pull's lines read for progress, and the guards held until the end.
class RuntimeRelay : public api::ReplyStream {
 public:
  RuntimeRelay(api::AppState& state, runtime::ActivityGuard job, std::optional<gpu::LeaseGuard> lease,
               std::optional<std::string> model, std::unique_ptr<net::HttpClient> client, net::HttpStream stream)
      : bus_(state.events),
        gpu_(state.gpu),
        job_(std::move(job)),
        lease_(std::move(lease)),
        model_(std::move(model)),
        reader_(ollama::PullReader::Clock::now()),
        client_(std::move(client)),
        stream_(std::move(stream)) {}

  // A failed read and the regular end both finish the body with an empty optional; broke_off() is
  // what tells them apart afterwards. Once ended_ is set the stream is not read again.
  asio::awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    auto piece = co_await stream_.read();
    if (!piece || !*piece) {
      broken_ = !piece;
      end();
      co_return std::nullopt;
    }
    if (lease_) gpu::heartbeat(gpu_, lease_->id());
    // Progress is read before the piece is moved out, since read_progress looks at the same
    // string. The app gets the bytes unchanged.
    if (model_) read_progress(**piece);
    co_return std::move(**piece);
  }
  bool broke_off() const override { return broken_; }

 private:
  // A piece can stop in the middle of a line, so the splitter carries state from one call to the
  // next. A line with an error publishes the failure and no progress; a line with neither
  // publishes nothing.
  void read_progress(std::string_view piece) {
    for (const std::string& text : lines_.feed(piece)) {
      auto line = reader_.read(text, ollama::PullReader::Clock::now());
      if (!line) continue;
      if (line->error) runtime::publish(bus_, "model.pull", ollama::pull_failure_event(*model_, *line->error));
      else if (line->publish)
        runtime::publish(bus_, "model.pull", ollama::pull_progress_event(*model_, *line->publish));
    }
  }
  // Lease and job are let go as soon as the body ends, even if the reply object lives on for a
  // while. A relay dropped early releases them through its destructor, in the same order: lease
  // first, then job.
  void end() {
    ended_ = true;
    lease_.reset();
    job_.reset();
  }

  runtime::EventBus bus_;
  gpu::QueueHandle gpu_;
  std::optional<runtime::ActivityGuard> job_;
  std::optional<gpu::LeaseGuard> lease_;
  std::optional<std::string> model_;
  ollama::LineSplitter lines_;
  ollama::PullReader reader_;
  std::unique_ptr<net::HttpClient> client_;  // outlives the stream it runs
  net::HttpStream stream_;
  bool ended_ = false;
  bool broken_ = false;
};

}  // namespace

// Paths outside "api/" get 404, known-looking ones that are not relayed get 403. Paths are
// compared whole and together with the method, so GET on api/pull falls through to the last
// refusal just as POST on api/chat does.
std::optional<api::ErrorReply> passthrough_refusal(api::Method method, std::string_view path,
                                                   const nlohmann::json& body, const catalog::Catalog& catalog) {
  using api::Method;
  if (path.size() < 4 || !path.starts_with("api/") || path.find("..") != std::string_view::npos)
    return api::error(404, "not_found", "Unknown runtime endpoint.");
  bool listed = (method == Method::Get && (path == "api/tags" || path == "api/ps" || path == "api/version")) ||
                (method == Method::Post && path == "api/show") || (method == Method::Delete && path == "api/delete");
  if (listed) return std::nullopt;
  if (method == Method::Post && path == "api/pull") {
    auto model = pulled_model(body);
    // The name checked here comes from the same function that later names the pull in its progress
    // events, so both speak of the same model.
    if (model && catalog::find_model(catalog, *model) != nullptr) return std::nullopt;
    return api::error(403, "not_allowed", "Only models from the Tessivar catalog can be downloaded.");
  }
  if (method == Method::Post && path == "api/generate") {
    if (is_unload_request(body)) return std::nullopt;
    return api::error(403, "not_allowed", "Use the chat endpoint; it runs the model picked in Tessivar Hub.");
  }
  return api::error(403, "not_allowed", kNotAvailable);
}

// With keep_alive 0 and no prompt the body passes; adding the prompt "hi" makes it a real
// generation and it is refused. Even an empty "images" list disqualifies it, because only the
// key's presence is tested. A keep_alive of 0.0 or "0s" does not count as zero.
bool is_unload_request(const nlohmann::json& body) {
  const nlohmann::json* keep = member(body, "keep_alive");
  bool zero = keep != nullptr && ((keep->is_number_integer() && keep->get<std::int64_t>() == 0) ||
                                  (keep->is_number_unsigned() && keep->get<std::uint64_t>() == 0) ||
                                  (keep->is_string() && keep->get<std::string>() == "0"));
  const nlohmann::json* prompt = member(body, "prompt");
  bool no_prompt = prompt == nullptr || !prompt->is_string() || prompt->get<std::string>().empty();
  return zero && no_prompt && member(body, "images") == nullptr;
}

// A "model" that is not text does not end the search: "name" is still tried.
std::optional<std::string> pulled_model(const nlohmann::json& body) {
  for (const char* key : {"model", "name"})
    if (const nlohmann::json* v = member(body, key); v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The match is exact and case-sensitive. An unknown word gets the same priority as no header, so a
// misspelt one does not fail the request.
gpu::GpuPriority passthrough_priority(const std::string* header) {
  if (header == nullptr) return gpu::GpuPriority::Interactive;
  if (*header == "image") return gpu::GpuPriority::Image;
  if (*header == "video") return gpu::GpuPriority::Video;
  if (*header == "background") return gpu::GpuPriority::Background;
  return gpu::GpuPriority::Interactive;
}

std::string passthrough_label(const std::string* header) {
  return header != nullptr && is_visible_ascii(*header) ? *header : "model";
}

namespace {

// The order of the checks matters: a refused call is answered before ensure_running, so it never
// starts the runtime.
asio::awaitable<api::Reply> passthrough(api::AppState& state, const api::Caller& caller, api::Request& req) {
  std::string path(req.param("path"));
  auto parsed = json::parse(req.body);
  nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
  if (auto refusal = passthrough_refusal(req.method, path, body, *catalog::snapshot(*state.catalog)))
    co_return std::move(*refusal);
  if (!ollama::is_installed()) co_return api::error(409, "runtime_not_installed", "Install the local runtime first.");
  if (auto running = co_await ollama::ensure_running(*state.runtime); !running)
    co_return api::error_owned(503, "runtime_unavailable", std::move(running).error().message);

  // The job is held from before the wait for the GPU, so the queueing time counts as activity too.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  std::optional<gpu::LeaseGuard> lease;
  // The refusal above lets a generate call through only when it unloads, so this is the one path
  // that needs a lease.
  if (path == "api/generate") {
    auto taken = co_await road::take_gpu(state, {.priority = passthrough_priority(req.header("x-engine-priority")),
                                                 .app = caller.app,
                                                 .label = passthrough_label(req.header("x-engine-label"))});
    if (!taken) co_return std::move(taken).error();
    lease.emplace(std::move(taken->lease));
  }
  // Being set is what switches on progress reading in the relay; for other paths it stays empty
  // and the body is not parsed.
  std::optional<std::string> model = path == "api/pull" ? pulled_model(body) : std::nullopt;

  auto built = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!built) co_return api::error_owned(502, "runtime_error", built.error().message);
  // On the heap the client keeps its address while ownership moves into the relay next to the
  // stream it runs.
  auto client = std::make_unique<net::HttpClient>(std::move(*built));
  net::HttpRequest forward;
  forward.method = std::string(api::method_name(req.method));
  forward.url = ollama::base_url() + "/" + path;
  forward.headers = {{"Content-Type", "application/json"}};
  // The original bytes go out, not the parsed body written anew. Of the headers only the content
  // type is set; the app's own are not forwarded.
  forward.body = std::move(req.body);
  // Any call but a read may load or unload models: before it and once it
  // answered, a read of the loaded models taken earlier no longer stands.
  bool changes = req.method != api::Method::Get;
  if (changes) ollama::note_memory_change();
  auto stream = co_await client->open(std::move(forward));
  // This comes before the failure check, because a call that failed on the way back may still have
  // changed what is loaded.
  if (changes) ollama::note_memory_change();
  if (!stream) co_return api::error_owned(502, "runtime_error", stream.error().message);

  api::Reply reply;
  // An error status from the runtime is passed on like any other; 502 is kept for when no reply
  // could be opened at all.
  reply.status = static_cast<std::uint16_t>(stream->status());
  reply.set_header("Content-Type", road::passed_content_type(stream->headers()));
  reply.stream = std::make_unique<RuntimeRelay>(state, std::move(job), std::move(lease), std::move(model),
                                                std::move(client), std::move(*stream));
  co_return reply;
}

}  // namespace

// Any method is routed here, so a wrong method is answered by the refusals above and not by the
// router.
void register_passthrough(api::Router& r) { r.any("/ollama/{*path}", passthrough); }

}  // namespace tessivar::runtime_api
