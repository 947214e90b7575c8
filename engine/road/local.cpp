#include "road/local.hpp"

#include "active_model/runtime_model.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "catalog/catalog.hpp"
#include "files/log.hpp"
#include "gpu/gpu.hpp"
#include "net/loopback_post.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "ollama/supervisor.hpp"
#include "road/links.hpp"
#include "road/usage_guard.hpp"
#include "runtime/lifecycle.hpp"
#include "usage/meter.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessivar::road {

namespace asio = boost::asio;
using active_model::target::Local;
using Kind = LocalFailure::Kind;

namespace {

constexpr std::string_view kDraftOff =
    "the model could not load with its draft model; retrying without it (Hub keeps this until the context window "
    "changes)";
constexpr std::string_view kSafeWindow =
    "the model could not load with the confirmed context window over the GPU limit; back to the safe window";

bool lists(const std::vector<std::string>& names, std::string_view model) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return active_model::same_model_name(n, model); });
}

// Whether the runtime holds `model` now: a model the supervisor's record
// lists while the record stands is resident with no call; any other is asked
// of the runtime, which renews the record.
asio::awaitable<bool> resident_now(api::AppState& state, std::string_view model) {
  if (auto names = state.runtime->resident.standing(); names && lists(*names, model)) co_return true;
  co_return lists(co_await ollama::read_resident(*state.runtime), model);
}

asio::awaitable<std::optional<std::uint64_t>> load_estimate(api::AppState& state, const std::string& model) {
  if (auto known = gpu::load_estimate(state.gpu, model)) co_return known;
  auto installed = co_await ollama::list_models(*state.runtime);
  if (!installed) co_return std::nullopt;
  for (const ollama::LocalModel& m : *installed)
    if (active_model::same_model_name(m.name, model)) co_return size_estimate(m.size);
  co_return std::nullopt;
}

asio::awaitable<Status<Failure>> prepare(api::AppState& state, const Local& target) {
  if (target.runtime_model == active_model::kActiveRuntimeModel)
    co_return co_await active_model::create_and_load(*state.models);
  co_return co_await active_model::create_session_model(*state.models, target.model, target.runtime_model);
}

// The answer body: each item beats the lease, then passes unchanged; at the
// inner stream's end the inner stream goes first (its usage guard books),
// then the lease ends "done", then the job. An answer that loaded its model
// and came whole tells the supervisor's record the model is in memory.
class LocalAnswer : public AnswerStream {
 public:
  LocalAnswer(std::unique_ptr<AnswerStream> inner, gpu::QueueHandle queue, gpu::LeaseGuard lease,
              runtime::ActivityGuard job, ollama::LocalRuntime& runtime, std::optional<std::string> loads)
      : queue_(std::move(queue)),
        runtime_(runtime),
        loads_(std::move(loads)),
        job_(std::move(job)),
        lease_(std::move(lease)),
        inner_(std::move(inner)) {}

  asio::awaitable<std::optional<AnswerItem>> next() override {
    if (!inner_) co_return std::nullopt;
    auto item = co_await inner_->next();
    if (item) {
      if (!*item) loads_.reset();
      if (lease_) gpu::heartbeat(queue_, lease_->id());
      co_return item;
    }
    inner_.reset();
    if (loads_) runtime_.resident.note_loaded(std::move(*loads_));
    lease_.reset();
    job_.reset();
    co_return std::nullopt;
  }

 private:
  // Declared so a drop ends them in the same order as the end does: the
  // inner stream (booking) first, then the lease, then the job.
  gpu::QueueHandle queue_;
  ollama::LocalRuntime& runtime_;
  std::optional<std::string> loads_;
  std::optional<runtime::ActivityGuard> job_;
  std::optional<gpu::LeaseGuard> lease_;
  std::unique_ptr<AnswerStream> inner_;
};

void complete_details(api::AppState& state, const Local& target, gpu::LeaseDetails& details) {
  details.model = target.model;
  if (auto entry = catalog::model_entry(*state.catalog, target.model)) details.model_name = entry->name;
}

}  // namespace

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
  co_return RuntimeAnswer{status, std::move(headers),
                          std::make_unique<ResponseAnswer<net::LoopbackStream>>(std::move(*stream))};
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

asio::awaitable<Result<LocalReply, LocalFailure>> local_forward(api::AppState& state, LocalAsk ask) {
  const std::optional<Local>& target = ask.target;
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  bool resident = false;
  if (target) {
    complete_details(state, *target, ask.gpu.details);
    resident = co_await resident_now(state, target->runtime_model);
    ask.gpu.details.resident = resident;
  }
  auto taken = co_await take_gpu(state, std::move(ask.gpu));
  if (!taken) co_return Err(LocalFailure{Kind::kLeft, 0, {}});
  gpu::LeaseGuard lease = std::move(taken->lease);

  bool needs_load = false;
  if (target) {
    // A grant at the enqueue with no switch leaves the runtime as it was a
    // moment ago; after a wait or a switch other work may have changed it.
    bool still = (taken->waited || taken->switched_from)
                     ? lists(co_await ollama::read_resident(*state.runtime), target->runtime_model)
                     : resident;
    needs_load = !still;
    if (needs_load)
      gpu::note_loaded(state.gpu, lease.id(), gpu::LoadNote::started(co_await load_estimate(state, target->model)));
    auto prepared = co_await prepare(state, *target);
    if (!prepared) co_return Err(LocalFailure{Kind::kUnprepared, 0, std::move(prepared).error().message});
  }

  for (int recoveries = 0;; ++recoveries) {
    // A model that must load may push others out of memory.
    if (needs_load || !target) ollama::note_memory_change();
    auto answer = co_await post_to_runtime(ask.path, ask.body);
    if (!answer) {
      // The next start check asks the runtime again instead of trusting it.
      state.runtime->forget_answered();
      state.runtime->resident.forget();
      co_return Err(LocalFailure{Kind::kUnreachable, 0, std::move(answer).error().message});
    }
    // The model the answer loads, when it comes whole with a success.
    std::optional<std::string> loads;
    if (needs_load) {
      ollama::note_memory_change();
      gpu::note_loaded(state.gpu, lease.id(), gpu::LoadNote::finished());
      needs_load = false;
      if (answer->status >= 200 && answer->status <= 299) loads = target->runtime_model;
    }
    int status = answer->status;
    // "model not found": the record was wrong about it; the next request
    // for it takes the full road.
    if (status == 404) state.runtime->resident.forget();
    if (target && status >= 500 && recoveries < kMaxRecoveries) {
      std::string text = (co_await read_whole(*answer->body)).value_or(std::string());
      bool retry = target->runtime_model == active_model::kActiveRuntimeModel &&
                   active_model::is_load_failure(static_cast<std::uint16_t>(std::min(status, 65535)), text) &&
                   co_await recover_load_failure(state);
      if (!retry) co_return Err(LocalFailure{Kind::kFailed, status, std::move(text)});
      auto prepared = co_await active_model::create_and_load(*state.models);
      if (!prepared) co_return Err(LocalFailure{Kind::kUnprepared, 0, std::move(prepared).error().message});
      continue;
    }

    std::unique_ptr<AnswerStream> inner = std::move(answer->body);
    if (ask.booking) {
      LocalBooking& b = *ask.booking;
      usage::StreamMeter meter(passed_content_type(answer->headers), passed_status(status), b.strip_usage,
                               b.prompt_size);
      inner = metered_stream(std::move(inner),
                             usage_guard_for(state, b.tags, std::move(b.model), source::Local{}, std::move(meter)));
    }
    co_return LocalReply{status, std::move(answer->headers),
                         std::make_unique<LocalAnswer>(std::move(inner), state.gpu, std::move(lease), std::move(job),
                                                       *state.runtime, std::move(loads))};
  }
}

}  // namespace tessivar::road
