// The model source switch and the routes of saved custom endpoints: their
// order of checks, what reaches the backend's account copies on the wire,
// and what llm.json and the credential store hold afterwards.
#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/state.hpp"
#include "api/app_state.hpp"
#include "doubles/endpoint_doubles.hpp"
#include "doubles/identity_double.hpp"
#include "json/value.hpp"
#include "llm_api/access.hpp"
#include "llm_api/account_copies.hpp"
#include "llm_events.hpp"
#include "net/guard.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using namespace std::chrono_literals;
using doubles::BackendAnswer;
using doubles::BackendDouble;

// The identity double is built with this id and auth_config receives the same one, so both sides
// of the sign-in name one client. Change it here rather than at either use.
constexpr const char* kCustomClientId = "test-client";
// Serves two roles: the backend double's answer to an access request, and the text store_access
// puts straight into the model state. With anyEndpoint true it covers both test origins without
// listing them, where the narrower answers in the tables name one origin each.
constexpr const char* kApproveAll = R"({"status":"approved","anyEndpoint":true})";
constexpr const char* kFirstAddress = "https://api.one.example.com/v1";
constexpr const char* kFirstOriginKey = "custom-endpoint-key:https://api.one.example.com";
constexpr const char* kSecondAddress = "https://api.two.example.com";
// Compared with the whole reply body, not parsed first, so the order of the members and the
// spacing count as much as the wording.
constexpr const char* kHubOnlyReply =
    R"({"error":{"code":"hub_only","message":"Change the model source in Tessivar Hub > Settings > Models."}})";

std::string stored_path(const std::string& id) { return std::string(BackendDouble::kStoredPrefix) + id; }

// Gives the empty text when the body is not JSON, is not an object or has no error member. A
// comparison with the expected code then fails with a readable message instead of stopping on a
// missing member.
std::string reply_code(const HttpReply& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object() || !body->contains("error")) return {};
  return (*body)["error"]["code"].get<std::string>();
}
std::string reply_message(const HttpReply& r) {
  auto body = json::parse(r.body);
  if (!body || !body->is_object() || !body->contains("error")) return {};
  return (*body)["error"]["message"].get<std::string>();
}

// The fixture joins three parties: an engine under test, doubles for identity and backend, and a
// credential store shared with the engine. Tests put state in through models() or seed(), call
// routes through send() with the secret of hub_ or app_, then compare saved(), the recorded
// backend requests and the published events. Nothing is signed in by default; a test that needs
// the backend calls sign_in itself.
class LlmCustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(identity_.ok()) << "openssl could not make the test CA";
    TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kCustomClientId);
    options.credentials = keys_;
    engine_ = std::make_unique<TestEngine>(options);
    hub_ = engine_->add_client("hub");
    app_ = engine_->add_client("shellet");
    // Every forced refresh finds the access approved unless a test says otherwise.
    backend_.set_access_answer("GET", {200, kApproveAll});
  }

  // A fresh engine (and credential store) for the next case of a table; the
  // doubles stay.
  void restart() {
    // The old engine goes before its store is replaced, and the new store must be in place before
    // SetUp hands it to the next engine. SetUp also replaces hub_ and app_ and sets the access
    // answer back to kApproveAll, so a table case sets its own answer after restart(), not before.
    // Requests the doubles have recorded stay counted.
    engine_.reset();
    keys_ = std::make_shared<FakeCredentialStore>();
    SetUp();
  }

  // The reference belongs to the current engine, so it must not be kept across restart().
  active_model::ModelState& models() { return *engine_->state().models; }
  // Returns a copy, which is why a value taken before a request can be compared with saved()
  // afterwards to show that nothing changed.
  active_model::Saved saved() { return models().copy_saved(); }
  // Puts an access answer into the state as if a refresh had brought it, but without a request, so
  // access_asked() does not move. The text must be valid JSON, since value() is taken without a
  // check.
  void store_access(const char* answer) { active_model::apply_access_answer(models(), json::parse(answer).value()); }

  // Saved as the save route would, without its name lookup.
  std::string seed(const std::string& url, const std::string& model, std::optional<std::string> key = {},
                   std::optional<std::string> effort = {}) {
    // The approval is stored first so that the save is not refused for want of one. This
    // overwrites whatever access was stored before, so a test that needs a narrower or pending
    // state calls store_access after its last seed, as UseChecksTheRefreshedAccess does.
    store_access(kApproveAll);
    active_model::SaveEndpointInput in;
    in.base_url = url;
    in.model = model;
    in.api_key = std::move(key);
    in.effort = std::move(effort);
    // Asks for a record of its own. Tests seed two or three endpoints in a row and rely on
    // separate ids, with the first one seeded staying active.
    in.addon = true;
    auto id = active_model::save_custom_endpoint(models(), in);
    // A refused save is reported here but does not stop the test; the caller goes on with an empty
    // id, so later failures in the same test usually follow from this one.
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : std::string();
  }
  // Gives a saved endpoint another id, as a hand edit of llm.json would.
  void rename(const std::string& from, const std::string& to) {
    // Writes the id straight into the record, past the save route, which is how ids such as
    // "../../billing/hosted/usage" get in. An unknown `from` changes no endpoint.
    active_model::Change change(models());
    for (auto& e : change.record().customs) {
      if (e.id == from) e.id = to;
    }
    // The active id refers to an endpoint by its id, so it has to move along with it. Otherwise
    // the renamed endpoint would no longer be the active one and the state would name an id that
    // is not in the list.
    if (change.record().active_custom == from) change.record().active_custom = to;
    change.commit();
  }
  // Gives a copy, or nothing when the id is not saved. Callers that dereference the result
  // directly count on the endpoint still being there, and must call again to see a later change.
  std::optional<active_model::CustomEndpoint> endpoint(const std::string& id) {
    for (auto& e : saved().customs) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }

  HttpReply send(const std::string& method, const std::string& target, const std::string& secret,
                 std::optional<std::string> body = std::nullopt) {
    // The secret alone decides who is calling: hub_ stands for the hub and app_ for another app.
    // The content type is added only along with a body, so the use and DELETE calls go out with
    // neither.
    RequestSpec spec{method, target, secret, {}, {}, {}};
    if (body) {
      spec.headers.push_back({"Content-Type", "application/json"});
      spec.body = std::move(*body);
    }
    return engine_->call(spec);
  }
  // An empty secret means the hub. The id goes into the path as given, so a caller whose id holds
  // a slash or is a dot must encode it first, as EditedIdsStayOneSegment does with "a%2Fb" and
  // "%2E".
  HttpReply post_account(const std::string& target_id, bool on, const std::string& secret = {}) {
    return send("POST", "/engine/v1/llm/custom/" + target_id + "/account", secret.empty() ? hub_ : secret,
                on ? R"({"on":true})" : R"({"on":false})");
  }
  // The pool of futures needs a default-constructible value.
  std::optional<llm_api::CopyFailure> store_copy(const std::string& id) {
    // The lambda captures nothing and takes all it needs as parameters: the coroutine keeps its
    // own copy of the id, and the state belongs to the engine, which outlives the run.
    auto task = [](api::AppState& state,
                   std::string id) -> boost::asio::awaitable<std::optional<llm_api::CopyFailure>> {
      auto stored = co_await llm_api::store_custom_in_account(state, std::move(id));
      // The sense is turned round here: an empty optional means the copy was stored, and a value
      // is the failure. Callers therefore write EXPECT_FALSE(stored) for success.
      if (stored) co_return std::nullopt;
      co_return std::move(stored).error();
    };
    return run_on(engine_->executor(), task(engine_->state(), id));
  }
  // A switch to a custom endpoint that was refused (400 with `code` and
  // `message`, still local, nothing announced) or made (custom, announced once).
  void expect_switch(const HttpReply& r, runtime::EventSubscription& sub, const char* code, const char* refused,
                     const char* what) {
    // `refused` picks the branch: a message means the switch must have failed, nullptr that it
    // must have worked, in which case `code` is not read. The refused branch expects the source to
    // be local, so it fits only a test whose source was local before the request. `sub` must be
    // opened after the seeding and just before the request, so that the events counted are those
    // of the switch.
    if (refused) {
      EXPECT_EQ(r.status, 400) << what;
      EXPECT_EQ(reply_code(r), code) << what;
      EXPECT_EQ(reply_message(r), refused) << what;
      EXPECT_EQ(saved().source, active_model::ModelSource::Local) << what;
      EXPECT_TRUE(events_of(sub, "llm.changed").empty()) << what;
      return;
    }
    EXPECT_EQ(r.status, 200) << what << " " << r.body;
    EXPECT_EQ(json::parse(r.body).value()["source"], "custom") << what;
    EXPECT_EQ(saved().source, active_model::ModelSource::Custom) << what;
    EXPECT_EQ(events_of(sub, "llm.changed").size(), 1u) << what;
  }
  // Counts all requests under the stored prefix since the double was made, across restart() as
  // well. A test that loops over cases compares with a count taken before the step, not with a
  // fixed number.
  std::vector<doubles::ReceivedRequest> copies() const { return backend_.received_under(BackendDouble::kStoredPrefix); }
  std::size_t access_asked() const { return backend_.received(llm_api::kAccessPath).size(); }

  // The order of these members matters. The identity double comes before ca_, which reads its CA
  // file, and both doubles come before engine_, so the engine is destroyed while the servers it
  // talks to still exist.
  doubles::IdentityDouble identity_{kCustomClientId};
  doubles::BackendDouble backend_;
  // Points the engine's HTTPS client at the CA the identity double made, so that the certificates
  // of the doubles are accepted. It is set while the fixture is built, before SetUp creates an
  // engine.
  ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  // The names the vetting takes for public hosts on this machine.
  ScopedEnv public_hosts_{"TESSIVAR_TEST_PUBLIC_HOSTS",
                          "api.one.example.com,api.two.example.com,api.claude.example.com"};
  // Shared with the engine through the options, so a test can look at a stored key with peek, put
  // one in, or make the store fail while the engine is using it.
  std::shared_ptr<FakeCredentialStore> keys_ = std::make_shared<FakeCredentialStore>();
  std::unique_ptr<TestEngine> engine_;
  std::string hub_, app_;
};

// ---- the model source -----------------------------------------------------------

// A body that does not read is refused before the caller is looked at, on
// every route that takes one; the hub check comes next, and neither
// changes anything or reaches the backend.
TEST_F(LlmCustomTest, BodiesAreReadBeforeTheHubCheck) {
  // Signed in and with a saved endpoint, so that a request which got past both checks would have
  // something to change and a token to reach the backend with. That makes the three comparisons at
  // the end meaningful.
  sign_in(*engine_, hub_);
  std::string id = seed(kFirstAddress, "gpt-x");
  auto before = saved();
  // Taken after the sign-in and the seeding, so that only requests caused by the table would show
  // as a difference.
  std::size_t asked = access_asked();
  const std::string source = "/engine/v1/llm/source", save = "/engine/v1/llm/custom",
                    list = "/engine/v1/llm/custom/models", account = "/engine/v1/llm/custom/" + id + "/account";
  // `target` is a reference to one of the four strings above, which must therefore live as long as
  // the table.
  struct Case {
    const char* what;
    const std::string& target;
    bool hub;
    const char* body;
    int status;
  };
  // The order of the checks shows in the pairs from another app: {"source":"custom"} gives 403,
  // while {"source":"Local"} from the same app gives 422, because the body failed before anyone
  // asked who was calling. The hub rows with bad bodies give 422 as well, so the status does not
  // depend on the caller.
  const Case cases[] = {
      {"source: another app, a good body", source, false, R"({"source":"custom"})", 403},
      {"source: another app, a bad word", source, false, R"({"source":"Local"})", 422},
      {"source: capital letter", source, true, R"({"source":"Local"})", 422},
      {"source: null", source, true, R"({"source":null})", 422},
      {"source: another app, null", source, false, R"({"source":null})", 422},
      {"source: missing", source, true, R"({})", 422},
      {"save: another app, a good body", save, false, R"({"baseUrl":"https://api.one.example.com","model":"m"})", 403},
      {"save: another app, no model", save, false, R"({"baseUrl":"https://api.one.example.com"})", 422},
      {"save: a protocol word in capitals", save, true,
       R"({"baseUrl":"https://api.one.example.com","model":"m","protocol":"OpenAI"})", 422},
      {"save: a key twice", save, true, R"({"baseUrl":"https://api.one.example.com","model":"m","model":"n"})", 422},
      {"save: contextLength as text", save, true,
       R"({"baseUrl":"https://api.one.example.com","model":"m","contextLength":"4096"})", 422},
      {"list: another app", list, false, R"({})", 403},
      {"list: a key twice", list, true, R"({"apiKey":"a","apiKey":"b"})", 422},
      {"account: another app", account, false, R"({"on":true})", 403},
      {"account: on as text", account, true, R"({"on":"yes"})", 422},
  };
  for (const Case& c : cases) {
    auto r = send("POST", c.target, c.hub ? hub_ : app_, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.status == 403) EXPECT_EQ(r.body, kHubOnlyReply) << c.what;
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(access_asked(), asked);
  EXPECT_TRUE(copies().empty());
}

// A word key given a value of another kind is refused as a body that does
// not fit (422), in the text of the other kinds' refusals; null too, where
// the key takes no null.
TEST_F(LlmCustomTest, WordKeysRefuseOtherKindsAsData) {
  auto before = saved();
  const std::string source = "/engine/v1/llm/source", save = "/engine/v1/llm/custom",
                    list = "/engine/v1/llm/custom/models";
  const std::string refused = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1. In {"source":1} the brace is column 1, the quoted key fills 2 to 9 and
  // the colon is 10, so the refused value begins at column 11.
  const std::string at11 = refused + "expected value at line 1 column 11";
  struct Case {
    const std::string& target;
    const char* body;
    int status;
    std::string reply;
  };
  // The column is where reading stopped, which is not always where the value begins. For {} it is
  // the closing brace at 12; for the object with "local":null it is the last letter of that null,
  // at 23; for "Local" it is the closing quote at 17. The save bodies are longer, so there the
  // value begins at 65, and an empty object stops one further, at 66.
  const Case cases[] = {
      {source, R"({"source":null})", 422, at11},
      {source, R"({"source":1})", 422, at11},
      {source, R"({"source":true})", 422, at11},
      {source, R"({"source":["local"]})", 422, at11},
      {source, R"({"source":{}})", 422, refused + "expected value at line 1 column 12"},
      {source, R"({"source":{"local":null,"custom":null}})", 422, refused + "expected value at line 1 column 23"},
      {source, R"({"source":"Local"})", 422,
       refused + "unknown variant `Local`, expected `local` or `custom` at line 1 column 17"},
      // A malformed body is still a syntax refusal.
      {source, R"({"source":nul})", 400,
       "Failed to parse the request body as JSON: expected ident at line 1 column 14"},
      {list, R"({"protocol":2})", 422, refused + "expected value at line 1 column 13"},
      {list, R"({"protocol":false})", 422, refused + "expected value at line 1 column 13"},
      {save, R"({"baseUrl":"https://api.one.example.com","model":"m","protocol":[]})", 422,
       refused + "expected value at line 1 column 65"},
      {save, R"({"baseUrl":"https://api.one.example.com","model":"m","protocol":{}})", 422,
       refused + "expected value at line 1 column 66"},
  };
  for (const Case& c : cases) {
    // Both callers must get the same status and text. Since the body is read before the hub check,
    // another app sees the refusal of the body here, not the hub-only reply.
    for (const std::string& secret : {hub_, app_}) {
      auto r = send("POST", c.target, secret, c.body);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // Null is no value for the text keys either: the same status.
  auto r = send("POST", save, hub_, R"({"baseUrl":null,"model":"m"})");
  EXPECT_EQ(r.status, 422) << r.body;
  // A text key names the kind it found and the kind it wanted, unlike the word keys above, which
  // say only that a value was expected. Column 15 is the end of null, which starts at 12.
  EXPECT_EQ(r.body, refused + "invalid type: null, expected a string at line 1 column 15");
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(access_asked(), 0u);
}

// What a switch to custom finds after its forced refresh.
TEST_F(LlmCustomTest, SourceCustomChecksTheRefreshedAccess) {
  // `access` is what the backend answers during the request and `stored` is what the state holds
  // before it. Where the two differ, the outcome shows which one the switch went by, and
  // `access_after` shows what the refresh left behind.
  struct Case {
    const char* what;
    bool signed_in;
    BackendAnswer access;      // the backend's answer to the refresh
    const char* stored;        // the access stored before
    bool with_endpoint;
    const char* refused;       // nullptr: switched
    std::optional<std::string> access_after;
  };
  // Kept in a named string because the table holds plain pointers: c_str() gives a terminated text
  // that stays valid as long as this string does.
  const std::string not_approved(active_model::kNotApproved);
  // In the first row the backend takes 1500 ms against a limit of 300 ms, so the refresh brings
  // nothing and the stored approval still allows the switch. A pending answer that does arrive
  // replaces the stored approval and refuses it. Signed out, the stored approval does not count,
  // and the status afterwards is empty. In the last row access is approved in general but not for
  // the endpoint's origin, so the status stays "approved" while the switch is refused.
  const Case cases[] = {
      {"backend out of reach, approval stored",
       true,
       {200, kApproveAll, "application/json", 1500ms},
       kApproveAll,
       true,
       nullptr,
       "approved"},
      {"backend answers pending",
       true,
       {200, R"({"status":"pending"})"},
       kApproveAll,
       true,
       "Custom endpoints need approved access. Request it first.",
       "pending"},
      {"signed out",
       false,
       {200, kApproveAll},
       kApproveAll,
       true,
       "Custom endpoints need approved access. Request it first.",
       std::nullopt},
      {"no active endpoint",
       true,
       {200, kApproveAll},
       kApproveAll,
       false,
       "Set up the custom endpoint first.",
       "approved"},
      {"origin not approved",
       true,
       {200, R"({"status":"approved","endpoints":[{"origin":"https://api.two.example.com","status":"approved"}]})"},
       kApproveAll,
       true,
       not_approved.c_str(),
       "approved"},
  };
  for (const Case& c : cases) {
    // A switch that worked leaves the source on custom, and the refused cases expect local, so
    // each case starts from a fresh engine.
    restart();
    if (c.signed_in) sign_in(*engine_, hub_);
    // Shortens the wait for the backend. It must stay well below the 1500 ms delay of the first
    // row, or that answer would arrive in time and the case would test nothing. The setting
    // belongs to the engine, so it is repeated after each restart.
    engine_->state().custom_access_checked_at->set_timeout(300ms);
    if (c.with_endpoint) seed(kFirstAddress, "gpt-x");
    // Comes after seed, which stores a full approval of its own and would overwrite this one.
    store_access(c.stored);
    backend_.set_access_answer("GET", c.access);
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = send("POST", "/engine/v1/llm/source", hub_, R"({"source":"custom"})");
    expect_switch(r, sub, "invalid_source", c.refused, c.what);
    EXPECT_EQ(active_model::custom_access_status(models()), c.access_after) << c.what;
  }
}

// "local" needs neither a runtime nor a model, and the same source again
// is announced again.
TEST_F(LlmCustomTest, SourceLocalAlwaysSwitchesAndRepeatsPublish) {
  // No sign-in and no endpoint here: going local must work without either. The count of access
  // requests at the end shows that this direction makes no refresh, in contrast to a switch to
  // custom.
  auto sub = runtime::subscribe(engine_->state().events);
  for (int i = 0; i < 2; ++i) {
    auto r = send("POST", "/engine/v1/llm/source", hub_, R"({"source":"local"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto events = events_of(sub, "llm.changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["source"], "local");
  EXPECT_EQ(access_asked(), 0u);
}

// ---- saving ---------------------------------------------------------------------

// Addresses the vetting refuses as typed, after the forced refresh.
TEST_F(LlmCustomTest, SaveRefusesAddressesBeforeTheStore) {
  sign_in(*engine_, hub_);
  const char* addresses[] = {"http://api.one.example.com", "https://127.0.0.1/v1", "https://localhost:8443",
                             "https://user:pw@api.one.example.com", "api.one.example.com"};
  for (const char* address : addresses) {
    // The expected text comes from the vetting itself, so the test pins that the route passes the
    // reason on unchanged, not how the reason is worded.
    std::string expected = active_model::check_endpoint_url(address).error();
    auto r = send("POST", "/engine/v1/llm/custom", hub_,
                  std::string(R"({"baseUrl":")") + address + R"(","model":"m","apiKey":"sk-1"})");
    EXPECT_EQ(r.status, 400) << address;
    EXPECT_EQ(reply_code(r), "invalid_custom_endpoint") << address;
    EXPECT_EQ(reply_message(r), expected) << address;
  }
  // One forced refresh per save, even for an address that is then refused: five addresses, five
  // requests. Signing in adds none to this count.
  EXPECT_EQ(access_asked(), std::size(addresses));
  EXPECT_TRUE(saved().customs.empty());
  // The requests carried a key, so an absent entry shows that the address is vetted before the
  // credential store is written.
  EXPECT_FALSE(keys_->peek(active_model::kCredentialService, kFirstOriginKey));
}

// Which record a save changes: the body's id, else the active one unless
// `add`, else a new one; the first becomes active, the source stays.
TEST_F(LlmCustomTest, SaveChoosesTheRecord) {
  sign_in(*engine_, hub_);
  auto post = [&](const std::string& body) { return send("POST", "/engine/v1/llm/custom", hub_, body); };
  auto r = post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(saved().customs.size(), 1u);
  std::string a = saved().customs[0].id;
  // Generated ids have 12 characters. The id "0123456789ab", used in these tests for an endpoint
  // that does not exist, has the same length, so it is refused for being unknown and not for its
  // shape.
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(saved().active_custom, a);
  EXPECT_EQ(saved().source, active_model::ModelSource::Local);
  EXPECT_EQ(json::parse(r.body).value()["activeCustom"], a);

  ASSERT_EQ(post(R"({"baseUrl":"https://api.two.example.com","model":"b","add":true})").status, 200);
  ASSERT_EQ(saved().customs.size(), 2u);
  std::string b = saved().customs[1].id;
  EXPECT_NE(a, b);
  // Adding a second endpoint does not make it active; a later save with neither id nor `add`
  // therefore still changes the first.
  EXPECT_EQ(saved().active_custom, a);

  // No id and no add: the active one changes, keeping its id and its
  // account flag (whose copy is then renewed).
  active_model::set_custom_in_account(models(), a, true);
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a2","protocol":"anthropic"})").status, 200);
  EXPECT_EQ(endpoint(a)->model, "a2");
  EXPECT_EQ(endpoint(a)->protocol, active_model::Protocol::Anthropic);
  EXPECT_TRUE(endpoint(a)->in_account);
  // One copy in all: the two earlier saves sent nothing, because their endpoints were not marked
  // as kept in the account.
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0].method, "PUT");
  EXPECT_EQ(copies()[0].target, stored_path(a));

  // An id wins over add; a protocol left out is kept.
  ASSERT_EQ(post(R"({"baseUrl":"https://api.two.example.com","model":"b2","id":")" + b + R"(","add":true})").status,
            200);
  EXPECT_EQ(saved().customs.size(), 2u);
  EXPECT_EQ(endpoint(b)->model, "b2");
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a3"})").status, 200);
  EXPECT_EQ(endpoint(a)->protocol, active_model::Protocol::Anthropic);

  // An id that is given but unknown is an error. The save neither falls back to the active
  // endpoint nor creates a new one, and the number of endpoints stays at two.
  r = post(R"({"baseUrl":"https://api.two.example.com","model":"c","id":"0123456789ab"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(reply_message(r), active_model::kEndpointGone);
  EXPECT_EQ(saved().customs.size(), 2u);
  EXPECT_EQ(saved().source, active_model::ModelSource::Local);
}

// The fields as saved, one save after another on the active endpoint.
TEST_F(LlmCustomTest, SaveFieldsInTurn) {
  // The steps build on one another: each starts from what the one before left, so moving or
  // removing a row changes what later rows must expect.
  sign_in(*engine_, hub_);
  struct Step {
    const char* what;
    const char* extra;  // members after baseUrl and model
    const char* refused;  // nullptr: saved
    std::uint32_t context;
    std::optional<std::string> effort;
  };
  // The two fields treat absence differently. A context length left out goes back to 32768
  // whatever was saved, and one outside the range is moved to its nearest end: 100 becomes 4096
  // and 2000000 becomes 1048576. An effort left out or null is kept, and only the empty text
  // clears it. The two refused rows expect 8192 and "low", the values of the step before them, so
  // a refused save leaves the record as it was.
  const Step steps[] = {
      {"context below the least", R"("contextLength":100,"effort":" high ")", nullptr, 4096, "high"},
      {"context past the most, effort kept", R"("contextLength":2000000)", nullptr, 1048576, "high"},
      {"context left out", R"("effort":null)", nullptr, 32768, "high"},
      {"effort emptied", R"("effort":"")", nullptr, 32768, std::nullopt},
      {"effort low", R"("effort":"low","contextLength":8192)", nullptr, 8192, "low"},
      {"effort off", R"("effort":"off")", "Unknown effort level: off. Use low, medium, high, xhigh or max.", 8192,
       "low"},
      {"effort in capitals", R"("effort":"High")", "Unknown effort level: High. Use low, medium, high, xhigh or max.",
       8192, "low"},
  };
  for (const Step& step : steps) {
    // The address is typed with spaces around it and three slashes at the end, and the model with
    // spaces, so that each step also checks the trimmed form that is saved. The refused steps
    // compare the same values, which are those saved earlier.
    auto r =
        send("POST", "/engine/v1/llm/custom", hub_,
             std::string(R"({"baseUrl":"  https://api.one.example.com/v1/// ","model":" m ",)") + step.extra + "}");
    if (step.refused) {
      EXPECT_EQ(r.status, 400) << step.what;
      EXPECT_EQ(reply_code(r), "invalid_custom_endpoint") << step.what;
      EXPECT_EQ(reply_message(r), step.refused) << step.what;
    } else {
      EXPECT_EQ(r.status, 200) << step.what << " " << r.body;
    }
    auto now = saved();
    // With no id and no `add`, the first step creates the endpoint and the rest change it, so the
    // list stays at one.
    ASSERT_EQ(now.customs.size(), 1u) << step.what;
    const auto& e = now.customs[0];
    EXPECT_EQ(e.base_url, "https://api.one.example.com/v1") << step.what;
    EXPECT_EQ(e.model, "m") << step.what;
    EXPECT_EQ(e.context_length, step.context) << step.what;
    EXPECT_EQ(e.effort, step.effort) << step.what;
  }
}

// One key per origin: two endpoints there share it, a blank key removes
// it for both, a key left out leaves it.
TEST_F(LlmCustomTest, SaveKeysPerOrigin) {
  sign_in(*engine_, hub_);
  auto post = [&](const std::string& body) { return send("POST", "/engine/v1/llm/custom", hub_, body).status; };
  auto key = [&] { return keys_->peek(active_model::kCredentialService, kFirstOriginKey); };
  // The spaces around a key are dropped before it is stored. The model listing treats a typed key
  // otherwise and sends it with its spaces.
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a","apiKey":" sk-1 "})"), 200);
  EXPECT_EQ(key(), "sk-1");
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v2","model":"b","add":true})"), 200);
  EXPECT_EQ(key(), "sk-1");
  std::string b = saved().customs[1].id;
  // Changes the key through the second endpoint, at /v2. The entry read by key() is named after
  // the origin, so the first endpoint, at /v1, gets sk-2 as well.
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v2","model":"b","id":")" + b + R"(","apiKey":"sk-2"})"),
            200);
  EXPECT_EQ(key(), "sk-2");
  for (const auto& e : saved().customs) EXPECT_EQ(active_model::custom_endpoint_key(models(), e.base_url), "sk-2");
  // Three spaces count as blank and remove the key, whereas leaving the member out, as two steps
  // further down, keeps sk-3. No id is given, so this save goes to the active endpoint, the one at
  // /v1.
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a","apiKey":"   "})"), 200);
  EXPECT_FALSE(key());
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a","apiKey":"sk-3"})"), 200);
  ASSERT_EQ(post(R"({"baseUrl":"https://api.one.example.com/v1","model":"a"})"), 200);
  EXPECT_EQ(key(), "sk-3");
}

TEST_F(LlmCustomTest, SaveCredentialStoreFailures) {
  sign_in(*engine_, hub_);
  struct Case {
    const char* what;
    // A pointer to one of the fake store's failure flags, so that a row can choose which step of
    // the store breaks.
    std::atomic<bool> FakeCredentialStore::*fail;
    const char* message;
  };
  const Case cases[] = {
      {"store closed", &FakeCredentialStore::fail_open, "Windows Credential Manager is not available."},
      {"write fails", &FakeCredentialStore::fail_write, "Could not store the API key: The fake store failed to write."},
  };
  for (const Case& c : cases) {
    (*keys_).*c.fail = true;
    // The flag is raised just for this request and lowered again before anything is checked, so
    // one case does not run into the next.
    auto r = send("POST", "/engine/v1/llm/custom", hub_,
                  R"({"baseUrl":"https://api.one.example.com/v1","model":"a","apiKey":"sk-1"})");
    (*keys_).*c.fail = false;
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(reply_code(r), "invalid_custom_endpoint") << c.what;
    EXPECT_EQ(reply_message(r), c.message) << c.what;
    // A key that cannot be stored stops the whole save. No endpoint is left behind that would be
    // missing the key the user gave for it.
    EXPECT_TRUE(saved().customs.empty()) << c.what;
  }
}

// A failed copy leaves the save standing: the copy is deleted as far as it
// goes, turned off, and only the reply says why.
TEST_F(LlmCustomTest, SaveWithAFailingAccountCopy) {
  sign_in(*engine_, hub_);
  std::string id = seed(kFirstAddress, "gpt-x");
  active_model::set_custom_in_account(models(), id, true);
  // Only the PUT is made to fail. The DELETE that follows gets the double's own answer, so the
  // clean-up itself is not what is being tested.
  backend_.set_answer("PUT", stored_path(id), {500, R"({"message":"Broken."})"});
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = send("POST", "/engine/v1/llm/custom", hub_, R"({"baseUrl":"https://api.one.example.com/v1","model":"new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = json::parse(r.body).value();
  EXPECT_EQ(reply["accountError"], "Saved on this computer. The copy in your account was turned off: Broken.");
  EXPECT_EQ(reply["customs"][0]["inAccount"], false);
  EXPECT_EQ(endpoint(id)->model, "new");
  EXPECT_FALSE(endpoint(id)->in_account);
  auto got = copies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  // The failed PUT is followed by a DELETE for the same id, so that a copy from an earlier save
  // does not stay in the account with the old model while the engine shows the flag as off.
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, stored_path(id));
  auto events = events_of(sub, "llm.changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].contains("accountError"));
  // Apart from the error text, the reply and the event must be the same object. Removing that one
  // member and comparing the rest catches any other difference between them.
  reply.erase("accountError");
  EXPECT_EQ(events[0], reply);
}

// The approvals a save reads are those the forced refresh just stored.
TEST_F(LlmCustomTest, SaveChecksTheRefreshedApproval) {
  sign_in(*engine_, hub_);
  // The stored state approves everything, so a save that went by it would succeed. Both refusals
  // below can come only from the answer fetched during the request.
  store_access(kApproveAll);
  struct Case {
    const char* access;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"status":"pending"})", active_model::kNeedAccess},
      {R"({"status":"approved","endpoints":[{"origin":"https://api.two.example.com","status":"approved"}]})",
       active_model::kNotApproved},
  };
  for (const Case& c : cases) {
    backend_.set_access_answer("GET", {200, c.access});
    auto r = send("POST", "/engine/v1/llm/custom", hub_, R"({"baseUrl":"https://api.one.example.com","model":"m"})");
    EXPECT_EQ(r.status, 400) << c.access;
    EXPECT_EQ(reply_message(r), c.message) << c.access;
  }
  EXPECT_TRUE(saved().customs.empty());
}

// ---- account copies -------------------------------------------------------------

// The copy as the backend read it: keys sorted, no key stored gives the
// empty text and no effort gives null.
TEST_F(LlmCustomTest, AccountCopyBodyOnTheWire) {
  // The bodies are compared as whole texts, so the order of the keys, the null for a missing
  // effort and the default context length of 32768 are all pinned. The second endpoint is seeded
  // as " claude-y " and appears without the spaces.
  sign_in(*engine_, hub_);
  std::string bare = seed(kFirstAddress, "gpt-x");
  std::string full = seed(kSecondAddress, " claude-y ", "sk-two", "high");
  {
    // seed() has no parameter for the protocol, so it is set directly in the record. The commit
    // must come before the copy is requested, since the copy is built from the saved endpoint.
    active_model::Change change(models());
    for (auto& e : change.record().customs) {
      if (e.id == full) e.protocol = active_model::Protocol::Anthropic;
    }
    change.commit();
  }
  ASSERT_EQ(post_account(bare, true).status, 200);
  ASSERT_EQ(post_account(full, true).status, 200);
  auto got = copies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/custom-endpoint/stored/" + bare);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(got[0].header("Authorization").starts_with("Bearer at-"));
  EXPECT_EQ(got[0].body, R"({"apiKey":"","baseUrl":"https://api.one.example.com/v1","contextLength":32768,)"
                         R"("effort":null,"model":"gpt-x","protocol":"openai"})");
  EXPECT_EQ(got[1].body, R"({"apiKey":"sk-two","baseUrl":"https://api.two.example.com","contextLength":32768,)"
                         R"("effort":"high","model":"claude-y","protocol":"anthropic"})");
  EXPECT_TRUE(endpoint(bare)->in_account);
}

// The route's answer to each backend outcome; the flag changes only when
// the backend agreed, and only a success is announced.
TEST_F(LlmCustomTest, AccountRouteStatusTable) {
  sign_in(*engine_, hub_);
  // Must stay below the 1500 ms of the row where the backend hangs, so that the route gives up and
  // answers 502.
  engine_->state().custom_access_checked_at->set_timeout(300ms);
  std::string id = seed(kFirstAddress, "gpt-x");
  struct Case {
    const char* what;
    bool on;
    BackendAnswer answer;
    int status;
    const char* code;  // nullptr: success
    const char* message;
  };
  // A refused store comes back as 400 with the backend's own code, or store_failed when it gives
  // none, except for endpoint_not_approved, which stays 409. A message that is not a text is
  // replaced by the HTTP status. For a removal, 404 counts as success, since there is no copy left
  // to remove, while other refusals become 502 with remove_failed. No answer at all is 502 with
  // backend_unavailable.
  const Case cases[] = {
      {"stored", true, {201, "{}"}, 200, nullptr, nullptr},
      {"store refused, not JSON",
       true,
       {422, "<html>", "text/html"},
       400,
       "store_failed",
       "Tessivar answered HTTP 422."},
      {"store not approved",
       true,
       {409, R"({"error":"endpoint_not_approved","message":"Not approved here."})"},
       409,
       "endpoint_not_approved",
       "Not approved here."},
      {"store refused with a code",
       true,
       {400, R"({"error":"quota_reached","message":"Too many copies."})"},
       400,
       "quota_reached",
       "Too many copies."},
      {"store message not a text",
       true,
       {500, R"({"message":{"error":"x"}})"},
       400,
       "store_failed",
       "Tessivar answered HTTP 500."},
      {"store hangs",
       true,
       {200, "{}", "application/json", 1500ms},
       502,
       "backend_unavailable",
       "Could not reach Tessivar: "},
      {"removed", false, {204, ""}, 200, nullptr, nullptr},
      {"nothing to remove", false, {404, R"({"error":"not_found"})"}, 200, nullptr, nullptr},
      {"removal refused with a message", false, {500, R"({"message":"Broken."})"}, 502, "remove_failed", "Broken."},
      {"removal refused, not JSON", false, {503, "down"}, 502, "remove_failed", "Tessivar answered HTTP 503."},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of what is asked for. After a success it must have turned,
    // and after a failure it must not, so both outcomes can be told apart from a route that leaves
    // the flag alone.
    active_model::set_custom_in_account(models(), id, !c.on);
    backend_.set_answer(c.on ? "PUT" : "DELETE", stored_path(id), c.answer);
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = post_account(id, c.on);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.code) {
      EXPECT_EQ(reply_code(r), c.code) << c.what;
      // Only the beginning is compared, because the message for a backend out of reach goes on
      // with a detail after the colon that the table does not fix.
      EXPECT_TRUE(reply_message(r).starts_with(c.message)) << c.what << " " << r.body;
      EXPECT_EQ(endpoint(id)->in_account, !c.on) << c.what;
      EXPECT_TRUE(events_of(sub, "llm.changed").empty()) << c.what;
    } else {
      EXPECT_EQ(endpoint(id)->in_account, c.on) << c.what;
      EXPECT_EQ(json::parse(r.body).value()["customs"][0]["inAccount"], c.on) << c.what;
      EXPECT_EQ(events_of(sub, "llm.changed").size(), 1u) << c.what;
    }
  }
}

// An id that is not saved is refused before any backend call.
TEST_F(LlmCustomTest, AccountRouteUnknownIdReachesNoBackend) {
  // Signed in, so that a missing token cannot be the reason why the backend sees no request.
  sign_in(*engine_, hub_);
  std::string id = seed(kFirstAddress, "gpt-x");
  auto unknown = post_account("0123456789ab", true);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"error":{"code":"not_found","message":"This saved model no longer exists. Reload the list."}})");
  EXPECT_TRUE(copies().empty());
  EXPECT_FALSE(endpoint(id)->in_account);
}

// The id is saved, so the refusal comes from the missing sign-in and not from the lookup. Turning
// the copy off needs the backend as much as turning it on, and both get the same answer.
TEST_F(LlmCustomTest, AccountRouteSignedOut) {
  std::string id = seed(kFirstAddress, "gpt-x");
  for (bool on : {true, false}) {
    auto r = post_account(id, on);
    EXPECT_EQ(r.status, 502) << on;
    EXPECT_EQ(r.body, R"({"error":{"code":"backend_unavailable","message":"Sign in to Tessivar Hub first."}})") << on;
  }
  EXPECT_TRUE(copies().empty());
}

// The copies go one after another: a second that hangs past the limit
// delays the third but does not stop it, and nothing comes back.
TEST_F(LlmCustomTest, CopyRemovalsRunInTurnPastATimeout) {
  sign_in(*engine_, hub_);
  engine_->state().custom_access_checked_at->set_timeout(300ms);
  // The delay of 1500 ms against the limit of 300 ms makes the second removal time out. The third
  // is refused with 500, so the run also shows that a failure at the very end is not passed to the
  // caller.
  backend_.set_answer("DELETE", stored_path("bbb"), {200, "{}", "application/json", 1500ms});
  backend_.set_answer("DELETE", stored_path("ccc"), {500, "{}"});
  auto started = std::chrono::steady_clock::now();
  run_on(engine_->executor(), llm_api::remove_custom_copies(engine_->state(), {"aaa", "bbb", "ccc"}));
  // A lower bound only: the run must have waited out the limit for "bbb". An upper bound would
  // depend on the speed of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  auto got = copies();
  ASSERT_EQ(got.size(), 3u);
  const char* order[] = {"aaa", "bbb", "ccc"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "DELETE");
    EXPECT_EQ(got[i].target, std::string("/custom-endpoint/stored/") + order[i]);
    EXPECT_EQ(got[i].body, "");
  }
  // An empty list is allowed and sends nothing, so the count stays at three.
  run_on(engine_->executor(), llm_api::remove_custom_copies(engine_->state(), {}));
  EXPECT_EQ(copies().size(), 3u);
}

// Ids from a hand-edited llm.json stay one path segment on the wire, so
// the user's token never reaches another backend path; the dot segments
// send nothing at all.
TEST_F(LlmCustomTest, EditedIdsStayOneSegment) {
  sign_in(*engine_, hub_);
  struct Case {
    std::string id;
    std::string on_wire;  // empty: nothing sent
  };
  // A slash becomes %2F, a question mark %3F, an equals sign %3D, and a percent sign %25, so that
  // "50%off" is not read as an escape. Dots are left as they are, which is harmless inside a
  // longer segment, but an id that is just "." or ".." would still be a path step after encoding.
  // That is why those two must send nothing.
  const Case cases[] = {
      {"../../billing/hosted/usage", "/custom-endpoint/stored/..%2F..%2Fbilling%2Fhosted%2Fusage"},
      {"a/b", "/custom-endpoint/stored/a%2Fb"},
      {"50%off", "/custom-endpoint/stored/50%25off"},
      {"q?x=1", "/custom-endpoint/stored/q%3Fx%3D1"},
      {".", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    std::string id = seed(kFirstAddress, "gpt-x");
    rename(id, c.id);
    // The double keeps the requests of earlier cases, so each case looks only at what was added
    // after this count: two requests, or none for the dot ids.
    std::size_t before = copies().size();
    auto stored = store_copy(c.id);
    run_on(engine_->executor(), llm_api::remove_custom_copies(engine_->state(), {c.id}));
    auto got = copies();
    if (c.on_wire.empty()) {
      EXPECT_EQ(got.size(), before) << c.id;
      ASSERT_TRUE(stored) << c.id;
      EXPECT_EQ(stored->code, "not_found") << c.id;
      EXPECT_EQ(stored->message, "This saved model no longer exists.") << c.id;
    } else {
      EXPECT_FALSE(stored) << c.id;
      // One PUT from store_copy and one DELETE from the removal. Both have to encode the id the
      // same way, or the removal would miss the copy that was stored.
      ASSERT_EQ(got.size(), before + 2) << c.id;
      EXPECT_EQ(got[before].method, "PUT");
      EXPECT_EQ(got[before].target, c.on_wire) << c.id;
      EXPECT_EQ(got[before + 1].method, "DELETE");
      EXPECT_EQ(got[before + 1].target, c.on_wire) << c.id;
    }
    // Clears the renamed endpoint so that the next case starts with an empty list.
    active_model::remove_all_custom_endpoints(models());
  }
  // Through the route: the router decodes %2F into the id, and the id is
  // encoded again on the way out.
  std::string id = seed(kFirstAddress, "gpt-x");
  rename(id, "a/b");
  EXPECT_EQ(post_account("a%2Fb", true).status, 200);
  EXPECT_EQ(copies().back().target, "/custom-endpoint/stored/a%2Fb");
  rename("a/b", ".");
  // The router turns %2E into ".", which is the id of a saved endpoint here. The route still
  // answers 404, as for an unknown id, and the last request on record is the earlier one for
  // "a/b", so nothing new was sent.
  EXPECT_EQ(post_account("%2E", true).status, 404);
  EXPECT_EQ(copies().back().target, "/custom-endpoint/stored/a%2Fb");
}

// ---- removal and use -------------------------------------------------------------

TEST_F(LlmCustomTest, RemoveAllDeletesTheCopiesAfterTheLocalRemoval) {
  sign_in(*engine_, hub_);
  std::string kept = seed(kFirstAddress, "gpt-x", "sk-one");
  std::string local = seed(kSecondAddress, "gpt-y", "sk-two");
  active_model::set_custom_in_account(models(), kept, true);
  // Puts the source on custom first, so that the local source expected after the removal is a real
  // change and not the starting value.
  ASSERT_TRUE(active_model::use_custom_endpoint(models(), kept));
  // The backend refusing the deletion changes nothing of the answer.
  backend_.set_answer("DELETE", stored_path(kept), {500, R"({"message":"Broken."})"});
  auto sub = runtime::subscribe(engine_->state().events);
  auto r = send("DELETE", "/engine/v1/llm/custom", hub_);
  EXPECT_EQ(r.status, 200) << r.body;
  auto got = copies();
  // Two endpoints are removed but one DELETE is sent, because only `kept` was marked as having a
  // copy in the account.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].target, "/custom-endpoint/stored/" + kept);
  EXPECT_TRUE(saved().customs.empty());
  EXPECT_EQ(saved().source, active_model::ModelSource::Local);
  EXPECT_FALSE(keys_->peek(active_model::kCredentialService, kFirstOriginKey));
  EXPECT_EQ(events_of(sub, "llm.changed").size(), 1u);

  // Nothing saved: no backend call, still announced.
  r = send("DELETE", "/engine/v1/llm/custom", hub_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(copies().size(), 1u);
  // events_of hands over what arrived since it was last read on this subscription. The count is
  // one again and not two, so this event belongs to the second removal.
  EXPECT_EQ(events_of(sub, "llm.changed").size(), 1u);
}

// One removal at a time from three endpoints, two of them on one origin.
TEST_F(LlmCustomTest, RemoveOneKeepsWhatOthersStillUse) {
  sign_in(*engine_, hub_);
  std::string a = seed(kFirstAddress, "a", "sk-one");  // first saved: the active one
  // Seeded without a key: it relies on the one stored with the first endpoint, since both
  // addresses have the same origin. That is the key whose lifetime the removals below follow.
  std::string b = seed("https://api.one.example.com/v2", "b");
  std::string c = seed(kSecondAddress, "c", "sk-two");
  active_model::set_custom_in_account(models(), b, true);
  ASSERT_TRUE(active_model::use_custom_endpoint(models(), a));
  auto sub = runtime::subscribe(engine_->state().events);

  // The active one goes: the first remaining becomes active; its origin
  // still serves b, so the key stays.
  EXPECT_EQ(send("DELETE", "/engine/v1/llm/custom/" + a, hub_).status, 200);
  EXPECT_EQ(saved().active_custom, b);
  EXPECT_EQ(keys_->peek(active_model::kCredentialService, kFirstOriginKey), "sk-one");
  // The first endpoint had no copy in the account, so its removal sends nothing although the user
  // is signed in.
  EXPECT_TRUE(copies().empty());

  // An id that is not saved: nothing changes, still announced.
  EXPECT_EQ(send("DELETE", "/engine/v1/llm/custom/0123456789ab", hub_).status, 200);
  EXPECT_EQ(saved().customs.size(), 2u);

  // b was kept in the account: its copy goes after it, and with it the
  // last endpoint of its origin, so the key too.
  EXPECT_EQ(send("DELETE", "/engine/v1/llm/custom/" + b, hub_).status, 200);
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0].target, "/custom-endpoint/stored/" + b);
  EXPECT_FALSE(keys_->peek(active_model::kCredentialService, kFirstOriginKey));
  // The third endpoint remains, so the source stays on custom. It goes local only when the list
  // becomes empty, in the next step.
  EXPECT_EQ(saved().source, active_model::ModelSource::Custom);

  // The last one: the source goes local.
  auto r = send("DELETE", "/engine/v1/llm/custom/" + c, hub_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).value()["source"], "local");
  EXPECT_EQ(saved().source, active_model::ModelSource::Local);
  // The subscription is read once, at the end: four DELETE requests, four events, the one for the
  // unknown id included.
  EXPECT_EQ(events_of(sub, "llm.changed").size(), 4u);
}

TEST_F(LlmCustomTest, RemoveWhileSignedOutLeavesTheCopy) {
  // No sign-in in this test. The endpoint is marked as having a copy, but without a token no
  // request goes out; the local removal must work all the same and is not held back by the copy.
  std::string id = seed(kFirstAddress, "gpt-x");
  active_model::set_custom_in_account(models(), id, true);
  EXPECT_EQ(send("DELETE", "/engine/v1/llm/custom/" + id, hub_).status, 200);
  EXPECT_TRUE(saved().customs.empty());
  EXPECT_TRUE(copies().empty());
}

// What use finds after its forced refresh.
TEST_F(LlmCustomTest, UseChecksTheRefreshedAccess) {
  struct Case {
    const char* what;
    bool signed_in;
    const char* access;  // the backend's answer to the refresh
    bool known_id;
    const char* refused;  // nullptr: used
  };
  const std::string not_approved(active_model::kNotApproved);
  // The first row works only through the refresh: the state approves the first origin, the
  // backend's answer the second, and the second is the one used. The last row is the reverse, with
  // an answer that covers the first origin only, so the second is refused.
  const Case cases[] = {
      {"approved only by the refresh", true,
       R"({"status":"approved","endpoints":[{"origin":"https://api.two.example.com","status":"approved"}]})", true,
       nullptr},
      {"pending", true, R"({"status":"pending"})", true, "Custom endpoints need approved access. Request it first."},
      {"signed out", false, kApproveAll, true, "Custom endpoints need approved access. Request it first."},
      {"unknown id", true, kApproveAll, false, "This saved model no longer exists. Reload the list."},
      {"origin not approved", true,
       R"({"status":"approved","endpoints":[{"origin":"https://api.one.example.com","status":"approved"}]})", true,
       not_approved.c_str()},
  };
  for (const Case& c : cases) {
    restart();
    if (c.signed_in) sign_in(*engine_, hub_);
    // Seeded first and therefore active, so that finding the second id active at the end proves
    // that the request changed it.
    seed(kFirstAddress, "first");
    std::string id = seed(kSecondAddress, "second");
    // Stored before: only the first origin, so the second needs the refresh.
    store_access(R"({"status":"approved","endpoints":[{"origin":"https://api.one.example.com","status":"approved"}]})");
    backend_.set_access_answer("GET", {200, c.access});
    auto sub = runtime::subscribe(engine_->state().events);
    auto r = send("POST", "/engine/v1/llm/custom/" + (c.known_id ? id : std::string("0123456789ab")) + "/use", hub_);
    expect_switch(r, sub, "invalid_custom_endpoint", c.refused, c.what);
    if (!c.refused) EXPECT_EQ(saved().active_custom, id) << c.what;
  }
}

TEST_F(LlmCustomTest, EndpointRoutesAreForTheHubOnly) {
  sign_in(*engine_, hub_);
  std::string id = seed(kFirstAddress, "gpt-x", "sk-one");
  // With the flag set and the user signed in, a removal that got past the hub check would send a
  // DELETE, and the check for copies at the end would see it.
  active_model::set_custom_in_account(models(), id, true);
  auto before = saved();
  std::size_t asked = access_asked();
  const std::pair<const char*, std::string> routes[] = {
      {"DELETE", "/engine/v1/llm/custom"},
      {"DELETE", "/engine/v1/llm/custom/" + id},
      {"POST", "/engine/v1/llm/custom/" + id + "/use"},
  };
  for (const auto& [method, target] : routes) {
    auto r = send(method, target, app_);
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(r.body, kHubOnlyReply) << method << " " << target;
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(access_asked(), asked);
  EXPECT_TRUE(copies().empty());
}

// ---- model listing ---------------------------------------------------------------

class LlmModelListTest : public LlmCustomTest {
 protected:
  // The base goes first, because it creates the engine and the hub client that the sign-in needs.
  // The sign-in is done here since the tests of this group all go through the hub.
  void SetUp() override {
    LlmCustomTest::SetUp();
    ASSERT_TRUE(openai_.ok() && claude_.ok());
    sign_in(*engine_, hub_);
  }
  // The host policy belongs to the process and not to an engine, so one left in place would reach
  // into the tests that follow. Clearing it here covers a test that ends early.
  void TearDown() override { net_guard::set_host_policy(nullptr); }

  HttpReply list(const std::string& body) { return send("POST", "/engine/v1/llm/custom/models", hub_, body); }
  // `rest` is pasted in before the closing brace and must bring its own leading comma, such as
  // ,"apiKey":"sk-t". Nothing is escaped, so an address with a quote in it would break the body.
  std::string body_for(const std::string& address, const std::string& rest = "") {
    return R"({"baseUrl":")" + address + "\"" + rest + "}";
  }
  // Looks only at GET requests, the kind a model listing sends, so other traffic at the same
  // double does not disturb the counts.
  std::vector<doubles::ReceivedRequest> asked(const doubles::TlsEndpoint& endpoint) const {
    std::vector<doubles::ReceivedRequest> out;
    for (auto& r : endpoint.received()) {
      if (r.method == "GET") out.push_back(std::move(r));
    }
    return out;
  }

  doubles::OpenAiEndpointDouble openai_{{"api.one.example.com"}};
  doubles::AnthropicEndpointDouble claude_{{"api.claude.example.com"}};
  // These addresses are asked from the doubles, so the doubles must be declared above them. The
  // same strings also name the credential entries in AddressKeyAndProtocol.
  std::string one_ = openai_.address("api.one.example.com", "/v1");
  std::string claude_v1_ = claude_.address("api.claude.example.com", "/v1");
  std::string claude_bare_ = claude_.address("api.claude.example.com");
};

// The ids as the endpoint listed them, whatever else `data` holds.
TEST_F(LlmModelListTest, AnswerShapes) {
  store_access(kApproveAll);
  struct Case {
    const char* what;
    doubles::ModelsAnswer answer;
    int status;
    std::string expected;  // the reply body, or the message of a 502
  };
  // The first row leaves the answer at the double's default, which lists model-a and model-b. A
  // missing `data`, or one that is a text, is an empty list and not a failure. In the mixed row
  // only the object whose id is a text survives: the number 7, the object without an id and the
  // bare text are dropped. An error status or a page that is not JSON gives 502.
  const Case cases[] = {
      {"two ids", {}, 200, R"({"models":["model-a","model-b"]})"},
      {"empty data", {200, R"({"data":[]})"}, 200, R"({"models":[]})"},
      {"no data", {200, R"({"object":"list"})"}, 200, R"({"models":[]})"},
      {"data a text", {200, R"({"data":"model-a"})"}, 200, R"({"models":[]})"},
      {"mixed ids",
       {200, R"({"data":[{"id":7},{"id":"text-id"},{"name":"x"},"bare"]})"},
       200,
       R"({"models":["text-id"]})"},
      {"401",
       {401, R"({"error":{"message":"bad key"}})"},
       502,
       "The endpoint answered HTTP 401. Check the address and the API key."},
      {"HTML page",
       {200, "<html><body>Sign in</body></html>", "text/html"},
       502,
       "The endpoint did not return a model list."},
  };
  for (const Case& c : cases) {
    openai_.set_models_answer(c.answer);
    auto r = list(body_for(one_));
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.expected) << c.what;
    } else {
      EXPECT_EQ(reply_code(r), "endpoint_failed") << c.what;
      EXPECT_EQ(reply_message(r), c.expected) << c.what;
    }
  }
  // One GET for each case, the failed ones included, so the listing is not tried again after a 401
  // or a page it cannot read.
  EXPECT_EQ(asked(openai_).size(), std::size(cases));
}

// Which address, key and protocol the request goes out with.
TEST_F(LlmModelListTest, AddressKeyAndProtocol) {
  store_access(kApproveAll);
  struct Case {
    const char* what;
    const char* active;  // the active endpoint's address: "one", "claude" or none
    std::string body;
    const doubles::TlsEndpoint* endpoint;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value or "" for absent
  };
  // A blank typed key falls back to the stored one, but any other typed key is sent untouched: two
  // leading spaces after "Bearer " make three. For anthropic, an address with or without /v1 leads
  // to /v1/models, while for openai "/models" is added to whatever path was given, so /other
  // becomes /other/models. With the protocol left out, the active endpoint's is used.
  const Case cases[] = {
      {"the active endpoint, its key", "one", "{}", &openai_, "/v1/models", {{"Authorization", "Bearer sk-stored"}}},
      {"a key of spaces falls back",
       nullptr,
       body_for(one_, R"(,"apiKey":"   ")"),
       &openai_,
       "/v1/models",
       {{"Authorization", "Bearer sk-stored"}}},
      {"a typed key as typed",
       nullptr,
       body_for(one_, R"(,"apiKey":"  sk typed")"),
       &openai_,
       "/v1/models",
       {{"Authorization", "Bearer   sk typed"}}},
      {"anthropic at /v1",
       nullptr,
       body_for(claude_v1_ + "/", R"(,"protocol":"anthropic")"),
       &claude_,
       "/v1/models",
       {{"x-api-key", "sk-claude"}, {"anthropic-version", "2023-06-01"}, {"Authorization", ""}}},
      {"anthropic without /v1",
       nullptr,
       body_for(claude_bare_, R"(,"protocol":"anthropic","apiKey":"sk-t")"),
       &claude_,
       "/v1/models",
       {{"x-api-key", "sk-t"}, {"anthropic-version", "2023-06-01"}}},
      {"the active endpoint's protocol",
       "claude",
       body_for(claude_bare_),
       &claude_,
       "/v1/models",
       {{"x-api-key", "sk-claude"}}},
      {"a typed address never saved",
       nullptr,
       body_for(openai_.address("api.one.example.com", "/other")),
       &openai_,
       "/other/models",
       {{"Authorization", "Bearer sk-stored"}}},
  };
  for (const Case& c : cases) {
    // Must come before the keys are put in: removing the endpoints also removes the keys of their
    // origins, so the other order would leave the cases without the stored keys they expect.
    active_model::remove_all_custom_endpoints(models());
    keys_->put(active_model::kCredentialService, *active_model::key_entry_for(one_), "sk-stored");
    keys_->put(active_model::kCredentialService, *active_model::key_entry_for(claude_v1_), "sk-claude");
    if (c.active) {
      bool claude = std::string_view(c.active) == "claude";
      // Seeded without a key, which leaves the stored one in place for the request to find.
      std::string id = seed(claude ? claude_v1_ : one_, "m");
      if (claude) {
        active_model::Change change(models());
        change.record().customs[0].protocol = active_model::Protocol::Anthropic;
        change.commit();
      }
      ASSERT_EQ(saved().active_custom, id);
    }
    std::size_t before = asked(*c.endpoint).size();
    auto r = list(c.body);
    EXPECT_EQ(r.status, 200) << c.what << " " << r.body;
    EXPECT_EQ(r.body, R"({"models":["model-a","model-b"]})") << c.what;
    auto got = asked(*c.endpoint);
    // Exactly one new request at the expected double; a request sent with the wrong protocol or to
    // another path would show in the checks that follow.
    ASSERT_EQ(got.size(), before + 1) << c.what;
    EXPECT_EQ(got.back().target, c.target) << c.what;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.back().header(name), value) << c.what << " " << name;
  }
}

// Each refusal is the endpoint failing, and nothing reaches a refused
// address; the stored approval is read without asking the backend.
TEST_F(LlmModelListTest, RefusalsSendNothing) {
  const std::string not_approved(active_model::kNotApproved);
  struct Case {
    const char* what;
    const char* access;
    std::string body;
    bool refuse_hosts;
    std::string message;
  };
  // Each row fails at a different check: the general access, the missing address, the vetting of
  // the address, the approval of the origin and finally the connection itself. The last row has
  // full approval and a good address, so that nothing but the host policy can stop it.
  const Case cases[] = {
      {"access not approved", R"({"status":"pending"})", body_for(one_), false, std::string(active_model::kNeedAccess)},
      {"no address, none active", kApproveAll, "{}", false, "Enter the endpoint address."},
      {"typed address refused", kApproveAll, body_for("http://api.one.example.com"), false,
       active_model::check_endpoint_url("http://api.one.example.com").error()},
      {"origin not approved",
       R"({"status":"approved","endpoints":[{"origin":"https://api.two.example.com","status":"approved"}]})",
       body_for(one_), false, not_approved},
      {"outbound guard", kApproveAll, body_for(one_), true,
       "This app does not connect to api.one.example.com. The connection was blocked."},
  };
  std::size_t backend_asked = access_asked();
  for (const Case& c : cases) {
    store_access(c.access);
    // The policy refuses all hosts, so it is in force for the one listing request and cleared
    // right after it, before the next case runs.
    if (c.refuse_hosts)
      net_guard::set_host_policy(
          std::make_shared<const net_guard::HostPolicy>([](const std::string&) { return false; }));
    auto r = list(c.body);
    net_guard::set_host_policy(nullptr);
    EXPECT_EQ(r.status, 502) << c.what;
    // The listing reports its refusals under endpoint_failed with 502, even those that a save
    // answers with 400 and invalid_custom_endpoint. The texts are the same for both routes, but a
    // caller must not expect the same code.
    EXPECT_EQ(reply_code(r), "endpoint_failed") << c.what;
    EXPECT_EQ(reply_message(r), c.message) << c.what;
  }
  EXPECT_TRUE(asked(openai_).empty());
  EXPECT_EQ(access_asked(), backend_asked);
}

}  // namespace
}  // namespace tessivar::testing
