/*
 * Start-up tests write settings, grants and registry files into a temporary home, load the gateway
 * from them and compare a copy of the store's record with what should have survived. The registry
 * tests build a payload text, sign its exact bytes and wrap both in an envelope, so one altered
 * byte, key or length can be traced to its refusal. Separate tests call the registry check and the
 * key decoding directly, where the refusal text is visible. The last ones fill a store by hand to
 * see what a stop clears and what it keeps, and that a hook can be set just once.
 */
#include "gateway/state.hpp"

#include "crypto/base64.hpp"
#include "doubles/signer.hpp"
#include "json/record.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::gateway {
namespace {

using testing::put;
using testing::TempDir;
namespace asio = boost::asio;

// A key pair made for the test; the public half goes in as the registry key.
testing::Signer registry_signer() { return testing::Signer(std::string(registry_label())); }

std::string payload(int version = 1, const char* extra = "") {
  return "{\n  \"v\": " + std::to_string(version) + R"(, "userId": "user-1", "issuedAt": 1, "expiresAt": 2,)" + extra +
         R"( "limits": {"requestsPerMinute": 60, "concurrentChat": 2, "concurrentImages": 1,
      "maxTokens": 8192, "maxInputChars": 100000, "imagesPerRequest": 4},
  "apps": [{"clientId": "app-1", "name": "App", "purpose": "Writes", "type": "web",
            "origins": ["https://app.test"], "scopes": ["chat"], "access": "public",
            "publisher": null, "revision": 3, "logoHash": "h"}]
})";
}

// Takes the signature as raw bytes and encodes them here, so a test can shorten or lengthen it
// before encoding. Without a value `sig` stays unset, which differs from a signature of the wrong
// length.
SignedRegistry envelope(const std::string& text, std::optional<std::string> raw_sig) {
  SignedRegistry r;
  r.payload = text;
  if (raw_sig) r.sig = crypto::base64_encode(*raw_sig);
  return r;
}

class GatewayLoad : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder(home_.path())); }
  std::filesystem::path file(const char* name) const { return folder(home_.path()) / name; }
  // Runs a whole start against whatever files exist at that moment, so a test can rewrite a file
  // and load again. The trusted key is the fixture's own, hence only what `key_` signed can pass.
  Loaded load() const { return load_at_start(home_.path(), nullptr, key_.public_key()); }

  TempDir home_;
  testing::Signer key_ = registry_signer();
};

// The file is read strictly in some ways and loosely in others. An unknown "port" is ignored and
// the array form `[true]` fills the field by position, while a repeated "enabled" or a string in
// its place makes the file unreadable, and an unreadable file means disabled.
TEST_F(GatewayLoad, EnabledOnlyByAReadableSettingsFile) {
  struct Case {
    std::optional<std::string> file;
    bool enabled;
  } cases[] = {
      {std::nullopt, false},
      {"{}", false},
      {R"({"enabled": true})", true},
      {R"({"enabled": true, "port": 1})", true},
      {"[true]", true},
      {R"({"enabled": true, "enabled": true})", false},
      {R"({"enabled": "yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(missing)"));
    // Clears the file left by the case before, so a case without a file really has none. Removing
    // a file that isn't there is no error for this call.
    std::filesystem::remove(file(kSettingsFile));
    if (c.file) put(file(kSettingsFile), *c.file);
    Loaded loaded = load();
    EXPECT_EQ(loaded.enabled, c.enabled);
    // The flag is handed out twice, in the load result and in the store's record, and both must
    // agree.
    EXPECT_EQ(loaded.store->copy().enabled, c.enabled);
  }
}

TEST_F(GatewayLoad, NothingPresentGivesAnEmptyGatewayInTheHomeRootAppsFolder) {
  Loaded loaded = load();
  const GatewayStore& s = *loaded.store;
  const GatewayRecord r = s.copy();
  EXPECT_EQ(s.dir, home_.path() / "apps");
  EXPECT_EQ(s.port, 48488);
  EXPECT_FALSE(loaded.enabled);
  EXPECT_TRUE(r.grants.empty());
  // These are optionals, so the test asks whether they are set at all; even an empty error text
  // would fail it.
  EXPECT_FALSE(r.registry || r.registry_error || r.error || r.user_id);
  EXPECT_FALSE(r.running);
}

TEST_F(GatewayLoad, GrantsLoadWholeOrNotAtAll) {
  // Leaves out the time of last use, which must load as unset and not as zero.
  const char* grant = R"({"scopes": ["chat"], "allowedAt": 10, "day": "", "requestsToday": 0,
                          "refresh": [{"hash": "h", "exp": 20}]})";
  put(file(kGrantsFile), std::string(R"({"users": {"user-1": {"app-1": )") + grant + "}}}");
  Loaded loaded = load();
  const Grant g = loaded.store->copy().grants.at("user-1").at("app-1");
  EXPECT_EQ(g.scopes, std::vector<std::string>{"chat"});
  EXPECT_EQ(g.allowed_at, 10);
  EXPECT_FALSE(g.last_used_at);
  EXPECT_EQ(g.refresh, (std::vector<RefreshEntry>{{"h", 20}}));
  // Reading the same text on its own must give the same grant as reading it inside the whole file.
  EXPECT_EQ(read_grant(grant).value(), g);

  // One refresh entry lacks "exp". That alone drops the whole file, including the entry for
  // user-2, which has no fault.
  put(file(kGrantsFile), R"({"users": {"user-1": {"app-1": {"scopes": [], "allowedAt": 1, "day": "",
      "requestsToday": 0, "refresh": [{"hash": "h"}]}}, "user-2": {}}})");
  EXPECT_TRUE(load().store->copy().grants.empty());
}

TEST_F(GatewayLoad, AcceptsARegistrySignedWithTheKeyWhateverItsAccountAndDates) {
  // The start-up checks neither userId nor expiresAt (2 ms after the epoch).
  std::string text = payload(1, R"( "unknown": {"x": 1},)");
  put(file(kRegistryFile), json::write_pretty(envelope(text, key_.raw_sig(text))));
  Loaded loaded = load();
  ASSERT_TRUE(loaded.store->copy().registry);
  const Registry r = *loaded.store->copy().registry;
  EXPECT_EQ(r.user_id, "user-1");
  EXPECT_EQ(r.expires_at, 2);
  // The payload names no such limit, so this value is the default filled in while reading.
  EXPECT_EQ(r.limits.max_output_ceiling, 131072u);
  ASSERT_EQ(r.apps.size(), 1u);
  // `publisher` is null in the payload and `maxOutputTokens` is absent; both forms must read as
  // unset.
  EXPECT_FALSE(r.apps[0].publisher);
  EXPECT_FALSE(r.apps[0].max_output_tokens);
  EXPECT_FALSE(loaded.store->copy().registry_error);
}

// A start refuses these silently: the record holds neither a registry nor the reason. The reasons
// themselves are checked in RegistryCheck, which calls load_registry directly.
TEST_F(GatewayLoad, RefusedRegistriesLeaveNoRegistryAndNoErrorText) {
  std::string text = payload();
  std::string sig = key_.raw_sig(text);
  std::string changed = text;
  // A space after the opening brace leaves the JSON's meaning as it was, so only a signature over
  // the exact bytes can notice the change.
  changed.insert(1, " ");
  std::string v2 = payload(2);
  // A second call makes a different key pair under the same label, so the signature is well formed
  // but belongs to another key.
  testing::Signer other = registry_signer();
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"payload changed after signing", json::write_pretty(envelope(changed, sig))},
      {"signed with another key", json::write_pretty(envelope(text, other.raw_sig(text)))},
      {"sig missing", json::write_pretty(envelope(text, std::nullopt))},
      {"sig of 63 bytes", json::write_pretty(envelope(text, sig.substr(0, 63)))},
      {"version 2", json::write_pretty(envelope(v2, key_.raw_sig(v2)))},
      {"envelope unreadable", R"({"payload": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file(kRegistryFile), c.file);
    Loaded loaded = load();
    EXPECT_FALSE(loaded.store->copy().registry);
    EXPECT_FALSE(loaded.store->copy().registry_error);
  }
}

// The messages also show the order of the checks. A payload that is both version 2 and lacks
// `apps` reports the missing field, so the text is read in full before its version is judged.
TEST(RegistryCheck, SaysWhyARegistryIsRefused) {
  testing::Signer key = registry_signer(), other = registry_signer();
  std::string text = payload();
  std::string sig = key.raw_sig(text);
  std::string v2 = payload(2);
  std::string v2_broken = payload(2);
  v2_broken.replace(v2_broken.find("\"apps\""), 6, "\"appz\"");
  const std::string not_signed = "The app registry is not signed.";
  const std::string invalid = "The app registry signature is not valid.";
  // A signature is 64 raw bytes, so 63 and 65 fail on length before any key is tried. In Base64,
  // 64 bytes take 88 characters, the last two being padding; cutting at 86 removes just the
  // padding, and that is refused as well.
  struct Case {
    const char* name;
    SignedRegistry registry;
    std::optional<std::string> key;
    std::string message;
  } cases[] = {
      {"no sig", envelope(text, std::nullopt), key.public_key(), not_signed},
      {"63 bytes", envelope(text, sig.substr(0, 63)), key.public_key(), not_signed},
      {"65 bytes", envelope(text, sig + "x"), key.public_key(), not_signed},
      {"not Base64", SignedRegistry{text, "not base64!"}, key.public_key(), not_signed},
      {"unpadded", SignedRegistry{text, crypto::base64_encode(sig).substr(0, 86)}, key.public_key(), not_signed},
      {"no usable key", envelope(text, sig), std::nullopt, not_signed},
      {"another key", envelope(text, sig), other.public_key(), invalid},
      {"one byte of white space", envelope(text + " ", sig), key.public_key(), invalid},
      {"version 2", envelope(v2, key.raw_sig(v2)), key.public_key(),
       "This app registry version is not supported. Update Tessivar."},
      {"version 2 and apps missing", envelope(v2_broken, key.raw_sig(v2_broken)), key.public_key(),
       "The app registry could not be read: missing field `apps` at line 7 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_registry(c.registry, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // The same text, signature and key pass when left alone, so the refusals above come from the one
  // thing each case changed.
  EXPECT_TRUE(load_registry(envelope(text, sig), key.public_key()));
}

TEST(RegistryKey, DecodesOnlyAUsablePublicKey) {
  testing::Signer key = registry_signer();
  EXPECT_EQ(decode_registry_key(key.key_text()), key.public_key());
  EXPECT_FALSE(decode_registry_key(""));
  // A 32-byte key takes 44 characters in Base64, the last one padding; 43 characters leave the
  // padding off.
  EXPECT_FALSE(decode_registry_key(key.key_text().substr(0, 43)));
  EXPECT_FALSE(decode_registry_key(crypto::base64_encode(std::string(31, '\x01'))));
  // Not a canonical point encoding.
  EXPECT_FALSE(decode_registry_key(crypto::base64_encode(std::string(32, '\xff'))));
  // The count includes the final newline, so 24 characters stand before it. A label trimmed of its
  // line end would fail here.
  EXPECT_EQ(registry_label().size(), 25u);
  EXPECT_EQ(registry_label().back(), '\n');
}

// A test build takes the test's own key; an unusable one, even empty, leaves
// no key rather than falling back to the built-in one.
TEST(RegistryKey, ATestBuildTakesTheTestsKey) {
  testing::Signer key = registry_signer();
  {
    testing::ScopedEnv named("TESSIVAR_TEST_REGISTRY_KEY", key.key_text().c_str());
    EXPECT_EQ(registry_key(), key.public_key());
  }
  testing::ScopedEnv empty("TESSIVAR_TEST_REGISTRY_KEY", "");
  EXPECT_FALSE(registry_key());
}

// Waits far longer than the test runs, so if this task is finished in time, it can only have been
// aborted.
asio::awaitable<void> wait_until_aborted() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
}

// reset and stop drop what lives while the gateway runs: the listener task
// ends, every running chat is told to end; what is kept on disk or follows
// the account stays.
TEST(GatewayStop, AbortsTheListenerAndDropsWhatLivesWhileItRuns) {
  asio::io_context io;
  GatewayStore store(std::nullopt, nullptr);
  runtime::TaskHandle listener = runtime::spawn_abortable(io.get_executor(), wait_until_aborted(), "listener");
  // Runs the listener up to its wait, so that the stop hits a task that is under way and not one
  // that has yet to start.
  io.poll();
  auto chat = std::make_shared<runtime::Notify>();
  // Fills both kinds of state at once: the server, chats, requests, tokens, running flag and error
  // have to go, while the counters, grants, account and enabled flag have to stay.
  store.with([&](GatewayRecord& r) {
    r.server = listener;
    r.chats.emplace("app-1", chat);
    r.requests["req-1"].client_id = "a";
    r.tokens["hash"].client_id = "a";
    r.in_flight["a"] = 1;
    r.rate_windows["a"].push_back(std::chrono::steady_clock::now());
    r.grants["user-1"]["a"] = Grant{};
    r.user_id = "user-1";
    r.enabled = true;
    r.running = true;
    r.error = "Local API stopped: gone";
  });
  stop(store);
  // Returns as soon as no work is left, which the abort brings about at once. Had the timer
  // survived, this would use up the five seconds and the next check would fail.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(listener.finished());
  // Nobody was waiting on the chat's notice when it was given, so it must have been kept for a
  // later taker. The test's own pointer keeps it alive after the record lets go of it.
  EXPECT_TRUE(chat->try_take()) << "the running chat is told to end";
  const GatewayRecord r = store.copy();
  EXPECT_TRUE(r.requests.empty() && r.tokens.empty() && r.chats.empty());
  EXPECT_FALSE(r.running || r.error || r.server);
  // `at` throws if the entry is gone, so this checks that the count was kept as well as its value.
  EXPECT_EQ(r.in_flight.at("a"), 1u);
  EXPECT_EQ(r.rate_windows.at("a").size(), 1u);
  EXPECT_EQ(r.grants.size(), 1u);
  EXPECT_EQ(r.user_id, "user-1");
  EXPECT_TRUE(r.enabled);
}

TEST(GatewayHooks, AreSetOnceAndTheFirstStays) {
  GatewayStore store(std::nullopt, nullptr);
  EXPECT_EQ(store.image_hook.get(), nullptr);
  // Each hook answers with a failure that carries its own code, which tells afterwards which of
  // the two was stored. The coroutine reads `code` from the lambda object, so that object has to
  // outlive the call; here the store holds it until the test ends.
  auto image = [](std::string code) {
    return [code](GatewayImageRequest) -> asio::awaitable<ImageResult> { co_return Err(ImageFailure{code, "m"}); };
  };
  EXPECT_TRUE(store.image_hook.set(image("first")));
  EXPECT_FALSE(store.image_hook.set(image("second")));
  asio::io_context io;
  // Stays unset if the hook never runs or returns a success, so the final comparison catches both.
  std::optional<std::string> code;
  auto run = [&]() -> asio::awaitable<void> {
    ImageResult result = co_await (*store.image_hook.get())(GatewayImageRequest{});
    if (!result) code = result.error().code;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(code, "first");
}

}  // namespace
}  // namespace tessivar::gateway
