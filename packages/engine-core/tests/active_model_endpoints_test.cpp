/*
 * Checks custom model endpoints from the address a user types to the model a request ends up with.
 * Tests on EndpointFixture first call grant, since a save needs an approved origin, then save
 * endpoints and look at three places that must agree: the record in memory, llm.json and the key
 * entries in the fake credential store. Loading the state again from the same folder and store
 * stands for a restart. The AddressRules tests need no state: they cover the written form, the
 * public address ranges, the lookup and its cache.
 */
#include "active_model/address.hpp"
#include "active_model/endpoints.hpp"
#include "active_model/resolution.hpp"
#include "active_model/selection.hpp"
#include "active_model/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessivar::active_model {
namespace {

using testing::TempDir;

constexpr std::string_view kService = "Tessivar Engine";
// Ends several refusals, alone or after a more exact first sentence, so the tests can compare
// whole messages.
constexpr std::string_view kLocalSentence =
    "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed. Use the "
    "provider's https address, for example https://api.openai.com/v1.";

// Reads in binary so that comparisons see the exact bytes. A missing file gives an empty string,
// not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// dir and store are declared before state because its initializer uses both. Tests may replace
// state with a second load over the same two, which keeps the file and the keys.
struct EndpointFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<testing::FakeCredentialStore> store = std::make_shared<testing::FakeCredentialStore>();
  std::unique_ptr<ModelState> state = load_at_start(dir.path(), store);

  // Each call replaces the access answer as a whole: origins granted earlier and not named again
  // lose their approval.
  void grant(std::vector<std::string> origins, bool any = false) {
    nlohmann::json answer = {{"status", "approved"}, {"anyEndpoint", any}, {"endpoints", nlohmann::json::array()}};
    for (auto& o : origins) answer["endpoints"].push_back({{"origin", o}, {"status", "approved"}});
    apply_access_answer(*state, answer);
  }
  // The smallest input that passes once its origin is granted. Id, effort, key, context and
  // protocol stay unset, which a save treats differently from a blank value.
  SaveEndpointInput input(std::string url, std::string model = "gpt-x") {
    SaveEndpointInput in;
    in.base_url = std::move(url);
    in.model = std::move(model);
    return in;
  }
  // A refusal is reported but does not end the test; the caller then goes on with an empty id.
  std::string save(SaveEndpointInput in) {
    auto id = save_custom_endpoint(*state, in);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : "";
  }
  // Keys are filed under the origin and not under the endpoint's id, which is why endpoints on one
  // origin share a key.
  std::optional<std::string> key_of(std::string_view origin) {
    return store->peek(kService, std::string("custom-endpoint-key:") + std::string(origin));
  }
};

TEST_F(EndpointFixture, SaveRefusalsComeInOrderAndStoreNothing) {
  // Each case starts from an input that would be accepted and spoils one field, so its message can
  // have only that cause.
  auto with = [&](auto set) {
    SaveEndpointInput in = input("https://api.example.com/v1");
    set(in);
    return in;
  };
  const std::string_view kAccess = "Custom endpoints need approved access. Request it first.";
  // Access comes first, even before an id that is not saved.
  EXPECT_EQ(save_custom_endpoint(*state, with([](SaveEndpointInput& in) { in.id = "nope"; })).error(), kAccess);
  grant({"https://api.example.com"});
  // The model limit is 200 characters after trimming, so 201 is refused with the same text as a
  // blank name. Effort is trimmed before it is judged and quoted, so " off " is reported as off.
  // Its case counts: "High" is unknown although high is listed.
  const std::pair<SaveEndpointInput, std::string_view> cases[] = {
      {with([](SaveEndpointInput& in) { in.base_url = "http://api.example.com"; }),
       "The address must start with https://, for example https://api.openai.com/v1."},
      {with([](SaveEndpointInput& in) { in.base_url = "https://other.example.com"; }),
       "This endpoint is not approved for your account. Each address needs its own approval: request it in "
       "Tessivar Hub > Settings > Models > Your API."},
      {with([](SaveEndpointInput& in) { in.model = "   "; }), "Enter the model name the endpoint expects."},
      {with([](SaveEndpointInput& in) { in.model = std::string(201, 'm'); }),
       "Enter the model name the endpoint expects."},
      {with([](SaveEndpointInput& in) { in.id = "nope"; }), "This saved model no longer exists. Reload the list."},
      {with([](SaveEndpointInput& in) { in.effort = " off "; }),
       "Unknown effort level: off. Use low, medium, high, xhigh or max."},
      {with([](SaveEndpointInput& in) { in.effort = "High"; }),
       "Unknown effort level: High. Use low, medium, high, xhigh or max."},
      {with([](SaveEndpointInput& in) { in.effort = "default"; }),
       "Unknown effort level: default. Use low, medium, high, xhigh or max."},
  };
  // Taken after grant, so a difference could come only from the refused saves.
  std::string before = read_file(dir / "llm.json");
  for (const auto& [in, message] : cases) {
    auto result = save_custom_endpoint(*state, in);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }
  EXPECT_EQ(read_file(dir / "llm.json"), before);
  EXPECT_EQ(store->sets.load(), 0);
}

TEST_F(EndpointFixture, SaveUpdatesTheActiveOneOrAddsAndClampsTheContext) {
  grant({"https://api.example.com"});
  auto first = input(" https://api.example.com/v1// ");
  // Below the lowest context of 4096, so it is raised to that and not refused.
  first.context_length = 100;
  first.effort = "  high ";
  std::string id = save(first);
  EXPECT_EQ(id.size(), 12u);
  Saved s = state->copy_saved();
  EXPECT_EQ(s.active_custom, id);
  // Saving makes the first endpoint active among the customs but does not switch the source;
  // use_custom_endpoint does that.
  EXPECT_EQ(s.source, ModelSource::Local);
  EXPECT_EQ(s.customs[0].base_url, "https://api.example.com/v1");
  EXPECT_EQ(s.customs[0].context_length, 4096u);
  EXPECT_EQ(s.customs[0].effort, "high");

  // Neither an id nor addon is given, so this save goes to the active endpoint and returns its id.
  // The context of 2000000 is cut to 1048576, the upper limit.
  auto again = input("https://api.example.com/v2", " other ");
  again.context_length = 2000000;
  again.protocol = Protocol::Anthropic;
  EXPECT_EQ(save(again), id);
  s = state->copy_saved();
  ASSERT_EQ(s.customs.size(), 1u);
  EXPECT_EQ(s.customs[0].model, "other");
  EXPECT_EQ(s.customs[0].context_length, 1048576u);
  EXPECT_EQ(s.customs[0].effort, "high") << "an update without effort keeps it";

  // Missing and blank differ: with no context given the value returns to 32768, with no protocol
  // given Anthropic stays, and a blank effort clears the stored one, where a missing effort kept
  // it.
  auto update = input("https://api.example.com/v2");
  update.id = id;
  update.effort = "   ";
  EXPECT_EQ(save(update), id);
  s = state->copy_saved();
  EXPECT_EQ(s.customs[0].context_length, 32768u);
  EXPECT_EQ(s.customs[0].protocol, Protocol::Anthropic);
  EXPECT_FALSE(s.customs[0].effort);

  // With addon set the save adds an endpoint even though one is active, and leaves the active one
  // in place. A name of exactly 200 characters is still accepted.
  auto addon = input("https://api.example.com/v3", std::string(200, 'm'));
  addon.addon = true;
  std::string second = save(addon);
  EXPECT_NE(second, id);
  s = state->copy_saved();
  EXPECT_EQ(s.customs.size(), 2u);
  EXPECT_EQ(s.active_custom, id);
  // The file, parsed again, must equal the record in memory, so no field may be lost in writing.
  EXPECT_EQ(*read_saved(read_file(dir / "llm.json")), s);
}

TEST_F(EndpointFixture, KeysLiveOnePerOriginAndOnlyGoThere) {
  grant({"https://api.example.com", "https://b.example.com"});
  auto a = input("https://api.example.com/v1");
  a.api_key = "  sk-one  ";
  std::string one = save(a);
  // 443 is the default port of https, so this address has the same origin as the first and finds
  // its key. The stored address keeps the port as typed.
  auto b = input("https://api.example.com:443/other");
  b.addon = true;
  std::string two = save(b);
  auto c = input("https://b.example.com/v1");
  c.addon = true;
  std::string three = save(c);

  EXPECT_EQ(key_of("https://api.example.com"), "sk-one");
  EXPECT_EQ(custom_endpoint_with_key(*state, two)->key, "sk-one");
  // The third endpoint is on another origin and must not see the key, although all three were
  // saved in one state.
  EXPECT_FALSE(custom_endpoint_with_key(*state, three)->key);
  // The view tells whether a key exists and leaves the key itself out. Its keys are in
  // alphabetical order.
  EXPECT_EQ(custom_endpoint_view(*state, custom_endpoint_with_key(*state, two)->endpoint).dump(),
            R"({"baseUrl":"https://api.example.com:443/other","contextLength":32768,"effort":null,"hasKey":true,)"
            R"("id":")" +
                two + R"(","inAccount":false,"model":"gpt-x","protocol":"openai"})");

  remove_custom_endpoint(*state, one);
  EXPECT_EQ(key_of("https://api.example.com"), "sk-one") << "the other endpoint on the origin keeps it";
  // The key goes with the last endpoint of its origin, not with the endpoint it was first entered
  // for.
  remove_custom_endpoint(*state, two);
  EXPECT_FALSE(key_of("https://api.example.com"));

  // The three forms of api_key are tried in turn on this origin: a text stores it, no value leaves
  // the stored one, and a value of spaces deletes it.
  auto spaces = input("https://b.example.com/v1");
  spaces.id = three;
  spaces.api_key = "sk-b";
  save(spaces);
  EXPECT_EQ(key_of("https://b.example.com"), "sk-b");
  save(input("https://b.example.com/v1"));
  EXPECT_EQ(key_of("https://b.example.com"), "sk-b") << "a save without a key leaves it";
  spaces.api_key = "   ";
  save(spaces);
  EXPECT_FALSE(key_of("https://b.example.com"));
}

TEST_F(EndpointFixture, KeyStoreFailuresEndTheSaveBeforeAnyChange) {
  grant({"https://api.example.com"});
  auto in = input("https://api.example.com/v1");
  in.api_key = "sk";
  // The key is written before the record changes. A store that does not open or does not write
  // therefore ends the save with no endpoint added, as the empty list below shows.
  store->fail_open = true;
  EXPECT_EQ(save_custom_endpoint(*state, in).error(), "Windows Credential Manager is not available.");
  store->fail_open = false;
  store->fail_write = true;
  EXPECT_EQ(save_custom_endpoint(*state, in).error(), "Could not store the API key: The fake store failed to write.");
  EXPECT_TRUE(custom_endpoints(*state).empty());
  store->fail_write = false;
  std::string id = save(in);
  // On the read side a failing store counts as having no key, and the caller gets no error.
  store->fail_read = true;
  EXPECT_FALSE(custom_endpoint_key(*state, "https://api.example.com/v1"));
  store->fail_read = false;
  // Removal goes the other way: the endpoint leaves the list even though its key could not be
  // deleted.
  store->fail_remove = true;
  remove_custom_endpoint(*state, id);  // the failure is ignored
  EXPECT_TRUE(custom_endpoints(*state).empty());
}

TEST_F(EndpointFixture, TheFallbackKeyIsTiedToItsOneEndpointAtLoadAndNeverSentElsewhere) {
  grant({"https://api.example.com", "https://b.example.com"});
  std::string id = save(input("https://api.example.com/v1"));
  // An entry without an origin in its name is the fallback key. The reload on the next line files
  // it under the origin of the one saved endpoint and deletes the old entry.
  store->put(kService, "custom-endpoint-key", "sk-old");
  state = load_at_start(dir.path(), store);
  EXPECT_EQ(key_of("https://api.example.com"), "sk-old");
  EXPECT_FALSE(store->peek(kService, "custom-endpoint-key"));

  auto other = input("https://b.example.com/v1");
  other.addon = true;
  std::string b = save(other);
  // The second endpoint was saved after the move and is on another origin, so it gets neither the
  // key nor a hasKey mark.
  EXPECT_FALSE(custom_endpoint_with_key(*state, b)->key);
  EXPECT_FALSE(custom_endpoint_view(*state, custom_endpoint_with_key(*state, b)->endpoint)["hasKey"]);

  // With two endpoints the fallback belongs to the active one, which keeps
  // its own key when it has one.
  store->put(kService, "custom-endpoint-key", "sk-older");
  state = load_at_start(dir.path(), store);
  EXPECT_EQ(key_of("https://api.example.com"), "sk-old");
  EXPECT_FALSE(key_of("https://b.example.com"));
  EXPECT_FALSE(store->peek(kService, "custom-endpoint-key"));
  (void)id;
}

TEST_F(EndpointFixture, UseRemoveAndRemoveAll) {
  grant({"https://a.example.com", "https://b.example.com", "https://c.example.com"});
  std::string ids[3];
  const char* hosts[] = {"a", "b", "c"};
  // Each endpoint gets its own host and so its own key entry, which lets the later steps tell them
  // apart.
  for (int i = 0; i < 3; ++i) {
    auto in = input(std::string("https://") + hosts[i] + ".example.com");
    in.addon = true;
    in.api_key = std::string("sk-") + hosts[i];
    ids[i] = save(in);
  }
  EXPECT_EQ(use_custom_endpoint(*state, "nope").error(), "This saved model no longer exists. Reload the list.");
  ASSERT_TRUE(use_custom_endpoint(*state, ids[1]));
  EXPECT_EQ(model_source(*state), ModelSource::Custom);

  // Removing the active endpoint passes its place to the first one left, here ids[0], and the
  // source stays Custom. `custom` has to follow, as it mirrors the active entry.
  remove_custom_endpoint(*state, ids[1]);
  Saved s = state->copy_saved();
  EXPECT_EQ(s.active_custom, ids[0]);
  EXPECT_EQ(s.custom, s.customs[0]);
  EXPECT_EQ(s.source, ModelSource::Custom);

  std::string before = read_file(dir / "llm.json");
  // An unknown id is ignored without a change to the file.
  remove_custom_endpoint(*state, "nope");
  EXPECT_EQ(read_file(dir / "llm.json"), before);
  // The file is deleted so that its return can be seen: set_custom_in_account writes the record
  // even when the id matches nothing.
  std::filesystem::remove(dir / "llm.json");
  set_custom_in_account(*state, "nope", true);
  EXPECT_TRUE(std::filesystem::exists(dir / "llm.json"));
  set_custom_in_account(*state, ids[0], true);
  EXPECT_TRUE(custom_endpoints(*state)[0].in_account);

  // The new answer names only c, so the active endpoint a is no longer approved and the source
  // falls back to Local. The endpoint itself stays saved, but using it is refused.
  grant({"https://c.example.com"});
  EXPECT_EQ(model_source(*state), ModelSource::Local) << "the active endpoint lost its approval";
  EXPECT_FALSE(use_custom_endpoint(*state, ids[0]));
  EXPECT_EQ(model_source(*state), ModelSource::Local);

  store->put(kService, "custom-endpoint-key", "sk-fallback");
  // Takes the key of every saved endpoint, including a, which has no approval any more, and the
  // fallback entry too. The access status belongs to the account and stays.
  remove_all_custom_endpoints(*state);
  s = state->copy_saved();
  EXPECT_TRUE(s.customs.empty());
  EXPECT_FALSE(s.active_custom);
  EXPECT_FALSE(s.custom);
  EXPECT_EQ(s.custom_access, "approved");
  EXPECT_FALSE(key_of("https://a.example.com"));
  EXPECT_FALSE(key_of("https://c.example.com"));
  EXPECT_FALSE(store->peek(kService, "custom-endpoint-key"));
}

TEST_F(EndpointFixture, KeyChangesAndRemovalsOnOneOriginDoNotRace) {
  grant({"https://api.example.com"});
  // This endpoint is saved without a key and is not removed. It keeps the origin in use during the
  // whole run, so no removal in the threads may delete the shared key.
  auto in = input("https://api.example.com/v1");
  in.addon = true;
  std::string keep = save(in);
  std::vector<std::thread> threads;
  // Four threads make eight rounds each, so 32 endpoints come and go on one origin. If checking
  // for other users of the key and deleting it were not one step with the saves, a key could
  // vanish under an endpoint still listed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto one = input("https://api.example.com/x");
        one.addon = true;
        one.api_key = "sk";
        auto id = save_custom_endpoint(*state, one);
        // A failed ASSERT returns from this thread's function only; the other threads go on and
        // are still joined.
        ASSERT_TRUE(id);
        remove_custom_endpoint(*state, *id);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto left = custom_endpoints(*state);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, keep);
  EXPECT_EQ(key_of("https://api.example.com"), "sk") << "the origin's remaining endpoint keeps the key";
}

// ---- address rules -----------------------------------------------------------

TEST(AddressRules, Table) {
  const std::string kIp =
      std::string("Use the provider's web address, not an IP address. ") + std::string(kLocalSentence);
  const std::string kFull =
      "Enter the full address of an OpenAI-compatible API, for example https://api.openai.com/v1.";
  const std::string kHttps = "The address must start with https://, for example https://api.openai.com/v1.";
  const std::string kUser = "Remove the user name and password from the address. Put the key in API key.";
  const std::string kLocal(kLocalSentence);
  // A leading "=" marks an accepted address and what it becomes; other texts are the refusal. User
  // info is judged before the host, so user@localhost gets the user name message. Hosts made of
  // numbers count as IP addresses in every spelling: 2130706433, 017700000001 and 0x7f.1 all mean
  // 127.0.0.1. Local names are known by their ending, in either case, so a.local.example.com
  // passes while printer.LOCAL does not, and a name without a dot is refused.
  const std::pair<std::string_view, std::string> cases[] = {
      {"  https://api.example.com/v1//  ", "=https://api.example.com/v1"},
      {"HTTPS://API.Example.COM/V1", "=HTTPS://API.Example.COM/V1"},
      {"https://a.local.example.com", "=https://a.local.example.com"},
      {"api.example.com/v1", kFull},
      {"///", kFull},
      {"http://api.example.com", kHttps},
      {"ftp://api.example.com", kHttps},
      {"https://user@localhost", kUser},
      {"https://user:pw@api.example.com", kUser},
      {"https://:pw@api.example.com", kUser},
      {"https://8.8.8.8/v1", kIp},
      {"https://192.168.1.1", kIp},
      {"https://0x7f.1", kIp},
      {"https://2130706433", kIp},
      {"https://017700000001", kIp},
      {"https://[::1]/v1", kIp},
      {"https://[2606:4700::1111]", kIp},
      {"https://localhost", kLocal},
      {"https://localhost.", kLocal},
      {"https://mybox", kLocal},
      {"https://printer.LOCAL", kLocal},
      {"https://svc.internal", kLocal},
      {"https://www.example", kLocal},
      {"https://a.localdomain", kLocal},
  };
  for (const auto& [address, expected] : cases) {
    auto checked = check_endpoint_url(address);
    if (expected.starts_with("=")) {
      ASSERT_TRUE(checked) << address << ": " << checked.error();
      // The first character is only the table's mark and is cut off before comparing.
      EXPECT_EQ(*checked, expected.substr(1));
    } else {
      ASSERT_FALSE(checked) << address;
      EXPECT_EQ(checked.error(), expected) << address;
    }
  }
}

TEST(AddressRules, PublicAddressTable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"8.8.8.8", true},
      {"0.0.0.0", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.2.5", false},
      {"192.0.0.5", false},
      {"192.168.0.1", false},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"191.255.255.255", true},
      {"::ffff:192.0.0.8", false},
      {"64:ff9b::c000:a", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"224.0.0.1", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::c0a8:101", false},
      {"64:ff9b::808:808", true},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"::7f00:1", false},
      // Site-local: deprecated, still routed locally; the block ends at fef.
      {"fec0::1", false},
      {"feff:ffff::1", false},
      {"ff00::1", true},
      // The local-use NAT64 prefix, whatever address it seems to carry.
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1:ffff::1", false},
      {"64:ff9b:1::", false},
      {"64:ff9b:2::808:808", true},
      {"64:ff9b:0:1::808:808", true},
  };
  for (auto [text, expected] : cases) {
    auto ip = IpAddress::parse(text);
    // Rows must parse first, so a mistyped address ends the test and is not taken for a refusal.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public_address(*ip), expected) << text;
  }
}

TEST(AddressRules, VettingJudgesEveryResolvedAddressAndReturnsThemForPinning) {
  // Makes a resolver that gives the listed addresses for any host, so no test here depends on a
  // real lookup.
  auto resolver = [](std::vector<std::string> texts) {
    return [texts](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
      std::vector<IpAddress> out;
      for (const auto& t : texts) out.push_back(*IpAddress::parse(t));
      return out;
    };
  };
  std::string seen_host;
  std::uint16_t seen_port = 0;
  // Records what it was asked, to show which form of host and port reaches a lookup.
  Resolver spy = [&](const std::string& host, std::uint16_t port) -> Result<std::vector<IpAddress>, std::string> {
    seen_host = host;
    seen_port = port;
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  };
  auto ok = vet_endpoint_address(" https://API.example.com:8443/v1/ ", spy);
  ASSERT_TRUE(ok);
  // The lookup gets the host in lower case and the port from the address, while the returned
  // address is only trimmed and keeps its case.
  EXPECT_EQ(seen_host, "api.example.com");
  EXPECT_EQ(seen_port, 8443);
  EXPECT_EQ(ok->address, "https://API.example.com:8443/v1");
  EXPECT_EQ(ok->resolved.size(), 1u);
  // Without a port in the address, https gives 443.
  EXPECT_EQ(vet_endpoint_address("https://api.example.com", spy)->port, 443);

  // One local address among public ones refuses the host, and the message names that address and
  // not the first one.
  EXPECT_EQ(vet_endpoint_address("https://api.example.com", resolver({"8.8.8.8", "192.168.1.7"})).error(),
            "api.example.com points to a local or network address (192.168.1.7). " + std::string(kLocalSentence));
  // The address is quoted in the form the lookup gave, not as the IPv4 address inside it.
  EXPECT_EQ(vet_endpoint_address("https://api.example.com", resolver({"::ffff:127.0.0.1"})).error(),
            "api.example.com points to a local or network address (::ffff:127.0.0.1). " + std::string(kLocalSentence));
  // The public address stands first each time, so a check that stopped after it would let these
  // through.
  for (const char* local : {"192.0.0.170", "fec0::5", "64:ff9b:1::808:808"}) {
    auto vetted = vet_endpoint_address("https://api.example.com", resolver({"8.8.8.8", local}));
    ASSERT_FALSE(vetted) << local;
    EXPECT_EQ(vetted.error(), "api.example.com points to a local or network address (" + std::string(local) + "). " +
                                  std::string(kLocalSentence));
  }
  EXPECT_TRUE(vet_endpoint_address("https://api.example.com", resolver({})));
  Resolver failing = [](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
    return Err(std::string("Name or service not known"));
  };
  EXPECT_EQ(vet_endpoint_address("https://nowhere.example.com", failing).error(),
            "Could not find nowhere.example.com: Name or service not known");
  // The resolver would fail here too, but the message is about https: the written form is judged
  // before any lookup.
  EXPECT_EQ(vet_endpoint_address("http://api.example.com", failing).error(),
            "The address must start with https://, for example https://api.openai.com/v1.");
}

#ifdef TESSIVAR_TEST_HOOKS
// A listed test name stands for a public host on this machine, without a
// lookup; everything else about the address is still checked.
TEST(AddressRules, PublicTestHostsVetToLoopbackWithoutALookup) {
  testing::ScopedEnv hosts("TESSIVAR_TEST_PUBLIC_HOSTS", "api.one.example.com,api.test,api.two.example.com");
  int lookups = 0;
  Resolver counting = [&](const std::string&, std::uint16_t) -> Result<std::vector<IpAddress>, std::string> {
    ++lookups;
    return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
  };
  // Listed names are matched in lower case, so API.one finds api.one. The port is still taken from
  // the address.
  auto listed = vet_endpoint_address("https://API.one.example.com:8443/v1", counting);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->host, "api.one.example.com");
  EXPECT_EQ(listed->port, 8443);
  EXPECT_EQ(listed->resolved, std::vector<IpAddress>{IpAddress::v4_of(127, 0, 0, 1)});
  EXPECT_EQ(lookups, 0);

  // Being listed does not lift the rules for the written address: a name ending in .test is
  // refused as local, and http is refused as before.
  EXPECT_EQ(vet_endpoint_address("https://api.test/v1", counting).error(), std::string(kLocalSentence));
  EXPECT_EQ(vet_endpoint_address("http://api.two.example.com/v1", counting).error(),
            "The address must start with https://, for example https://api.openai.com/v1.");
  EXPECT_EQ(lookups, 0);
  // An unlisted name is looked up and judged as ever.
  EXPECT_FALSE(vet_endpoint_address("https://api.three.example.com", counting));
  EXPECT_EQ(lookups, 1);
}
#endif

TEST(AddressRules, VettingAnswersAreKeptForTheirLifeAndBoundedInNumber) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The cache takes its time from this callback, so the test moves `now` by hand and does not
  // wait.
  VettingCache cache([&now] { return now; });
  VettedAddress a{"https://api.example.com/v1", "api.example.com", 443, {IpAddress::v4_of(93, 184, 216, 34)}};
  cache.keep("https://api.example.com/v1", a);

  auto kept = cache.find("https://api.example.com/v1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->resolved, a.resolved);
  EXPECT_FALSE(cache.find("https://api.example.com/v2")) << "kept by the address as given";

  // The life has an exclusive end: one second before it the answer is found, exactly at it no
  // longer.
  now += kVettingLife - std::chrono::seconds(1);
  EXPECT_TRUE(cache.find("https://api.example.com/v1"));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.find("https://api.example.com/v1")) << "an answer past its life is looked up again";

  // A full cache drops the answer nearest its end to make room.
  cache.keep("first", a);
  now += std::chrono::seconds(1);
  for (std::size_t i = 1; i < kVettingCacheSize; ++i) cache.keep("later-" + std::to_string(i), a);
  cache.keep("newest", a);
  EXPECT_FALSE(cache.find("first"));
  EXPECT_TRUE(cache.find("later-1"));
  EXPECT_TRUE(cache.find("newest"));
}

TEST(AddressRules, Origins) {
  // An origin is scheme, host and port in one fixed form: lower case, without 443 but with any
  // other port, and with names outside ASCII in their xn-- form. Approvals and key entries rely on
  // equal origins having equal text.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://API.Example.com/v1", "https://api.example.com"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"https://api.example.com:8443/v1", "https://api.example.com:8443"},
      {" https://bücher.example/x ", "https://xn--bcher-kva.example"},
      {"not a url", std::nullopt},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(address), origin) << address;
}

TEST_F(EndpointFixture, ApprovalAndAccessAnswers) {
  // The second origin is kept as given, with its slash. Origins made from addresses have none, so
  // it matches nothing, not even its own address below.
  grant({"https://api.example.com", "https://slash.example.com/"});
  EXPECT_TRUE(origin_approved(*state, "https://api.example.com/v1"));
  EXPECT_TRUE(origin_approved(*state, "https://API.EXAMPLE.com/v1"));
  // Approval is for one exact origin: another port or a subdomain needs its own.
  EXPECT_FALSE(origin_approved(*state, "https://api.example.com:8443/v1"));
  EXPECT_FALSE(origin_approved(*state, "https://sub.api.example.com/v1"));
  EXPECT_FALSE(origin_approved(*state, "https://slash.example.com/"));

  // Only an answer with neither anyEndpoint nor endpoints approves every endpoint. As soon as
  // endpoints is present, even empty or null, a missing anyEndpoint means false. The array [1] has
  // neither key and so counts like the first row.
  const std::pair<std::string_view, bool> any_cases[] = {
      {R"({"status": "approved"})", true},
      {R"({"status": "approved", "endpoints": []})", false},
      {R"({"status": "approved", "anyEndpoint": false})", false},
      {R"({"status": "approved", "endpoints": null})", false},
      {R"([1])", true},
  };
  for (auto [doc, any] : any_cases) {
    apply_access_answer(*state, nlohmann::json::parse(doc));
    EXPECT_EQ(state->copy_saved().custom_any, any) << doc;
  }
  // The status outweighs anyEndpoint: while it is pending, nothing is approved.
  apply_access_answer(*state, nlohmann::json::parse(R"({"status": "pending", "anyEndpoint": true})"));
  EXPECT_FALSE(origin_approved(*state, "https://api.example.com"));
  apply_access_answer(*state, nlohmann::json::parse(R"({"status": "approved", "anyEndpoint": true})"));
  // With any endpoint allowed the text is not even read as an address.
  EXPECT_TRUE(origin_approved(*state, "nonsense"));
  // Entries that are pending, have an origin that is no text or are no objects are skipped one by
  // one and do not spoil the rest. A repeated origin is kept twice.
  apply_access_answer(*state, nlohmann::json::parse(R"({"status": "approved", "endpoints": [
      {"origin": "https://a.example.com", "status": "pending"}, {"origin": 5, "status": "approved"}, 7,
      {"origin": "https://b.example.com", "status": "approved"}, {"origin": "https://b.example.com", "status": "approved"}]})"));
  EXPECT_EQ(state->copy_saved().custom_origins,
            (std::vector<std::string>{"https://b.example.com", "https://b.example.com"}));

  std::string id = save(input("https://b.example.com"));
  ASSERT_TRUE(use_custom_endpoint(*state, id));
  // No answer clears the status, the flag and the origins, and the source returns to Local. The
  // saved endpoint stays, so a later approval can make it usable again.
  apply_access_answer(*state, std::nullopt);
  Saved s = state->copy_saved();
  EXPECT_FALSE(s.custom_access);
  EXPECT_FALSE(s.custom_any);
  EXPECT_TRUE(s.custom_origins.empty());
  EXPECT_EQ(s.source, ModelSource::Local);
  EXPECT_EQ(s.customs.size(), 1u);
}

// ---- resolution --------------------------------------------------------------

ModelSettings saved_settings(const ModelState& state, const std::string& model) {
  return state.read([&](const Saved& s) {
    // A model without settings of its own gets a context of 32768. The resolver takes this
    // function as its source of settings.
    auto it = s.settings.find(model);
    ModelSettings fallback;
    fallback.context_length = 32768;
    return it == s.settings.end() ? fallback : it->second;
  });
}

TEST_F(EndpointFixture, ResolutionPrecedence) {
  grant({"https://a.example.com"});
  auto in = input("https://a.example.com/v1");
  in.effort = "medium";
  in.api_key = "sk-a";
  std::string id = save(in);
  // Three layers are set up for the cases below: a local model active for everyone, a local
  // default with effort for writer, and the custom endpoint as default for coder. The app named
  // other has no default.
  ASSERT_TRUE(set_active_local(*state, "qwen3", {"qwen3:latest"}));
  ASSERT_TRUE(set_app_default(*state, "writer", records::ChoiceLocal{"Mistral:7B"}, "low"));
  ASSERT_TRUE(set_app_default(*state, "coder", records::ChoiceCustom{id}, std::nullopt));

  auto resolve = [&](std::string_view app, std::optional<Choice> choice, std::optional<std::string> effort) {
    return resolve_request_model(*state, app, choice, effort, saved_settings);
  };
  {
    // With no choice in the request the app's default applies, together with its effort. A local
    // model that is not the active one gets a runtime name of its own, in lower case and with the
    // colon turned into a dash.
    auto t = std::get<target::Local>(resolve("writer", std::nullopt, std::nullopt));
    EXPECT_EQ(t.model, "Mistral:7B");
    EXPECT_EQ(t.runtime_model, "tessivar/s-mistral-7b");
    EXPECT_EQ(t.effort, "low");
  }
  EXPECT_EQ(std::get<target::Local>(resolve("writer", std::nullopt, "high")).effort, "high");
  {
    // "qwen3" means the active "qwen3:latest", so it runs under the active name and not under one
    // of its own.
    auto t = std::get<target::Local>(resolve("writer", records::ChoiceLocal{"qwen3"}, std::nullopt));
    EXPECT_FALSE(t.effort) << "a request's own choice never takes the app's effort";
    EXPECT_EQ(t.runtime_model, "tessivar/active");
  }
  {
    // "off" is not an effort an endpoint can take, so its saved "medium" stays; a known level such
    // as "high" replaces it for this request.
    auto t = std::get<target::Custom>(resolve("coder", std::nullopt, "off"));
    EXPECT_EQ(t.endpoint.effort, "medium");
    EXPECT_EQ(t.key, "sk-a");
    EXPECT_EQ(std::get<target::Custom>(resolve("coder", std::nullopt, "high")).endpoint.effort, "high");
  }
  EXPECT_EQ(std::get<target::Hosted>(resolve("writer", records::ChoiceTessivar{"h1"}, "max")).id, "h1");
  // A picked endpoint that is gone gives a message and does not fall through to the app's default
  // or the active model.
  EXPECT_EQ(std::get<target::Unavailable>(resolve("writer", records::ChoiceCustom{"gone"}, std::nullopt)).message,
            "The endpoint model picked for this session was removed. Pick another model.");
  {
    // Without a choice or a default the active model serves, and the empty `choice` tells that
    // nobody picked it. The effort asked for is not checked here.
    auto t = std::get<target::Local>(resolve("other", std::nullopt, "low"));
    EXPECT_FALSE(t.choice);
    EXPECT_EQ(t.model, "qwen3:latest");
    EXPECT_EQ(t.runtime_model, "tessivar/active");
  }
  // Follows the same order as resolving: the request's choice, then the app's default, then the
  // active source. A hosted choice therefore outweighs coder's custom default.
  EXPECT_TRUE(request_uses_custom(*state, "coder", std::nullopt));
  EXPECT_FALSE(request_uses_custom(*state, "coder", records::ChoiceTessivar{"h"}));
  EXPECT_FALSE(request_uses_custom(*state, "other", std::nullopt));

  // Moves the active source to the endpoint, which changes the answer for an app that has no
  // default.
  ASSERT_TRUE(use_custom_endpoint(*state, id));
  EXPECT_TRUE(request_uses_custom(*state, "other", std::nullopt));
  EXPECT_FALSE(std::get<target::Custom>(resolve("other", std::nullopt, std::nullopt)).choice);
  {
    // The record is edited directly because an access answer without this origin would also set
    // the source back to Local, and the case needs an active endpoint that lacks approval. The
    // block ends the Change before the state is read again.
    Change c(*state);
    c.record().custom_origins = {"https://b.example.com"};
    c.commit();
  }
  EXPECT_TRUE(std::holds_alternative<target::NotApproved>(resolve("other", std::nullopt, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<target::NotApproved>(resolve("coder", std::nullopt, std::nullopt)));
  {
    Change c(*state);
    // An active id that matches no saved endpoint gives NoModel, not NotApproved: there is no
    // origin left to judge.
    c.record().active_custom = "nobody";
    c.commit();
  }
  EXPECT_TRUE(std::holds_alternative<target::NoModel>(resolve("other", std::nullopt, std::nullopt)));
  // Back on the local source, clearing the active model leaves nothing to run for an app without a
  // default.
  ASSERT_TRUE(set_source(*state, false));
  ASSERT_TRUE(set_active_local(*state, std::nullopt, {}));
  EXPECT_TRUE(std::holds_alternative<target::NoModel>(resolve("other", std::nullopt, std::nullopt)));
}

}  // namespace
}  // namespace tessivar::active_model
