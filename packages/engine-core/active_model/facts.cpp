#include "active_model/facts.hpp"

#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "base/saturating.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "ollama/ollama.hpp"
#include "paths/paths.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tessivar::active_model {

namespace sat = saturating;
using Json = nlohmann::json;

namespace {

// A non-negative whole number written without fraction or exponent: the
// reader keeps those, and only those, as unsigned.
std::optional<std::uint64_t> integer(const Json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The element of an array at `i`, or nullptr past its end or for a non-array.
const Json* element(const Json* value, std::uint64_t i) {
  if (!value || !value->is_array() || i >= value->size()) return nullptr;
  return &(*value)[static_cast<std::size_t>(i)];
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The head count that divides the embedding when no key length is given:
// the count itself, or the first layer's.
std::optional<std::uint64_t> first_head_count(const Json* heads) {
  if (std::optional<std::uint64_t> h = integer(heads)) return h;
  return integer(element(heads, 0));
}

// One layer's KV head count: the shared count, or the layer's entry of a
// per-layer array; anything else (a short array included) counts as none.
std::uint64_t layer_heads(const Json* kv_heads, std::uint64_t i) {
  if (std::optional<std::uint64_t> h = integer(kv_heads)) return *h;
  return integer(element(kv_heads, i)).value_or(0);
}

}  // namespace

const Json* gguf_value(const Json& model_info, std::string_view architecture, std::string_view name) {
  if (!model_info.is_object()) return nullptr;
  std::string key;
  key.reserve(architecture.size() + 1 + name.size());
  key.append(architecture).append(".").append(name);
  auto it = model_info.find(key);
  return it == model_info.end() ? nullptr : &*it;
}

std::optional<KvLayout> layout_from_gguf(const Json& model_info) {
  if (!model_info.is_object() || model_info.empty()) return std::nullopt;
  auto arch_it = model_info.find("general.architecture");
  if (arch_it == model_info.end() || !arch_it->is_string()) return std::nullopt;
  const std::string& arch = arch_it->get_ref<const std::string&>();
  auto key = [&](std::string_view name) { return gguf_value(model_info, arch, name); };

  std::optional<std::uint64_t> blocks = integer(key("block_count"));
  if (!blocks || *blocks > kMaxLayers) return std::nullopt;
  const Json* heads = key("attention.head_count");
  const Json* kv_heads = key("attention.head_count_kv");
  if (!kv_heads) kv_heads = heads;

  std::optional<std::uint64_t> k = integer(key("attention.key_length"));
  if (!k) {
    std::optional<std::uint64_t> embedding = integer(key("embedding_length"));
    std::optional<std::uint64_t> h0 = first_head_count(heads);
    if (!embedding || !h0 || *h0 == 0) return std::nullopt;
    k = *embedding / *h0;
  }
  std::uint64_t v = integer(key("attention.value_length")).value_or(*k);
  std::uint64_t k_swa = integer(key("attention.key_length_swa")).value_or(*k);
  std::uint64_t v_swa = integer(key("attention.value_length_swa")).value_or(v);
  std::uint64_t window = integer(key("attention.sliding_window")).value_or(0);
  const Json* pattern = key("attention.sliding_window_pattern");
  const Json* recurrent = key("attention.recurrent_layers");
  if (recurrent && !recurrent->is_array()) recurrent = nullptr;
  std::uint64_t interval = integer(key("full_attention_interval")).value_or(0);
  std::optional<std::uint64_t> shared = integer(key("attention.shared_kv_layers"));

  KvLayout layout;
  layout.swa_cells = window > 0 ? sat::add(window, 1024) : 0;
  bool has_swa = window > 0 && pattern;
  std::optional<std::uint64_t> pattern_period = integer(pattern);
  std::uint64_t layers = !shared ? *blocks : (*shared > *blocks ? 0 : *blocks - *shared);
  // Two bytes per cached element.
  std::uint64_t full_bytes = sat::mul(sat::add(*k, v), 2);
  std::uint64_t swa_bytes = sat::mul(sat::add(k_swa, v_swa), 2);

  for (std::uint64_t i = 0; i < layers; ++i) {
    if (recurrent) {
      if (is_true(element(recurrent, i))) continue;
    } else if (interval > 0 && (i + 1) % interval != 0) {
      continue;
    }
    std::uint64_t h = layer_heads(kv_heads, i);
    bool sliding =
        has_swa && (pattern->is_array() ? is_true(element(pattern, i))
                                        : pattern_period && *pattern_period > 0 && (i + 1) % *pattern_period != 0);
    if (sliding) layout.swa_per_token = sat::add(layout.swa_per_token, sat::mul(h, swa_bytes));
    else layout.full_per_token = sat::add(layout.full_per_token, sat::mul(h, full_bytes));
  }
  return layout;
}

std::filesystem::path model_info_path() { return paths::engine_dir() / "model-info.json"; }

namespace {

// The facts /api/show reports: thinking, the trained context, the layout.
Info info_from_show(const Json& reply) {
  Info info;
  if (!reply.is_object()) return info;
  auto caps = reply.find("capabilities");
  if (caps != reply.end() && caps->is_array())
    info.can_think = std::any_of(caps->begin(), caps->end(), [](const Json& c) {
      return c.is_string() && c.get_ref<const std::string&>() == "thinking";
    });
  auto meta = reply.find("model_info");
  if (meta == reply.end()) return info;
  if (meta->is_object()) {
    // Keys come in byte order; the first context length key decides.
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      if (!it.key().ends_with(".context_length")) continue;
      if (std::optional<std::uint64_t> n = integer(&*it))
        info.max_context =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
      break;
    }
  }
  info.layout = layout_from_gguf(*meta);
  return info;
}

// The size /api/tags lists for the model, under its own name or with
// ":latest" on either side.
std::optional<std::uint64_t> weights_from_tags(const Json& reply, std::string_view model) {
  if (!reply.is_object()) return std::nullopt;
  auto models = reply.find("models");
  if (models == reply.end() || !models->is_array()) return std::nullopt;
  for (const Json& entry : *models) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    if (!same_model_name(name->get_ref<const std::string&>(), model)) continue;
    auto size = entry.find("size");
    return integer(size == entry.end() ? nullptr : &*size);
  }
  return std::nullopt;
}

// The reply's body as JSON, or none when there was no reply or no JSON.
boost::asio::awaitable<std::optional<Json>> ask(net::HttpRequest request) {
  auto client = net::ClientBuilder{}.build(co_await boost::asio::this_coro::executor);
  if (!client) co_return std::nullopt;
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return std::nullopt;
  auto body = tessivar::json::parse(reply->body);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

}  // namespace

boost::asio::awaitable<Info> load_model_info(ModelState& state, std::string model) {
  if (std::optional<Info> cached = state.info(model)) co_return *cached;

  std::optional<Json> shown = co_await ask(ollama::json_post(ollama::base_url() + "/api/show", Json{{"model", model}}));
  // Not cached: the runtime may simply not be running yet.
  if (!shown) co_return Info{};
  Info info = info_from_show(*shown);

  net::HttpRequest tags;
  tags.url = ollama::base_url() + "/api/tags";
  if (std::optional<Json> listed = co_await ask(std::move(tags))) info.weights = weights_from_tags(*listed, model);

  state.set_info(model, info);
  save_model_info(state);
  co_return info;
}

}  // namespace tessivar::active_model
