/*
 * Answers with a cached list while it is fresh and otherwise asks the backend, keeping what
 * hosted_list accepts from the reply. models takes the cache's lock once to look and once to
 * store, with the request in between. Callers that find the list stale at the same moment each
 * send a request, and the last to finish sets the list and its time.
 */
#include "catalog_api/hosted_catalog.hpp"

#include "json/value.hpp"
#include "net/body.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace tessivar::catalog_api {

namespace asio = boost::asio;

namespace {

nlohmann::json closed_list() { return nlohmann::json{{"models", nlohmann::json::array()}, {"open", false}}; }

// The reply body, or nullopt for every kind of failure alike.
asio::awaitable<std::optional<nlohmann::json>> fetch(std::string url) {
  auto client = net::ClientBuilder().build(co_await asio::this_coro::executor);
  if (!client) co_return std::nullopt;
  net::HttpRequest request;
  request.url = std::move(url);
  auto bytes = co_await net::fetch_body(*client, std::move(request),
                                        {Clock::now() + kRequestTimeout, client->options().max_body});
  if (!bytes) co_return std::nullopt;
  auto body = json::parse(*bytes);
  if (!body) co_return std::nullopt;
  co_return std::move(body).value();
}

}  // namespace

std::optional<nlohmann::json> next_hosted_model(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  nlohmann::json entry = element;
  // An id of "a1" gives "tessivar:a1"; a "choice" sent by the backend is overwritten.
  entry["choice"] = "tessivar:" + id->get<std::string>();
  return entry;
}

// Bad elements are dropped one by one, and an "open" that is no boolean stays false. A body that
// is no object gives the closed list, which models still keeps as a good answer for the full 600
// seconds.
nlohmann::json hosted_list(const nlohmann::json& body) {
  nlohmann::json list = closed_list();
  if (!body.is_object()) return list;
  if (auto models = body.find("models"); models != body.end() && models->is_array()) {
    for (const auto& element : *models) {
      if (auto entry = next_hosted_model(element)) list["models"].push_back(std::move(*entry));
    }
  }
  if (auto open = body.find("open"); open != body.end() && open->is_boolean()) list["open"] = *open;
  return list;
}

asio::awaitable<nlohmann::json> models(HostedCache& cache, std::string_view backend) {
  {
    // The braces release the lock before the co_await below, since the coroutine could resume on
    // another thread and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(cache.mu_);
    if (cache.list_ && cache.fresh_until_ && *cache.fresh_until_ > cache.now_()) co_return *cache.list_;
  }
  while (backend.ends_with('/')) backend.remove_suffix(1);
  auto body = co_await fetch(std::string(backend) + "/models/hosted");

  std::lock_guard lock(cache.mu_);
  if (body) {
    cache.list_ = hosted_list(*body);
    cache.fresh_until_ = cache.now_() + kFreshFor;
  } else {
    // An older list outlives a failure, however stale; only an empty cache gets the closed one.
    // Either is then served for 60 seconds before the next try.
    if (!cache.list_) cache.list_ = closed_list();
    cache.fresh_until_ = cache.now_() + kHoldFor;
  }
  co_return *cache.list_;
}

}  // namespace tessivar::catalog_api
