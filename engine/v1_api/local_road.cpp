#include "v1_api/local_road.hpp"

#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "catalog/catalog.hpp"
#include "files/log.hpp"
#include "gpu_api/switch.hpp"
#include "json/members.hpp"
#include "json/value.hpp"
#include "net/loopback_post.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "road/links.hpp"
#include "road/rewrite.hpp"
#include "road/sessions.hpp"
#include "road/usage_guard.hpp"
#include "usage/meter.hpp"
#include "usage/request.hpp"
#include "v1_api/v1_api.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::v1_api {

namespace asio = boost::asio;
using active_model::target::Local;

namespace {

constexpr std::string_view kRemovedFromCatalog =
    "The model in use was removed from the Tessivar catalog. Pick another model in Tessivar Hub > Settings > Models.";
constexpr std::string_view kPickedNotInCatalog =
    "The model picked for this session is not in the Tessivar catalog. Pick another one.";
constexpr std::string_view kNotOnComputer =
    "The model picked for this session is not on this computer. Download it in Tessivar Hub > Settings > Models or "
    "pick another one.";
constexpr std::string_view kNotJson = "The body must be JSON.";
constexpr std::string_view kCatalogOnly = "Only models from the Tessivar catalog can be used.";
constexpr std::string_view kDraftOff =
    "the model could not load with its draft model; retrying without it (Hub keeps this until the context window "
    "changes)";
constexpr std::string_view kSafeWindow =
    "the model could not load with the confirmed context window over the GPU limit; back to the safe window";

bool lists(const std::vector<std::string>& names, std::string_view model) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return active_model::same_model_name(n, model); });
}

// In the catalog and on this computer. The active model counts as present:
// choosing it checked that; a picked one must be installed or made already.
asio::awaitable<std::optional<api::ErrorReply>> check_model(api::AppState& state, const Local& target) {
  bool active = !target.choice;
  if (!catalog::contains(*state.catalog, target.model)) {
    if (active) co_return api::error(403, "not_in_catalog", kRemovedFromCatalog);
    co_return api::error(409, "model_unavailable", kPickedNotInCatalog);
  }
  if (active || active_model::is_verified_local(*state.models, target.runtime_model)) co_return std::nullopt;
  auto installed = co_await ollama::list_models(*state.runtime);
  if (installed) {
    for (const ollama::LocalModel& m : *installed)
      if (active_model::same_model_name(m.name, target.model)) co_return std::nullopt;
  }
  co_return api::error(409, "model_unavailable", kNotOnComputer);
}

// The bytes a chat or completion request sends, and what its meter needs.
struct ChatBody {
  std::string bytes;
  bool strip_usage = false;
  std::uint64_t prompt_size = 0;
};

Result<ChatBody, api::ErrorReply> chat_body(const Local& target, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Err(api::error(400, "invalid_request", kNotJson));
  road::rewrite_for_local(*parsed, target.runtime_model, target.effort);
  bool strip = usage::ask_stream_usage(*parsed);
  std::uint64_t prompt = usage::prompt_size(*parsed);
  return ChatBody{json::write_compact(*parsed), strip, prompt};
}

std::optional<api::ErrorReply> check_embeddings(api::AppState& state, std::string_view body) {
  auto parsed = json::parse(body);
  auto model = parsed ? body_model(*parsed) : std::nullopt;
  if (!model || !catalog::contains(*state.catalog, *model)) return api::error(403, "not_in_catalog", kCatalogOnly);
  return std::nullopt;
}

asio::awaitable<std::optional<std::uint64_t>> load_estimate(api::AppState& state, const std::string& model) {
  if (auto known = gpu::load_estimate(state.gpu, model)) co_return known;
  auto installed = co_await ollama::list_models(*state.runtime);
  if (!installed) co_return std::nullopt;
  for (const ollama::LocalModel& m : *installed)
    if (active_model::same_model_name(m.name, model)) co_return size_estimate(m.size);
  co_return std::nullopt;
}

asio::awaitable<Status<std::string>> prepare(api::AppState& state, const Local& target) {
  if (target.runtime_model == active_model::kActiveRuntimeModel)
    co_return co_await active_model::create_and_load(*state.models);
  co_return co_await active_model::create_session_model(*state.models, target.model, target.runtime_model);
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

class LocalAnswer : public road::AnswerStream {
 public:
  LocalAnswer(std::unique_ptr<road::AnswerStream> inner, gpu::QueueHandle queue, gpu::LeaseGuard lease,
              runtime::ActivityGuard job)
      : queue_(std::move(queue)), job_(std::move(job)), lease_(std::move(lease)), inner_(std::move(inner)) {}

  asio::awaitable<std::optional<road::AnswerItem>> next() override {
    if (!inner_) co_return std::nullopt;
    auto item = co_await inner_->next();
    if (item) {
      if (lease_) gpu::heartbeat(queue_, lease_->id());
      co_return item;
    }
    inner_.reset();
    lease_.reset();
    job_.reset();
    co_return std::nullopt;
  }

 private:
  // Declared so a drop ends them in the same order as the end does: the
  // inner stream (booking) first, then the lease, then the job.
  gpu::QueueHandle queue_;
  std::optional<runtime::ActivityGuard> job_;
  std::optional<gpu::LeaseGuard> lease_;
  std::unique_ptr<road::AnswerStream> inner_;
};

}  // namespace

std::optional<gpu::GpuPriority> parse_priority(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return gpu::parse_priority(*text);
}

std::optional<std::string> body_model(const nlohmann::json& body) {
  const std::string* model = json::string_member(body, "model");
  return model ? std::optional<std::string>(*model) : std::nullopt;
}

std::optional<std::uint64_t> size_estimate(std::optional<std::uint64_t> size_bytes) {
  if (!size_bytes) return std::nullopt;
  return *size_bytes / kLoadBytesPerMs + kLoadBaseMs;
}

asio::awaitable<Result<RuntimeAnswer, net::HttpError>> post_to_runtime(std::string_view path, std::string body) {
  auto stream = co_await net::loopback_post(ollama::port(), "/v1/" + std::string(path),
                                            {{"content-type", "application/json"}}, std::move(body));
  if (!stream) co_return Err(std::move(stream).error());
  int status = stream->status();
  net::HttpHeaders headers = stream->headers();
  co_return RuntimeAnswer{status, std::move(headers), std::make_unique<road::ResponseAnswer<net::LoopbackStream>>(std::move(*stream))};
}

asio::awaitable<bool> recover_load_failure(api::AppState& state) {
  if (active_model::disable_draft(*state.models)) {
    main::log(kDraftOff);
    co_return true;
  }
  if (!active_model::revert_to_safe_context(*state.models)) co_return false;
  main::log(kSafeWindow);
  (void)co_await state.road_links->announce_llm_status(state);
  co_return true;
}

std::unique_ptr<road::AnswerStream> local_answer_body(std::unique_ptr<road::AnswerStream> inner, gpu::QueueHandle queue,
                                                      gpu::LeaseGuard lease, runtime::ActivityGuard job) {
  return std::make_unique<LocalAnswer>(std::move(inner), std::move(queue), std::move(lease), std::move(job));
}

asio::awaitable<api::Reply> local_route(api::AppState& state, const road::RequestTags& tags,
                                        std::optional<Local> target, std::string path,
                                        const std::vector<api::Header>& headers, std::string body) {
  ChatBody sent;
  if (target) {
    if (auto refused = co_await check_model(state, *target)) co_return std::move(*refused);
    road::note_session(state, tags.app, tags.run, tags.label, target->choice, target->model, "local",
                       target->effort);
    auto rewritten = chat_body(*target, body);
    if (!rewritten) co_return std::move(rewritten).error();
    sent = std::move(*rewritten);
  } else {
    if (auto refused = check_embeddings(state, body)) co_return std::move(*refused);
    sent.bytes = std::move(body);
  }

  gpu::GpuPriority priority =
      parse_priority(road::header_text(headers, "x-engine-priority")).value_or(gpu::GpuPriority::Interactive);
  std::string label = road::header_text(headers, "x-engine-label").value_or(target ? "chat" : "embeddings");
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);

  gpu::LeaseDetails details{.run = tags.run};
  if (target) {
    details.model = target->model;
    if (auto entry = catalog::model_entry(*state.catalog, target->model)) details.model_name = entry->name;
    details.resident = lists(co_await ollama::loaded_models(), target->runtime_model);
  }
  gpu::GpuTicket lease = gpu::enqueue(state.gpu, gpu::GpuKind::Llm, priority, tags.app, label, details, false);
  std::optional<gpu::GpuKind> switched_from = co_await gpu::wait_granted(lease);
  // The app left while queued: the ticket's drop records it cancelled.
  if (co_await cancelled()) co_return api::empty_reply(499);
  co_await gpu_api::free_gpu_for_switch(state, switched_from);

  bool needs_load = false;
  if (target) {
    needs_load = !lists(co_await ollama::loaded_models(), target->runtime_model);
    if (needs_load) gpu::note_loaded(state.gpu, lease.id(), gpu::LoadNote::started(co_await load_estimate(state, target->model)));
    auto prepared = co_await prepare(state, *target);
    if (!prepared) co_return api::error_owned(503, "runtime_unavailable", std::move(prepared).error());
  }

  int recoveries = 0;
  for (;;) {
    auto answer = co_await post_to_runtime(path, sent.bytes);
    if (!answer) {
      // The next start check asks the runtime again instead of trusting it.
      state.runtime->forget_answered();
      co_return api::error_owned(502, "runtime_error", std::move(answer).error().message);
    }
    if (needs_load) {
      gpu::note_loaded(state.gpu, lease.id(), gpu::LoadNote::finished());
      needs_load = false;
    }
    int status = answer->status;
    if (target && status >= 500 && recoveries < kMaxRecoveries) {
      std::string text = (co_await road::read_whole(*answer->body)).value_or(std::string());
      bool retry = target->runtime_model == active_model::kActiveRuntimeModel &&
                   active_model::is_load_failure(static_cast<std::uint16_t>(std::min(status, 65535)), text) &&
                   co_await recover_load_failure(state);
      if (!retry) {
        co_return api::json_text_reply(road::passed_status(status), std::move(text));
      }
      ++recoveries;
      auto prepared = co_await active_model::create_and_load(*state.models);
      if (!prepared) co_return api::error_owned(503, "runtime_unavailable", std::move(prepared).error());
      continue;
    }

    api::Reply reply;
    reply.status = road::passed_status(status);
    std::string type = road::passed_content_type(answer->headers);
    reply.set_header("Content-Type", type);
    std::unique_ptr<road::AnswerStream> inner = std::move(answer->body);
    if (target) {
      usage::StreamMeter meter(type, reply.status, sent.strip_usage, sent.prompt_size);
      auto guard = road::usage_guard_for(state, tags, target->model, road::source::Local{}, std::move(meter));
      inner = road::metered_stream(std::move(inner), std::move(guard));
    }
    reply.stream = road::reply_body(local_answer_body(std::move(inner), state.gpu, std::move(lease), std::move(job)));
    co_return reply;
  }
}

}  // namespace tessivar::v1_api
