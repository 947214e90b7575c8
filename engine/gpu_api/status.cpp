/*
 * Two readings of the GPU are put together here. get_hardware starts from the GPUs in the
 * runtime's log and lays live free memory over the CUDA ones, matched by name. get_gpu tries
 * NVIDIA's rows, then the platform's counters, then an estimate from the log, and moves on only
 * while the list is empty. Log and counter reads run on the blocking pool. A failed counter read
 * or an unusable /api/ps answer counts as empty or zero instead of failing the request.
 */
#include "gpu_api/status.hpp"

#include "api/app_state.hpp"
#include "base/ascii.hpp"
#include "base/saturating.hpp"
#include "gpu/gpu.hpp"
#include "hardware/nvidia.hpp"
#include "hardware/runtime_gpus.hpp"
#include "json/value.hpp"
#include "ollama/ollama.hpp"
#include "platform/gpu_counters.hpp"
#include "platform/memory.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::gpu_api {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The runtime's /api/ps on the estimate path; a runtime that takes longer
// counts as holding nothing.
constexpr std::chrono::seconds kLoadedLimit{2};

bool is_cuda(const hardware::RuntimeGpu& gpu) { return ascii::iequals(gpu.library, "cuda"); }

Json runtime_gpu_value(const hardware::RuntimeGpu& g) {
  return {{"available", g.available}, {"integrated", g.integrated},
          {"library", g.library},     {"liveAvailable", g.live_available ? Json(*g.live_available) : Json(nullptr)},
          {"name", g.name},           {"total", g.total}};
}

// JSON has no NaN or infinity, so such a reading becomes null, just like a missing one.
Json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

// `live` tells a measured figure from one worked out from the log.
Json vram_entry(bool live, const std::string& name, std::uint64_t total, std::uint64_t used) {
  return {{"live", live}, {"name", name}, {"total", total}, {"used", used}};
}

// Bytes the runtime's loaded models hold on the GPU, by their size_vram.
asio::awaitable<std::uint64_t> loaded_model_memory() {
  // Asked first, so that a runtime that does not answer is not sent the /api/ps request.
  if (!co_await ollama::ping()) co_return 0;
  auto reply = co_await ollama::runtime_get("/api/ps", kLoadedLimit);
  if (!reply) co_return 0;
  auto body = json::parse(reply->body);
  if (!body || !body->is_object()) co_return 0;
  auto models = body->find("models");
  if (models == body->end() || !models->is_array()) co_return 0;
  std::uint64_t sum = 0;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto vram = m.find("size_vram");
    // A missing, negative or fractional size is skipped, and the sum stops at the maximum instead
    // of wrapping round.
    if (vram != m.end() && vram->is_number_unsigned()) sum = saturating::add(sum, vram->get<std::uint64_t>());
  }
  co_return sum;
}

// Without a live source: what the runtime's log said was free, less what its
// loaded models hold now (counted on the first discrete GPU).
asio::awaitable<Json> estimated_vram(api::AppState& state) {
  auto gpus = co_await runtime::on_pool(*state.blocking, [] { return hardware::runtime_gpus(ollama::read_log()); });
  Json vram = Json::array();
  // With no discrete GPU the list stays empty and the runtime is not asked for its models.
  if (std::none_of(gpus.begin(), gpus.end(), [](const auto& g) { return !g.integrated; })) co_return vram;
  std::uint64_t loaded = co_await loaded_model_memory();
  bool first = true;
  for (const auto& g : gpus) {
    if (g.integrated) continue;
    // The values are unsigned: were more free than the total, the subtraction would wrap to a huge
    // number, so that case counts as 0.
    std::uint64_t used = g.total > g.available ? g.total - g.available : 0;
    if (first) used = saturating::add(used, loaded);
    first = false;
    // With a total of 8 GB, 6 free in the log and 5 loaded, used is 2 + 5 = 7; with 9 loaded it
    // would be 11 and is cut to 8.
    vram.push_back(vram_entry(false, g.name, g.total, std::min(used, g.total)));
  }
  co_return vram;
}

asio::awaitable<Json> counter_vram(api::AppState& state) {
  // Declared outside the try so that it is still there, and empty, after a failed read; get_gpu
  // then goes on to the estimate.
  std::vector<gpu_counters::CounterAdapter> adapters;
  try {
    adapters = co_await runtime::on_pool(*state.blocking, [] { return gpu_counters::adapters(); });
  } catch (const std::exception&) {
    // A failed read counts as no adapter.
  }
  Json vram = Json::array();
  for (const auto& a : adapters) {
    Json entry = vram_entry(true, a.name, a.total, a.used);
    // Only entries from the counters carry temperature and utilization; readers of the reply must
    // expect them to be absent.
    entry["temperature"] = finite_or_null(a.temperature);
    entry["utilization"] = finite_or_null(a.utilization);
    vram.push_back(std::move(entry));
  }
  co_return vram;
}

}  // namespace

asio::awaitable<api::Reply> get_hardware(api::AppState& state, const api::Caller&, api::Request&) {
  auto [gpus, memory] = co_await runtime::on_pool(*state.blocking, [] {
    std::string log = ollama::read_log();
    return std::pair(hardware::runtime_gpus(log), platform::physical_memory());
  });
  // NVIDIA is queried only when the log names a CUDA GPU.
  if (std::any_of(gpus.begin(), gpus.end(), is_cuda)) {
    auto rows = co_await hardware::query_nvidia();
    for (auto& g : gpus) {
      if (!is_cuda(g)) continue;
      auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == g.name; });
      // A total of 24 GB with 10 used gives 14 free, and use at or above the total gives 0.
      // Without a matching row the GPU keeps the value it came with.
      if (row != rows.end()) g.live_available = row->total > row->used ? row->total - row->used : 0;
    }
  }
  Json list = Json::array();
  for (const auto& g : gpus) list.push_back(runtime_gpu_value(g));
  co_return api::json_reply(
      {{"gpus", std::move(list)}, {"ramAvailable", memory.available}, {"ramTotal", memory.total}});
}

asio::awaitable<api::Reply> get_gpu(api::AppState& state, const api::Caller&, api::Request&) {
  Json vram = Json::array();
  for (const auto& row : co_await hardware::query_nvidia())
    vram.push_back(vram_entry(true, row.name, row.total, row.used));
  if (vram.empty()) vram = co_await counter_vram(state);
  if (vram.empty()) vram = co_await estimated_vram(state);
  // The queue's snapshot is taken after all the waits, so it is as fresh as the reply allows.
  co_return api::json_reply({{"scheduler", gpu::status_json(gpu::snapshot(state.gpu))}, {"vram", std::move(vram)}});
}

}  // namespace tessivar::gpu_api
