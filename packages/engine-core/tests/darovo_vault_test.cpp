// The vault of named secrets over a fake credential store: the service name,
// opening vault.json, the refusals of put and remove with their sentences,
// what reaches the credential store and the file, and an unreadable index
// set aside instead of overwritten.
#include "darovo/vault.hpp"

#include "support/fake_credential_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::darovo {
namespace {

using namespace testing;
using records::SecretInfo;
using std::filesystem::path;

// Tests act through a Vault and then check its two sides apart: the fake store's counters and peek
// for the values, the raw index file or a second vault::open for the names. Because each case
// builds its own Rig, no stored secret, counter or failure switch carries over from one case to
// the next.
struct Rig {
  TempDir dir;
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  // Initialised from dir, so dir has to stay declared above it. The darovo folder is not made
  // here; the first save has to create it.
  path index = dir / "darovo/vault.json";

  Vault open() { return vault::open(index, credentials); }
};

// Keeps the order of list(), so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(const Vault& v) {
  std::vector<std::string> names;
  for (const SecretInfo& info : v.list()) names.push_back(info.name);
  return names;
}

// Whitespace only decides whether the value counts as blank: a tab or U+2003 alone falls back to
// the default name, as does invalid UTF-8, while " work " is kept with both its spaces.
TEST(DarovoVault, ServiceNameFromTheEnvironment) {
  const struct {
    const char* value;
    const char* service;
  } cases[] = {
      {nullptr, "tessivar-darovo"}, {"", "tessivar-darovo"},
      {"   ", "tessivar-darovo"},   {"\u2003\t", "tessivar-darovo"},
      {"\xff", "tessivar-darovo"},  {"work", "work"},
      {" work ", " work "},
  };
  for (const auto& c : cases) {
    // Has to be in place before open(), since the vault takes its service name there.
    ScopedEnv env("TESSIVAR_VAULT_SERVICE", c.value);
    Rig rig;
    Vault v = rig.open();
    EXPECT_EQ(v.service(), c.service);
    ASSERT_TRUE(v.put("TOKEN", "value"));
    EXPECT_EQ(rig.credentials->peek(c.service, "TOKEN"), "value") << c.service;
  }
  ScopedEnv env("TESSIVAR_VAULT_SERVICE", "first");
  Rig rig;
  Vault v = rig.open();
  // Changing the variable after opening must not move an open vault: the put below still lands
  // under "first".
  ScopedEnv later("TESSIVAR_VAULT_SERVICE", "second");
  ASSERT_TRUE(v.put("TOKEN", "value"));
  EXPECT_EQ(rig.credentials->peek("first", "TOKEN"), "value");
}

// Reading is all or nothing: one bad entry, such as the 7 after a valid A, empties the whole list
// instead of leaving A. Whitespace after the array is accepted, but a trailing x is not. Unknown
// fields are skipped, and of two entries named A with times 5 and 9 only the 9 remains.
TEST(DarovoVault, OpenReadsTheIndexOrStartsEmpty) {
  const struct {
    const char* file;  // nullptr: no file
    std::vector<SecretInfo> list;
  } cases[] = {
      {nullptr, {}},
      {"[]", {}},
      {"{}", {}},
      {"not json", {}},
      {R"([{"name":"A"}])", {}},
      {R"([{"name":"A","updatedAt":-1}])", {}},
      {R"([{"name":"A","updatedAt":1,"name":"B"}])", {}},
      {R"([{"name":"A","updatedAt":1}] x)", {}},
      {R"([{"name":"A","updatedAt":1},7])", {}},
      {"[{\"name\":\"\xff\",\"updatedAt\":1}]", {}},
      {"[{\"name\":\"A\",\"updatedAt\":1}]\n ", {{"A", 1}}},
      {R"([{"name":"B","updatedAt":1,"value":"ignored"},{"name":"A","updatedAt":5},{"name":"A","updatedAt":9}])",
       {{"A", 9}, {"B", 1}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.file) put(rig.index, c.file);
    Vault v = rig.open();
    EXPECT_EQ(v.list(), c.list) << (c.file ? c.file : "(none)");
    // The list is sorted by name, so A can only be at the front. The empty check comes first
    // because front() on an empty vector is undefined.
    EXPECT_EQ(v.has("A"), !c.list.empty() && c.list.front().name == "A");
    // Opening, listing and has() work from the index alone, without fetching a value from the
    // credential store.
    EXPECT_EQ(rig.credentials->gets, 0);
  }
}

// The second row breaks both rules and expects the name's sentence, which fixes the order of the
// checks. The size limit is inclusive: 8192 bytes are stored, 8193 are refused.
TEST(DarovoVault, PutChecksNameThenSizeBeforeTheStore) {
  const struct {
    std::string name;
    std::string value;
    const char* error;  // nullptr: stored
  } cases[] = {
      {"telegram_token", "x", "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN."},
      {"telegram_token", "", "Use capitals, digits and _ for the name, for example TELEGRAM_TOKEN."},
      {"TELEGRAM_TOKEN", "", "The value must be between 1 byte and 8 KB."},
      {"TELEGRAM_TOKEN", std::string(8193, 'v'), "The value must be between 1 byte and 8 KB."},
      {"TELEGRAM_TOKEN", std::string(8192, 'v'), nullptr},
      {"TELEGRAM_TOKEN", "x", nullptr},
  };
  for (const auto& c : cases) {
    Rig rig;
    Vault v = rig.open();
    auto put = v.put(c.name, c.value);
    if (!c.error) {
      ASSERT_TRUE(put) << put.error().message;
      EXPECT_EQ(put->name, c.name);
      // The entry that put returns must equal the listed one, time included.
      EXPECT_EQ(v.list(), std::vector<SecretInfo>{*put});
      EXPECT_EQ(v.get(c.name), c.value);
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, c.error);
    EXPECT_EQ(rig.credentials->sets, 0);
    EXPECT_TRUE(v.list().empty());
    // A refused put does not even create the index file.
    EXPECT_FALSE(std::filesystem::exists(rig.index));
  }
}

TEST(DarovoVault, AtMostTwoHundredNamesAndReplacingIsAllowed) {
  Rig rig;
  Vault v = rig.open();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(v.put("S" + std::to_string(i), "v"));
  // Taken after filling the vault with S0 to S199, so the refused put can be shown not to have
  // written to the store.
  int sets = rig.credentials->sets;
  auto refused = v.put("NEW", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The vault holds at most 200 secrets.");
  EXPECT_EQ(rig.credentials->sets, sets);
  EXPECT_FALSE(v.has("NEW"));

  // The limit counts names, not writes: S7 is already listed, so a full vault takes its new value
  // and stays at 200.
  auto replaced = v.put("S7", "changed");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(v.list().size(), 200u);
  EXPECT_EQ(v.get("S7"), "changed");
  // A second vault on the same file must list the same entries, so what was saved matches what is
  // in memory.
  EXPECT_EQ(vault::open(rig.index, rig.credentials).list(), v.list());
}

// Each row turns on one failure of the fake through a pointer to its flag. KEPT tries replacing a
// secret, NEW tries adding one.
TEST(DarovoVault, StoreFailuresLeaveIndexAndFileUnchanged) {
  const struct {
    std::atomic<bool> FakeCredentialStore::*fail;
    const char* error;
  } cases[] = {
      {&FakeCredentialStore::fail_open, "The credential store is not available: The fake store is closed."},
      {&FakeCredentialStore::fail_write, "Could not save the secret: The fake store failed to write."},
  };
  for (const auto& c : cases) {
    Rig rig;
    Vault v = rig.open();
    // Saved before the failure is turned on, so there is an index file and an old value to compare
    // with afterwards.
    ASSERT_TRUE(v.put("KEPT", "old"));
    std::vector<SecretInfo> before = v.list();
    std::string file = slurp(rig.index);
    (*rig.credentials.*c.fail) = true;
    for (const char* name : {"KEPT", "NEW"}) {
      auto put = v.put(name, "new");
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message, c.error);
    }
    EXPECT_EQ(v.list(), before);
    EXPECT_EQ(slurp(rig.index), file);
    EXPECT_EQ(rig.credentials->peek(v.service(), "KEPT"), "old");
  }
}

// The index decides what may be read: a value in the store under the right service stays invisible
// until its name is listed. A listed name whose value is gone, unreadable or behind a closed store
// gives nullopt, not an error.
TEST(DarovoVault, GetReadsListedNamesOnly) {
  Rig rig;
  Vault v = rig.open();
  ASSERT_TRUE(v.put("LISTED", "value"));
  rig.credentials->put(v.service(), "UNLISTED", "stored outside the vault");
  ASSERT_TRUE(v.put("DELETED", "value"));
  // Deleted behind the vault's back, so the index still lists a name without a value.
  ASSERT_TRUE(rig.credentials->remove(v.service(), "DELETED"));

  EXPECT_EQ(v.get("LISTED"), "value");
  EXPECT_EQ(v.get("listed"), std::nullopt);
  EXPECT_EQ(v.get("UNLISTED"), std::nullopt);
  EXPECT_EQ(v.get("DELETED"), std::nullopt);
  rig.credentials->fail_read = true;
  EXPECT_EQ(v.get("LISTED"), std::nullopt);
  // Switched off again so that the last check depends on fail_open alone.
  rig.credentials->fail_read = false;
  rig.credentials->fail_open = true;
  EXPECT_EQ(v.get("LISTED"), std::nullopt);
}

TEST(DarovoVault, RemoveIgnoresTheStoreButNotTheIndex) {
  Rig rig;
  Vault v = rig.open();
  for (const char* name : {"B", "A", "C"}) ASSERT_TRUE(v.put(name, "v"));
  EXPECT_EQ(names_of(v), (std::vector<std::string>{"A", "B", "C"}));

  auto unlisted = v.remove("D");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message, "There is no secret with this name.");
  EXPECT_EQ(unlisted.error().kind, FailureKind::not_found);
  // The index is consulted first, so an unlisted name never reaches the store.
  EXPECT_EQ(rig.credentials->removes, 0);

  // With the value already gone, the vault's own removal has nothing to delete and must still
  // succeed.
  ASSERT_TRUE(rig.credentials->remove(v.service(), "B"));
  ASSERT_TRUE(v.remove("B"));
  rig.credentials->fail_remove = true;
  ASSERT_TRUE(v.remove("C"));
  EXPECT_EQ(names_of(v), std::vector<std::string>{"A"});
  EXPECT_EQ(names_of(vault::open(rig.index, rig.credentials)), std::vector<std::string>{"A"});
  EXPECT_EQ(rig.credentials->peek(v.service(), "C"), "v");  // the failed deletion, left as it was

  rig.credentials->fail_open = true;
  ASSERT_TRUE(v.remove("A"));
  // Removing the last name writes an empty array; the file itself stays.
  EXPECT_EQ(slurp(rig.index), "[]");
}

TEST(DarovoVault, TheIndexFileHoldsNamesAndTimesOnly) {
  OpenUmask open_umask;
  Rig rig;
  Vault v = rig.open();
  auto b = v.put("B", "s3cr3t-value-of-b");
  auto a = v.put("A", "s3cr3t-value-of-a");
  ASSERT_TRUE(a && b);
  // B was stored first, yet A comes first in the file. The exact text also shows that neither
  // value is written and that no newline follows the array.
  EXPECT_EQ(slurp(rig.index),
            "[\n  {\n    \"name\": \"A\",\n    \"updatedAt\": " + std::to_string(a->updated_at) +
                "\n  },\n  {\n    \"name\": \"B\",\n    \"updatedAt\": " + std::to_string(b->updated_at) + "\n  }\n]");
  EXPECT_EQ(mode_of(rig.index), 0600u);
  EXPECT_EQ(mode_of(rig.index.parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(rig.index.string() + ".tmp"));
  EXPECT_EQ(rig.credentials->peek(v.service(), "A"), "s3cr3t-value-of-a");
}

TEST(DarovoVault, AnUnreadableIndexIsSetAsideBeforeTheFirstSave) {
  const char* unreadable[] = {"{\"A\": 1}", "[{\"name\":\"A\",\"updatedAt\":\"soon\"}]", "\xff\xfe"};
  for (const char* file : unreadable) {
    Rig rig;
    put(rig.index, file);
    Vault v = rig.open();
    EXPECT_TRUE(v.list().empty());
    EXPECT_EQ(slurp(rig.index), file);  // opening writes nothing
    ASSERT_TRUE(v.put("NEW", "v"));
    // The first save keeps the old bytes unchanged under vault.json.bad, and the new index starts
    // with NEW alone.
    EXPECT_EQ(slurp(rig.index.string() + ".bad"), file);
    EXPECT_EQ(names_of(vault::open(rig.index, rig.credentials)), std::vector<std::string>{"NEW"});
  }

  Rig rig;  // a readable index is never set aside
  put(rig.index, R"([{"name":"OLD","updatedAt":1}])");
  Vault v = rig.open();
  ASSERT_TRUE(v.remove("OLD"));
  EXPECT_FALSE(std::filesystem::exists(rig.index.string() + ".bad"));
  EXPECT_EQ(slurp(rig.index), "[]");
}

}  // namespace
}  // namespace tessivar::darovo
