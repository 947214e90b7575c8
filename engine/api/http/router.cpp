/*
 * Maps a request to its handler through a tree of path segments built by add_route and
 * add_any_route. A request passes through in two steps: prepare runs the guard, finds the route
 * and decodes the path parameters, then run calls the handler. Between the two the caller can read
 * the body under the limits that prepare copied from the route. When prepare sets an answer there
 * is no route, and run must not be called. Replies made here after the guard has passed get their
 * cross-origin headers from the listener's form, failures included.
 */
#include "api/http/router.hpp"

#include "api/http/error_reply.hpp"
#include "base/utf8.hpp"
#include "files/log.hpp"
#include "net/form.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

namespace tessivar::api {

// The routes of one path. Routes are held by pointer: the reference that
// add returns stays valid while more methods join the path.
struct Router::Path {
  std::vector<std::unique_ptr<Route>> methods;
  // When set, it serves every method of the path and `methods` is not consulted.
  std::unique_ptr<Route> any;
  // In the order the parameters stand in the pattern; prepare pairs them by index with the values
  // that find_route collects.
  std::vector<std::string> param_names;
  // Per parameter: "" for text, "i64" or "u32" for a number the path must hold.
  std::vector<std::string> param_types;
};

// One position in the tree, reached by the segments before it. The members are the ways a path can
// go on from here, or end; find_route tries them in a fixed order, so the order of registration
// does not matter between them.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // one whole non-empty segment
  std::unique_ptr<Path> rest;   // the rest of the path, at least one byte
  std::unique_ptr<Path> route;  // the path ends here
};

// Stores the rule that run hands to the handler with each request; nothing in this file checks it.
Route& Route::access(const AccessRule& rule) {
  assert(takes_caller_ && "an open route has no caller to check");
  access_ = rule;
  return *this;
}

namespace {

// The pieces are views into `path`, which must outlive them. Empty segments are kept: "/a//b/"
// gives "a", "", "b", "", and "/" gives one empty segment, so a trailing slash makes a different
// path. Text without a leading '/' gives none, which prepare treats as no route.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));  // one allocation per request
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" names nothing and counts as a literal.
bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// "{id:i64}" names "id" of type "i64"; "{id}" has no type.
std::pair<std::string, std::string> param_name_and_type(std::string_view inner) {
  std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return {std::string(inner), {}};
  return {std::string(inner.substr(0, colon)), std::string(inner.substr(colon + 1))};
}

// The whole text is the number, in decimal, within the type's range; an
// unsigned one may have one "+" in front.
bool fits_param_type(std::string_view type, std::string_view text) {
  if (type.empty()) return true;
  if (type == "u32" && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  // The argument only picks the integer type. The end check refuses trailing text such as "12a",
  // and the range check refuses 4294967296 for u32.
  auto whole = [&](auto value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
  };
  if (type == "i64") return whole(std::int64_t{});
  // The empty check above makes front() valid here, also after "+" alone has lost its sign.
  if (type == "u32") return text.front() != '-' && whole(std::uint32_t{});
  return true;
}

std::string_view param_type_text(std::string_view type) {
  return type == "i64" ? "a signed 64-bit integer" : "an unsigned 32-bit integer";
}

}  // namespace

Reply plain_body_refusal(BodyFault fault, std::string_view cause) {
  return fault == BodyFault::kTooLarge ? too_large_refusal() : buffer_refusal(cause);
}

Reply plain_path_refusal(PathFault fault, std::string_view cause) {
  return fault == PathFault::kNoRoute ? empty_reply(404) : url_refusal(cause);
}

Router::Router(std::shared_ptr<AppState> state, Guard guard, ListenerForm form)
    : state_(std::move(state)), guard_(std::move(guard)), form_(form), root_(std::make_unique<Node>()) {}
// Defaulted here because destroying root_ needs the complete Node.
Router::~Router() = default;

// Finds the Path of a pattern, creating the nodes it lacks. "/items/{id:i64}" goes through the
// literal "items" to that node's param child and ends in its route. Patterns that differ only in
// parameter names or types reach the same Path, and the latest registration's names and types then
// hold for all its routes, so the methods of one path must agree on them.
Router::Path& Router::path_for(std::string_view pattern) {
  auto segs = split_segments(pattern);
  assert(!segs.empty());
  Node* node = root_.get();
  std::vector<std::string> names;
  std::vector<std::string> types;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // A rest parameter takes everything that remains, so it must be the last segment. "{*path}" is
    // 7 long, and substr(2, 4) leaves "path".
    if (is_param(seg) && seg[1] == '*') {
      assert(i + 1 == segs.size());
      names.emplace_back(seg.substr(2, seg.size() - 3));
      if (!node->rest) node->rest = std::make_unique<Path>();
      node->rest->param_names = names;
      types.emplace_back();
      node->rest->param_types = types;
      return *node->rest;
    }
    if (is_param(seg)) {
      auto [name, type] = param_name_and_type(seg.substr(1, seg.size() - 2));
      assert((type.empty() || type == "i64" || type == "u32") && "a known parameter type");
      names.push_back(std::move(name));
      types.push_back(std::move(type));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (!node->route) node->route = std::make_unique<Path>();
  node->route->param_names = names;
  node->route->param_types = types;
  return *node->route;
}

Route& Router::add_route(std::string_view pattern, std::unique_ptr<Route> route) {
  Path& path = path_for(pattern);
  for ([[maybe_unused]] const auto& r : path.methods)
    assert(r->method_ != route->method_ && "one handler per method and path");
  return *path.methods.emplace_back(std::move(route));
}

Route& Router::add_any_route(std::string_view pattern, std::unique_ptr<Route> route) {
  Path& path = path_for(pattern);
  assert(!path.any && "one handler for every method of a path");
  path.any = std::move(route);
  return *path.any;
}

namespace {

// The path only: queries may carry nonces and other per-request values.
void main_log_failure(const Request& req, std::string_view what) {
  main::log(std::string(method_name(req.method)) + " " + req.path + ": handler failed: " + std::string(what));
}

}  // namespace

// Literal segments first, then a parameter, then a rest parameter; a branch
// that fails deeper down falls back to the next kind.
template <class NodeT, class RouteT>
static const RouteT* find_route(const NodeT& node, const std::vector<std::string_view>& segs, std::size_t i,
                                std::string_view path, std::size_t offset, std::vector<std::string_view>& values) {
  // `offset` is where segment i starts in `path`: for "/a/bc/d" it is 1, 3, then 6. A node without
  // a route gives null here, which sends the search back to try the other branches.
  if (i == segs.size()) return node.route.get();
  std::string_view seg = segs[i];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (auto* r = find_route<NodeT, RouteT>(*it->second, segs, i + 1, path, offset + seg.size() + 1, values)) return r;
  }
  if (node.param && !seg.empty()) {
    values.push_back(seg);
    if (auto* r = find_route<NodeT, RouteT>(*node.param, segs, i + 1, path, offset + seg.size() + 1, values)) return r;
    // The failed branch must take its value back, or later values would pair with the wrong
    // parameter names.
    values.pop_back();
  }
  // A rest value is cut from the path itself, so its slashes survive. For "/files/" the offset
  // equals the size, 7, and an empty rest does not match.
  if (node.rest && offset < path.size()) {
    values.push_back(path.substr(offset));
    return node.rest.get();
  }
  return nullptr;
}

// The guard runs before the lookup, so a caller it turns away does not learn which paths exist.
// Its answer is passed on as it is, while later refusals go through `answer`. On success
// req.params is filled.
Router::Prepared Router::prepare(Request& req) const {
  Prepared p;
  GuardResult g = guard_(req);
  p.origin = std::move(g.origin);
  if (g.answer) {
    p.answer = std::move(g.answer);
    return p;
  }
  p.passed_guard = true;

  auto segs = split_segments(req.path);
  std::vector<std::string_view> values;
  const Path* path = segs.empty() ? nullptr : find_route<Node, Path>(*root_, segs, 0, req.path, 1, values);
  // Moves `p` out, so each use must be returned at once.
  auto answer = [&](Reply r) {
    form_.cors(r, p.origin);
    p.answer = std::move(r);
    return std::move(p);
  };
  if (path == nullptr) return answer(form_.path_refusal(PathFault::kNoRoute, {}));

  const Route* route = path->any.get();
  // HEAD is served by the Get route; req.method itself stays Head.
  Method wanted = req.method == Method::Head ? Method::Get : req.method;
  for (const auto& r : path->methods) {
    if (route == nullptr && r->method_ == wanted) route = r.get();
  }
  if (route == nullptr) {
    std::string allow;
    for (const auto& r : path->methods) {
      if (!allow.empty()) allow += ',';
      allow += method_name(r->method_);
      // Names HEAD because a Get route answers it too.
      if (r->method_ == Method::Get) allow += ",HEAD";
    }
    Reply r = empty_reply(405);
    r.set_header("allow", std::move(allow));
    return answer(std::move(r));
  }

  for (std::size_t i = 0; i < values.size(); ++i) {
    // Decoding comes after the split, so an encoded slash stays within its parameter. UTF-8 is
    // checked before the type, as the type refusal quotes the decoded text.
    std::string decoded = net::percent_decode(values[i]);
    if (!utf8::is_valid(decoded))
      return answer(form_.path_refusal(PathFault::kBadParam, "path parameter is not valid UTF-8"));
    const std::string& type = path->param_types[i];
    if (!fits_param_type(type, decoded))
      return answer(form_.path_refusal(
          PathFault::kBadParam,
          "Cannot parse `" + decoded + "` in `" + path->param_names[i] + "` as " + std::string(param_type_text(type))));
    // A number reaches the handler as its digits alone.
    if (type == "u32" && decoded.starts_with('+')) decoded.erase(0, 1);
    req.params.emplace_back(path->param_names[i], std::move(decoded));
  }
  // Routes are held by pointer, so this one stays valid for as long as the router does.
  p.route = route;
  p.body_limit = route->body_limit_;
  p.cancel_on_disconnect = route->cancel_on_disconnect_;
  p.raw_body = route->raw_body_;
  return p;
}

// Needs a `prepared` that holds a route. Whatever the handler throws is logged and becomes the
// internal error reply, so the client still gets an answer, and finish runs on either outcome.
boost::asio::awaitable<Reply> Router::run(const Prepared& prepared, Request& req) const {
  Reply reply;
  bool failed = false;
  try {
    const Route& route = *prepared.route;
    // A route without an access rule passes null.
    reply = co_await route.handler_(*state_, req, route.access_ ? &*route.access_ : nullptr);
  } catch (const std::exception& e) {
    main_log_failure(req, e.what());
    failed = true;
  } catch (...) {
    main_log_failure(req, "unknown error");
    failed = true;
  }
  if (failed) reply = internal_error();
  finish(prepared, reply);
  co_return reply;
}

void Router::finish(const Prepared& prepared, Reply& reply) const { form_.cors(reply, prepared.origin); }

// For a body that fails after prepare has succeeded. This is a new Reply, so it needs finish even
// if run has already finished the handler's own.
Reply Router::refuse_body(const Prepared& prepared, BodyFault fault, std::string_view cause) const {
  Reply reply = form_.body_refusal(fault, cause);
  finish(prepared, reply);
  return reply;
}

}  // namespace tessivar::api
