// router: the route table of a listener. Feature modules add their routes
// with one register function each, each route's options set where it is
// added; the router matches raw paths (literal segments over parameters, a
// trailing rest parameter), answers 404 and 405 itself, and puts the
// listener's guard in front of everything it answers. A parameter may
// name a number type, `{id:i64}` or `{version:u32}` (decimal, an unsigned
// one with an optional "+"): other text is refused with a plain-text 400
// before the handler, which gets the digits.
//
//   void register_routes(Router& r) {
//     r.get("/engine/v1/teams", get_teams);           // (AppState&, const Caller&, Request&)
//     r.put("/engine/v1/teams/{id}", put_team).body_limit(2'097'152).access(api::hub_only());
//   }
#pragma once

#include "api/http/access.hpp"
#include "api/http/guard.hpp"
#include "api/http/message.hpp"
#include "api/http/readers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessivar::api {

struct AppState;

// Every handler is called as (state, request, the route's access rule);
// guarded handlers that take a Caller are wrapped so they only run with one
// that the rule lets in.
using Handler = std::function<boost::asio::awaitable<Reply>(AppState&, Request&, const AccessRule*)>;

// A guard runs before the route lookup of every request; the main
// listener's is api::guard over its GuardContext, a second listener brings
// its own.
using Guard = std::function<GuardResult(Request&)>;

// How a listener's answers leave, beside its guard: the CORS headers a reply
// gets for the origin the guard gave, the answer to a body the server could
// not take (over the route's limit, or a body stream that broke), and the
// answer to a path it could not route. The main listener's are
// api::cors_headers, the readers' plain texts and an empty 404.
enum class BodyFault { kTooLarge, kBroken };
// 413 or 400 in the readers' plain text.
Reply plain_body_refusal(BodyFault fault, std::string_view cause);
// The answer to a path no route takes, or whose parameter does not read.
enum class PathFault { kNoRoute, kBadParam };
// An empty 404, or 400 in the readers' plain text.
Reply plain_path_refusal(PathFault fault, std::string_view cause);
struct ListenerForm {
  void (*cors)(Reply& reply, const std::optional<std::string>& origin) = cors_headers;
  Reply (*body_refusal)(BodyFault fault, std::string_view cause) = plain_body_refusal;
  Reply (*path_refusal)(PathFault fault, std::string_view cause) = plain_path_refusal;
};

// One method of one path (or every method, for `any`) and its options.
// Options are set where the route is added, so no option can name a path
// that has no route.
class Route {
 public:
  // The largest request body, in bytes.
  Route& body_limit(std::size_t bytes) {
    body_limit_ = bytes;
    return *this;
  }
  // The body is not read ahead: the handler reads it through
  // Request::body_source, within the body limit (a file upload written to
  // disk as it arrives). A handler that answers before the body's end has
  // the connection closed after its answer.
  Route& raw_body() {
    raw_body_ = true;
    return *this;
  }
  // For handlers that wait long (upstream calls, queues): a client that
  // closes its connection meanwhile cancels the handler's pending wait.
  // Watching costs a read per request, so quick routes go without.
  Route& cancel_on_disconnect() {
    cancel_on_disconnect_ = true;
    return *this;
  }
  // Who may call the route; everyone else gets the rule's refusal before the
  // handler runs. Only routes whose handler takes a Caller have a rule.
  Route& access(const AccessRule& rule);

 private:
  friend class Router;
  Route(Method method, Handler handler, bool takes_caller)
      : method_(method), handler_(std::move(handler)), takes_caller_(takes_caller) {}

  Method method_;
  Handler handler_;
  [[maybe_unused]] bool takes_caller_;  // asked by access() in debug builds
  std::size_t body_limit_ = kDefaultBodyLimit;
  bool cancel_on_disconnect_ = false;
  bool raw_body_ = false;
  std::optional<AccessRule> access_;
};

// A handler may take its body record as a fourth argument, (AppState&,
// const Caller&, Request&, Body), so the route names only the record: the
// body is read before the handler runs and a body that does not read is
// refused with the readers' plain text. std::optional<Body> marks a body
// that may be left out; nlohmann::json takes any JSON value.
template <class F, class = void>
struct BodyOf {
  using type = void;
};
template <class... A>
struct BodyOfArgs {
  using type = void;
};
template <class S, class C, class Q, class B>
struct BodyOfArgs<S, C, Q, B> {
  using type = std::remove_cvref_t<B>;
};
template <class R, class... A>
struct BodyOf<R (*)(A...)> : BodyOfArgs<A...> {};
template <class F>
struct BodyOf<F, std::void_t<decltype(&F::operator())>> : BodyOf<decltype(&F::operator())> {};
template <class R, class K, class... A>
struct BodyOf<R (K::*)(A...) const> : BodyOfArgs<A...> {};
template <class R, class K, class... A>
struct BodyOf<R (K::*)(A...)> : BodyOfArgs<A...> {};

template <class B>
struct IsOptionalBody : std::false_type {};
template <class B>
struct IsOptionalBody<std::optional<B>> : std::true_type {};

template <class Body>
Result<Body, Reply> read_body(const Request& req) {
  if constexpr (IsOptionalBody<Body>::value) {
    return optional_json_body<typename Body::value_type>(req);
  } else {
    return json_body<Body>(req);
  }
}

class Router {
 public:
  Router(std::shared_ptr<AppState> state, Guard guard, ListenerForm form = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handlers take (AppState&, const Caller&, Request&), the same with the
  // body record after them, or (AppState&, Request&) on open routes. Methods
  // of one path are listed in `Allow` in the order they are added; GET also
  // answers HEAD. Each returns the route, for its options.
  template <class F>
  Route& get(std::string_view pattern, F f) {
    return add(Method::Get, pattern, std::move(f));
  }
  template <class F>
  Route& post(std::string_view pattern, F f) {
    return add(Method::Post, pattern, std::move(f));
  }
  template <class F>
  Route& put(std::string_view pattern, F f) {
    return add(Method::Put, pattern, std::move(f));
  }
  template <class F>
  Route& del(std::string_view pattern, F f) {
    return add(Method::Delete, pattern, std::move(f));
  }
  // One handler for every method of the path; it has no 405 answer.
  template <class F>
  Route& any(std::string_view pattern, F f) {
    return add_any(pattern, std::move(f));
  }

  // A request's way in: the guard, then the route lookup. When `answer` is
  // set the request is done (refused, 404, 405, or a bad path parameter);
  // otherwise read the body within `body_limit` and call run().
  struct Prepared {
    std::optional<Reply> answer;
    const Route* route = nullptr;
    std::size_t body_limit = kDefaultBodyLimit;
    bool cancel_on_disconnect = false;
    bool raw_body = false;
    std::optional<std::string> origin;
    // The guard let the request through (a 404 or 405 may still follow).
    bool passed_guard = false;
  };
  Prepared prepare(Request& req) const;

  // Runs the handler (an escaping exception becomes a 500) and adds the
  // CORS headers. A HEAD reply keeps its body for the server to measure.
  boost::asio::awaitable<Reply> run(const Prepared& prepared, Request& req) const;

  // Adds the way-out headers to a reply made outside the handler (for
  // example a body the readers refused).
  void finish(const Prepared& prepared, Reply& reply) const;

  // The listener's answer to a body the server could not take, its way-out
  // headers added.
  Reply refuse_body(const Prepared& prepared, BodyFault fault, std::string_view cause) const;

  AppState& state() const { return *state_; }

 private:
  struct Path;
  struct Node;

  template <class F>
  static constexpr bool kTakesCaller = !std::is_invocable_v<F&, AppState&, Request&>;

  // The body is read before the rule is asked, as the handlers did when
  // they asked it themselves: a body that does not read is refused first.
  template <class F>
  static Handler wrap(F f) {
    using Body = typename BodyOf<F>::type;
    if constexpr (!std::is_void_v<Body>) {
      return [f = std::move(f)](AppState& s, Request& r, const AccessRule* rule) -> boost::asio::awaitable<Reply> {
        if (!r.caller) co_return text_reply(500, "This route needs a calling app, and the request has none.");
        Caller caller = *r.caller;
        auto body = read_body<Body>(r);
        if (!body) co_return std::move(body).error();
        if (auto refused = refusal(rule, caller)) co_return *refused;
        co_return co_await f(s, caller, r, std::move(*body));
      };
    } else if constexpr (kTakesCaller<F>) {
      static_assert(std::is_invocable_v<F&, AppState&, const Caller&, Request&>,
                    "a handler takes (AppState&, [const Caller&,] Request&)");
      return [f = std::move(f)](AppState& s, Request& r, const AccessRule* rule) -> boost::asio::awaitable<Reply> {
        if (!r.caller) co_return text_reply(500, "This route needs a calling app, and the request has none.");
        Caller caller = *r.caller;
        if (auto refused = refusal(rule, caller)) co_return *refused;
        co_return co_await f(s, caller, r);
      };
    } else {
      return [f = std::move(f)](AppState& s, Request& r, const AccessRule*) { return f(s, r); };
    }
  }

  template <class F>
  Route& add(Method method, std::string_view pattern, F f) {
    return add_route(pattern, std::unique_ptr<Route>(new Route(method, wrap(std::move(f)), kTakesCaller<F>)));
  }
  template <class F>
  Route& add_any(std::string_view pattern, F f) {
    return add_any_route(pattern, std::unique_ptr<Route>(new Route(Method::Get, wrap(std::move(f)), kTakesCaller<F>)));
  }

  Path& path_for(std::string_view pattern);
  Route& add_route(std::string_view pattern, std::unique_ptr<Route> route);
  Route& add_any_route(std::string_view pattern, std::unique_ptr<Route> route);

  std::shared_ptr<AppState> state_;
  Guard guard_;
  ListenerForm form_;
  std::unique_ptr<Node> root_;
};

}  // namespace tessivar::api
