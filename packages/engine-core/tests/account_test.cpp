/*
 * Checks the account code from its settings and account.json through the session view to the
 * refresh token entry and the id token. The AccountTest fixture gives each test its own temporary
 * home, fake credential store and io_context. A test writes the file first and then calls
 * load_state, because the file is read at load; a second load_state shows what a save left on
 * disk. The settings and id token tests are tables that need no fixture.
 */
#include "account/account.hpp"

#include "crypto/base64.hpp"
#include "json/value.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::account {
namespace {

using testing::FakeCredentialStore;
using testing::slurp;

using testing::ScopedEnv;

TEST(AuthSettings, TrimsAndDropsTrailingSlashesElseTakesTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  };
  // The default replaces a value that is unset, not UTF-8, or empty once white space is trimmed.
  // Slashes go after that choice: "/" is not empty, so it is kept and then loses its slash, which
  // gives "" and not the default.
  const Case cases[] = {
      {"  https://backend.example/ ", "https://backend.example"},
      {"https://backend.example///", "https://backend.example"},
      {"\t\xe2\x80\x83https://b.example\n", "https://b.example"},  // Unicode space
      {"", "https://fallback.example"},
      {"   ", "https://fallback.example"},
      {nullptr, "https://fallback.example"},
      {"https://bad\xff.example", "https://fallback.example"},  // not UTF-8
      {"/", ""},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case sets the variable anew before it is read.
    ScopedEnv env("TESSIVAR_TEST_SETTING", c.value);
    // The default is passed with two trailing slashes, so the cases that expect it also show that
    // it is trimmed like a set value.
    EXPECT_EQ(env_or_default("TESSIVAR_TEST_SETTING", "https://fallback.example//"), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(AuthSettings, BuiltInDefaultsHaveNoTrailingSlash) {
  AuthConfig c = built_in_auth_config();
  for (const std::string* v : {&c.domain, &c.client_id, &c.audience, &c.backend_url, &c.portal_url}) {
    EXPECT_FALSE(v->empty());
    EXPECT_FALSE(v->ends_with('/')) << *v;
  }
  EXPECT_EQ(c.client_id.size(), 32u);
  EXPECT_EQ(c.domain.find("://"), std::string::npos);
  EXPECT_TRUE(c.audience.starts_with("https://"));
}

TEST(AuthSettings, ReadsAllFiveVariables) {
  // Each variable gets a different value, so a mix-up of two fields would show. Three carry a
  // trailing slash and the domain also has outer spaces; the other two must come through
  // unchanged.
  ScopedEnv a("TESSIVAR_AUTH0_DOMAIN", " id.example/ ");
  ScopedEnv b("TESSIVAR_AUTH0_CLIENT_ID", "client");
  ScopedEnv c("TESSIVAR_AUTH0_AUDIENCE", "https://aud.example/");
  ScopedEnv d("TESSIVAR_BACKEND_URL", "https://api.example/");
  ScopedEnv e("TESSIVAR_PORTAL_URL", "https://portal.example");
  AuthConfig config = auth_config_from_env();
  EXPECT_EQ(config.domain, "id.example");
  EXPECT_EQ(config.client_id, "client");
  EXPECT_EQ(config.audience, "https://aud.example");
  EXPECT_EQ(config.backend_url, "https://api.example");
  EXPECT_EQ(config.portal_url, "https://portal.example");
}

TEST(AccountFile, ReadRules) {
  struct Case {
    const char* document;
    std::optional<Stored> expected;  // nullopt: the file counts as absent
  };
  // The fields stand in the order sub, name, email, picture; the case with "s", "n", "e", "p"
  // below pins that order against the JSON keys.
  const Profile only_sub{"auth0|1", std::nullopt, std::nullopt, std::nullopt};
  // Stored{} and nullopt differ: the first is a valid file with nobody signed in, the second a
  // file that is refused whole. Unknown keys are skipped in both objects, and a missing optional
  // field equals a null one. One wrong type, a repeated key or text after the document refuses
  // everything, even when sub is good.
  const Case cases[] = {
      {R"({"profile":null})", Stored{}},
      {R"({})", Stored{}},
      {R"({"profile":{"sub":"auth0|1"}})", Stored{only_sub}},
      {R"({"profile":{"sub":"auth0|1","name":null,"email":null}})", Stored{only_sub}},
      {R"({"other":[1,2],"profile":{"picture":"p","email":"e","name":"n","sub":"s","x":1}})",
       Stored{Profile{"s", "n", "e", "p"}}},
      {R"({"profile":{"name":"n"}})", std::nullopt},               // no sub
      {R"({"profile":{"sub":5}})", std::nullopt},                  // sub not a text
      {R"({"profile":{"sub":"s","name":5}})", std::nullopt},       // wrong type
      {R"({"profile":null,"profile":null})", std::nullopt},        // key twice
      {R"({"profile":null} x)", std::nullopt},                     // trailing characters
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stored = read_stored(c.document);
    EXPECT_EQ(stored.ok(), c.expected.has_value()) << c.document;
    // Both sides are tested before they are dereferenced; the line above has already reported a
    // mismatch between them.
    if (stored && c.expected) { EXPECT_EQ(*stored, *c.expected) << c.document; }
  }
}

class AccountTest : public ::testing::Test {
 protected:
  std::filesystem::path engine_dir() const { return home_.path() / ".tessivar" / "engine"; }
  std::filesystem::path account_file() const { return engine_dir() / "account.json"; }
  void write_account(const std::string& text) {
    std::filesystem::create_directories(engine_dir());
    testing::put(account_file(), text);
  }
  // Each call builds a new AccountStore over the same home and credential store, so calling it
  // again acts like a restart of the program.
  std::shared_ptr<AccountStore> load_state() { return load(config_, store_, io_.get_executor()); }

  boost::asio::io_context io_;
  testing::TempHome home_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  AuthConfig config_{"id.example", "client-1", "https://api.example", "https://backend.example",
                     "https://portal.example"};
};

TEST_F(AccountTest, SignedOutViewWithoutAFile) {
  auto state = load_state();
  // The whole text is compared, so a new, renamed or missing key fails here. The keys stand in
  // alphabetical order, as nlohmann::json keeps them by default.
  EXPECT_EQ(json::write_compact(view(*state)),
            R"({"backendUrl":"https://backend.example","entitlements":null,"entitlementsAt":null,"error":null,)"
            R"("linkRequired":null,"portalUrl":"https://portal.example",)"
            R"("session":"signed_out","sessionOnly":false,"signedIn":false,"signingIn":false,"user":null})");
  EXPECT_EQ(user_sub(*state), std::nullopt);
  EXPECT_EQ(store_->gets.load(), 0);  // signed out: the store is not asked
}

TEST_F(AccountTest, BrokenFileStartsSignedOutAndIsLeftUntilTheNextSave) {
  write_account(R"({"profile":{"name":"no sub"}})");
  auto state = load_state();
  EXPECT_EQ(view(*state)["signedIn"], false);
  // Loading must not rewrite or remove a file it could not use; its bytes stay as they were.
  EXPECT_EQ(slurp(account_file()), R"({"profile":{"name":"no sub"}})");
}

TEST_F(AccountTest, SaveWritesThePrettyFileAndDropsOtherKeys) {
  // Set before the save, so the 0600 checked below has to come from the store's own choice of mode
  // and not from a strict umask.
  testing::OpenUmask umask;
  write_account(R"({"extra":true,"profile":{"sub":"auth0|7","email":"a@b.c"}})");
  auto state = load_state();
  ASSERT_EQ(user_sub(*state), "auth0|7");
  // save runs here while the session is held, and further down without it, so it has to work both
  // ways.
  state->session.with([&](AccountStore::Session& s) { save(*state, s.stored); });
  EXPECT_EQ(slurp(account_file()),
            "{\n  \"profile\": {\n    \"sub\": \"auth0|7\",\n    \"name\": null,\n    \"email\": \"a@b.c\",\n"
            "    \"picture\": null\n  }\n}");
  EXPECT_EQ(testing::mode_of(account_file()), 0600u);
  // Reading the file back turns the written nulls into nullopt again, so a save followed by a load
  // gives the same profile.
  EXPECT_EQ(load_state()->session.copy().stored, (Stored{Profile{"auth0|7", std::nullopt, "a@b.c", std::nullopt}}));

  save(*state, Stored{});
  EXPECT_EQ(slurp(account_file()), "{\n  \"profile\": null\n}");
}

TEST_F(AccountTest, SessionFollowsTheCachedTokenAndTheStoredRefreshToken) {
  write_account(R"({"profile":{"sub":"auth0|1","name":"Ada Lovelace"}})");
  auto state = load_state();
  auto v = view(*state);
  // A profile alone means signed in but expired: signedIn follows the profile, while session also
  // asks for a cached access token or a stored refresh token.
  EXPECT_EQ(v["session"], "expired");
  EXPECT_EQ(v["signedIn"], true);
  EXPECT_EQ(v["user"],
            (nlohmann::json{{"email", nullptr}, {"name", "Ada Lovelace"}, {"picture", nullptr}, {"sub", "auth0|1"}}));

  store_->put(kCredentialService, kRefreshTokenUser, "rt");
  EXPECT_EQ(view(*state)["session"], "active");

  store_->fail_read = true;  // a store that fails counts as no token
  EXPECT_EQ(view(*state)["session"], "expired");

  // A cached token counts even when it is due, without asking the store.
  int gets = store_->gets;
  state->session.with([](AccountStore::Session& s) {
    s.token = CachedToken{"at", Clock::now() - std::chrono::seconds(5)};
  });
  EXPECT_EQ(view(*state)["session"], "active");
  EXPECT_EQ(store_->gets.load(), gets);
}

TEST_F(AccountTest, SigningInWhileAPendingSignInIsUnder600Seconds) {
  auto state = load_state();
  auto now = Clock::now();
  struct Case {
    Clock::duration age;
    bool live;
  };
  // The start is now minus the age, so an age of -30 puts it 30 seconds ahead. The limit is
  // exclusive: 599 seconds is live and 600 is not.
  const Case cases[] = {
      {std::chrono::seconds(599), true},
      {std::chrono::seconds(600), false},
      {std::chrono::seconds(-30), true},  // started after now: age unknown
  };
  for (const auto& c : cases) {
    state->session.with([&](AccountStore::Session& s) { s.pending = {{"s", PendingSignIn{"v", now - c.age}}}; });
    EXPECT_EQ(view(*state)["signingIn"], c.live);
    // is_live gets a later clock reading than `now`, so the 599 second case has just under a
    // second to spare.
    EXPECT_EQ(is_live(state->session.copy().pending.at("s"), Clock::now()), c.live);
  }
}

TEST_F(AccountTest, RefreshTokenEntryKeepsItsNamesAndSwallowsFailures) {
  auto state = load_state();
  EXPECT_EQ(read_refresh_token(*state), std::nullopt);
  EXPECT_TRUE(store_refresh_token(*state, "rt-1"));
  EXPECT_EQ(store_->peek("Tessivar Engine", "auth0-refresh-token"), "rt-1");
  EXPECT_EQ(read_refresh_token(*state), "rt-1");

  // Failed writes and a store that does not open both return false and leave the earlier entry
  // alone: after the store opens again, "rt-1" is still read, not "rt-2".
  store_->fail_write = true;
  EXPECT_FALSE(store_refresh_token(*state, "rt-2"));
  store_->fail_write = false;
  store_->fail_open = true;
  EXPECT_FALSE(store_refresh_token(*state, "rt-2"));
  EXPECT_EQ(read_refresh_token(*state), std::nullopt);
  // The store cannot be opened at this point, so nothing is deleted and the entry is found again
  // below.
  delete_refresh_token(*state);  // ignored
  store_->fail_open = false;
  EXPECT_EQ(read_refresh_token(*state), "rt-1");

  delete_refresh_token(*state);
  delete_refresh_token(*state);  // missing: ignored
  EXPECT_EQ(store_->peek("Tessivar Engine", "auth0-refresh-token"), std::nullopt);
}

// Builds header, payload and an empty signature. That is enough for the functions tested here,
// which are expected to accept such a token on its payload alone.
std::string jwt(const std::string& payload) {
  return crypto::base64url_encode(R"({"alg":"none"})") + "." + crypto::base64url_encode(payload) + ".";
}

TEST(IdToken, ProfileFromThePayload) {
  struct Case {
    std::string token;
    std::optional<Profile> expected;
  };
  // The payload is 11 bytes: three groups of three and two left over. That makes 15 base64url
  // characters, and one "=" fills them up to 16. The case below adds that sign and expects it to
  // be accepted.
  std::string padded = crypto::base64url_encode(R"({"sub":"p"})");  // 15 bytes -> needs one "="
  // Only sub is required, and it must be a string. A name, email or picture of another type is
  // dropped on its own, unlike in account.json, where it refuses the whole file. The signature
  // part may be missing, as in the case with "two", but a token with no dot has no payload to
  // read.
  const Case cases[] = {
      {jwt(R"({"sub":"auth0|1","name":"Ada","email":"a@x","picture":"https://p"})"),
       Profile{"auth0|1", "Ada", "a@x", "https://p"}},
      {jwt(R"({"sub":"s","name":5,"email":null,"picture":[]})"),
       Profile{"s", std::nullopt, std::nullopt, std::nullopt}},
      {"h." + padded + "=.sig", Profile{"p", std::nullopt, std::nullopt, std::nullopt}},
      {"h." + crypto::base64url_encode(R"({"sub":"two"})"), Profile{"two", std::nullopt, std::nullopt, std::nullopt}},
      {"onepiece", std::nullopt},
      {"h.!!!.s", std::nullopt},                                  // not base64url
      {"h." + crypto::base64url_encode("not json") + ".s", std::nullopt},
      {jwt(R"(["sub"])"), std::nullopt},                          // not an object
      {jwt(R"({"sub":12})"), std::nullopt},                       // numeric sub
      {jwt(R"({"name":"x"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_from_id_token(c.token), c.expected) << c.token;
}

TEST(IdToken, IssuerAndAudienceMustBeOurs) {
  AuthConfig config{"id.example", "client-1", "https://api.example", "", ""};
  struct Case {
    const char* payload;
    bool ours;
  };
  // The issuer may end in a slash or not, but its scheme and host must match. The audience is
  // compared with client_id, not with the config's own audience field, and may be one string or an
  // array that contains it. A missing claim counts as a mismatch.
  const Case cases[] = {
      {R"({"sub":"s","iss":"https://id.example/","aud":"client-1"})", true},
      {R"({"sub":"s","iss":"https://id.example","aud":["x","client-1"]})", true},
      {R"({"sub":"s","iss":"https://other.example/","aud":"client-1"})", false},
      {R"({"sub":"s","iss":"http://id.example/","aud":"client-1"})", false},
      {R"({"sub":"s","iss":"https://id.example/","aud":"client-2"})", false},
      {R"({"sub":"s","iss":"https://id.example/","aud":["client-2"]})", false},
      {R"({"sub":"s","aud":"client-1"})", false},
      {R"({"sub":"s","iss":"https://id.example/"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(id_token_is_ours(config, jwt(c.payload)), c.ours) << c.payload;
}

}  // namespace
}  // namespace tessivar::account
