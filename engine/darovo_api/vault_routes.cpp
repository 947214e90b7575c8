// The vault routes: the names and times of the stored secrets, storing one
// and removing one, for Darovo and the hub only. A secret's value goes from
// the request body to the credential store and nowhere else: no reply,
// event, log line or error text carries it.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/router.hpp"
#include "darovo/store.hpp"
#include "json/instances.hpp"
#include "records/api/automation.hpp"
#include "records/vault.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::darovo_api {

namespace {

namespace asio = boost::asio;
using api::AppState;
using api::Caller;
using api::Reply;
using api::Request;

// The blocking-pool jobs: each owns the store reference and the strings it
// is given, and drops them when the vault's operation returns.
Result<records::SecretInfo, Failure> put_vault_blocking(std::shared_ptr<darovo::DarovoStore> store, std::string name,
                                                        std::string value) {
  return store->vault.put(name, value);
}

Status<Failure> delete_vault_blocking(std::shared_ptr<darovo::DarovoStore> store, std::string name) {
  return store->vault.remove(name);
}

void publish_vault_changed(const AppState& state, std::string_view name) {
  runtime::publish(state.events, "darovo.vault.changed", {{"name", name}});
}

asio::awaitable<Reply> list_vault(AppState& state, const Caller&, Request&) {
  co_return api::json_reply({{"secrets", json::to_value(state.darovo->vault.list())}});
}

// Every check is the vault's, in its order, each refusal its 400.
asio::awaitable<Reply> put_vault_secret(AppState& state, const Caller&, Request& req, records::api::SecretBody body) {
  std::string name(req.param("name"));
  co_return co_await blocking_reply(state, [&]() -> Reply {
    auto stored = put_vault_blocking(state.darovo, name, std::move(body.value));
    if (!stored) return api::error_owned(400, "invalid_secret", std::move(stored).error().message);
    publish_vault_changed(state, name);
    return api::json_text_reply(200, json::write_compact(*stored));
  });
}

// No name rule here: a name the vault never stored is simply not found. A
// failure of the credential store is the vault's to ignore (the value may be
// gone from it already).
asio::awaitable<Reply> delete_vault_secret(AppState& state, const Caller&, Request& req) {
  std::string name(req.param("name"));
  co_return co_await blocking_reply(state, [&]() -> Reply {
    Status<Failure> removed = delete_vault_blocking(state.darovo, name);
    if (!removed && removed.error().kind == FailureKind::not_found) return api::error_reply(removed.error());
    // Any other failure means vault.json could not be written, but the secret
    // is already gone from the index and the credential store: answering 404
    // would tell the app it never existed, and keeping quiet would leave the
    // others listing it. So the change is announced and the failure is a 500.
    publish_vault_changed(state, name);
    if (!removed) return api::error_reply(removed.error());
    return api::json_reply({{"ok", true}});
  });
}

}  // namespace

void register_vault_routes(api::Router& r) {
  r.get("/engine/v1/vault", list_vault).access(api::darovo_or_hub());
  r.put("/engine/v1/vault/{name}", put_vault_secret).access(api::darovo_or_hub());
  r.del("/engine/v1/vault/{name}", delete_vault_secret).access(api::darovo_or_hub());
}

}  // namespace tessivar::darovo_api
