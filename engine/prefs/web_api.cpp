#include "prefs/web_api.hpp"

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "files/log.hpp"
#include "net/redact.hpp"
#include "prefs/pref_file.hpp"
#include "records/api/common.hpp"
#include "web_fetch/web_fetch.hpp"

namespace tessivar::web_api {

namespace {

namespace asio = boost::asio;

// Any app may ask; the web-access choice is the apps' to honour, so it is
// not consulted here.
asio::awaitable<api::Reply> fetch(api::AppState& state, const api::Caller&, api::Request&,
                                  records::api::FetchBody body) {
  auto page = co_await web_fetch::fetch_page(body.url, web_fetch::system_seams(*state.blocking));
  if (page) co_return prefs::record_reply(*page);
  auto& e = page.error();
  // The address is the app's: it may carry a token or key anywhere, and the
  // message may repeat part of it.
  main::log(net::redact("web fetch for " + web_fetch::loggable_url(body.url) + " refused or failed: " + e.message));
  co_return api::error_owned(e.code == "fetch_failed" ? 502 : 400, e.code, std::move(e.message));
}

}  // namespace

void register_routes(api::Router& r) {
  register_settings_routes(r);
  r.post("/engine/v1/web/fetch", fetch);
}

}  // namespace tessivar::web_api
