// Flight plan checks before a save: the plan-level rules in their order with
// the normalised plan they store, the watched-folder rules, the step checks
// at every depth with the host and chat allow lists, and the questions the
// store asks of a stored plan (Telegram need and match, schedules, event
// names).
#include "darovo/plan.hpp"
#include "darovo/schedule.hpp"

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::darovo::plan {
namespace {

using records::FlightPlan;

// Parses a case's JSON into the record the checks work on. ADD_FAILURE marks the test failed
// without leaving the function, which FAIL could not do here because it needs a void function. The
// default plan returned after it lets the remaining cases of a table still run, so expect a second
// mismatch for the same case when its JSON is broken.
FlightPlan plan_of_text(const std::string& text) {
  auto plan = json::read<FlightPlan>(text);
  if (!plan) {
    ADD_FAILURE() << "not a plan: " << text;
    return {};
  }
  // The move takes the plan out of the result instead of copying it; *plan is not a plain local,
  // so returning it without the move would copy.
  return std::move(*plan);
}

// A plan of id "bot-1" named "Bot" with the given members after those two.
std::string bot(const std::string& members = "") {
  // The members are pasted in as raw JSON text and must come without a leading comma, since one is
  // added here. For example limits(1, 1000, 10) gives {"id":"bot-1","name":"Bot","limits":{...}}.
  // Cases about the id or name themselves write out the whole object instead.
  return R"({"id":"bot-1","name":"Bot")" + (members.empty() ? "" : "," + members) + "}";
}

// dump() adds the quotes and escapes the content, so callers can pass a real path or host. The
// path C:\Inbox comes out as "C:\\Inbox" in the JSON and parses back to the same path.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Wraps items already joined by commas into a plan member with no comma of its own, so the result
// fits both bot() and the last argument of with_steps().
std::string triggers(const std::string& list) { return R"("triggers":[)" + list + "]"; }
// The path goes through quoted(), so cases write it as it should reach validation. The text in
// "more" is pasted unescaped before the closing brace and has to bring its own leading comma, as
// in ,"pattern":"*.pdf". Backslashes in it must already be escaped for JSON.
std::string folder_at(const std::string& path, const std::string& more = "") {
  return R"({"type":"folder","path":)" + quoted(path) + more + "}";
}
// Joins n copies with commas and leaves the brackets to the caller; n of 0 gives an empty string.
// It is used to reach a count limit exactly, such as 10 triggers.
std::string repeated(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}
// Writes n different hosts, h0.example.com up to h(n-1), so none of them merge when the list is
// normalised. Extra entries need a leading comma. With 50 hosts plus "H0.example.com" the list has
// 51 entries, but the extra one lowers to h0.example.com and merges, leaving 50, which passes. The
// limit therefore counts distinct hosts, not entries.
std::string many_hosts(int n, const std::string& more_hosts = "") {
  std::string out = R"("permissions":{"hosts":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + quoted("h" + std::to_string(i) + ".example.com");
  return out + more_hosts + "]}";
}
// Always writes all three limits, so a case that tests one must give valid values for the others.
// With limits(1, 1000, 3601) only the timeout is out of range, while limits(0, 999, 3601) breaks
// all three and shows which message wins.
std::string limits(int flights, int tokens, int timeout) {
  return R"("limits":{"flightsPerDay":)" + std::to_string(flights) + R"(,"tokensPerFlight":)" + std::to_string(tokens) +
         R"(,"timeoutSec":)" + std::to_string(timeout) + "}";
}

const std::string kFullPathMessage = "Write the folder's full path, for example C:\\Users\\you\\Documents\\Inbox.";
// Expected when there is only one name below the root or the share prefix, as in /home or
// \\server. One more name is enough to pass: /home/me and \\server\share are accepted. On a drive
// letter a single folder such as D:\Data already passes.
const std::string kWholeDriveMessage = "Pick a folder, not a whole drive.";
// Some names are refused at any depth, such as AppData, .ssh and .config, and others only at the
// top: /var/log is refused but /home/me/var passes. On a share the name after the server counts as
// the top, so \\srv\windows\x is refused and \\srv\share\windows is not. A path with .. in it gets
// this message as well.
const std::string kSystemFolderMessage =
    "Darovo does not watch system folders, app data or key folders. Pick a folder of your own files.";
// Expected for a pattern holding a slash, backslash or colon, and for one of 65 bytes. Despite the
// wording, a plain name without a wildcard is accepted, and a blank pattern is dropped from the
// plan rather than refused.
const std::string kPatternMessage = "A folder pattern is a file name with * or ?, for example *.pdf.";
// The chat is trimmed before it is judged, so " * " is stored as "*". Two stars and a name with a
// capital are both refused.
const std::string kChatMessage = "A Telegram trigger needs the name of an allowed chat, or * for any allowed chat.";
// The length includes the slash: one slash and 32 letters make 33 bytes and pass, one letter more
// fails. Capitals are allowed, a hyphen is not, a lone slash passes, and a blank command is
// removed so that the trigger takes any text.
const std::string kCommandMessage =
    "A Telegram command starts with / and uses letters, digits and _, for example /price.";

// One row of a table: a plan as JSON text and what validate() should make of it. Rows are filled
// by position, and the last member has a default so that it can be left out.
struct PlanCase {
  std::string label;
  std::string plan;
  // No value means the plan must be accepted; otherwise this is the exact text of the one problem
  // reported.
  std::optional<std::string> message;
  // The plan as validation leaves it; unchecked when empty.
  std::string stored = "";
};

// Runs each row on a freshly parsed plan, so nothing carries over from one row to the next. The
// checks are EXPECT and not ASSERT, so a failing row does not hide those after it, and the trace
// adds the row's label to its failure output.
void run_plan_cases(const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.label);
    FlightPlan plan = plan_of_text(c.plan);
    // validate() takes the plan by reference and normalises it in place, so this has to come
    // before the comparison with the stored form below.
    EXPECT_EQ(validate(plan), c.message);
    // Compared even when a message was returned, which is how a row can show how far normalising
    // got before the refusal. The expected text is only parsed, never validated, so it must
    // already be in its final form: trimmed, lowered and with its lists sorted. Comparing records
    // rather than text makes member order and blanks irrelevant.
    if (!c.stored.empty()) EXPECT_EQ(plan, plan_of_text(c.stored));
  }
}

// Several rows break two rules at once to pin the order: the id is reported before the name, the
// trigger count before a bad trigger, flights before tokens, tokens before the timeout. The row
// with the bad step id "Fetch" shows that hosts and chats are already lowered and sorted when the
// steps are checked. Moving a check changes which message a user sees first.
TEST(DarovoValidate, PlanRulesInTheirOrder) {
  // The letter takes two bytes in UTF-8, so e80 is 80 characters but 160 bytes. A cut counted in
  // bytes would leave only 40 characters, and the name row would catch it.
  std::string e80, e100;
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  // The 40 here is bytes, so it adds 20 characters: 80 + 20 = 100 characters in 200 bytes. An odd
  // number would split a character and leave invalid UTF-8 in the JSON.
  e100 = e80 + e80.substr(0, 40);
  // One byte over the limit of 2000, so exactly one must be cut.
  std::string d2001(2001, 'd');
  // Already in normalised form, so it serves both as a valid trigger to repeat and as the expected
  // result of the row that trims the event and drops a blank "from". Repeating it ten times also
  // shows that identical triggers are not merged or refused.
  const std::string bot_event = R"({"type":"bot_event","event":"gold.drop"})";
  // Limits are mostly tested on both sides. Some lengths are sums: 250 letters plus ".com" make a
  // host of 254 bytes, which is too long. In the last refused row the outer step uses api_key and
  // the nested one 9X, yet 9X is reported, so secret names are not judged in step order; 9 sorts
  // before a. The message also shows the name without the blanks that stood inside the braces.
  run_plan_cases({
      {"bad id and empty name: the id only", R"({"id":"Bot 1","name":""})",
       "The bot id may only use lowercase letters, digits, - and _ (at most 64)."},
      {"65-byte id", R"({"id":")" + std::string(65, 'a') + R"(","name":"B"})",
       "The bot id may only use lowercase letters, digits, - and _ (at most 64)."},
      {"id is not trimmed", R"({"id":" bot","name":"B"})",
       "The bot id may only use lowercase letters, digits, - and _ (at most 64)."},
      {"name of spaces", R"({"id":"bot-1","name":" \u3000 "})", "Give the bot a name."},
      {"100-character name cut to 80 characters, description cut to 2000",
       R"({"id":"bot-1","name":" )" + e100 + R"( ","description":")" + d2001 + R"("})", std::nullopt,
       R"({"id":"bot-1","name":")" + e80 + R"(","description":")" + d2001.substr(0, 2000) + R"("})"},
      {"trimmed name and description", R"({"id":"bot-1","name":"  Bot \t","description":" about "})", std::nullopt,
       bot(R"("description":"about")")},
      {"10 triggers", bot(triggers(repeated(bot_event, 10))), std::nullopt},
      {"11 triggers counted before any is looked at",
       bot(triggers(R"({"type":"bot_event","event":".bad"},)" + repeated(bot_event, 10))),
       "A bot can have at most 10 triggers."},
      // Schedules: the parser's own messages, unchanged.
      {"interval", bot(triggers(R"({"type":"schedule","every":"15m"})")), std::nullopt},
      {"interval with a blank before its unit", bot(triggers(R"({"type":"schedule","every":"2 h"})")), std::nullopt},
      {"cron", bot(triggers(R"({"type":"schedule","cron":"0 9 * * 1-5"})")), std::nullopt},
      {"both", bot(triggers(R"({"type":"schedule","every":"15m","cron":"0 9 * * *"})")),
       "A schedule needs either an interval (every) or a cron line, not both."},
      {"neither", bot(triggers(R"({"type":"schedule","every":"  "})")),
       "A schedule needs either an interval (every) or a cron line, not both."},
      {"too often", bot(triggers(R"({"type":"schedule","every":"30s"})")), "A bot can fly at most once a minute."},
      {"four cron fields", bot(triggers(R"({"type":"schedule","cron":"0 9 * *"})")),
       "A cron schedule has five fields: minute, hour, day of month, month, day of week."},
      // Telegram.
      {"chat trimmed, blank command dropped", bot(triggers(R"({"type":"telegram","chat":" * ","command":"  "})")),
       std::nullopt, bot(triggers(R"({"type":"telegram","chat":"*"})"))},
      {"chat **", bot(triggers(R"({"type":"telegram","chat":"**"})")), kChatMessage},
      {"chat Ops", bot(triggers(R"({"type":"telegram","chat":"Ops"})")), kChatMessage},
      {"command /price", bot(triggers(R"({"type":"telegram","chat":"ops","command":" /price "})")), std::nullopt,
       bot(triggers(R"({"type":"telegram","chat":"ops","command":"/price"})"))},
      {"command /", bot(triggers(R"({"type":"telegram","chat":"ops","command":"/"})")), std::nullopt},
      {"33-byte command",
       bot(triggers(R"({"type":"telegram","chat":"ops","command":"/)" + std::string(32, 'A') + R"("})")), std::nullopt},
      {"34-byte command",
       bot(triggers(R"({"type":"telegram","chat":"ops","command":"/)" + std::string(33, 'a') + R"("})")),
       kCommandMessage},
      {"command without /", bot(triggers(R"({"type":"telegram","chat":"ops","command":"price"})")), kCommandMessage},
      {"command with -", bot(triggers(R"({"type":"telegram","chat":"ops","command":"/a-b"})")), kCommandMessage},
      // Folders.
      {"trailing separator removed", bot(triggers(folder_at(" C:\\Users\\me\\Inbox\\/ "))), std::nullopt,
       bot(triggers(folder_at("C:\\Users\\me\\Inbox")))},
      {"C:\\ becomes C:", bot(triggers(folder_at("C:\\"))), kFullPathMessage, bot(triggers(folder_at("C:")))},
      {"drive folder", bot(triggers(folder_at("D:\\Data"))), std::nullopt},
      {"forward slashes on a drive", bot(triggers(folder_at("d:/Data/in"))), std::nullopt},
      {"share root", bot(triggers(folder_at("\\\\server"))), kWholeDriveMessage},
      {"share folder", bot(triggers(folder_at("\\\\server\\share"))), std::nullopt},
      {"single backslash", bot(triggers(folder_at("\\Users\\me"))), kFullPathMessage},
      {"relative", bot(triggers(folder_at("inbox/new"))), kFullPathMessage},
      {"empty", bot(triggers(folder_at("  "))), kFullPathMessage},
      {"root alone", bot(triggers(folder_at("/"))), kFullPathMessage},
      {"top folder alone", bot(triggers(folder_at("/home"))), kWholeDriveMessage},
      {"AppData", bot(triggers(folder_at("C:\\Users\\me\\AppData\\Local\\x"))), kSystemFolderMessage},
      {".ssh deep", bot(triggers(folder_at("D:\\work\\.ssh"))), kSystemFolderMessage},
      {"Windows", bot(triggers(folder_at("C:\\Windows\\Temp"))), kSystemFolderMessage},
      {"Program Files", bot(triggers(folder_at("C:\\Program Files\\App"))), kSystemFolderMessage},
      {"a share's top folder is the one under the share", bot(triggers(folder_at("\\\\srv\\windows\\x"))),
       kSystemFolderMessage},
      {"system names deeper down", bot(triggers(folder_at("\\\\srv\\share\\windows"))), std::nullopt},
      {"/etc", bot(triggers(folder_at("/etc/x"))), kSystemFolderMessage},
      {"..", bot(triggers(folder_at("/home/me/../../etc"))), kSystemFolderMessage},
      {"the engine's home", bot(triggers(folder_at("/home/me/.tessivar/darovo"))), kSystemFolderMessage},
      {"home folder", bot(triggers(folder_at("/home/me"))), std::nullopt},
      {"/proc", bot(triggers(folder_at("/proc/1"))), kSystemFolderMessage},
      {"/var", bot(triggers(folder_at("/var/log"))), kSystemFolderMessage},
      {"/root", bot(triggers(folder_at("/root/in"))), kSystemFolderMessage},
      {"/lib64", bot(triggers(folder_at("/lib64/x"))), kSystemFolderMessage},
      {".config", bot(triggers(folder_at("/home/me/.config/app"))), kSystemFolderMessage},
      {".local", bot(triggers(folder_at("/home/me/.local/share"))), kSystemFolderMessage},
      {"/tmp", bot(triggers(folder_at("/tmp/scans"))), std::nullopt},
      {"var below the top", bot(triggers(folder_at("/home/me/var"))), std::nullopt},
      {"pattern *.pdf", bot(triggers(folder_at("/home/me", R"(,"pattern":" *.pdf ")"))), std::nullopt,
       bot(triggers(folder_at("/home/me", R"(,"pattern":"*.pdf")")))},
      {"pattern without wildcard", bot(triggers(folder_at("/home/me", R"(,"pattern":"inbox")"))), std::nullopt},
      {"blank pattern dropped", bot(triggers(folder_at("/home/me", R"(,"pattern":"   ")"))), std::nullopt,
       bot(triggers(folder_at("/home/me")))},
      {"pattern with /", bot(triggers(folder_at("/home/me", R"(,"pattern":"a/b.txt")"))), kPatternMessage},
      {"pattern with :", bot(triggers(folder_at("/home/me", R"(,"pattern":"c:x")"))), kPatternMessage},
      {"pattern with \\", bot(triggers(folder_at("/home/me", R"(,"pattern":"a\\b")"))), kPatternMessage},
      {"65-byte pattern", bot(triggers(folder_at("/home/me", R"(,"pattern":")" + std::string(65, 'p') + "\""))),
       kPatternMessage},
      // Bot events.
      {"event trimmed, blank from dropped", bot(triggers(R"({"type":"bot_event","event":" gold.drop ","from":" "})")),
       std::nullopt, bot(triggers(bot_event))},
      {"event .x", bot(triggers(R"({"type":"bot_event","event":".x"})")),
       "An event name uses lowercase letters, digits, ., - and _, for example gold.drop."},
      {"from Other-Bot", bot(triggers(R"({"type":"bot_event","event":"a","from":"Other-Bot"})")),
       "\"from\" must be the id of another bot."},
      {"from itself", bot(triggers(R"({"type":"bot_event","event":"a","from":" bot-1"})")),
       "A bot cannot listen to its own events."},
      {"from another bot", bot(triggers(R"({"type":"bot_event","event":"a","from":"other"})")), std::nullopt},
      // Hosts.
      {"hosts lowered, trimmed, once, in order",
       bot(R"("permissions":{"hosts":["b.example.org"," API.Example.com","api.example.com"]})"), std::nullopt,
       bot(R"("permissions":{"hosts":["api.example.com","b.example.org"]})")},
      {"localhost", bot(R"("permissions":{"hosts":["LocalHost"]})"),
       "\"localhost\" is not a host name. Write only the host, for example api.example.com."},
      {"leading dot", bot(R"("permissions":{"hosts":[".example.com"]})"),
       "\".example.com\" is not a host name. Write only the host, for example api.example.com."},
      {"empty entry", bot(R"("permissions":{"hosts":["a.com"," "]})"),
       "\"\" is not a host name. Write only the host, for example api.example.com."},
      {"address instead of host", bot(R"("permissions":{"hosts":["https://a.com/x"]})"),
       "\"https://a.com/x\" is not a host name. Write only the host, for example api.example.com."},
      {"254 bytes", bot(R"("permissions":{"hosts":[")" + std::string(250, 'a') + R"(.com"]})"),
       "\"" + std::string(250, 'a') + ".com\" is not a host name. Write only the host, for example api.example.com."},
      {"50 hosts", bot(many_hosts(50)), std::nullopt},
      {"51 hosts", bot(many_hosts(51)), "A bot can reach at most 50 hosts."},
      {"51 entries, two alike but for case", bot(many_hosts(50, R"(,"H0.example.com")")), std::nullopt},
      // The other lists.
      {"permission lists as sorted sets",
       bot(R"("permissions":{"telegram":[" ops","","ops","alerts"],"mcpTools":["b ","a","b"]})"), std::nullopt,
       bot(R"("permissions":{"telegram":["alerts","ops"],"mcpTools":["a","b"]})")},
      // Limits.
      {"lowest limits", bot(limits(1, 1000, 10)), std::nullopt},
      {"highest limits", bot(limits(1440, 500000, 3600)), std::nullopt},
      {"all three out: flights first", bot(limits(0, 999, 3601)), "Flights per day must be between 1 and 1440."},
      {"1441 flights", bot(limits(1441, 1000, 10)), "Flights per day must be between 1 and 1440."},
      {"tokens before timeout", bot(limits(1, 999, 3601)), "Tokens per flight must be between 1,000 and 500,000."},
      {"500001 tokens", bot(limits(1, 500001, 10)), "Tokens per flight must be between 1,000 and 500,000."},
      {"3601 seconds", bot(limits(1, 1000, 3601)), "The flight timeout must be between 10 seconds and 1 hour."},
      {"9 seconds", bot(limits(1, 1000, 9)), "The flight timeout must be between 10 seconds and 1 hour."},
      // Steps, then secrets.
      {"only a step is wrong, after the lists were normalised",
       bot(R"("permissions":{"hosts":[" A.example.com"],"telegram":["b","a"]},"steps":[{"id":"Fetch","type":"notify"}])"),
       "\"Fetch\" is not a valid step id.",
       bot(R"("permissions":{"hosts":["a.example.com"],"telegram":["a","b"]},"steps":[{"id":"Fetch","type":"notify"}])")},
      {"9X before api_key",
       bot(R"("steps":[{"id":"s1","type":"notify","text":"{{secret.api_key}}","then":[{"id":"s2","type":"notify","text":"{{ secret.9X }}"}]}])"),
       "\"{{secret.9X}}\" is not a valid secret name. Use capitals, digits and _, for example API_KEY."},
      {"valid secret", bot(R"("steps":[{"id":"s1","type":"notify","text":"{{secret.API_KEY}}"}])"), std::nullopt},
  });
}

// ---- steps ----------------------------------------------------------------------

// A plan allowed to reach api.example.com and a trading venue, and to send
// to the chat "ops", with the given steps and any more members.
std::string with_steps(const std::string& steps, const std::string& more = "") {
  // The trading host is on the allow list on purpose: a POST to it must be refused by the trading
  // rule and not for a missing permission, while GET and HEAD pass. The chat "reply" is left off
  // the list, so it only passes when a trigger allows it. Here "more" holds further plan members
  // without a leading comma, unlike the step helpers below.
  return bot(R"("permissions":{"hosts":["api.example.com","binance.com"],"telegram":["ops"]},"steps":[)" + steps + "]" +
             (more.empty() ? "" : "," + more));
}
// The id is fixed to h1, which the expected messages quote. Members need their leading comma; an
// empty string gives a step with no address at all.
std::string http(const std::string& members) { return R"({"id":"h1","type":"http")" + members + "}"; }
// The address is pasted without escaping, so it must not contain quotes or backslashes. The method
// is raw JSON with its own quotes, which lets a case pass the number 5 as well as "\"post\"". An
// empty argument leaves the member out, while "\"\"" writes an empty method, and the two are
// judged differently.
std::string http_url(const std::string& url, const std::string& method = "") {
  return http(R"(,"url":")" + url + "\"" + (method.empty() ? "" : R"(,"method":)" + method));
}
// The prompt is already valid, so a refusal comes from the members under test. The id i1 is also
// what the photo cases refer to.
std::string image(const std::string& members) {
  return R"({"id":"i1","type":"image","prompt":"a cat")" + members + "}";
}

// `n` notify steps in a chain, each the "then" of the one before, with ids
// of the prefix and their depth; the last one's id given when not empty.
std::string nested_chain(int n, const std::string& prefix, const std::string& last_id = "") {
  // Both strings grow in one pass. For three steps the closers are } then ]} then ]}, giving
  // }]}]}, which closes the innermost step first. Only the first closer differs, because the
  // outermost step sits in no "then" list, so they can be appended in loop order. With n of 0 the
  // result is empty.
  std::string open, close;
  for (int i = 0; i < n; ++i) {
    // Only the deepest step gets the given id, so a bad id sits as far down as the chain goes.
    std::string id = (i == n - 1 && !last_id.empty()) ? last_id : prefix + std::to_string(i);
    open += (i ? R"(,"then":[)" : "") + std::string(R"({"id":")") + id + R"(","type":"notify")";
    close += i ? "]}" : "}";
  }
  return open + close;
}

// `count` chains of `depth` steps side by side.
std::string chains(int count, int depth) {
  // Each chain gets its own letter as prefix, a0 to a9, then b0 and so on, so no id is used twice.
  // Ten chains of ten make exactly 100 steps. Nine chains use the letters a to i, which leaves z
  // free for the chain of 11 that brings the total to 101.
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + nested_chain(depth, std::string(1, char('a' + i)));
  return out;
}

// The total is checked before any single step: the 101st step has a bad id, yet the count is what
// gets reported. After that the walk takes a step, then its "then", then its "else", then the next
// sibling, and stops at the first problem. Ids must be unique across all depths, and a photo may
// refer to an image step inside another step's "else".
TEST(DarovoValidate, StepChecksDepthFirst) {
  // Added to one of two otherwise equal plans. A bot started by a Telegram message may send to
  // "reply" without listing it; without such a trigger "reply" is treated like any other chat name
  // and needs the allow list.
  const std::string telegram_trigger = triggers(R"({"type":"telegram","chat":"ops"})");
  const std::string trading =
      "Step \"h1\" sends POST to binance.com, a trading API. Darovo never places orders, so only GET requests for "
      "market data can go there.";
  // Wrong JSON types are not treated alike. A method of 5 counts as GET and an effort of 3 is
  // accepted, but a model of 5 is refused. Null counts as not given for model and width, and 512.0
  // is refused because a size must be a whole number in the JSON itself. For hosts, :8443 is taken
  // off before the allow list is asked, while :x stays part of the name and so fails.
  run_plan_cases({
      {"100 steps across depths", with_steps(chains(10, 10)), std::nullopt},
      {"101st step counted before its id", with_steps(chains(9, 10) + "," + nested_chain(11, "z", "Bad Id")),
       "A bot can have at most 100 steps."},
      {"duplicate inside a then",
       with_steps(
           R"({"id":"fetch","type":"notify"},{"id":"c","type":"condition","then":[{"id":"fetch","type":"notify"}]})"),
       "Two steps use the id \"fetch\"."},
      {"unknown type", with_steps(R"({"id":"w","type":"wait"})"), "Step \"w\" has the unknown type \"wait\"."},
      {"types are case-sensitive", with_steps(R"({"id":"w","type":"HTTP"})"),
       "Step \"w\" has the unknown type \"HTTP\"."},
      {"steps without checks",
       with_steps(R"({"id":"a","type":"notify"},{"id":"b","type":"memory"},)"
                  R"({"id":"c","type":"approval"},{"id":"d","type":"read_page"})"),
       std::nullopt},
      // http.
      {"http without members", with_steps(http("")), "Step \"h1\" needs a full http or https address."},
      {"post lowered", with_steps(http_url("https://api.example.com/x", "\"post\"")), std::nullopt},
      {"TRACE", with_steps(http_url("https://api.example.com/x", "\"trace\"")),
       "Step \"h1\" uses the unsupported method TRACE."},
      {"empty method", with_steps(http_url("https://api.example.com/x", "\"\"")),
       "Step \"h1\" uses the unsupported method ."},
      {"method not a string is GET", with_steps(http_url("https://binance.com/x", "5")), std::nullopt},
      {"ftp", with_steps(http_url("ftp://api.example.com/x")), "Step \"h1\" needs a full http or https address."},
      {"scheme in capitals", with_steps(http_url("HTTPS://api.example.com/x")),
       "Step \"h1\" needs a full http or https address."},
      {"trimmed address, capitals and a port", with_steps(http_url("  http://API.Example.COM:8443/v1?q=1 ")),
       std::nullopt},
      {"query right after the host", with_steps(http_url("https://api.example.com?q=1")), std::nullopt},
      {"port not digits", with_steps(http_url("https://api.example.com:x/")),
       "Step \"h1\" calls api.example.com:x, which is not on the bot's allow list."},
      {"sub-domain", with_steps(http_url("https://eu.api.example.com/x")),
       "Step \"h1\" calls eu.api.example.com, which is not on the bot's allow list."},
      {"templated host", with_steps(http_url("https://{{secret.HOST}}/x")),
       "Step \"h1\": the host must be written out, not filled in from a template."},
      {"user part", with_steps(http_url("https://me@api.example.com/x")),
       "Step \"h1\": the host must be written out, not filled in from a template."},
      {"@ after the path is no user part", with_steps(http_url("https://api.example.com/u/@me")), std::nullopt},
      {"POST to a trading host", with_steps(http_url("https://binance.com/order", "\"POST\"")), trading},
      {"GET to a trading host", with_steps(http_url("https://binance.com/ticker", "\"GET\"")), std::nullopt},
      {"HEAD to a trading host", with_steps(http_url("https://binance.com/ticker", "\"head\"")), std::nullopt},
      {"POST to an ordinary host", with_steps(http_url("https://api.example.com/x", "\"POST\"")), std::nullopt},
      // emit.
      {"emit trimmed", with_steps(R"({"id":"e","type":"emit","event":" gold.drop "})"), std::nullopt},
      {"emit without event", with_steps(R"({"id":"e","type":"emit"})"),
       "Step \"e\" needs an event name like gold.drop."},
      {"emit Gold", with_steps(R"({"id":"e","type":"emit","event":"Gold"})"),
       "Step \"e\" needs an event name like gold.drop."},
      {"emit number", with_steps(R"({"id":"e","type":"emit","event":5})"),
       "Step \"e\" needs an event name like gold.drop."},
      // agent.
      {"agent without members", with_steps(R"({"id":"a1","type":"agent"})"), std::nullopt},
      {"agent model 5", with_steps(R"({"id":"a1","type":"agent","model":5})"),
       "Step \"a1\" uses an unknown model. Pick one in the step."},
      {"agent model not a choice", with_steps(R"({"id":"a1","type":"agent","model":"gpt"})"),
       "Step \"a1\" uses an unknown model. Pick one in the step."},
      {"agent model null, local model",
       with_steps(R"({"id":"a1","type":"agent","model":null},)"
                  R"({"id":"a2","type":"agent","model":"local:llama3"})"),
       std::nullopt},
      {"effort turbo", with_steps(R"({"id":"a1","type":"agent","effort":"turbo"})"),
       "Step \"a1\": Unknown effort: turbo. Use off, low, medium, high, xhigh or max."},
      {"effort 3", with_steps(R"({"id":"a1","type":"agent","effort":3})"), std::nullopt},
      {"effort high", with_steps(R"({"id":"a1","type":"agent","effort":"high"})"), std::nullopt},
      // image.
      {"image without prompt", with_steps(R"({"id":"i1","type":"image"})"),
       "Step \"i1\" needs a description of the image."},
      {"image prompt of spaces", with_steps(R"({"id":"i1","type":"image","prompt":"  "})"),
       "Step \"i1\" needs a description of the image."},
      {"image 256 by 2048", with_steps(image(R"(,"width":256,"height":2048)")), std::nullopt},
      {"image width null", with_steps(image(R"(,"width":null)")), std::nullopt},
      {"width 255", with_steps(image(R"(,"width":255)")),
       "Step \"i1\": the image width must be between 256 and 2048 pixels."},
      {"width 2049", with_steps(image(R"(,"width":2049)")),
       "Step \"i1\": the image width must be between 256 and 2048 pixels."},
      {"width 512.0", with_steps(image(R"(,"width":512.0)")),
       "Step \"i1\": the image width must be between 256 and 2048 pixels."},
      {"width -512", with_steps(image(R"(,"width":-512)")),
       "Step \"i1\": the image width must be between 256 and 2048 pixels."},
      {"width \"512\"", with_steps(image(R"(,"width":"512")")),
       "Step \"i1\": the image width must be between 256 and 2048 pixels."},
      {"height 2049", with_steps(image(R"(,"width":512,"height":2049)")),
       "Step \"i1\": the image height must be between 256 and 2048 pixels."},
      // knowledge.
      {"knowledge top 10", with_steps(R"({"id":"k","type":"knowledge","query":"gold","top":10})"), std::nullopt},
      {"knowledge top 0", with_steps(R"({"id":"k","type":"knowledge","query":"gold","top":0})"),
       "Step \"k\": the number of results must be between 1 and 10."},
      {"knowledge top 11", with_steps(R"({"id":"k","type":"knowledge","query":"gold","top":11})"),
       "Step \"k\": the number of results must be between 1 and 10."},
      {"knowledge query of spaces", with_steps(R"({"id":"k","type":"knowledge","query":"   "})"),
       "Step \"k\" needs a search query."},
      // telegram_send.
      {"reply with a telegram trigger",
       with_steps(R"({"id":"t","type":"telegram_send","chat":"reply"})", telegram_trigger), std::nullopt},
      {"reply without one", with_steps(R"({"id":"t","type":"telegram_send","chat":"reply"})"),
       "Step \"t\" sends to a Telegram chat that is not on the bot's allow list."},
      {"reply on the allow list",
       bot(R"("permissions":{"telegram":["reply"]},"steps":[{"id":"t","type":"telegram_send","chat":"reply"}])"),
       std::nullopt},
      {"allowed chat trimmed", with_steps(R"({"id":"t","type":"telegram_send","chat":" ops "})"), std::nullopt},
      {"chat in other case", with_steps(R"({"id":"t","type":"telegram_send","chat":"Ops"})"),
       "Step \"t\" sends to a Telegram chat that is not on the bot's allow list."},
      {"no chat", with_steps(R"({"id":"t","type":"telegram_send"})"),
       "Step \"t\" sends to a Telegram chat that is not on the bot's allow list."},
      {"photo from a nested image step",
       with_steps(R"({"id":"c","type":"condition","else":[)" + image("") +
                  R"(]},{"id":"t","type":"telegram_send","chat":"ops","photo":" i1 "})"),
       std::nullopt},
      {"photo from an http step",
       with_steps(http_url("https://api.example.com/") +
                  R"(,{"id":"t","type":"telegram_send","chat":"ops","photo":"h1"})"),
       "Step \"t\" sends a photo from \"h1\", which is not an image step in this bot."},
      {"photo from an unknown step", with_steps(R"({"id":"t","type":"telegram_send","chat":"ops","photo":"nope"})"),
       "Step \"t\" sends a photo from \"nope\", which is not an image step in this bot."},
      // Order of the walk.
      {"a problem in else after its then passed",
       with_steps(R"({"id":"c","type":"condition","then":[{"id":"t1","type":"notify"}],)"
                  R"("else":[{"id":"e1","type":"emit"}]},{"id":"z","type":"wait"})"),
       "Step \"e1\" needs an event name like gold.drop."},
      {"then before else",
       with_steps(R"({"id":"c","type":"condition","else":[{"id":"e1","type":"emit"}],)"
                  R"("then":[{"id":"t1","type":"wait"}]})"),
       "Step \"t1\" has the unknown type \"wait\"."},
      {"the step before its nested steps", with_steps(R"({"id":"c","type":"emit","then":[{"id":"t1","type":"wait"}]})"),
       "Step \"c\" needs an event name like gold.drop."},
  });
}

// Two steps share the id d and differ in type, so the type found tells which branch was searched
// first. Validation would refuse the repeated id, so the plan is only parsed here.
TEST(DarovoValidate, FindStepSearchesTheStepThenDepthFirst) {
  FlightPlan plan = plan_of_text(with_steps(
      R"({"id":"a","type":"condition","then":[{"id":"b","type":"notify","then":[{"id":"d","type":"emit"}]}],)"
      R"("else":[{"id":"d","type":"notify"}]})"));
  // A reference into the plan, which must outlive it. at() throws if the JSON failed to parse and
  // the plan has no steps, where plain indexing would be undefined.
  const records::Step& top = plan.steps.at(0);
  EXPECT_EQ(find_step(top, "a").value().type, "condition");
  EXPECT_EQ(find_step(top, "d").value().type, "emit");  // under "then" before "else"
  // Ids are matched with their case, and a miss gives an empty result.
  EXPECT_EQ(find_step(top, "D"), std::nullopt);
}

// ---- queries of a stored plan -----------------------------------------------------

TEST(DarovoPlanQueries, TelegramNeed) {
  // The plans are parsed but not validated, so the telegram_send step can do without a chat: its
  // type alone decides. It sits in an "else" to show that nested steps are searched, and the last
  // row shows that the type must match exactly, case included.
  struct Case {
    std::string plan;
    bool uses;
  } cases[] = {
      {bot(), false},
      {bot(triggers(R"({"type":"telegram","chat":"*"})")), true},
      {bot(R"("steps":[{"id":"c","type":"condition","then":[{"id":"n","type":"notify"}],)"
           R"("else":[{"id":"t","type":"telegram_send"}]}])"),
       true},
      {bot(R"("steps":[{"id":"t","type":"Telegram_send"}])"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(uses_telegram(plan_of_text(c.plan)), c.uses) << c.plan;
}

TEST(DarovoPlanQueries, TelegramMessageMatch) {
  // The star accepts any chat, so in the rows with this plan only the text decides the result.
  FlightPlan command = plan_of_text(bot(triggers(R"({"type":"telegram","chat":"*","command":"/price"})")));
  // The schedule comes first so that the match has to look past a trigger of another kind. Without
  // a command every text from the chat matches, even an empty one.
  FlightPlan chat = plan_of_text(bot(triggers(R"({"type":"schedule","every":"1h"},{"type":"telegram","chat":"ops"})")));
  // Rows point at the two plans above, which are parsed once and stay alive for the whole test.
  struct Case {
    const FlightPlan* plan;
    std::string chat;
    std::string text;
    bool matches;
  } cases[] = {
      {&command, "any", "/price", true},
      {&command, "any", "/PRICE 5", true},
      {&command, "any", "\u00a0 /price@MyBot now", true},
      {&command, "any", "/price@mybot", true},
      {&command, "any", "/prices", false},
      {&command, "any", "price", false},
      {&command, "any", "/price@otherbot", false},
      {&command, "any", "/price@", false},
      {&command, "any", "", false},
      {&command, "any", "   ", false},
      {&chat, "ops", "anything at all", true},
      {&chat, "ops", "", true},
      {&chat, "Ops", "anything at all", false},
  };
  // The last argument is the bot's own Telegram name. The command must be the whole first word, so
  // /prices fails, while case and words after it do not matter. A name after @ must be this bot's,
  // in any case: /price@MyBot matches, /price@otherbot and a bare /price@ do not.
  for (const Case& c : cases)
    EXPECT_EQ(telegram_trigger_matches(*c.plan, c.chat, c.text, "mybot"), c.matches) << c.chat << ": " << c.text;
}

TEST(DarovoPlanQueries, SchedulesSkipTriggersThatDoNotParse) {
  // Four triggers go in and two schedules come out, in plan order. The Telegram trigger is no
  // schedule, and 61 is not a valid minute, so that cron line is skipped without spoiling the
  // others.
  FlightPlan plan = plan_of_text(bot(triggers(
      R"({"type":"schedule","every":"15m"},{"type":"telegram","chat":"*"},{"type":"schedule","cron":"61 * * * *"},)"
      R"({"type":"schedule","cron":"0 9 * * *"})")));
  std::vector<schedule::Schedule> found = schedules(plan);
  // ASSERT stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(found.size(), 2u);
  // 15 minutes times 60 is 900 seconds. std::get throws if the schedule is not held as an
  // interval, so the kind is checked along with the value.
  EXPECT_EQ(std::get<schedule::Interval>(found[0]).seconds, 900u);
  // Wrapped in Schedule so that both sides are the same type and the comparison covers the kind of
  // schedule too.
  EXPECT_EQ(found[1], schedule::Schedule(schedule::parse_cron("0 9 * * *").value()));
  EXPECT_TRUE(schedules(plan_of_text(bot())).empty());
}

// The name is judged as given, without trimming: " a" is refused here, although validation accepts
// " gold.drop " in a trigger because it trims first. A dot may stand inside a name but not at
// either end, and 64 bytes pass while 65 do not.
TEST(DarovoPlanQueries, EventNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"gold.drop", true},
      {"a", true},
      {"x-1_y", true},
      {std::string(64, 'e'), true},
      {"", false},
      {".x", false},
      {"x.", false},
      {"Gold", false},
      {"a b", false},
      {" a", false},
      {std::string(65, 'e'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tessivar::darovo::plan
