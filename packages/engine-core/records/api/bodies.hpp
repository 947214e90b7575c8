// records/api/bodies: the request bodies of the main listener's routes.
// Owns each body's keys, kinds, defaults and name; a route names only its
// body record and never sees a body that does not read. What a route does
// with the values is the route's.
#pragma once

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
  std::optional<Protocol> protocol;
  std::optional<std::string> effort;
  std::optional<std::string> id;
  bool add = false;
};
struct ExpertPatch {
  std::optional<std::string> choice;  // a choice text
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_calls;
  std::optional<double> max_credits;
  std::optional<bool> offered;
  std::optional<std::string> effort;
};
struct LlmSettingsBody {
  std::optional<std::uint32_t> context_length;
  std::optional<bool> thinking;
  std::optional<bool> allow_over_limit;
};
struct ModelsBody {
  std::optional<std::string> base_url;
  std::optional<Protocol> protocol;
  std::optional<std::string> api_key;
};
struct SourceBody {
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
  std::string kind;
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> count;
  std::optional<std::int64_t> seed;
  std::vector<std::string> refs;
  std::optional<std::string> model;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> source;
  std::optional<std::string> message;
  std::optional<std::string> brand;
  std::optional<std::string> project;
  std::optional<std::string> version;
  bool operator==(const JobRequest&) const = default;
};
struct AssetBody {
  std::string data_url;
};

// Automation.
struct AnswerBody {
  std::string step_id;
  nlohmann::json answer;
};
struct ImageBody {
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> bot_name;
};
struct KnowledgeBody {
  std::string text;
  std::string data;
};
struct ChatBody {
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
  std::vector<Member> members;
};
struct LegacyPreset {
  std::string name;
  std::vector<nlohmann::json> instances;  // judged one by one later
};
struct LegacyStore {
  std::vector<Blueprint> blueprints;
  std::vector<Member> active_instances;
  std::vector<LegacyPreset> presets;
};

// MCP.
struct CallBody {
  std::string server;
  std::string tool;
  nlohmann::json arguments;
};
struct ImportBody {
  std::string json;
};
struct SaveBody {
  std::optional<std::string> original_name;
  std::string name;
  McpServerConfig config;
};

// Memory.
struct NewItem {
  std::string content;
  std::string type;
  std::optional<std::string> project;
  std::vector<std::string> tags;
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
  std::optional<std::vector<std::string>> tags;
};
struct RecallQuery {
  std::string query;
  std::optional<std::string> project;
  std::vector<std::string> types;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> budget_tokens;
};
struct Candidate {
  std::string content;
  MemoryKind type = MemoryKind::Project;
  std::optional<std::string> project;
  std::optional<std::string> project_name;
  std::vector<std::string> tags;
  std::optional<std::string> file;
  std::optional<std::uint8_t> importance;
  std::optional<std::uint64_t> created_at;
  std::vector<std::string> status;
  std::optional<std::string> similar_to;
  bool checked = false;
};
struct ImportRequest {
  std::string source;
  std::string label;
  std::vector<Candidate> items;
};
struct PreviewPaste {
  std::string assistant;
  std::string text;
};
struct PreviewFolder {
  std::string path;
};
struct PreviewFile {
  std::string path;
};
using PreviewRequest = std::variant<PreviewPaste, PreviewFolder, PreviewFile>;
struct MemorySettings {
  bool enabled = true;
};

// Library, handoffs and backup.
struct RegisterBody {
  std::string path;
  std::string title;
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
  nlohmann::json result;
};
struct ItemBody {
  std::string item;
};
struct NowBody {
  std::optional<std::string> item;
};

// Everything else.
struct ConsentBody {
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
  std::string access = "ask";
};
struct NotificationPrefs {
  bool enabled = true;
  bool questions = true;
  bool finished = true;
  bool problems = true;
  bool updates = true;
  bool when_focused = false;
  bool operator==(const NotificationPrefs&) const = default;
};

}  // namespace tessivar::records::api
