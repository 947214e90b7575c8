// fake_runtime: a stand-in for the local model runtime, installed by tests
// as the runtime program and started as `fake_runtime serve`. It binds
// OLLAMA_HOST, answers the runtime API calls the engine makes from the
// scenario file named by TESSIVAR_FAKE_RUNTIME_SCENARIO (the format is in
// doubles/fake_runtime.hpp), writes its GPU lines to standard error like the
// runtime does, and appends every request to "<scenario>.requests".
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "doubles/http_double.hpp"
#include "doubles/json_fields.hpp"
#include "json/value.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using tessivar::doubles::asks_usage;
using tessivar::doubles::object_or_empty;
using tessivar::doubles::text_of;

constexpr std::string_view kScenarioEnv = "TESSIVAR_FAKE_RUNTIME_SCENARIO";

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::string target;                // as sent, query included
  std::vector<std::string> headers;  // names, as sent
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint64_t number_of(const json& v, const char* key, std::uint64_t fallback = 0) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

// --- the runtime's state: models, loaded models, the scenario's rules ---

struct Model {
  std::uint64_t size = 0;
  json show;
  std::uint64_t context = 4096;
};

class Runtime {
 public:
  explicit Runtime(std::string scenario_path) : scenario_path_(std::move(scenario_path)) {
    std::lock_guard lock(mutex_);
    reload_locked();
  }

  json scenario() {
    std::lock_guard lock(mutex_);
    reload_locked();
    return scenario_;
  }

  void record(const Request& r) {
    if (scenario_path_.empty() || fast_) return;
    json line = {{"method", r.method},
                 {"path", r.path},
                 {"body", tessivar::utf8::make_valid(r.body)},
                 {"target", tessivar::utf8::make_valid(r.target)},
                 {"headers", r.headers}};
    std::string text = tessivar::json::write_compact(line) + "\n";
    std::lock_guard lock(mutex_);
    // One write per record on an O_APPEND descriptor: lines never interleave.
    int fd = ::open((scenario_path_ + ".requests").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
  }

  // The first rule for this request with uses left; counts the use.
  std::optional<json> take_rule(const Request& r) {
    std::lock_guard lock(mutex_);
    reload_locked();
    auto rules = scenario_.find("replies");
    if (rules == scenario_.end() || !rules->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const json& rule = (*rules)[i];
      if (!rule.is_object() || text_of(rule, "path") != r.path) continue;
      std::string method = text_of(rule, "method");
      if (!method.empty() && method != r.method) continue;
      std::string needle = text_of(rule, "body_contains");
      if (!needle.empty() && r.body.find(needle) == std::string::npos) continue;
      if (rule.contains("times") && used_[i] >= number_of(rule, "times")) continue;
      ++used_[i];
      return rule;
    }
    return std::nullopt;
  }

  Reply handle(const Request& r) {
    if (r.method == "GET" && r.path == "/api/version") return version();
    if (r.method == "GET" && r.path == "/api/tags") return tags();
    if (r.method == "GET" && r.path == "/api/ps") return ps();
    if (r.method == "POST" && r.path == "/api/show") return show(object_or_empty(r.body));
    if (r.method == "POST" && r.path == "/api/create") return create(object_or_empty(r.body));
    if (r.method == "POST" && r.path == "/api/generate") return generate(object_or_empty(r.body));
    if (r.method == "DELETE" && r.path == "/api/delete") return remove(object_or_empty(r.body));
    return {404, "404 page not found", "text/plain"};
  }

 private:
  // The scenario is read again whenever the file changes, so a test can
  // switch failure modes while the runtime runs; rule counts start over.
  void reload_locked() {
    if (scenario_path_.empty() || fast_) return;
    struct stat st {};
    if (::stat(scenario_path_.c_str(), &st) != 0) return;
    // The inode tells two quick rewrites of the same size apart: each is a
    // new file renamed into place.
    Stamp stamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
    if (loaded_once_ && stamp == stamp_) return;
    std::string text = read_file(scenario_path_);
    stamp_ = stamp;
    scenario_ = object_or_empty(text);
    used_.clear();
    fast_ = scenario_.value("fast", false);
    if (loaded_once_) return;
    loaded_once_ = true;
    // Models come from the first reading only: later ones change replies,
    // not what was created or loaded meanwhile.
    auto models = scenario_.find("models");
    if (models != scenario_.end() && models->is_array()) {
      for (const json& m : *models) {
        if (!m.is_object()) continue;
        Model model;
        model.size = number_of(m, "size");
        auto show = m.find("show");
        model.show = show != m.end() && show->is_object() ? *show : json::object();
        models_[text_of(m, "name")] = std::move(model);
      }
    }
    auto loaded = scenario_.find("loaded");
    if (loaded != scenario_.end() && loaded->is_array())
      for (const json& name : *loaded)
        if (name.is_string()) loaded_.insert(name.get<std::string>());
  }

  static Reply error(int status, const std::string& text) {
    return {status, tessivar::json::write_compact(json{{"error", text}})};
  }
  static Reply ok(const json& body) { return {200, tessivar::json::write_compact(body)}; }

  // A model is found by its name or by the name with ":latest" added.
  std::map<std::string, Model>::iterator find_locked(const std::string& name) {
    auto it = models_.find(name);
    if (it == models_.end() && name.find(':') == std::string::npos) it = models_.find(name + ":latest");
    return it;
  }

  static json entry(const std::string& name, const Model& m) {
    return {{"name", name},
            {"model", name},
            {"size", m.size},
            {"digest", "sha256:" + std::to_string(std::hash<std::string>{}(name))},
            {"modified_at", "2026-01-01T00:00:00Z"},
            {"details", {{"format", "gguf"}}}};
  }

  Reply version() { return ok({{"version", text_of(scenario(), "version", "0.35.1")}}); }

  Reply tags() {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const auto& [name, m] : models_) list.push_back(entry(name, m));
    return ok({{"models", list}});
  }

  Reply ps() {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const auto& name : loaded_) {
      auto it = models_.find(name);
      if (it == models_.end()) continue;
      json e = entry(name, it->second);
      e["size_vram"] = it->second.size;
      e["context_length"] = it->second.context;
      e["expires_at"] = "2026-01-01T00:30:00Z";
      list.push_back(std::move(e));
    }
    return ok({{"models", list}});
  }

  Reply show(const json& body) {
    std::string name = text_of(body, "model", text_of(body, "name"));
    std::lock_guard lock(mutex_);
    auto it = find_locked(name);
    if (it == models_.end()) return error(404, "model '" + name + "' not found");
    json reply = it->second.show;
    if (!reply.contains("capabilities")) reply["capabilities"] = json::array({"completion"});
    if (!reply.contains("model_info")) reply["model_info"] = json::object();
    return ok(reply);
  }

  Reply create(const json& body) {
    std::string name = text_of(body, "model");
    std::string from = text_of(body, "from");
    if (name.empty()) return error(400, "model name is required");
    std::lock_guard lock(mutex_);
    auto source = find_locked(from);
    if (source == models_.end()) return error(404, "model '" + from + "' not found");
    Model made = source->second;
    auto params = body.find("parameters");
    if (params != body.end() && params->is_object()) made.context = number_of(*params, "num_ctx", made.context);
    models_[name] = std::move(made);
    auto stream = body.find("stream");
    if (stream == body.end() || !stream->is_boolean() || stream->get<bool>())
      return {200, "{\"status\":\"success\"}\n", "application/x-ndjson"};
    return ok({{"status", "success"}});
  }

  // {"model"} loads; {"model", "keep_alive": 0} unloads.
  Reply generate(const json& body) {
    std::string name = text_of(body, "model");
    std::lock_guard lock(mutex_);
    auto it = find_locked(name);
    if (it == models_.end()) return error(404, "model '" + name + "' not found");
    auto keep = body.find("keep_alive");
    bool unload = keep != body.end() && keep->is_number() && keep->get<double>() == 0;
    json reply = {{"model", name}, {"created_at", "2026-01-01T00:00:00Z"}, {"response", ""}, {"done", true}};
    if (unload) {
      if (!keeps_loaded_locked(it->first, name)) loaded_.erase(it->first);
      reply["done_reason"] = "unload";
      return ok(reply);
    }
    loaded_.insert(it->first);
    reply["done_reason"] = "load";
    return ok(reply);
  }

  Reply remove(const json& body) {
    std::string name = text_of(body, "model", text_of(body, "name"));
    std::lock_guard lock(mutex_);
    auto it = find_locked(name);
    if (it == models_.end()) return error(404, "model '" + name + "' not found");
    loaded_.erase(it->first);
    models_.erase(it);
    return {200, ""};
  }

 public:
  // Whether the runtime knows `name` (the OpenAI-style routes answer only
  // for models it has, as the runtime does).
  bool has_model(const std::string& name) {
    std::lock_guard lock(mutex_);
    return find_locked(name) != models_.end();
  }

  // The lines POST /api/pull streams for `name`, and the pause between two
  // writes: the scenario's "pulls" entry, else two layers and "success".
  std::pair<std::vector<std::string>, std::uint64_t> pull_lines(const std::string& name) {
    std::lock_guard lock(mutex_);
    reload_locked();
    auto pulls = scenario_.find("pulls");
    if (pulls != scenario_.end() && pulls->is_object()) {
      auto it = pulls->find(name);
      if (it != pulls->end() && it->is_object()) {
        std::vector<std::string> lines;
        if (auto l = it->find("lines"); l != it->end() && l->is_array())
          for (const json& line : *l)
            if (line.is_string()) lines.push_back(line.get<std::string>());
        return {std::move(lines), number_of(*it, "delay_ms", 20)};
      }
    }
    std::vector<std::string> lines = {"{\"status\":\"pulling manifest\"}\n"};
    for (const char* digest : {"sha256:aaa", "sha256:bbb"})
      for (int done : {0, 50, 100})
        lines.push_back(tessivar::json::write_compact(json{{"status", std::string("pulling ") + digest},
                                                           {"digest", digest},
                                                           {"total", 100},
                                                           {"completed", done}}) +
                        "\n");
    lines.push_back("{\"status\":\"success\"}\n");
    return {std::move(lines), 20};
  }

  // A model whose pull said "success" is listed from then on.
  void add_pulled(const std::string& name) {
    std::lock_guard lock(mutex_);
    models_.try_emplace(name, Model{1, json::object(), 4096});
  }

 private:
  // A sticky model stays listed whatever it is asked; a model under
  // "bare_unload" lets go only when named without ":latest".
  bool keeps_loaded_locked(const std::string& listed, const std::string& asked) const {
    auto in = [&](const char* key) {
      auto list = scenario_.find(key);
      if (list == scenario_.end() || !list->is_array()) return false;
      for (const json& n : *list)
        if (n.is_string() && n.get<std::string>() == listed) return true;
      return false;
    };
    if (in("sticky")) return true;
    return in("bare_unload") && asked.ends_with(":latest");
  }

  const std::string scenario_path_;
  std::mutex mutex_;
  json scenario_ = json::object();
  struct Stamp {
    std::int64_t mtime = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp_;
  bool loaded_once_ = false;
  // Fast mode, for measuring: the scenario is read once and nothing is
  // recorded.
  bool fast_ = false;
  std::map<std::size_t, std::uint64_t> used_;
  std::map<std::string, Model> models_;
  std::set<std::string> loaded_;
};

// --- one exchange, read and written by the HTTP double ---

// Streams the pull's lines, each split across two writes with a pause
// before each, as a download's answer arrives.
void stream_pull(Runtime& runtime, const Request& request, tessivar::doubles::Connection& connection) {
  std::string name = text_of(object_or_empty(request.body), "model");
  auto [lines, delay] = runtime.pull_lines(name);
  connection.close_after();
  if (!connection.start_chunked(200, {{"Content-Type", "application/x-ndjson"}})) return;
  for (const std::string& line : lines) {
    // Listed before its "success" goes out, as the runtime has it by then.
    auto parsed = tessivar::json::parse(line);
    if (parsed && parsed->is_object() && text_of(*parsed, "status") == "success") runtime.add_pulled(name);
    std::size_t half = line.size() / 2;
    for (std::string_view piece : {std::string_view(line).substr(0, half), std::string_view(line).substr(half)}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (connection.stopping() || (!piece.empty() && !connection.chunk(piece))) return;
    }
  }
  connection.end_chunked();
}

// --- the OpenAI-style routes: /v1/chat/completions, /v1/completions and
// /v1/embeddings ---

// How the answer goes out, from the scenario's "openai" member:
//   "pieces":     the content pieces of the answer (default "Hello", " there")
//   "usage":      the reported {"prompt_tokens", "completion_tokens"}
//                 (default 12 and the number of pieces); false: no usage
//   "delay_ms":   the pause before each event of a stream (default 0)
//   "split":      each event of a stream in two writes (default true)
//   "crlf":       events end with "\r\n\r\n" instead of "\n\n"
//   "drop_after": the connection closes after this many content events,
//                 without the end of the body
//   "drop_when":  with drop_after, the close waits until this file exists
//                 (at most a minute): a test lets the break come once its
//                 client has shown what came before it
struct OpenAiStyle {
  std::vector<std::string> pieces = {"Hello", " there"};
  std::optional<json> usage;
  std::uint64_t delay_ms = 0;
  bool split = true;
  bool crlf = false;
  std::optional<std::uint64_t> drop_after;
  std::string drop_when;
};

OpenAiStyle openai_style(const json& scenario) {
  OpenAiStyle style;
  auto it = scenario.find("openai");
  const json o = it != scenario.end() && it->is_object() ? *it : json::object();
  if (auto p = o.find("pieces"); p != o.end() && p->is_array()) {
    style.pieces.clear();
    for (const json& piece : *p)
      if (piece.is_string()) style.pieces.push_back(piece.get<std::string>());
  }
  style.usage = json{{"prompt_tokens", 12}, {"completion_tokens", style.pieces.size()}};
  if (auto u = o.find("usage"); u != o.end()) style.usage = u->is_object() ? std::optional<json>(*u) : std::nullopt;
  if (style.usage)
    (*style.usage)["total_tokens"] =
        number_of(*style.usage, "prompt_tokens") + number_of(*style.usage, "completion_tokens");
  style.delay_ms = number_of(o, "delay_ms");
  style.split = o.value("split", true);
  style.crlf = o.value("crlf", false);
  if (o.contains("drop_after")) style.drop_after = number_of(o, "drop_after");
  style.drop_when = o.value("drop_when", std::string());
  return style;
}

json completion_base(const std::string& object, const std::string& model) {
  return {{"id", "cmpl-fake"}, {"object", object}, {"created", 1767225600}, {"model", model}};
}

// One choice of a chat (a message or a delta) or of a completion (text).
json choice(bool chat, bool streamed, const std::optional<std::string>& text, const char* finish) {
  json c = {{"index", 0}, {"finish_reason", finish ? json(finish) : json(nullptr)}};
  if (!chat) {
    c["text"] = text.value_or("");
    return c;
  }
  json content = {{"role", "assistant"}};
  if (text) content["content"] = *text;
  c[streamed ? "delta" : "message"] = std::move(content);
  return c;
}

void stream_openai(const OpenAiStyle& style, bool chat, const std::string& model, bool with_usage,
                   tessivar::doubles::Connection& connection) {
  const std::string object = chat ? "chat.completion.chunk" : "text_completion";
  const std::string end = style.crlf ? "\r\n\r\n" : "\n\n";
  std::vector<std::string> events;
  for (const std::string& piece : style.pieces) {
    json e = completion_base(object, model);
    e["choices"] = json::array({choice(chat, true, piece, nullptr)});
    events.push_back("data: " + tessivar::json::write_compact(e) + end);
  }
  json last = completion_base(object, model);
  last["choices"] = json::array({choice(chat, true, std::nullopt, "stop")});
  events.push_back("data: " + tessivar::json::write_compact(last) + end);
  if (with_usage && style.usage) {
    json u = completion_base(object, model);
    u["choices"] = json::array();
    u["usage"] = *style.usage;
    events.push_back("data: " + tessivar::json::write_compact(u) + end);
  }
  events.push_back("data: [DONE]" + end);

  if (!connection.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
  std::uint64_t sent = 0;
  for (const std::string& event : events) {
    if (style.drop_after && sent == *style.drop_after) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      struct stat seen {};
      while (!style.drop_when.empty() && ::stat(style.drop_when.c_str(), &seen) != 0 && !connection.stopping() &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      connection.close_after();
      return;
    }
    if (style.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(style.delay_ms));
    std::size_t half = style.split ? event.size() / 2 : event.size();
    for (std::string_view piece : {std::string_view(event).substr(0, half), std::string_view(event).substr(half)})
      if (connection.stopping() || !connection.chunk(piece)) return;
    ++sent;
  }
  connection.end_chunked();
}

Reply whole_openai(const OpenAiStyle& style, bool chat, const std::string& model) {
  std::string text;
  for (const std::string& piece : style.pieces) text += piece;
  json body = completion_base(chat ? "chat.completion" : "text_completion", model);
  body["choices"] = json::array({choice(chat, false, text, "stop")});
  if (style.usage) body["usage"] = *style.usage;
  return {200, tessivar::json::write_compact(body), "application/json"};
}

Reply embeddings(const std::string& model) {
  json body = {{"object", "list"},
               {"data", json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", {0.25, -0.5, 0.125}}}})},
               {"model", model},
               {"usage", {{"prompt_tokens", 3}, {"total_tokens", 3}}}};
  return {200, tessivar::json::write_compact(body), "application/json"};
}

// Answers one /v1 request; false when the path is none of the three.
bool answer_openai(Runtime& runtime, const Request& request, tessivar::doubles::Connection& connection) {
  bool chat = request.path == "/v1/chat/completions";
  bool completion = request.path == "/v1/completions";
  bool embedding = request.path == "/v1/embeddings";
  if (request.method != "POST" || !(chat || completion || embedding)) return false;
  json body = object_or_empty(request.body);
  std::string model = text_of(body, "model");
  if (!runtime.has_model(model)) {
    json error = {{"error",
                   {{"message", "model \"" + model + "\" not found, try pulling it first"},
                    {"type", "api_error"},
                    {"param", nullptr},
                    {"code", nullptr}}}};
    connection.reply(404, tessivar::json::write_compact(error), {{"Content-Type", "application/json"}});
    return true;
  }
  Reply reply;
  OpenAiStyle style = openai_style(runtime.scenario());
  if (embedding) {
    reply = embeddings(model);
  } else if (body.value("stream", false)) {
    stream_openai(style, chat, model, asks_usage(body), connection);
    return true;
  } else {
    reply = whole_openai(style, chat, model);
  }
  connection.reply(reply.status, reply.body, {{"Content-Type", reply.content_type}});
  return true;
}

void answer(Runtime& runtime, const tessivar::doubles::ReceivedRequest& received,
            tessivar::doubles::Connection& connection) {
  Request request{
      received.method, received.target.substr(0, received.target.find('?')), received.body, received.target, {}};
  for (const auto& [name, _] : received.headers) request.headers.push_back(tessivar::utf8::make_valid(name));
  runtime.record(request);
  Reply reply;
  auto rule = runtime.take_rule(request);
  if (rule && rule->contains("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(number_of(*rule, "delay_ms")));
  if (rule && rule->value("hang_up", false)) {
    connection.close_after();
    return;
  }
  if (rule && rule->contains("status")) {
    reply = {static_cast<int>(number_of(*rule, "status", 500)), text_of(*rule, "body")};
    if (rule->contains("content_type")) reply.content_type = text_of(*rule, "content_type");
  } else if (request.method == "POST" && request.path == "/api/pull") return stream_pull(runtime, request, connection);
  else if (request.path.starts_with("/v1/")) {
    if (tessivar::ascii::iequals(received.header("connection"), "close")) connection.close_after();
    if (answer_openai(runtime, request, connection)) return;
    reply = runtime.handle(request);
  } else reply = runtime.handle(request);
  if (tessivar::ascii::iequals(received.header("connection"), "close")) connection.close_after();
  connection.reply(reply.status, reply.body, {{"Content-Type", reply.content_type}});
}

// --- start-up: the listener, the log lines ---

// The port of "[http://]127.0.0.1:<port>"; the double listens on loopback only.
std::optional<std::uint16_t> loopback_port(std::string host) {
  if (host.starts_with("http://")) host.erase(0, 7);
  auto colon = host.rfind(':');
  if (colon == std::string::npos || host.substr(0, colon) != "127.0.0.1") return std::nullopt;
  unsigned long port = std::strtoul(host.c_str() + colon + 1, nullptr, 10);
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::string quoted(const std::string& key, const std::string& value) { return " " + key + "=\"" + value + "\""; }

// The runtime's own line for each GPU it found; the engine reads them back
// from the log.
std::vector<std::string> log_lines(const json& scenario) {
  std::vector<std::string> lines;
  const std::string prefix = "time=2026-01-01T00:00:00.000Z level=INFO ";
  lines.push_back(prefix + "source=routes.go:1 msg=\"Listening on " + text_of(scenario, "host") + "\"");
  if (auto gpus = scenario.find("gpus"); gpus != scenario.end() && gpus->is_array()) {
    int id = 0;
    for (const json& g : *gpus) {
      if (!g.is_object()) continue;
      std::string line = prefix + "source=types.go:42 msg=\"inference compute\" id=" + std::to_string(id++) +
                         " library=" + text_of(g, "library", "cuda") + quoted("name", text_of(g, "name")) +
                         quoted("description", text_of(g, "description")) + " type=" + text_of(g, "type", "discrete") +
                         quoted("total", text_of(g, "total")) + quoted("available", text_of(g, "available"));
      lines.push_back(std::move(line));
    }
  }
  if (auto raw = scenario.find("log_lines"); raw != scenario.end() && raw->is_array())
    for (const json& l : *raw)
      if (l.is_string()) lines.push_back(l.get<std::string>());
  return lines;
}

void write_log(const json& scenario) {
  std::string text;
  for (const auto& line : log_lines(scenario)) text += line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::string extra = text_of(scenario, "log_path");
  if (!extra.empty()) std::ofstream(extra, std::ios::binary | std::ios::app) << text;
}

// One line per start in "<scenario>.starts": the argv, the working folder
// and the runtime's own variables in the order the environment holds them.
void record_start(const std::string& scenario_path, int argc, char** argv) {
  if (scenario_path.empty()) return;
  json line = {{"argv", json::array()}, {"env", json::array()}};
  for (int i = 0; i < argc; ++i) line["argv"].push_back(tessivar::utf8::make_valid(argv[i]));
  char cwd[4096];
  line["cwd"] = ::getcwd(cwd, sizeof cwd) ? tessivar::utf8::make_valid(cwd) : "";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("OLLAMA_") || kv.starts_with("LLAMA_ARG_"))
      line["env"].push_back(tessivar::utf8::make_valid(kv));
  }
  std::ofstream(scenario_path + ".starts", std::ios::binary | std::ios::app)
      << tessivar::json::write_compact(line) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: %s serve\n", argv[0]);
    return 2;
  }
  const char* scenario_env = std::getenv(std::string(kScenarioEnv).c_str());
  Runtime runtime(scenario_env ? scenario_env : "");
  record_start(scenario_env ? scenario_env : "", argc, argv);
  json scenario = runtime.scenario();
  if (scenario.contains("exit_at_start")) {
    std::fputs("Error: the scenario ends this runtime at start\n", stderr);
    return static_cast<int>(number_of(scenario, "exit_at_start", 1));
  }
  if (scenario.value("never_bind", false)) {
    std::fputs("Error: the scenario keeps this runtime from ever listening\n", stderr);
    std::fflush(stderr);
    for (;;) ::pause();
  }

  const char* host_env = std::getenv("OLLAMA_HOST");
  std::string host = host_env ? host_env : "127.0.0.1:11434";
  auto port = loopback_port(host);
  if (!port) {
    std::fprintf(stderr, "Error: OLLAMA_HOST %s is not 127.0.0.1:port\n", host.c_str());
    return 1;
  }
  std::string error;
  auto handler = [&runtime](const tessivar::doubles::ReceivedRequest& r, tessivar::doubles::Connection& c) {
    try {
      answer(runtime, r, c);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_runtime: %s\n", e.what());
      c.close_after();
    }
  };
  // The double answers each connection on a thread of its own, so a delayed
  // reply never holds up others; in fast mode, made for measuring the
  // engine, all on one thread, so a new connection costs no thread start.
  auto server = scenario.value("fast", false) ? tessivar::doubles::HttpDouble::on_port_one_thread(*port, handler, error)
                                              : tessivar::doubles::HttpDouble::on_port(*port, handler, error);
  if (!server) {
    std::fprintf(stderr, "Error: listen tcp %s: %s\n", host.c_str(), error.c_str());
    return 1;
  }
  scenario["host"] = host;
  write_log(scenario);
  // The engine ends this program; until then the double serves.
  for (;;) ::pause();
}
