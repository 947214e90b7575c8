/*
 * Runs the credential stores through their common calls, set, get and remove, which address a
 * secret by service and user and tell failures apart by the error's kind. The fixture's tests use
 * a file store in a temporary folder, so they can also look at the file's mode, its text and what
 * lies beside it. The choice tests let the engine pick the store itself: they prepare a temporary
 * home and environment variables, which must be in place before the store is opened, and then read
 * the engine log. Several tests also check that a secret does not turn up in an error message or
 * in that log.
 */
#include "platform/credential_store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace tessivar::platform {
namespace {

using testing::mode_of;
using testing::slurp;
using Kind = CredentialError::Kind;

class FileStoreTest : public ::testing::Test {
 protected:
  // Each member is built from the one above it, so this order has to stay. It also means the store
  // is released before the folder it writes to.
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "credentials" / "credentials.json";
  std::shared_ptr<CredentialStore> store_ = file_credential_store(file_);
};

TEST_F(FileStoreTest, KeepsEntriesApartByServiceAndUser) {
  // The modes checked below have to be set by the store; a strict umask of whoever runs the test
  // could otherwise produce them by chance.
  testing::OpenUmask umask;
  ASSERT_TRUE(store_->set("Tessivar Engine", "auth0-refresh-token", "rt-1"));
  ASSERT_TRUE(store_->set("Tessivar Engine", "custom-endpoint-key", "key-1"));
  ASSERT_TRUE(store_->set("Tessivar Vault", "auth0-refresh-token", "other"));
  // Same service and user as the first call, so this must replace rt-1 and leave the two
  // neighbours alone.
  ASSERT_TRUE(store_->set("Tessivar Engine", "auth0-refresh-token", "rt-2"));

  EXPECT_EQ(store_->get("Tessivar Engine", "auth0-refresh-token").value(), "rt-2");
  EXPECT_EQ(store_->get("Tessivar Engine", "custom-endpoint-key").value(), "key-1");
  EXPECT_EQ(store_->get("Tessivar Vault", "auth0-refresh-token").value(), "other");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  // A temporary file left behind would be a second copy of the secrets.
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".tmp"));
  EXPECT_EQ(store_->kind(), "file");
}

TEST_F(FileStoreTest, MissingEntriesAndRemoval) {
  auto missing = store_->get("Tessivar Engine", "auth0-refresh-token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::kNotFound);
  // Removing an entry that was never there is reported as not found, not passed over as a success.
  auto remove_missing = store_->remove("Tessivar Engine", "auth0-refresh-token");
  ASSERT_FALSE(remove_missing);
  EXPECT_EQ(remove_missing.error().kind, Kind::kNotFound);

  ASSERT_TRUE(store_->set("Tessivar Engine", "auth0-refresh-token", "rt"));
  ASSERT_TRUE(store_->set("Tessivar Engine", "other", "x"));
  ASSERT_TRUE(store_->remove("Tessivar Engine", "auth0-refresh-token"));
  EXPECT_EQ(store_->get("Tessivar Engine", "auth0-refresh-token").error().kind, Kind::kNotFound);
  EXPECT_EQ(store_->get("Tessivar Engine", "other").value(), "x");
  // Removal has to take the value out of the file, not just hide it. The closing quote ties the
  // match to the end of a JSON string.
  EXPECT_EQ(slurp(file_).find("rt\""), std::string::npos);
}

TEST_F(FileStoreTest, DamagedFileFailsReadsAndIsSetAsideByTheNextWrite) {
  std::filesystem::create_directories(file_.parent_path());
  // Well-formed JSON of the wrong shape: the secret is a number where a string belongs.
  testing::put(file_, "{\"Tessivar Engine\": {\"auth0-refresh-token\": 5}}");

  auto got = store_->get("Tessivar Engine", "auth0-refresh-token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kFailed);
  // The message may not quote what it found, since in a real file that could be a secret.
  EXPECT_EQ(got.error().message.find("5"), std::string::npos);

  ASSERT_TRUE(store_->set("Tessivar Engine", "auth0-refresh-token", "fresh"));
  EXPECT_EQ(store_->get("Tessivar Engine", "auth0-refresh-token").value(), "fresh");
  EXPECT_TRUE(std::filesystem::exists(file_.string() + ".bad"));
}

TEST_F(FileStoreTest, FailedWriteNamesNoSecret) {
  // A file where the folder should be: nothing can be written below it,
  // also for root.
  testing::put(file_.parent_path(), "not a folder");
  auto set = store_->set("Tessivar Engine", "auth0-refresh-token", "very-secret-value");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::kFailed);
  EXPECT_EQ(set.error().message.find("very-secret-value"), std::string::npos);
  EXPECT_FALSE(store_->get("Tessivar Engine", "auth0-refresh-token"));
}

// With no session bus to ask, the engine keeps its secrets in the file under
// the engine folder and says so once in its log.
TEST(CredentialStoreChoice, FallsBackToTheFileStoreWithoutASessionBus) {
  testing::TempHome home;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv may no longer hold once setenv changes
  // the same variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // An address that leads nowhere is used instead of no address, as D-Bus clients may look for a
  // bus in other places when the variable is unset.
  std::string nowhere = "unix:path=" + (home.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);

  auto store = open_credential_store();
  // Put back before the first check, because a failing ASSERT leaves the test at once and would
  // skip it.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  EXPECT_EQ(store->kind(), "file");
  ASSERT_TRUE(store->set("Tessivar Engine", "auth0-refresh-token", "rt-secret"));
  auto file = home.path() / ".tessivar" / "engine" / "credentials" / "credentials.json";
  EXPECT_EQ(mode_of(file), 0600u);
  std::string log = slurp(home.path() / ".tessivar" / "engine" / "logs" / "engine.log");
  EXPECT_NE(log.find("using the file store"), std::string::npos);
  EXPECT_EQ(log.find("rt-secret"), std::string::npos);
}

#ifdef TESSIVAR_TEST_HOOKS
// Without the Secret Service client (GIO's library not found) every call
// fails as an unavailable store's does, which the callers turn into their
// texts for a store that cannot be opened; the store chosen at the first use
// makes that choice only then.
TEST(CredentialStoreChoice, WithoutTheSecretServiceClientEveryCallIsUnavailable) {
  testing::TempHome home;
  ::setenv("TESSIVAR_TEST_LIBRARY_GIO", "libtessivar-no-such-library.so.0", 1);
  auto opened = open_credential_store();
  auto later = credential_store_at_first_use();
  auto log = [&] { return slurp(home.path() / ".tessivar" / "engine" / "logs" / "engine.log"); };
  // Taken after the first store made its choice and before the second is used, so the first one's
  // log line is already counted here.
  const std::string before = log();
  const auto lines_before = std::count(before.begin(), before.end(), '\n');
  for (const auto& store : {opened, later}) {
    EXPECT_EQ(store->kind(), "unavailable");
    auto got = store->get("Tessivar Engine", "auth0-refresh-token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kUnavailable);
    // The message has to name the library that could not be loaded, so that a user can tell what
    // is missing.
    EXPECT_NE(got.error().message.find("libtessivar-no-such-library.so.0"), std::string::npos) << got.error().message;
    auto set = store->set("Tessivar Engine", "auth0-refresh-token", "rt-secret");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, Kind::kUnavailable);
    auto removed = store->remove("Tessivar Engine", "auth0-refresh-token");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, Kind::kUnavailable);
  }
  ::unsetenv("TESSIVAR_TEST_LIBRARY_GIO");
  // One line each, when each made its choice; no secret, no file store.
  std::string text = log();
  // The added line comes from the second store's choice at its first use. The further calls on
  // either store must log nothing more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines_before + 1) << text;
  EXPECT_NE(text.find("credentials: the secret service client is missing"), std::string::npos) << text;
  EXPECT_EQ(text.find("rt-secret"), std::string::npos);
  // Unlike a missing session bus, a missing client must not lead to secrets being written to a
  // file.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".tessivar" / "engine" / "credentials"));
}
#endif

}  // namespace
}  // namespace tessivar::platform
