// The engine's address, the ping's verdict on what answers, the outdated
// note and the stop marker.
#include "connect_rig.hpp"

#include "doubles/http_double.hpp"
#include "net/form.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>
#include <regex>

namespace tessivar::testing {
namespace {

using connect::NotRunning;
using connect::Outdated;
using connect::PingOutcome;
using connect::Proved;
using connect::Refused;
using doubles::Connection;
using doubles::ReceivedRequest;
using Json = nlohmann::json;

// The port is read strictly: digits with at most a leading plus, and a value that fits 16 bits.
// Whatever fails that, unset and empty included, falls back to 48486, so "65536", one past the
// largest port, gives 48486 while "0" is kept as it is.
TEST_F(ConnectTest, BaseAddressReadsThePortAsTheEngineDoes) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  };
  // The last value is split into two literals because a hex escape takes every hex digit after it:
  // written as one, the "1" would become part of the escape.
  const Case cases[] = {
      {nullptr, 48486},
      {"0", 0},
      {"8080", 8080},
      {"+8080", 8080},
      {"65535", 65535},
      {"65536", 48486},
      {"-1", 48486},
      {"", 48486},
      {" 8080", 48486},
      {"8080 ", 48486},
      {"80a", 48486},
      {"\xff"
       "1",
       48486},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's own port for this pass only, so base_url has to read the environment
    // at each call rather than keep an earlier result.
    ScopedEnv value("TESSIVAR_ENGINE_PORT", c.value);
    EXPECT_EQ(connect::base_url(), "http://127.0.0.1:" + std::to_string(c.port)) << (c.value ? c.value : "(unset)");
  }
}

TEST(ConnectProof, MatchesOnlyTheWholeProofInItsCase) {
  std::string proof = clients::ping_proof("tsv-cli-secret", "0123456789abcdef");
  EXPECT_TRUE(connect::proof_matches("tsv-cli-secret", "0123456789abcdef", proof));
  // This variant needs at least one letter in the proof: a proof of digits alone would equal its
  // upper-case form and be accepted below.
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A comparison that stopped at the shorter text would accept the cut, the lengthened and the
  // empty proof.
  for (const std::string& other : {upper, proof.substr(0, 63), proof + "0", std::string(), std::string(64, '0')})
    EXPECT_FALSE(connect::proof_matches("tsv-cli-secret", "0123456789abcdef", other)) << other;
  EXPECT_FALSE(connect::proof_matches("tsv-cli-other", "0123456789abcdef", proof));
  // Only the case of the nonce's last letter differs, so the nonce counts as text and not as the
  // hex number it spells.
  EXPECT_FALSE(connect::proof_matches("tsv-cli-secret", "0123456789abcdeF", proof));
}

// The nonce the ping sent, read back from its target.
std::string nonce_of(const ReceivedRequest& r) {
  // The 6 is the length of "nonce=". Everything after it is taken, so the nonce has to be the
  // target's last parameter: "?app=hub&nonce=ab" gives "ab". Without one the result is empty.
  auto at = r.target.find("nonce=");
  return at == std::string::npos ? std::string() : r.target.substr(at + 6);
}

// Both ends use these two constants, the replies built below and the pings sent to them, so an
// unchanged reply agrees with what the ping expects.
constexpr const char* kSecret = "tsv-cli-the-hubs-secret";
constexpr const char* kBackend = "http://127.0.0.1:9";

// What a listener answers to one ping.
using Answer = std::function<void(const ReceivedRequest&, Connection&)>;

// A reply built from the request's nonce: the engine's own answer with
// `change` applied to it.
Answer engine_reply(std::function<void(Json&)> change, int status = 200) {
  return [change, status](const ReceivedRequest& r, Connection& c) {
    // Built anew for each request, so the proof fits that request's nonce and no change carries
    // over to the next reply.
    Json body = {{"api", 1},
                 {"backend", kBackend},
                 {"engine", "tessivar"},
                 {"proof", clients::ping_proof(kSecret, nonce_of(r))}};
    // Runs after the proof is made. The proof covers only the secret and the nonce, so changing
    // another field leaves it valid and each case fails for its own reason.
    change(body);
    c.reply(status, body.dump());
  };
}

Answer raw_reply(std::string body) {
  return [body](const ReceivedRequest&, Connection& c) { c.reply(200, body); };
}

// The order is: a JSON object with the exact marker, then the proof, then the backend. Each
// refusal has its own text, so the expected reason shows which check stopped the ping.
TEST_F(ConnectTest, PingChecksTheAnswerInOrder) {
  struct Case {
    const char* name;
    Answer answer;
    PingOutcome expected;
  };
  const Refused not_engine{"it is not a Tessivar Engine"};
  const Refused no_proof{"it could not prove it is your Tessivar Engine"};
  // Slashes at the end of the backend are ignored, but a space or another letter case makes it a
  // different server, and a missing or non-text one is reported as "unknown". The oversized body
  // carries the right marker and no proof: had it been read whole, the outcome would be no_proof,
  // so not_engine shows that it was never parsed as an answer.
  const Case cases[] = {
      {"the engine", engine_reply([](Json&) {}), Proved{}},
      {"status not looked at", engine_reply([](Json&) {}, 500), Proved{}},
      {"not JSON", raw_reply("<html>hello</html>"), not_engine},
      {"an array", raw_reply("[]"), not_engine},
      {"no marker", engine_reply([](Json& b) { b.erase("engine"); }), not_engine},
      {"marker in capitals", engine_reply([](Json& b) { b["engine"] = "Tessivar"; }), not_engine},
      {"marker not text", engine_reply([](Json& b) { b["engine"] = true; }), not_engine},
      {"no proof", engine_reply([](Json& b) { b.erase("proof"); }), no_proof},
      {"proof not text", engine_reply([](Json& b) { b["proof"] = 42; }), no_proof},
      {"proof of another secret",
       engine_reply([](Json& b) { b["proof"] = clients::ping_proof("tsv-cli-other", "0123456789abcdef"); }), no_proof},
      {"no backend", engine_reply([](Json& b) { b.erase("backend"); }),
       Refused{"it uses another Tessivar server (unknown)"}},
      {"backend not text", engine_reply([](Json& b) { b["backend"] = 9; }),
       Refused{"it uses another Tessivar server (unknown)"}},
      {"another backend", engine_reply([](Json& b) { b["backend"] = "https://api.example.test"; }),
       Refused{"it uses another Tessivar server (https://api.example.test)"}},
      {"trailing slashes", engine_reply([](Json& b) { b["backend"] = std::string(kBackend) + "//"; }), Proved{}},
      {"a trailing space", engine_reply([](Json& b) { b["backend"] = std::string(kBackend) + " "; }),
       Refused{"it uses another Tessivar server (http://127.0.0.1:9 )"}},
      {"letter case", engine_reply([](Json& b) { b["backend"] = "HTTP://127.0.0.1:9"; }),
       Refused{"it uses another Tessivar server (HTTP://127.0.0.1:9)"}},
      {"version not text", engine_reply([](Json& b) { b["version"] = 1; }), Proved{}},
      // The first failing check decides.
      {"marker before proof", engine_reply([](Json& b) {
         b["engine"] = "other";
         b.erase("proof");
       }),
       not_engine},
      {"proof before backend", engine_reply([](Json& b) {
         // Both fields are wrong here. Naming the backend would mean repeating an address from an
         // answer that had proved nothing.
         b["proof"] = "0";
         b["backend"] = "https://api.example.test";
       }),
       no_proof},
      {"a body past the cap", raw_reply("{\"engine\":\"tessivar\",\"pad\":\"" + std::string(70'000, 'x') + "\"}"),
       not_engine},
  };
  for (const Case& c : cases) {
    // A new listener for each case, so the requests it received are this case's alone.
    doubles::HttpDouble listener(c.answer);
    auto outcome = run(connect::ping(listener.url(""), "hub", kSecret, kBackend, quick_timing()));
    // Empty when the task did not end within the rig's 60 seconds; the dereference below depends
    // on this check.
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, c.expected) << c.name;
    auto received = listener.received();
    // Exactly one request: a refused answer is not asked for again, and the index below is valid.
    ASSERT_EQ(received.size(), 1u) << c.name;
    // The route is open: the ping carries no credentials of its own.
    EXPECT_TRUE(received[0].header("authorization").empty()) << c.name;
    EXPECT_TRUE(received[0].header("x-engine-api").empty()) << c.name;
    EXPECT_TRUE(std::regex_match(received[0].target, std::regex("/engine/v1/ping\\?app=hub&nonce=[0-9a-f]{32}")))
        << received[0].target;
  }
}

// A repeated nonce would let the proof from an earlier answer pass again. The check also fails if
// neither ping sends a nonce, since both would then read as empty.
TEST_F(ConnectTest, PingSendsAFreshNonceEachTime) {
  doubles::HttpDouble listener(engine_reply([](Json&) {}));
  std::string url = listener.url("");
  ASSERT_TRUE(run(connect::ping(url, "hub", kSecret, kBackend, quick_timing())));
  ASSERT_TRUE(run(connect::ping(url, "hub", kSecret, kBackend, quick_timing())));
  auto received = listener.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(nonce_of(received[0]), nonce_of(received[1]));
}

// What decides is whether a response head arrived or the connection broke: silence up to the limit
// means not running, anything else is a refusal. The silent and stalled cases use the hub's
// default timing, as quick_timing would wait 10 seconds.
TEST_F(ConnectTest, PingTellsNothingAnsweringFromABrokenAnswer) {
  // Nothing listens on the test's port.
  EXPECT_EQ(run(connect::ping(base(), "hub", kSecret, kBackend)), PingOutcome(NotRunning{}));

  // A listener that never answers is given up at the time limit.
  doubles::HttpDouble silent([](const ReceivedRequest&, Connection& c) {
    // Holds the connection for up to 40 x 50 ms = 2 s, longer than the 1500 ms allowed below, so
    // the ping has to give up by itself. Checking stopping() lets the listener end sooner.
    for (int i = 0; i < 40 && !c.stopping(); ++i) std::this_thread::sleep_for(50ms);
  });
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(connect::ping(silent.url(""), "hub", kSecret, kBackend)), PingOutcome(NotRunning{}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);

  // A head without its body is an answer, and not the engine's.
  doubles::HttpDouble stalled([](const ReceivedRequest&, Connection& c) {
    c.start_chunked(200);
    c.chunk("{\"engine\":");
    for (int i = 0; i < 40 && !c.stopping(); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(run(connect::ping(stalled.url(""), "hub", kSecret, kBackend)),
            PingOutcome(Refused{"it is not a Tessivar Engine"}));

  // A connection closed without an answer names the client's error.
  doubles::HttpDouble closing([](const ReceivedRequest&, Connection& c) { c.close_after(); });
  auto closed = run(connect::ping(closing.url(""), "hub", kSecret, kBackend, quick_timing()));
  ASSERT_TRUE(closed && std::holds_alternative<Refused>(*closed));
  // Only the fixed start and the closing bracket are compared; the client's own error text between
  // them is left open.
  EXPECT_TRUE(std::get<Refused>(*closed).reason.starts_with("it did not answer like the Engine ("))
      << std::get<Refused>(*closed).reason;
  EXPECT_TRUE(std::get<Refused>(*closed).reason.ends_with(")"));
}

TEST_F(ConnectTest, OutdatedNoteComparesWithTheNewestBuild) {
  EXPECT_EQ(connect::outdated_note("0.1.30"), std::nullopt) << "no build installed";
  install_build("0.1.31");
  install_build("0.1.32");
  struct Case {
    std::optional<std::string> running;
    std::optional<std::string> note;
  };
  // The newest of the two builds is the one compared and named. A leading "v" and a suffix do not
  // stop a version from being read, and the note repeats the running version as given. One that
  // can't be read, or is absent, yields no note.
  const Case cases[] = {
      {"0.1.30", "it runs 0.1.30 and 0.1.32 is installed"},
      {"v0.1.31-beta", "it runs v0.1.31-beta and 0.1.32 is installed"},
      {"0.1.32", std::nullopt},
      {"0.2.0", std::nullopt},
      {"not a version", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(connect::outdated_note(c.running), c.note) << c.running.value_or("(none)");

  // The note names the build's folder as it is named.
  install_build("v0.2.0");
  EXPECT_EQ(connect::outdated_note("0.1.32"), "it runs 0.1.32 and v0.2.0 is installed");
}

TEST_F(ConnectTest, AnOlderEngineIsOutdatedAndANewerOneProved) {
  install_build("0.1.31");
  install_build("0.1.32");
  for (const auto& [answered, expected] : std::vector<std::pair<std::string, PingOutcome>>{
           {"0.1.30", Outdated{"it runs 0.1.30 and 0.1.32 is installed", "0.1.30"}},
           {"0.1.32", Proved{}},
           {"0.2.0", Proved{}},
       }) {
    // The lambda keeps its own copy of the version, as it runs later, when the listener answers.
    doubles::HttpDouble listener(engine_reply([v = answered](Json& b) { b["version"] = v; }));
    EXPECT_EQ(run(connect::ping(listener.url(""), "hub", kSecret, kBackend, quick_timing())), expected) << answered;
  }
}

TEST_F(ConnectTest, StopMarkerIsARegularFileWithItsTime) {
  fs::path marker = engine_dir() / "stopped.json";
  EXPECT_FALSE(connect::is_stopped());
  EXPECT_TRUE(connect::set_stopped(false)) << "clearing a stop that is not there";

  ASSERT_TRUE(connect::set_stopped(true));
  EXPECT_TRUE(connect::is_stopped());
  std::string first = slurp(marker);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"since":[0-9]+\})"))) << first;
  // Lets the clock move on, so that the second marker must hold a later time. A time in whole
  // seconds would mostly come out equal and fail.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(connect::set_stopped(true));
  std::string second = slurp(marker);
  // Setting a stop again renews its time. The 9 skips {"since": and stoull ends at the closing
  // brace, so {"since":1234} reads as 1234.
  EXPECT_GT(std::stoull(second.substr(9)), std::stoull(first.substr(9))) << first << " " << second;
  EXPECT_FALSE(fs::exists(engine_dir() / "stopped.json.tmp"));

  ASSERT_TRUE(connect::set_stopped(false));
  EXPECT_FALSE(connect::is_stopped());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ConnectTest, AFolderOrALinkNamedLikeTheMarkerIsNoStop) {
  fs::path marker = engine_dir() / "stopped.json";
  fs::create_directories(marker);
  EXPECT_FALSE(connect::is_stopped());
  auto cleared = connect::set_stopped(false);
  ASSERT_FALSE(cleared);
  // On Linux 21 is EISDIR: clearing reports the folder as an error and does not remove it.
  EXPECT_TRUE(cleared.error().ends_with("(os error 21)")) << cleared.error();
  // The folder has to go before the link can take its name.
  fs::remove(marker);

  // The link's target exists and is a regular file, so a check that followed links would wrongly
  // see a stop here.
  put(engine_dir() / "elsewhere.json", "{}");
  fs::create_symlink(engine_dir() / "elsewhere.json", marker);
  EXPECT_FALSE(connect::is_stopped());
}

TEST_F(ConnectTest, AStopThatCannotBeWrittenGivesTheSystemsText) {
  // The engine folder's parent is a file: no folder can be made there, root
  // or not.
  put(home.path() / ".tessivar", "a file");
  auto set = connect::set_stopped(true);
  ASSERT_FALSE(set);
  // On Linux 20 is ENOTDIR, a path that runs through something other than a folder. Only the
  // number is compared, not the wording before it.
  EXPECT_TRUE(set.error().ends_with("(os error 20)")) << set.error();
}

}  // namespace
}  // namespace tessivar::testing
