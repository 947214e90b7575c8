// Every record of every family, dropped one key at a time: the required keys
// are named by the missing-field error, every other key takes its default.
#include "records/account.hpp"
#include "records/api/account.hpp"
#include "records/api/analytics.hpp"
#include "records/api/automation.hpp"
#include "records/api/common.hpp"
#include "records/api/creation.hpp"
#include "records/api/gateway.hpp"
#include "records/api/gpu.hpp"
#include "records/api/library.hpp"
#include "records/api/library_sync.hpp"
#include "records/api/llm.hpp"
#include "records/api/mcp.hpp"
#include "records/api/memory.hpp"
#include "records/api/packs.hpp"
#include "records/api/phone_link.hpp"
#include "records/api/prefs.hpp"
#include "records/api/speech.hpp"
#include "records/api/storage.hpp"
#include "records/api/teams.hpp"
#include "records/catalog.hpp"
#include "records/flight.hpp"
#include "records/flight_plan.hpp"
#include "records/library.hpp"
#include "records/memory.hpp"
#include "records/model_choice.hpp"
#include "records/packs.hpp"
#include "records/teams.hpp"
#include "records/telegram.hpp"
#include "records/usage.hpp"
#include "records/vault.hpp"

#include "golden.hpp"

namespace tessivar::records {
namespace {

using namespace testing;

// Each sample must list the record's full set of keys, since a key missing from the sample is
// never dropped and so never checked. When a field is added, extend the sample, and extend the
// list too if the field is required.
TEST(RequiredKeys, FileRecords) {
  expect_required_keys<AppChoice>(R"({"choice":{"kind":"local","model":"m"},"effort":"high"})", {"choice"});
  expect_required_keys<ModelSettings>(
      R"({"contextLength":1,"thinking":true,"noDraft":true,"overLimit":true,"revertedFrom":2})",
      {"contextLength", "thinking"});
  // An empty list means that any one of these keys can go missing. The choice is given in array
  // form here and as a tagged object for AppChoice above.
  expect_required_keys<ExpertSettings>(
      R"({"enabled":true,"choice":["custom","e"],"effort":"low","maxCalls":1,"maxCredits":1.5,"offered":true})", {});
  expect_required_keys<KvLayout>(R"({"fullPerToken":1,"swaPerToken":2,"swaCells":3})",
                                 {"fullPerToken", "swaPerToken", "swaCells"});
  expect_required_keys<CatalogModel>(
      R"({"id":"i","name":"n","tag":"t:1","sizeGb":1,"vision":true,"maxContext":2048,"link":"https://l","description":"d"})",
      {"id", "name", "tag", "sizeGb", "vision", "maxContext", "link", "description"});
  expect_required_keys<CatalogFamily>(R"({"id":"f","name":"F","models":[]})", {"id", "name", "models"});
  // The counters from estimated onward are optional, so a row holding just the day, app, model and
  // the three basic counts still reads. Making one of them required would refuse such rows.
  expect_required_keys<UsageRow>(
      R"({"day":"d","app":"a","model":"m","input":1,"output":2,"requests":3,"estimated":4,"cacheRead":5,)"
      R"("cacheWrite":6,"reasoning":7,"costMicros":8,"unpriced":9,"creditMilli":10})",
      {"day", "app", "model", "input", "output", "requests"});
  // A plan needs no more than an id and a name; even steps and triggers may be absent. Code that
  // uses a plan cannot take a successful read as proof that it has steps.
  expect_required_keys<FlightPlan>(
      R"({"id":"a","name":"b","description":"d","version":1,"triggers":[{"type":"schedule","every":"1h"}],)"
      R"("steps":[{"id":"s","type":"t"}],"permissions":{"hosts":["h"]},"limits":{"timeoutSec":5},)"
      R"("missedFlights":"fly_once","updatedAt":9})",
      {"id", "name"});
  // An id and a type suffice for a step; both then and x can be dropped without an error.
  expect_required_keys<Step>(R"({"id":"s","type":"t","then":[],"x":null})", {"id", "type"});
  // Permissions and Limits have no required keys, which is why the plan above can give hosts alone
  // or timeoutSec alone.
  expect_required_keys<Permissions>(R"({"hosts":["h"],"telegram":["t"],"mcpTools":["m"]})", {});
  expect_required_keys<Limits>(R"({"flightsPerDay":1,"tokensPerFlight":2,"timeoutSec":3})", {});
  // The tokens object as a whole may be absent, but once present it needs both input and output,
  // as the Tokens check below shows. The same split holds for error and groundedByZeph in the
  // records that carry them.
  expect_required_keys<StepRecord>(
      R"({"stepId":"s","status":"done","startedAt":1,"endedAt":2,"input":{},"output":[],"error":"e",)"
      R"("tokens":{"input":1,"output":2}})",
      {"stepId", "status"});
  expect_required_keys<FlightTrigger>(R"({"type":"folder","data":{"f":1},"by":"hub"})", {"type"});
  expect_required_keys<Tokens>(R"({"input":1,"output":2})", {"input", "output"});
  expect_required_keys<FlightError>(R"({"code":"timeout","message":"m"})", {"code", "message"});
  expect_required_keys<GroundedByZeph>(R"({"reason":"r","at":1})", {"reason", "at"});
  // queuedAt is required while startedAt and endedAt are not, so a flight that is still waiting
  // can be stored without invented times.
  expect_required_keys<Flight>(
      R"({"id":"f1","botId":"b","botName":"B","version":1,"mode":"test","trigger":{"type":"manual"},)"
      R"("status":"landed","queuedAt":1,"startedAt":2,"endedAt":3,"steps":[],"tokens":{"input":1,"output":2},)"
      R"("error":{"code":"c","message":"m"},"summary":"s","question":{"q":1}})",
      {"id", "botId", "botName", "version", "mode", "trigger", "status", "queuedAt"});
  // Bot state has no required key, so a new field with a default does not stop existing state from
  // being read.
  expect_required_keys<BotState>(R"({"launched":true,"launchedAt":1,"lastScheduledAt":2,"consecutiveFailures":3,)"
                                 R"("groundedByZeph":{"reason":"r","at":4},"createdAt":5,"folderSeen":{"/w":["a"]}})",
                                 {});
  expect_required_keys<SecretInfo>(R"({"name":"A","updatedAt":1})", {"name", "updatedAt"});
  // firstText is the one optional key. The alias must be present, although it may be an empty
  // string.
  expect_required_keys<TelegramChat>(
      R"({"id":-1,"alias":"a","title":"t","kind":"group","state":"allowed","firstText":"hi","seenAt":2})",
      {"id", "alias", "title", "kind", "state", "seenAt"});
  // Blueprint and Member share their descriptive keys, and enableSmallTalk is optional in both.
  // Member adds isModified, also optional, so a member needs eight of its ten keys.
  expect_required_keys<Blueprint>(
      R"({"id":"b","name":"n","systemPrompt":"s","allowedTools":["x"],"color":"#000000","icon":"i",)"
      R"("agentClass":"a","enableSmallTalk":true})",
      {"id", "name", "systemPrompt", "allowedTools", "color", "icon", "agentClass"});
  expect_required_keys<Member>(
      R"({"instanceId":"m","blueprintId":"b","name":"n","systemPrompt":"s","allowedTools":[],"color":"c",)"
      R"("icon":"i","agentClass":"a","isModified":true,"enableSmallTalk":false})",
      {"instanceId", "blueprintId", "name", "systemPrompt", "allowedTools", "color", "icon", "agentClass"});
  // A team without updatedAt reads as 0, so a zero there can mean that no time was stored.
  expect_required_keys<Team>(R"({"id":"t","name":"T","members":[],"updatedAt":1})", {"id", "name", "members"});
  expect_required_keys<ExportItem>(
      R"({"content":"c","type":"skill","project":"/p","tags":["a"],"importance":1,"createdAt":2,"updatedAt":3})",
      {"content", "type"});
  // By name six keys are enough, because model may be left out. The array form needs seven
  // elements, since model sits fourth and its place must be filled, if only with null. The nested
  // requires and license are arrays here and are checked by name further down.
  expect_required_keys<PackItem>(
      R"({"id":"i","kind":"pack","name":"n","model":"m","summary":"s","version":"1","dir":"packs/i","dependsOn":[],)"
      R"("legacyManifest":{"format":1},"requires":[1,2,3],"license":["n","u","t"],"files":[],"variants":{}})",
      {"id", "kind", "name", "summary", "version", "dir"});
  // cudaFallback is null in the sample, which must read the same as leaving it out.
  expect_required_keys<PackVariant>(R"({"label":"l","minVramGb":8,"files":[],"cudaFallback":null})", {});
  expect_required_keys<PackRequires>(R"({"minVramGb":1,"goodVramGb":2,"minRamGb":3})",
                                     {"minVramGb", "goodVramGb", "minRamGb"});
  expect_required_keys<PackLicense>(R"({"name":"n","url":"u","text":"t"})", {"name", "url", "text"});
  expect_required_keys<LegacyManifest>(R"({"format":1,"withVariant":true})", {"format"});
  // Name, address, size and hash are required for a file. The keys that steer unpacking, subdir,
  // extract and strip, may be absent.
  expect_required_keys<PackFile>(
      R"({"name":"n","url":"u","bytes":1,"sha256":"h","subdir":"s","extract":"zip","strip":1})",
      {"name", "url", "bytes", "sha256"});
  // url is not a modelled field but one kept among the other keys, so its absence cannot raise a
  // missing-field error either.
  expect_required_keys<McpServerConfig>(R"({"command":"c","args":[],"env":{},"cwd":"/","disabled":true,"url":1})", {});
  expect_required_keys<Registered>(
      R"({"id":"i","title":"t","path":"/p","sourceApp":"a","createdAt":1,"previewPath":"/q","meta":{}})",
      {"id", "title", "path", "sourceApp", "createdAt"});
  // target is optional, so a link can carry a label without pointing at anything.
  expect_required_keys<Link>(R"({"app":"a","label":"l","target":"t","at":1})", {"app", "label", "at"});
  expect_required_keys<Profile>(R"({"sub":"s","name":"n","email":"e","picture":"p"})", {"sub"});
}

// Bodies are checked like the stored records, but here a required key decides whether a request is
// refused while it is read. Moving a key into a list breaks callers that leave it out.
TEST(RequiredKeys, RequestBodies) {
  using namespace api;
  expect_required_keys<CustomBody>(
      R"({"baseUrl":"u","model":"m","contextLength":1,"apiKey":"k","protocol":"anthropic","effort":"low","id":"i","add":true})",
      {"baseUrl", "model"});
  // Options such as width, duration or brand are optional for every kind, so the reader does not
  // tell which of them a given kind needs. The seed is negative in the sample, so its field must
  // stay signed.
  expect_required_keys<JobRequest>(
      R"({"kind":"image","prompt":"p","width":1,"height":2,"count":3,"seed":-4,"refs":["r"],"model":"m","aspect":"a",)"
      R"("duration":5,"source":"s","message":"g","brand":"b","project":"j","version":"v"})",
      {"kind", "prompt"});
  expect_required_keys<CreateBody>(R"({"target":"t","action":"import","items":[],"context":{}})",
                                   {"target", "action", "items"});
  expect_required_keys<SaveBody>(R"({"originalName":"o","name":"n","config":{}})", {"name", "config"});
  // status is given in array form. The required pair, content and type, is the same as for
  // ExportItem.
  expect_required_keys<Candidate>(
      R"({"content":"c","type":"user","project":"p","projectName":"n","tags":[],"file":"f","importance":1,)"
      R"("createdAt":2,"status":["dup"],"similarTo":"s","checked":true})",
      {"content", "type"});
  expect_required_keys<AnswerBody>(R"({"stepId":"s","answer":[1]})", {"stepId", "answer"});
  expect_required_keys<TeamBody>(R"({"name":"n","members":[]})", {"name", "members"});
  expect_required_keys<KnowledgeBody>(R"({"text":"t","data":"d"})", {"text", "data"});
  expect_required_keys<SpeechBody>(R"({"text":"t","voice":"v"})", {"text", "voice"});
  expect_required_keys<LeaseBody>(R"({"kind":"llm","label":"l","priority":"image"})", {"kind"});
  expect_required_keys<RegisterBody>(R"({"path":"/p","title":"t","meta":1,"previewPath":"/q"})", {"path"});
  expect_required_keys<ImageBody>(R"({"prompt":"p","width":1,"height":2,"botName":"b"})", {"prompt"});
  expect_required_keys<AgentImageBody>(R"({"prompt":"p","quality":"q","aspect":"a","saveTo":"s"})", {"prompt"});
  // The alias is optional here although the stored TelegramChat requires one, so a request can
  // change the state alone.
  expect_required_keys<ChatBody>(R"({"state":"allowed","alias":"a"})", {"state"});
  expect_required_keys<ConsentBody>(R"({"granted":true,"source":"s"})", {"granted"});
  // EventBody may omit props, while Event below requires its properties; the two key names are not
  // interchangeable.
  expect_required_keys<EventBody>(R"({"event":"e","props":{},"appVersion":"1"})", {"event"});
  expect_required_keys<CallBody>(R"({"server":"s","tool":"t","arguments":{}})", {"server", "tool"});
  expect_required_keys<AssignBody>(R"({"teamId":"t","app":"a"})", {"teamId"});
  expect_required_keys<LegacyPreset>(R"({"name":"n","instances":[1]})", {"name"});
  expect_required_keys<LegacyStore>(R"({"blueprints":[],"activeInstances":[],"presets":[]})", {});
  // Not even content is required, so a successful read does not show that the request carried any.
  expect_required_keys<NewItem>(
      R"({"content":"c","type":"t","project":"p","tags":[],"importance":1,"supersedes":"s","agent":"a","app":"b","run":"r"})",
      {});
  expect_required_keys<RecallQuery>(R"({"query":"q","project":"p","types":[],"limit":1,"budgetTokens":2})", {});
  expect_required_keys<NotificationPrefs>(
      R"({"enabled":false,"questions":false,"finished":false,"problems":false,"updates":false,"whenFocused":true})",
      {});
  expect_required_keys<Event>(R"({"event":"e","properties":{}})", {"event", "properties"});
  // The gateway bodies use snake_case keys, unlike the camelCase ones above. The challenge itself
  // is required, but scopes and the challenge method may be left out.
  expect_required_keys<gateway::AuthRequestBody>(
      R"({"client_id":"c","scopes":["chat"],"code_challenge":"x","code_challenge_method":"S256"})",
      {"client_id", "code_challenge"});
  // The remaining keys belong to different grants, such as code_verifier for a code exchange and
  // refresh_token for a refresh, so none of them can be required for all requests.
  expect_required_keys<gateway::TokenBody>(
      R"({"grant_type":"g","request_id":"r","code_verifier":"v","client_id":"c","refresh_token":"t"})", {"grant_type"});
  expect_required_keys<gateway::SignedRegistry>(R"({"payload":"{}","sig":"s"})", {"payload"});
}

}  // namespace
}  // namespace tessivar::records
