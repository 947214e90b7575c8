// The dispatcher: matching, argument reading and where each body runs.
#include "main/dispatch.hpp"

#include "files/log.hpp"
#include "json/value.hpp"
#include "main/command_table.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <utility>

namespace tessivar::main {

namespace {

// Names longer than this are never commands.
constexpr std::size_t kLongestName = 32;

// A count of 0 marks a length no row has. Eight bits are enough while the table has at most 255
// rows.
struct LengthRange {
  std::uint8_t first = 0;
  std::uint8_t count = 0;
};

// For each name length, the rows of that length (the table is sorted).
const std::array<LengthRange, kLongestName + 1>& rows_by_length() {
  // Built once, on the first call; the language makes that first run safe when several threads
  // arrive together.
  static const auto ranges = [] {
    std::array<LengthRange, kLongestName + 1> r{};
    auto rows = command_rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The name's size is used as an index without a check, and the array has entries 0 to 32. A
      // new row's name must therefore fit kLongestName, or the constant must grow with it.
      auto& range = r[rows[i].name.size()];
      // Only the first row of a length sets the start. With the present table, length 7 gets first
      // 0 and count 1, length 8 gets first 1 and count 2, and length 9 gets first 3 and count 9.
      if (range.count == 0) range.first = static_cast<std::uint8_t>(i);
      ++range.count;
    }
    return r;
  }();
  return ranges;
}

std::string arg_prefix(std::string_view key, std::string_view command) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ");
  return t;
}

// The kind's name in a wrong-type text.
std::string_view expected_kind(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "a string";
    case ArgKind::TextList: return "a list of strings";
    case ArgKind::Value: return "any value";
    case ArgKind::Number: return "a number";
    case ArgKind::Boolean: return "a boolean";
  }
  return "a value";
}

// Empty means the JSON type does not fit the kind. Each value is built with an explicit variant
// index, which must match the order of ArgKind, because a string could otherwise also become the
// optional text or the JSON alternative.
std::optional<ArgValue> convert(const nlohmann::json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      if (v.is_string()) return ArgValue(std::in_place_index<0>, v.get<std::string>());
      return std::nullopt;
    case ArgKind::OptionalText:
      if (v.is_null()) return ArgValue(std::in_place_index<1>, std::nullopt);
      if (v.is_string()) return ArgValue(std::in_place_index<1>, v.get<std::string>());
      return std::nullopt;
    case ArgKind::TextList: {
      if (!v.is_array()) return std::nullopt;
      std::vector<std::string> items;
      items.reserve(v.size());
      // One item that is not a string refuses the whole list; an empty array is accepted as an
      // empty list.
      for (const auto& item : v) {
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
      }
      return ArgValue(std::in_place_index<2>, std::move(items));
    }
    case ArgKind::Value: return ArgValue(std::in_place_index<3>, v);
    case ArgKind::Number:
      // Integers pass as well, so 3 arrives as 3.0; a numeral inside a string does not.
      if (v.is_number()) return ArgValue(std::in_place_index<4>, v.get<double>());
      return std::nullopt;
    case ArgKind::Boolean:
      if (v.is_boolean()) return ArgValue(std::in_place_index<5>, v.get<bool>());
      return std::nullopt;
  }
  return std::nullopt;
}

// The arguments and the responder are taken by value because this coroutine outlives the call that
// started it. The row may be a reference, as the table is never freed.
runtime::Task<void> run_task(app::App& app, const Row& row, nlohmann::json args, bool bytes, Responder respond) {
  auto read = read_args(bytes ? nullptr : &args, row);
  if (!read) {
    respond(reject(read.error()));
    co_return;
  }
  Answer result;
  // The exception's own text goes to the log, and the page gets only a general sentence. The
  // single respond after the block serves both outcomes.
  try {
    result = co_await row.run_task(app, std::move(*read));
  } catch (const std::exception& e) {
    main::log("command " + std::string(row.name) + ": " + e.what());
    result = reject("The command " + std::string(row.name) + " failed.");
  }
  respond(std::move(result));
}

}  // namespace

const Row* match_command(std::string_view name) {
  // Must come before the lookup below, which uses the size as an index.
  if (name.size() > kLongestName) return nullptr;
  const LengthRange range = rows_by_length()[name.size()];
  auto rows = command_rows();
  // The sizes are already equal here, so comparing that many bytes compares the whole name. For a
  // length without rows, the empty name included, the loop does not run.
  for (std::size_t i = range.first; i < range.first + range.count; ++i)
    if (std::memcmp(rows[i].name.data(), name.data(), name.size()) == 0) return &rows[i];
  return nullptr;
}

Result<ArgValue, std::string> read_arg(const nlohmann::json* args, std::string_view command, const ArgSpec& spec) {
  // With a bytes payload even an optional argument fails, but a command without arguments still
  // runs, since read_args then never gets here.
  if (args == nullptr) {
    return Err(arg_prefix(spec.key, command) + "command " + std::string(command) + " expected a value for key " +
               std::string(spec.key) + " but the IPC call used a bytes payload");
  }
  // An arguments value that is not an object is treated as having no keys.
  auto found = args->is_object() ? args->find(spec.key) : args->end();
  if (found == args->end()) {
    if (spec.kind == ArgKind::OptionalText) return ArgValue(std::in_place_index<1>, std::nullopt);
    return Err(arg_prefix(spec.key, command) + "command " + std::string(command) + " missing required key " +
               std::string(spec.key));
  }
  auto value = convert(*found, spec.kind);
  if (!value) return Err(arg_prefix(spec.key, command) + json::invalid_type(*found, expected_kind(spec.kind)));
  return std::move(*value);
}

Result<Args, std::string> read_args(const nlohmann::json* args, const Row& row) {
  Args values;
  values.reserve(row.args.size());
  // Values are added in the order of the specs, which lets a body use the position in its row's
  // list as the index.
  for (const ArgSpec& spec : row.args) {
    auto value = read_arg(args, row.name, spec);
    if (!value) return Err(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

Answer reject(std::string_view text) {
  Answer a;
  json::append_string(a.json, text);
  return a;
}

// The text must already be valid JSON, since reply_text pastes it in as it stands.
Answer answer(std::string json) { return {true, std::move(json)}; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// The return value says whether the name matched, not whether the command succeeded. On false the
// responder has not been called, so the caller still owes the answer.
bool dispatch_command(app::App& app, Call call) {
  const Row* row = match_command(call.name);
  if (row == nullptr) return false;
  if (row->run_inline != nullptr) {
    auto args = read_args(call.args, *row);
    // An inline body runs on the caller's thread and answers before this function returns, so work
    // that may block belongs in a task body.
    call.respond(args ? row->run_inline(app, *args) : reject(args.error()));
    return true;
  }
  const bool bytes = call.args == nullptr;
  // The caller's arguments may be gone by the time the task runs; handle_page_message passes a
  // pointer into a local. So they are copied, and the flag above remembers the null pointer the
  // copy can't express.
  nlohmann::json args = bytes ? nlohmann::json() : *call.args;
  runtime::spawn(app.runtime().io().get_executor(),
                 run_task(app, *row, std::move(args), bytes, std::move(call.respond)),
                 "command " + std::string(row->name));
  return true;
}

void handle_page_message(app::App& app, std::string_view message, const config::Caller& caller, std::string_view key,
                         Responder respond) {
  auto parsed = json::parse(message);
  const nlohmann::json empty = nlohmann::json::object();
  std::string name;
  // Without an args object in the message, the command sees an empty one: those without arguments
  // run, and others report their missing key.
  const nlohmann::json* args = &empty;
  bool keyed = false;
  if (parsed && parsed->is_object()) {
    if (auto cmd = parsed->find("cmd"); cmd != parsed->end() && cmd->is_string()) name = cmd->get<std::string>();
    if (auto a = parsed->find("args"); a != parsed->end() && a->is_object()) args = &*a;
    auto k = parsed->find("key");
    // An empty expected key matches nothing, not even an empty key in the message.
    keyed = !key.empty() && k != parsed->end() && k->is_string() && k->get_ref<const std::string&>() == key;
  }
  // Comes before the permission check and the table lookup, so a message without the key gets the
  // same kind of refusal for known and unknown commands. A message that does not parse ends here
  // too, with an empty name.
  if (!keyed) {
    respond(reject(config::not_allowed_text(name)));
    return;
  }
  if (auto checked = config::check(config::page_permissions(), name, caller); !checked) {
    respond(reject(checked.error()));
    return;
  }
  if (name.starts_with("plugin:")) {
    // The responder is used again when run_operation returns false, so that function must leave it
    // uncalled in that case.
    if (!run_operation(app, name, *args, respond)) respond(reject(not_found_text(name)));
    return;
  }
  // Looked up before the dispatch because the responder is moved into the call below; after that,
  // nothing would be left here to answer an unknown name with.
  if (match_command(name) == nullptr) {
    respond(reject(not_found_text(name)));
    return;
  }
  dispatch_command(app, Call{name, args, std::move(respond)});
}

std::string reply_text(const Answer& a) {
  std::string out = a.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  // An empty text stands for null, which keeps the reply valid JSON. A rejection with the text x
  // becomes {"ok":false,"error":"x"}.
  out += a.json.empty() ? "null" : a.json;
  out += '}';
  return out;
}

}  // namespace tessivar::main
