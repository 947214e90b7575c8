// records/api/bodies: the request bodies of the main listener's routes.
// Owns each body's keys, kinds, defaults and name; a route names only its
// body record and never sees a body that does not read. What a route does
// with the values is the route's.
#pragma once

#include "json/record.hpp"
#include "records/model_choice.hpp"
#include "records/mcp.hpp"
#include "records/memory.hpp"
#include "records/teams.hpp"
#include "records/telegram.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivar::records::api {

// Shared by several routes.
struct EnabledBody {
  bool enabled = false;
};
struct DecideBody {
  bool allow = false;  // true allows the pending request named by the path
};
struct FetchBody {
  std::string url;  // unchanged; the routes check its form
};

// Model settings.
struct AccountBody {
  bool on = false;
};
struct ActiveBody {
  // Nullopt and an empty string are two different values here, and this record does not fold one
  // into the other.
  std::optional<std::string> model;
};
struct AppDefaultBody {
  std::optional<std::string> app;
  std::optional<std::string> choice;  // a choice text
  std::optional<std::string> effort;  // an effort word
};
struct CustomBody {
  std::string base_url;
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> api_key;
  // Held as the Protocol type, while effort below is plain text that this record holds to no fixed
  // set of words.
  std::optional<Protocol> protocol;
  std::optional<std::string> effort;
  std::optional<std::string> id;
  // Starts false, and its shape marks it has_default, so adding has to be asked for.
  bool add = false;
};
// A change that names only what it touches. With max_calls set to 3 and nothing else, the other
// five members stay nullopt, which says nothing about those settings and must not be taken for
// false or 0.
struct ExpertPatch {
  std::optional<std::string> choice;  // a choice text
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_calls;
  // A double, so part of a credit such as 2.5 fits, while max_calls holds whole numbers only.
  std::optional<double> max_credits;
  std::optional<bool> offered;
  std::optional<std::string> effort;
};
struct LlmSettingsBody {
  std::optional<std::uint32_t> context_length;
  // Three states: nullopt, true and false. A bare test such as if (thinking) asks only whether a
  // value is held and passes for a held false, so check the value itself as well.
  std::optional<bool> thinking;
  std::optional<bool> allow_over_limit;
};
struct ModelsBody {
  std::optional<std::string> base_url;
  std::optional<Protocol> protocol;
  std::optional<std::string> api_key;
};
struct SourceBody {
  // Local is the value of a default-constructed body; the shape gives this key no has_default.
  ModelSource source = ModelSource::Local;
};
struct UsePurchasedBody {
  std::optional<bool> use_purchased;
};
struct PullBody {
  std::string name;
};

// Creation.
struct AgentImageBody {
  std::string prompt;
  std::optional<std::string> quality;
  std::optional<std::string> aspect;
  std::optional<std::string> save_to;
};
struct SpeechBody {
  std::string text;
  std::string voice;
};
// Carried again under `request` in every creation job.
struct JobRequest {
  // Plain text, so a kind nobody knows still fits the record and has to be judged by the code that
  // takes it.
  std::string kind;
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> count;
  // Signed, unlike the sizes and the count, so -1 is held as it is. No seed is nullopt, and 0
  // remains a seed of its own.
  std::optional<std::int64_t> seed;
  // A plain list rather than an optional one, so no references and an empty list come out the
  // same. Order and repeats are kept.
  std::vector<std::string> refs;
  std::optional<std::string> model;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> source;
  std::optional<std::string> message;
  std::optional<std::string> brand;
  std::optional<std::string> project;
  std::optional<std::string> version;
  // Compares every member: two requests that differ only in version are unequal, and so are a
  // width of nullopt and a width of 0. A member added later joins the comparison by itself.
  bool operator==(const JobRequest&) const = default;
};
struct AssetBody {
  // Held as text with its payload still encoded: data:text/plain;base64,aGk= is stored as those
  // characters, not as the two letters "hi".
  std::string data_url;
};

// Automation.
struct AnswerBody {
  std::string step_id;
  // Raw JSON, so the record sets no form for the answer; null until filled.
  nlohmann::json answer;
};
struct ImageBody {
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> bot_name;
};
struct KnowledgeBody {
  // Text and data are both plain strings, so neither can say "not given" other than by being
  // empty.
  std::string text;
  std::string data;
};
struct ChatBody {
  // Typed as ChatState, so code taking the body gets one of its values and not a word to compare.
  ChatState state = ChatState::Pending;
  std::optional<std::string> alias;
};
struct ConnectBody {
  std::string token;
};
struct SecretBody {
  std::string value;
};

// Teams.
struct AssignBody {
  std::string team_id;
  std::optional<std::string> app;
};
struct TeamBody {
  std::string name;
  // The order of the list is kept, and the record itself does not look for repeated members.
  std::vector<Member> members;
};
struct LegacyPreset {
  std::string name;
  std::vector<nlohmann::json> instances;  // judged one by one later
};
struct LegacyStore {
  std::vector<Blueprint> blueprints;
  // These are read as Member along with the body, whereas the instances inside a preset stay raw
  // JSON, where one of an odd form does not keep the rest of the store from being read.
  std::vector<Member> active_instances;
  std::vector<LegacyPreset> presets;
};

// MCP.
struct CallBody {
  std::string server;
  std::string tool;
  // Starts as JSON null and not as an empty object, so code that looks up keys in it has to check
  // for an object first.
  nlohmann::json arguments;
};
struct ImportBody {
  // JSON text carried inside a JSON string, so its quotes arrive escaped: {"json":"{\"a\":1}"}
  // gives the seven characters {"a":1}. Reading that inner text is a second step with its own ways
  // to fail.
  std::string json;
};
struct SaveBody {
  // Kept apart from name, so a body can carry two different names at once; nullopt when there is
  // only the one.
  std::optional<std::string> original_name;
  std::string name;
  McpServerConfig config;
};

// Memory.
struct NewItem {
  std::string content;
  // Plain text here, not the MemoryKind that Candidate uses, so a word that is no kind still fits
  // and has to be judged after reading.
  std::string type;
  std::optional<std::string> project;
  std::vector<std::string> tags;
  // The type alone bounds this to 0 through 255; a narrower range is not set here. Nullopt differs
  // from 0.
  std::optional<std::uint8_t> importance;
  std::optional<std::string> supersedes;
  std::optional<std::string> agent;
  std::optional<std::string> app;
  std::optional<std::string> run;
};
struct Patch {
  std::optional<std::string> content;
  std::optional<std::string> type;
  std::optional<std::uint8_t> importance;
  // An optional list, unlike the plain one in NewItem, because a patch must tell two cases apart:
  // nullopt means tags were not named, and an empty list is a value of its own, with no tags in
  // it.
  std::optional<std::vector<std::string>> tags;
};
struct RecallQuery {
  std::string query;
  std::optional<std::string> project;
  std::vector<std::string> types;
  // Nullopt is no limit named, which is not the same as a limit of 0.
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> budget_tokens;
};
struct Candidate {
  std::string content;
  // A real MemoryKind, unlike the text in NewItem and Patch; Project is only the starting value.
  MemoryKind type = MemoryKind::Project;
  std::optional<std::string> project;
  std::optional<std::string> project_name;
  std::vector<std::string> tags;
  std::optional<std::string> file;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  // A list, so a candidate can carry several status words at once or none.
  std::vector<std::string> status;
  std::optional<std::string> similar_to;
  bool checked = false;
};
struct ImportRequest {
  // Plain text here. In PreviewRequest the key of the same name is the tag that picks which
  // alternative is read.
  std::string source;
  std::string label;
  std::vector<Candidate> items;
};
struct PreviewPaste {
  std::string assistant;
  std::string text;
};
// Same member as PreviewFile, yet a type of its own: the tag ties each word to one C++ type, and
// std::get by type needs each alternative to occur once.
struct PreviewFolder {
  std::string path;
};
struct PreviewFile {
  std::string path;
};
using PreviewRequest = std::variant<PreviewPaste, PreviewFolder, PreviewFile>;
// Starts on, the opposite of EnabledBody, so the two are not interchangeable although both have
// the one key "enabled".
struct MemorySettings {
  bool enabled = true;
};

// Library, handoffs and backup.
struct RegisterBody {
  std::string path;
  std::string title;
  // Null when nothing was put in, which is not the same as an empty object.
  nlohmann::json meta;
  std::optional<std::string> preview_path;
};
struct CreateBody {
  std::string target;
  std::string action;
  std::vector<std::string> items;
  nlohmann::json context;
};
struct FinishBody {
  std::optional<std::string> message;
  // Any JSON value fits, since the form of a result depends on the handoff; null until filled.
  nlohmann::json result;
};
struct ItemBody {
  std::string item;
};
// Shares its key with ItemBody, but the optional lets it also say that there is no item.
struct NowBody {
  std::optional<std::string> item;
};

// Everything else.
struct ConsentBody {
  // Starts false, so a default-constructed body never stands for consent.
  bool granted = false;
  std::optional<std::string> source;
};
struct EventBody {
  std::string event;
  nlohmann::json props;
  std::optional<std::string> app_version;
};
struct LeaseBody {
  std::string kind;
  std::optional<std::string> label;
  // Text, not a number or an enum, so this record gives priorities no order.
  std::optional<std::string> priority;
};
struct InstallBody {
  std::optional<std::string> variant;
  bool accept_license = false;
};
struct MoveBody {
  std::optional<std::string> root;
};
struct DoneBody {
  std::optional<std::string> path;
};
struct SignInBody {
  // Starts false; the plain sign-in needs no key at all.
  bool step_up = false;
};
struct StartBody {
  std::optional<std::string> language;
  std::vector<std::string> keyterms;
};
// Also the files of the same names; `saved` and the cleaning of the values
// belong to the preference modules.
struct Appearance {
  std::string theme = "dark";
  std::string font = "manrope";
  std::string weight = "regular";
};
struct WebSettings {
  // A word and not an enum, so any text fits and the value still has to be compared with the known
  // words.
  std::string access = "ask";
};
struct NotificationPrefs {
  // Not tied to the switches below: with enabled false, questions can still be true. Code that
  // decides on a notification has to look at both.
  bool enabled = true;
  bool questions = true;
  bool finished = true;
  bool problems = true;
  bool updates = true;
  bool when_focused = false;
  bool operator==(const NotificationPrefs&) const = default;
};

// ---- JSON shapes ----------------------------------------------------------------

// Bodies are only read; the array form takes the keys in the order given here.

constexpr auto json_shape(const EnabledBody*) {
  using T = EnabledBody;
  // The unnamed pointer only picks the overload. Keys are written out as text, so a C++ member can
  // be renamed freely, while changing a key changes what clients must send.
  return json::record<T>("EnabledBody", json::field("enabled", &T::enabled));
}
constexpr auto json_shape(const DecideBody*) {
  using T = DecideBody;
  return json::record<T>("DecideBody", json::field("allow", &T::allow));
}
constexpr auto json_shape(const FetchBody*) {
  using T = FetchBody;
  return json::record<T>("FetchBody", json::field("url", &T::url));
}
constexpr auto json_shape(const AccountBody*) {
  using T = AccountBody;
  return json::record<T>("AccountBody", json::field("on", &T::on));
}
constexpr auto json_shape(const ActiveBody*) {
  using T = ActiveBody;
  return json::record<T>("ActiveBody", json::field("model", &T::model));
}
constexpr auto json_shape(const AppDefaultBody*) {
  using T = AppDefaultBody;
  // In the array form ["a","b","c"] gives app "a", choice "b" and effort "c". A key put in the
  // middle would shift those after it, so add new ones at the end.
  return json::record<T>("AppDefaultBody", json::field("app", &T::app), json::field("choice", &T::choice),
                         json::field("effort", &T::effort));
}
constexpr auto json_shape(const CustomBody*) {
  using T = CustomBody;
  // Only add is marked has_default. The camel-case keys differ from the members: "baseUrl" fills
  // base_url.
  return json::record<T>("CustomBody", json::field("baseUrl", &T::base_url), json::field("model", &T::model),
                         json::field("contextLength", &T::context_length), json::field("apiKey", &T::api_key),
                         json::field("protocol", &T::protocol), json::field("effort", &T::effort),
                         json::field("id", &T::id), json::field("add", &T::add, json::has_default));
}
constexpr auto json_shape(const ExpertPatch*) {
  using T = ExpertPatch;
  return json::record<T>("ExpertPatch", json::field("choice", &T::choice), json::field("enabled", &T::enabled),
                         json::field("maxCalls", &T::max_calls), json::field("maxCredits", &T::max_credits),
                         json::field("offered", &T::offered), json::field("effort", &T::effort));
}
constexpr auto json_shape(const LlmSettingsBody*) {
  using T = LlmSettingsBody;
  return json::record<T>("LlmSettingsBody", json::field("contextLength", &T::context_length),
                         json::field("thinking", &T::thinking), json::field("allowOverLimit", &T::allow_over_limit));
}
constexpr auto json_shape(const ModelsBody*) {
  using T = ModelsBody;
  return json::record<T>("ModelsBody", json::field("baseUrl", &T::base_url), json::field("protocol", &T::protocol),
                         json::field("apiKey", &T::api_key));
}
constexpr auto json_shape(const SourceBody*) {
  using T = SourceBody;
  return json::record<T>("SourceBody", json::field("source", &T::source));
}
constexpr auto json_shape(const UsePurchasedBody*) {
  using T = UsePurchasedBody;
  return json::record<T>("UsePurchasedBody", json::field("usePurchased", &T::use_purchased));
}
constexpr auto json_shape(const PullBody*) {
  using T = PullBody;
  return json::record<T>("PullBody", json::field("name", &T::name));
}
constexpr auto json_shape(const AgentImageBody*) {
  using T = AgentImageBody;
  return json::record<T>("AgentImageBody", json::field("prompt", &T::prompt), json::field("quality", &T::quality),
                         json::field("aspect", &T::aspect), json::field("saveTo", &T::save_to));
}
constexpr auto json_shape(const SpeechBody*) {
  using T = SpeechBody;
  return json::record<T>("SpeechBody", json::field("text", &T::text), json::field("voice", &T::voice));
}
constexpr auto json_shape(const JobRequest*) {
  using T = JobRequest;
  // Of these keys only refs, the one list, is marked has_default, and its default is the empty
  // list. The rest are kind, prompt and optionals.
  return json::record<T>(
      "JobRequest", json::field("kind", &T::kind), json::field("prompt", &T::prompt), json::field("width", &T::width),
      json::field("height", &T::height), json::field("count", &T::count), json::field("seed", &T::seed),
      json::field("refs", &T::refs, json::has_default), json::field("model", &T::model),
      json::field("aspect", &T::aspect), json::field("duration", &T::duration), json::field("source", &T::source),
      json::field("message", &T::message), json::field("brand", &T::brand), json::field("project", &T::project),
      json::field("version", &T::version));
}
constexpr auto json_shape(const AssetBody*) {
  using T = AssetBody;
  return json::record<T>("AssetBody", json::field("dataUrl", &T::data_url));
}
constexpr auto json_shape(const AnswerBody*) {
  using T = AnswerBody;
  // The answer carries no has_default, unlike the raw JSON values in CallBody, EventBody and
  // CreateBody.
  return json::record<T>("AnswerBody", json::field("stepId", &T::step_id), json::field("answer", &T::answer));
}
constexpr auto json_shape(const ImageBody*) {
  using T = ImageBody;
  return json::record<T>("ImageBody", json::field("prompt", &T::prompt), json::field("width", &T::width),
                         json::field("height", &T::height), json::field("botName", &T::bot_name));
}
constexpr auto json_shape(const KnowledgeBody*) {
  using T = KnowledgeBody;
  return json::record<T>("KnowledgeBody", json::field("text", &T::text), json::field("data", &T::data));
}
constexpr auto json_shape(const ChatBody*) {
  using T = ChatBody;
  return json::record<T>("ChatBody", json::field("state", &T::state), json::field("alias", &T::alias));
}
constexpr auto json_shape(const ConnectBody*) {
  using T = ConnectBody;
  return json::record<T>("ConnectBody", json::field("token", &T::token));
}
constexpr auto json_shape(const SecretBody*) {
  using T = SecretBody;
  return json::record<T>("SecretBody", json::field("value", &T::value));
}
constexpr auto json_shape(const AssignBody*) {
  using T = AssignBody;
  return json::record<T>("AssignBody", json::field("teamId", &T::team_id), json::field("app", &T::app));
}
constexpr auto json_shape(const TeamBody*) {
  using T = TeamBody;
  return json::record<T>("TeamBody", json::field("name", &T::name), json::field("members", &T::members));
}
constexpr auto json_shape(const LegacyPreset*) {
  using T = LegacyPreset;
  // A preset without "instances" reads as one with an empty list; its name has no such default.
  return json::record<T>("LegacyPreset", json::field("name", &T::name),
                         json::field("instances", &T::instances, json::has_default));
}
constexpr auto json_shape(const LegacyStore*) {
  using T = LegacyStore;
  // All three lists may be left out and are then empty, so a store that holds only presets still
  // reads.
  return json::record<T>("LegacyStore", json::field("blueprints", &T::blueprints, json::has_default),
                         json::field("activeInstances", &T::active_instances, json::has_default),
                         json::field("presets", &T::presets, json::has_default));
}
constexpr auto json_shape(const CallBody*) {
  using T = CallBody;
  // Leaving out "arguments" gives null; server and tool have no default marked.
  return json::record<T>("CallBody", json::field("server", &T::server), json::field("tool", &T::tool),
                         json::field("arguments", &T::arguments, json::has_default));
}
constexpr auto json_shape(const ImportBody*) {
  using T = ImportBody;
  return json::record<T>("ImportBody", json::field("json", &T::json));
}
constexpr auto json_shape(const SaveBody*) {
  using T = SaveBody;
  return json::record<T>("SaveBody", json::field("originalName", &T::original_name), json::field("name", &T::name),
                         json::field("config", &T::config));
}
constexpr auto json_shape(const NewItem*) {
  using T = NewItem;
  // Every key is marked has_default, so {} reads as an item with empty content and empty type. A
  // successful read therefore proves neither, and both have to be checked afterwards.
  return json::record<T>(
      "NewItem", json::field("content", &T::content, json::has_default),
      json::field("type", &T::type, json::has_default), json::field("project", &T::project, json::has_default),
      json::field("tags", &T::tags, json::has_default), json::field("importance", &T::importance, json::has_default),
      json::field("supersedes", &T::supersedes, json::has_default), json::field("agent", &T::agent, json::has_default),
      json::field("app", &T::app, json::has_default), json::field("run", &T::run, json::has_default));
}
constexpr auto json_shape(const Patch*) {
  using T = Patch;
  // An empty object reads as a patch with all four members nullopt, one that names no change.
  return json::record<T>(
      "Patch", json::field("content", &T::content, json::has_default), json::field("type", &T::type, json::has_default),
      json::field("importance", &T::importance, json::has_default), json::field("tags", &T::tags, json::has_default));
}
constexpr auto json_shape(const RecallQuery*) {
  using T = RecallQuery;
  // The two numbers carry as_usize on top of has_default; the flags are joined with |, so setting
  // one must not drop the other. An empty object reads as an empty query.
  return json::record<T>("RecallQuery", json::field("query", &T::query, json::has_default),
                         json::field("project", &T::project, json::has_default),
                         json::field("types", &T::types, json::has_default),
                         json::field("limit", &T::limit, json::has_default | json::as_usize),
                         json::field("budgetTokens", &T::budget_tokens, json::has_default | json::as_usize));
}
constexpr auto json_shape(const Candidate*) {
  using T = Candidate;
  // Content, type and project stand without has_default; the other eight keys have it, so a short
  // candidate comes out with empty lists, nullopt values and checked false.
  return json::record<T>(
      "Candidate", json::field("content", &T::content), json::field("type", &T::type),
      json::field("project", &T::project), json::field("projectName", &T::project_name, json::has_default),
      json::field("tags", &T::tags, json::has_default), json::field("file", &T::file, json::has_default),
      json::field("importance", &T::importance, json::has_default),
      json::field("createdAt", &T::created_at, json::has_default), json::field("status", &T::status, json::has_default),
      json::field("similarTo", &T::similar_to, json::has_default),
      json::field("checked", &T::checked, json::has_default));
}
constexpr auto json_shape(const ImportRequest*) {
  using T = ImportRequest;
  // Unlike the candidates inside it, the request marks every key has_default: {} reads as an
  // import with no items.
  return json::record<T>("ImportRequest", json::field("source", &T::source, json::has_default),
                         json::field("label", &T::label, json::has_default),
                         json::field("items", &T::items, json::has_default));
}
constexpr auto json_shape(const PreviewPaste*) {
  using T = PreviewPaste;
  // The shape's name shows the alternative under its variant and differs from the C++ name
  // PreviewPaste. The tag is no field here, because the shape of PreviewRequest handles it.
  return json::record<T>("PreviewRequest::Paste", json::field("assistant", &T::assistant),
                         json::field("text", &T::text));
}
constexpr auto json_shape(const PreviewFolder*) {
  using T = PreviewFolder;
  return json::record<T>("PreviewRequest::Folder", json::field("path", &T::path));
}
constexpr auto json_shape(const PreviewFile*) {
  using T = PreviewFile;
  return json::record<T>("PreviewRequest::File", json::field("path", &T::path));
}
constexpr auto json_shape(const MemorySettings*) {
  using T = MemorySettings;
  return json::record<T>("MemorySettings", json::field("enabled", &T::enabled, json::has_default));
}
constexpr auto json_shape(const RegisterBody*) {
  using T = RegisterBody;
  // A missing title becomes an empty string and a missing meta becomes null.
  return json::record<T>(
      "RegisterBody", json::field("path", &T::path), json::field("title", &T::title, json::has_default),
      json::field("meta", &T::meta, json::has_default), json::field("previewPath", &T::preview_path));
}
constexpr auto json_shape(const CreateBody*) {
  using T = CreateBody;
  // Only context may fall back to a default; items is a list without has_default, unlike the lists
  // of most other bodies here.
  return json::record<T>("CreateBody", json::field("target", &T::target), json::field("action", &T::action),
                         json::field("items", &T::items), json::field("context", &T::context, json::has_default));
}
constexpr auto json_shape(const FinishBody*) {
  using T = FinishBody;
  return json::record<T>("FinishBody", json::field("message", &T::message, json::has_default),
                         json::field("result", &T::result, json::has_default));
}
constexpr auto json_shape(const ItemBody*) {
  using T = ItemBody;
  return json::record<T>("ItemBody", json::field("item", &T::item));
}
constexpr auto json_shape(const NowBody*) {
  using T = NowBody;
  return json::record<T>("NowBody", json::field("item", &T::item));
}
constexpr auto json_shape(const ConsentBody*) {
  using T = ConsentBody;
  return json::record<T>("ConsentBody", json::field("granted", &T::granted), json::field("source", &T::source));
}
constexpr auto json_shape(const EventBody*) {
  using T = EventBody;
  return json::record<T>("EventBody", json::field("event", &T::event),
                         json::field("props", &T::props, json::has_default),
                         json::field("appVersion", &T::app_version));
}
constexpr auto json_shape(const LeaseBody*) {
  using T = LeaseBody;
  return json::record<T>("LeaseBody", json::field("kind", &T::kind), json::field("label", &T::label),
                         json::field("priority", &T::priority));
}
constexpr auto json_shape(const InstallBody*) {
  using T = InstallBody;
  // An empty object reads as no variant and a license not accepted, so silence never counts as
  // acceptance.
  return json::record<T>("InstallBody", json::field("variant", &T::variant, json::has_default),
                         json::field("acceptLicense", &T::accept_license, json::has_default));
}
constexpr auto json_shape(const MoveBody*) {
  using T = MoveBody;
  return json::record<T>("MoveBody", json::field("root", &T::root));
}
constexpr auto json_shape(const DoneBody*) {
  using T = DoneBody;
  return json::record<T>("DoneBody", json::field("path", &T::path));
}
constexpr auto json_shape(const SignInBody*) {
  using T = SignInBody;
  return json::record<T>("SignInBody", json::field("stepUp", &T::step_up, json::has_default));
}
constexpr auto json_shape(const StartBody*) {
  using T = StartBody;
  // An empty object is a full start request: no language named and no key terms.
  return json::record<T>("StartBody", json::field("language", &T::language, json::has_default),
                         json::field("keyterms", &T::keyterms, json::has_default));
}
constexpr auto json_shape(const Appearance*) {
  using T = Appearance;
  // Each key falls back on its own: {"theme":"light"} gives theme "light", font "manrope" and
  // weight "regular".
  return json::record<T>("Appearance", json::field("theme", &T::theme, json::has_default),
                         json::field("font", &T::font, json::has_default),
                         json::field("weight", &T::weight, json::has_default));
}
constexpr auto json_shape(const WebSettings*) {
  using T = WebSettings;
  return json::record<T>("WebSettings", json::field("access", &T::access, json::has_default));
}
constexpr auto json_shape(const NotificationPrefs*) {
  using T = NotificationPrefs;
  // Missing keys keep the values set in the struct: {"updates":false} turns off updates alone,
  // leaves the other four switches true and when_focused false. Changing an initializer there thus
  // changes what older, shorter files mean.
  return json::record<T>("NotificationPrefs", json::field("enabled", &T::enabled, json::has_default),
                         json::field("questions", &T::questions, json::has_default),
                         json::field("finished", &T::finished, json::has_default),
                         json::field("problems", &T::problems, json::has_default),
                         json::field("updates", &T::updates, json::has_default),
                         json::field("whenFocused", &T::when_focused, json::has_default));
}
// A std::variant lives in namespace std, but argument-dependent lookup also searches the
// namespaces of its template arguments, so this overload is found through the Preview types.
constexpr auto json_shape(const PreviewRequest*) {
  // The value of "source" picks the alternative: {"source":"folder","path":"a"} becomes a
  // PreviewFolder with path "a". Since folder and file bodies are otherwise alike, the tag is all
  // that tells them apart. A new alternative has to be added both to the variant and here.
  return json::tagged<PreviewRequest>("PreviewRequest", "source", json::variant<PreviewPaste>("paste", "Paste"),
                                      json::variant<PreviewFolder>("folder", "Folder"),
                                      json::variant<PreviewFile>("file", "File"));
}

}  // namespace tessivar::records::api
