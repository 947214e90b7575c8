// router: the route table of the main listener. Feature modules add their
// routes with one register function each; the router matches raw paths
// (literal segments over parameters, a trailing rest parameter), answers 404
// and 405 itself, and puts the guard in front of everything it answers.
//
//   void register_routes(Router& r) {
//     r.get("/engine/v1/teams", get_teams);           // (AppState&, const Caller&, Request&)
//     r.put("/engine/v1/teams/{id}", put_team);
//     r.body_limit("/engine/v1/teams/{id}", 2'097'152);
//   }
#pragma once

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

// Every handler is called as (state, request); guarded handlers that take a
// Caller are wrapped so they only run with one.
using Handler = std::function<boost::asio::awaitable<Reply>(AppState&, Request&)>;

// A handler may take its body record as a fourth argument, (AppState&,
// const Caller&, Request&, Body), so the route names only the record: the
// body is read before the handler runs and a body that does not read is
// refused with the readers' plain text. std::optional<Body> marks a body
// that may be left out.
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
  explicit Router(std::shared_ptr<AppState> state);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handlers take (AppState&, const Caller&, Request&), the same with the
  // body record after them, or (AppState&, Request&) on open routes. Methods
  // of one path are listed in `Allow` in the order they are added; GET also
  // answers HEAD.
  template <class F> void get(std::string_view pattern, F f) { add(Method::Get, pattern, wrap(std::move(f))); }
  template <class F> void post(std::string_view pattern, F f) { add(Method::Post, pattern, wrap(std::move(f))); }
  template <class F> void put(std::string_view pattern, F f) { add(Method::Put, pattern, wrap(std::move(f))); }
  template <class F> void del(std::string_view pattern, F f) { add(Method::Delete, pattern, wrap(std::move(f))); }
  // One handler for every method of the path; it has no 405 answer.
  template <class F> void any(std::string_view pattern, F f) { add_any(pattern, wrap(std::move(f))); }

  // The largest request body of every method of the path, in bytes.
  void body_limit(std::string_view pattern, std::size_t bytes);

  // For handlers that wait long (upstream calls, queues): a client that
  // closes its connection meanwhile cancels the handler's pending wait.
  // Watching costs a read per request, so quick routes go without.
  void cancel_on_disconnect(std::string_view pattern);

  // A request's way in: the guard, then the route lookup. When `answer` is
  // set the request is done (refused, 404, 405, or a bad path parameter);
  // otherwise read the body within `body_limit` and call run().
  struct Prepared {
    std::optional<Reply> answer;
    const Handler* handler = nullptr;
    std::size_t body_limit = kDefaultBodyLimit;
    bool cancel_on_disconnect = false;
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

  AppState& state() const { return *state_; }

 private:
  struct Route;
  struct Node;

  template <class F>
  static Handler wrap(F f) {
    using Body = typename BodyOf<F>::type;
    if constexpr (!std::is_void_v<Body>) {
      return [f = std::move(f)](AppState& s, Request& r) -> boost::asio::awaitable<Reply> {
        if (!r.caller) co_return text_reply(500, "This route needs a calling app, and the request has none.");
        Caller caller = *r.caller;
        auto body = read_body<Body>(r);
        if (!body) co_return std::move(body).error();
        co_return co_await f(s, caller, r, std::move(*body));
      };
    } else if constexpr (std::is_invocable_v<F&, AppState&, const Caller&, Request&>) {
      return [f = std::move(f)](AppState& s, Request& r) -> boost::asio::awaitable<Reply> {
        if (!r.caller) co_return text_reply(500, "This route needs a calling app, and the request has none.");
        Caller caller = *r.caller;
        co_return co_await f(s, caller, r);
      };
    } else {
      static_assert(std::is_invocable_v<F&, AppState&, Request&>, "a handler takes (AppState&, [const Caller&,] Request&)");
      return Handler(std::move(f));
    }
  }

  Route& route_for(std::string_view pattern);
  void add(Method method, std::string_view pattern, Handler handler);
  void add_any(std::string_view pattern, Handler handler);

  std::shared_ptr<AppState> state_;
  std::unique_ptr<Node> root_;
};

}  // namespace tessivar::api
