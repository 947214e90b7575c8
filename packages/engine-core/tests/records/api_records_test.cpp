/*
 * Pins how request bodies, replies and stored lines of the engine's API turn from JSON into
 * records and back, down to the wording of refusals. `value_ok` and `expect_value_errors` read an
 * already parsed value, so their messages carry no position, while `read_ok` and `expect_errors`
 * take the text itself and can name a line and column. Writing has two forms as well:
 * `write_compact` on a record keeps the declared order of its keys, and on the result of
 * `json::to_value` it gives them sorted. The tests share no state, so their order does not matter.
 */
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
#include "records/gpu_queue.hpp"

#include "golden.hpp"

#include <cmath>
#include <limits>

namespace tessivar::records::api {
namespace {

using namespace records::testing;

// Bodies are read as parsed values, the way the body reader hands them over.
TEST(Bodies, SharedBodiesTakeOnlyTheirKind) {
  // A record can come as an object or as an array of its fields in declared order. Keys the record
  // does not know, such as `extra`, are passed over, not refused.
  EXPECT_TRUE(value_ok<EnabledBody>(R"({"enabled":true,"extra":1})").enabled);
  EXPECT_TRUE(value_ok<EnabledBody>("[true]").enabled);
  EXPECT_FALSE(value_ok<DecideBody>(R"({"allow":false})").allow);
  EXPECT_EQ(value_ok<FetchBody>(R"({"url":" not checked here "})").url, " not checked here ");
  // An absent key, a null and a wrong type are three different refusals, and neither `1` nor
  // `"yes"` is bent into a boolean. Array length has two wordings: too short names the struct and
  // its full count, too long says only that fewer were expected.
  expect_value_errors<EnabledBody>({
      {"{}", "missing field `enabled`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {"[]", "invalid length 0, expected struct EnabledBody with 1 element"},
      {"[true,false]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct EnabledBody"},
  });
  // Repeated keys need the text reader, since a parsed object has already merged the two. Column
  // 25 is the closing quote of the second `enabled`.
  expect_errors<EnabledBody>(
      {{R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"}});
  expect_value_errors<FetchBody>({{R"({"url":null})", "invalid type: null, expected a string"}});
}

TEST(Bodies, LengthTextsNameTheKeyCount) {
  expect_value_errors<CustomBody>({{R"(["https://x"])", "invalid length 1, expected struct CustomBody with 8 elements"},
                                   {R"({"model":"m"})", "missing field `baseUrl`"},
                                   {R"({"baseUrl":"u","model":"m","protocol":"grpc"})",
                                    "unknown variant `grpc`, expected `openai` or `anthropic`"}});
  expect_value_errors<ExpertPatch>({{"[]", "invalid length 0, expected struct ExpertPatch with 6 elements"}});
  // The first array holds 16 values against 15 fields. The second lacks only the prompt, yet the
  // message still names all 15. The seed is 2^63, one past the largest signed 64-bit integer, so
  // it is reported as an invalid value, not as an invalid type.
  expect_value_errors<JobRequest>(
      {{R"(["image","p",null,null,null,null,[],null,null,null,null,null,null,null,null,"extra"])",
        "invalid length 16, expected fewer elements in array"},
       {R"(["image"])", "invalid length 1, expected struct JobRequest with 15 elements"},
       {R"({"kind":"image"})", "missing field `prompt`"},
       {R"({"kind":"k","prompt":"p","seed":9223372036854775808})",
        "invalid value: integer `9223372036854775808`, expected i64"}});
  // The array form needs only the kind and the prompt.
  JobRequest short_form = value_ok<JobRequest>(R"(["image","p"])");
  EXPECT_EQ(short_form.prompt, "p");
  EXPECT_TRUE(short_form.refs.empty());
  EXPECT_EQ(short_form.width, std::nullopt);
  EXPECT_EQ(value_ok<AgentImageBody>(R"(["a cat","best"])").quality, "best");
  EXPECT_EQ(value_ok<AgentImageBody>(R"(["a cat"])").save_to, std::nullopt);
  expect_value_errors<AgentImageBody>(
      {{R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
       {"[]", "invalid length 0, expected struct AgentImageBody with 4 elements"}});
  // The leading null is accepted as "no original name", so the reading gets as far as the third
  // value, the config, before it fails. A config must be an object: even an empty array is
  // refused.
  expect_value_errors<SaveBody>(
      {{R"([null,"n"])", "invalid length 2, expected struct SaveBody with 3 elements"},
       {R"({"name":"n","config":[]})", "invalid type: sequence, expected struct McpServerConfig"}});
  expect_value_errors<Candidate>({{R"(["c","user"])", "invalid length 2, expected struct Candidate with 11 elements"},
                                  {R"({"content":"c","type":"rule"})",
                                   "unknown variant `rule`, expected one of `project`, `user`, `episode`, `skill`"}});
  expect_value_errors<LegacyPreset>({{"[]", "invalid length 0, expected struct LegacyPreset with 2 elements"}});
  expect_value_errors<AnswerBody>({{R"({"stepId":"s"})", "missing field `answer`"}});
  expect_value_errors<RecallQuery>({{R"({"limit":-1})", "invalid value: integer `-1`, expected usize"}});
  expect_value_errors<ChatBody>(
      {{R"({"state":"Allowed"})", "unknown variant `Allowed`, expected one of `pending`, `allowed`, `ignored`"}});
  expect_value_errors<SourceBody>(
      {{R"({"source":"hosted"})", "unknown variant `hosted`, expected `local` or `custom`"}});

  // Null counts as an answer here, while a body without the key is refused above, so "answered
  // with null" stays apart from "not answered".
  AnswerBody answer = value_ok<AnswerBody>(R"({"stepId":"s","answer":null})");
  EXPECT_TRUE(answer.answer.is_null());
  // The config does not drop a key it has no field for: `url` is kept under its name in `other`.
  SaveBody save = value_ok<SaveBody>(R"({"name":"fs","config":{"command":"npx","url":"u"}})");
  EXPECT_EQ(save.original_name, std::nullopt);
  EXPECT_EQ(save.config.other.at("url"), "u");
  EXPECT_EQ(value_ok<LegacyPreset>(R"(["team"])").instances.size(), 0u);
}

// The one Appearance is the file, the body and the reply: `saved` goes out
// in every written form and is passed over by every reader.
TEST(Bodies, AppearanceSavedIsWrittenNeverRead) {
  EXPECT_FALSE(value_ok<Appearance>(R"({"saved":true})").saved);
  EXPECT_FALSE(read_ok<Appearance>(R"({"saved":"not a flag","theme":"light"})").saved);
  EXPECT_EQ(value_ok<Appearance>(R"(["light","mona","medium"])").weight, "medium");
  // A fourth value is one too many even though a boolean would fit `saved`. The text reader stops
  // at column 26, the first letter of `true`, and calls the rest trailing characters; the value
  // reader knows the whole length and reports 4.
  expect_errors<Appearance>({{R"(["light","mona","medium",true])", "trailing characters at line 1 column 26"}});
  expect_value_errors<Appearance>(
      {{R"(["light","mona","medium",true])", "invalid length 4, expected fewer elements in array"}});
  Appearance look;
  look.saved = true;
  EXPECT_EQ(json::write_compact(look), R"({"theme":"dark","font":"manrope","weight":"regular","saved":true})");
}

TEST(Bodies, RecordsWhoseKeysAllHaveDefaults) {
  // One key changes the first flag and the other five keep their defaults, of which only the last
  // is false.
  EXPECT_EQ(value_ok<NotificationPrefs>(R"({"enabled":false})"),
            (NotificationPrefs{false, true, true, true, true, false}));
  // Keys are matched by case, so `Enabled` is an unknown key: it is skipped without a refusal and
  // the record stays at its defaults.
  EXPECT_EQ(value_ok<NotificationPrefs>(R"({"Enabled":false})"), NotificationPrefs{});
  EXPECT_EQ(value_ok<NotificationPrefs>("[false,false]"), (NotificationPrefs{false, false, true, true, true, false}));
  expect_value_errors<NotificationPrefs>({{R"({"updates":null})", "invalid type: null, expected a boolean"}});
  Appearance look = value_ok<Appearance>(R"({"font":"mona","saved":false})");
  EXPECT_EQ(look.theme, "dark");
  EXPECT_EQ(look.font, "mona");
  EXPECT_EQ(value_ok<WebSettings>("{}").access, "ask");
  expect_value_errors<WebSettings>({{R"({"access":null})", "invalid type: null, expected a string"}});
  EXPECT_TRUE(value_ok<MemorySettings>("{}").enabled);
  EXPECT_TRUE(value_ok<FinishBody>("{}").result.is_null());
  EXPECT_FALSE(value_ok<InstallBody>(R"({"variant":null})").accept_license);
  NewItem item = value_ok<NewItem>(R"({"content":"c","importance":7})");
  EXPECT_EQ(item.importance, 7);
  EXPECT_TRUE(item.tags.empty());
  expect_value_errors<NewItem>({{R"({"importance":300})", "invalid value: integer `300`, expected u8"},
                                {R"({"tags":null})", "invalid type: null, expected a sequence"}});
  // In a patch, null tags read as "not given", whereas NewItem above refuses the same null.
  EXPECT_EQ(value_ok<Patch>(R"({"tags":null})").tags, std::nullopt);
  EXPECT_EQ(value_ok<ImportRequest>(R"(["s"])").source, "s");
}

TEST(Bodies, PreviewRequestIsTaggedBySource) {
  auto paste = value_ok<PreviewRequest>(R"({"text":"t","source":"paste","assistant":"a"})");
  ASSERT_TRUE(std::holds_alternative<PreviewPaste>(paste));
  EXPECT_EQ(std::get<PreviewPaste>(paste).assistant, "a");
  EXPECT_TRUE(std::holds_alternative<PreviewFile>(value_ok<PreviewRequest>(R"(["file","/x.json"])")));
  // Lengths are counted without the tag: `["paste","a"]` has one value where Paste wants two, and
  // `["folder","/p","x"]` has two where the folder kind wants one. The tag itself is matched by
  // case.
  expect_value_errors<PreviewRequest>({
      {R"({"path":"/p"})", "missing field `source`"},
      {R"({"source":"folder"})", "missing field `path`"},
      {R"({"source":"paste","text":"t"})", "missing field `assistant`"},
      {R"({"source":"Paste","text":"t"})", "unknown variant `Paste`, expected one of `paste`, `folder`, `file`"},
      {R"(["paste","a"])", "invalid length 1, expected struct variant PreviewRequest::Paste with 2 elements"},
      {R"(["folder","/p","x"])", "invalid length 2, expected 1 element in sequence"},
  });
}

TEST(GatewayBodies, ArraysOfExactlyTheirValues) {
  // The nulls hold their places: without them the client id, fourth in line, would slide into an
  // earlier field.
  auto token = value_ok<gateway::TokenBody>(R"(["refresh_token",null,null,"c","r"])");
  EXPECT_EQ(token.client_id, "c");
  EXPECT_EQ(token.request_id, std::nullopt);
  expect_value_errors<gateway::TokenBody>(
      {{R"({"grant_type":null})", "invalid type: null, expected a string"},
       {R"(["x"])", "invalid length 1, expected struct TokenBody with 5 elements"}});
  auto auth = value_ok<gateway::AuthRequestBody>(R"({"client_id":"c","code_challenge":"x","scopes":null})");
  EXPECT_EQ(auth.scopes, std::nullopt);
  expect_value_errors<gateway::AuthRequestBody>({{R"({"client_id":"c"})", "missing field `code_challenge`"}});
  EXPECT_EQ(value_ok<gateway::ImageBody>("{}").n, std::nullopt);
  EXPECT_EQ(value_ok<gateway::SignedRegistry>(R"({"payload":"{}"})").sig, std::nullopt);
}

TEST(Replies, ValueFormSortedTextFormDeclared) {
  CreationJob job;
  job.id = "j1";
  job.app = "pallex";
  job.kind = "image";
  job.prompt = "a cat";
  job.state = "queued";
  job.total = 4;
  // JSON has no NaN, so this amount has to come out as null in the first expected text below.
  job.credits = std::numeric_limits<double>::quiet_NaN();
  job.created_at = 9;
  job.request.kind = "image";
  job.request.prompt = "a cat";
  // Going through a value sorts the keys at each level, the nested request included. Optional
  // fields without a value are written as null, not left out.
  EXPECT_EQ(
      json::write_compact(json::to_value(job)),
      R"({"app":"pallex","billed":null,"code":null,"createdAt":9,"credits":null,"detail":null,"error":null,"id":"j1",)"
      R"("items":[],"kind":"image","model":null,"position":null,"preview":null,"prompt":"a cat","request":{"aspect":null,)"
      R"("brand":null,"count":null,"duration":null,"height":null,"kind":"image","message":null,"model":null,"project":null,)"
      R"("prompt":"a cat","refs":[],"seed":null,"source":null,"version":null,"width":null},"state":"queued","step":0,"total":4})");
  // A finite amount this time, which shows that a whole double keeps its decimal point: `2.0`, not
  // `2`.
  job.credits = 2.0;
  EXPECT_EQ(
      json::write_compact(job),
      R"({"id":"j1","app":"pallex","kind":"image","prompt":"a cat","state":"queued","position":null,"step":0,"total":4,)"
      R"("preview":null,"items":[],"error":null,"code":null,"detail":null,"model":null,"credits":2.0,"billed":null,)"
      R"("createdAt":9,"request":{"kind":"image","prompt":"a cat","width":null,"height":null,"count":null,"seed":null,)"
      R"("refs":[],"model":null,"aspect":null,"duration":null,"source":null,"message":null,"brand":null,"project":null,)"
      R"("version":null}})");

  Handoff h{"h1", "quodex", "pallex", "import", {"file:a"}, nullptr, "pending", 1, 2, std::nullopt, nullptr};
  EXPECT_EQ(json::write_compact(h),
            R"({"id":"h1","source":"quodex","target":"pallex","action":"import","items":["file:a"],"context":null,)"
            R"("status":"pending","createdAt":1,"expiresAt":2,"message":null,"result":null})");
  EXPECT_EQ(
      json::write_compact(json::to_value(h)),
      R"({"action":"import","context":null,"createdAt":1,"expiresAt":2,"id":"h1","items":["file:a"],"message":null,)"
      R"("result":null,"source":"quodex","status":"pending","target":"pallex"})");
  EXPECT_EQ(json::write_compact(json::to_value(KnowledgeDoc{"a.md", 10, 8, 3})),
            R"({"addedAt":3,"chars":8,"name":"a.md","size":10})");
  LlmSession s{"quodex", "r1", std::nullopt, "local:m", "m", "local", std::nullopt, 4};
  EXPECT_EQ(
      json::write_compact(json::to_value(s)),
      R"({"app":"quodex","choice":"local:m","effort":null,"label":null,"lastSeen":4,"model":"m","run":"r1","source":"local"})");
}

TEST(AnalyticsQueue, LinesWrittenSortedAndReadBackSkippingBadOnes) {
  // The properties are given as time, then app, and come out as app, then time, so the line does
  // not depend on the order they were filled in.
  Event e{"app_opened", {{"time", 5}, {"app", "darovo"}}};
  EXPECT_EQ(event_line(e), R"({"event":"app_opened","properties":{"app":"darovo","time":5}})");
  EXPECT_EQ(event_line(Event{"x", {}}), R"({"event":"x","properties":{}})");

  // Nine lines, of which four survive. A carriage return, an extra key, a repeated property and
  // the array form are tolerated; the blank line, the cut one, `null` and the two that lack a key
  // are dropped without ending the read. The last line has no newline and still counts.
  std::string file = event_line(e) + "\r\n" + "\n" + R"({"event":"cut","prop)" + "\n" + "null\n" +
                     R"({"event":"x","properties":{},"extra":true})" + "\n" + R"({"event":"x"})" + "\n" +
                     R"({"properties":{}})" + "\n" + R"({"event":"d","properties":{"a":1,"a":2}})" + "\n" +
                     R"(["arr",{"k":null}])";
  auto events = read_event_lines(file);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], e);
  EXPECT_EQ(events[1], (Event{"x", {}}));
  EXPECT_EQ(events[2].properties.at("a"), 2);
  EXPECT_EQ(events[3].event, "arr");
  EXPECT_TRUE(read_event_lines("").empty());
}

}  // namespace
}  // namespace tessivar::records::api

namespace tessivar::records {
namespace {

TEST(GpuQueue, EntriesShowOnlyWhatTheLeaseHas) {
  GpuQueueEntry waiting{"l1",         GpuKind::Image, GpuPriority::Image, "pallex", "Render", std::nullopt,
                        std::nullopt, std::nullopt,   std::nullopt,       2,        100,      std::nullopt};
  // Empty fields are treated in two ways: `grantedAt` is still written as null, while `model`,
  // `modelName`, `run` and `loading` vanish from the object when they have no value.
  EXPECT_EQ(
      json::write_compact(gpu_queue_entry_value(waiting)),
      R"({"app":"pallex","grantedAt":null,"id":"l1","kind":"image","label":"Render","position":2,"priority":"image","queuedAt":100})");
  // With a grant time and no place in the queue, it is `position` that becomes null. Inside
  // `loading` an unknown estimate is also written as null, not dropped.
  GpuQueueEntry loading{"l2",   GpuKind::Llm, GpuPriority::Interactive,      "quodex",     "Chat", "qwen:4b",
                        "Qwen", "r9",         GpuLoading{150, std::nullopt}, std::nullopt, 100,    140};
  EXPECT_EQ(
      json::write_compact(gpu_queue_entry_value(loading)),
      R"({"app":"quodex","grantedAt":140,"id":"l2","kind":"llm","label":"Chat","loading":{"estimateMs":null,"since":150},)"
      R"("model":"qwen:4b","modelName":"Qwen","position":null,"priority":"interactive","queuedAt":100,"run":"r9"})");
  GpuLeaseRecord cancelled{"l3", GpuKind::Video, "x", "Clip", GpuOutcome::Cancelled, 30, 0, 130};
  nlohmann::json status = nlohmann::json::object();
  // Each list is added to the status under the key given, and an empty one is still written as
  // `[]`, so both keys are there when nothing waits or runs.
  put_gpu_entries(status, "queue", {});
  put_gpu_entries(status, "active", {});
  put_gpu_recent(status, {cancelled});
  status["owner"] = gpu_kind_value(GpuKind::Video);
  EXPECT_EQ(json::write_compact(status),
            R"({"active":[],"owner":"video","queue":[],"recent":[{"app":"x","finishedAt":130,"id":"l3","kind":"video",)"
            R"("label":"Clip","outcome":"cancelled","ranMs":0,"waitedMs":30}]})");
}

}  // namespace
}  // namespace tessivar::records
