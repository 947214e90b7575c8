/*
 * Tests the registry of client apps, which keeps one JSON record per app in a folder and tells
 * which app a secret belongs to, or the reverse. The app id rule, the record format and the ping
 * proof come first, without a registry. The Registry tests then run a ClientRegistry on a folder
 * in a temporary home: a lookup that hits is answered from memory, and a miss looks at the disk,
 * since other processes write records too. How much a miss may cost is counted through inotify or
 * through CountingAccess, which sits between registry and disk. The last tests call one registry
 * from several threads.
 */
#include "clients/clients.hpp"

#include "clients/access.hpp"
#include "clients/record.hpp"
#include "files/state_file.hpp"
#include "platform/folder_watch.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <boost/asio/thread_pool.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::clients {
namespace {

using namespace testing;
using Path = std::filesystem::path;

// The form is two version 4 UUIDs without dashes: 12 + 1 + 3 + 1 + 15 = 32 digits each, with the
// version 4 at digit 13 and 8, 9, a or b at digit 17. With the 8 characters of the prefix, a
// secret has 72.
bool is_secret(const std::string& s) {
  static const std::regex form("tsv-cli-([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}");
  return std::regex_match(s, form);
}

// Uses the engine's own writer, so files made with it are proper records. App and secret are not
// checked, which lets tests use short ones such as s-hub.
std::string record(const std::string& app, const std::string& secret, std::uint64_t at = 1) {
  return render_record({app, secret, at});
}

// An id is 1 to 32 characters from a-z, 0-9 and '-'. It becomes a file name, so dots and slashes
// have to stay out. The case with a NUL gives its length, 4, because the literal alone would end
// at 'hu', a valid id.
TEST(AppId, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"hub", true},        {"quodex", true},     {"shellet-plus", true},
      {"a", true},          {"-", true},          {std::string(32, 'z'), true},
      {"0123456789", true}, {"", false},          {std::string(33, 'a'), false},
      {"Hub", false},       {"hub_app", false},   {"hub.json", false},
      {"h b", false},       {"h\xc3\xa9", false}, {std::string("hu\0b", 4), false},
      {"hub/..", false},
  };
  for (const auto& [app, valid] : cases) EXPECT_EQ(is_valid_app_id(app), valid) << app;
}

// Five lines but four line feeds: there is none after the closing brace.
TEST(ClientRecord, WrittenInFiveLines) {
  EXPECT_EQ(render_record({"hub", "tsv-cli-x", 1700000000000}),
            "{\n  \"app\": \"hub\",\n  \"secret\": \"tsv-cli-x\",\n  \"createdAt\": 1700000000000\n}");
  // 2^64 - 1 has no exact double, so the round trip fails if createdAt passes through floating
  // point.
  auto back = parse_record(render_record({"a-1", "s", 18446744073709551615u}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Client{"a-1", "s", 18446744073709551615u}));
}

// A record may be an object, with keys in any order, or an array of app, secret and createdAt in
// that order. What doesn't fit gives an empty result, never a half-filled Client.
TEST(ClientRecord, StrictReader) {
  const Client hub{"hub", "s", 5};
  // A repeated key is refused only when it is one the reader uses; ignored keys may repeat.
  // createdAt must be written as a plain integer: 1700000000000.0 is a whole number and still
  // refused. The app id rule is not applied here, so 'Not An Id' reads.
  const struct {
    const char* name;
    std::string text;
    std::optional<Client> want;
  } cases[] = {
      {"object", R"({"app":"hub","secret":"s","createdAt":5})", hub},
      {"any key order", R"({"createdAt":5,"secret":"s","app":"hub"})", hub},
      {"extra keys ignored", R"({"app":"hub","x":[1,{"y":null}],"secret":"s","createdAt":5,"z":1.5})", hub},
      {"array", R"(["hub","s",5])", hub},
      {"white space around", " \t\r\n{\"app\":\"hub\",\"secret\":\"s\",\"createdAt\":5}\n\r\t ", hub},
      {"largest createdAt", R"(["hub","s",18446744073709551615])", Client{"hub", "s", 18446744073709551615u}},
      {"name need not match", R"(["Not An Id","s",0])", Client{"Not An Id", "s", 0}},
      {"byte-order mark", "\xef\xbb\xbf{\"app\":\"hub\",\"secret\":\"s\",\"createdAt\":5}", std::nullopt},
      {"duplicate key", R"({"app":"hub","app":"hub","secret":"s","createdAt":5})", std::nullopt},
      {"repeated ignored key", R"({"app":"hub","x":1,"x":2,"secret":"s","createdAt":5})", hub},
      {"missing key", R"({"app":"hub","secret":"s"})", std::nullopt},
      {"app not a string", R"({"app":1,"secret":"s","createdAt":5})", std::nullopt},
      {"secret null", R"({"app":"hub","secret":null,"createdAt":5})", std::nullopt},
      {"createdAt a string", R"({"app":"hub","secret":"s","createdAt":"5"})", std::nullopt},
      {"createdAt exponent", R"({"app":"hub","secret":"s","createdAt":1.7e12})", std::nullopt},
      {"createdAt fraction", R"({"app":"hub","secret":"s","createdAt":1700000000000.0})", std::nullopt},
      {"createdAt negative", R"({"app":"hub","secret":"s","createdAt":-1})", std::nullopt},
      {"createdAt past 2^64-1", R"(["hub","s",18446744073709551616])", std::nullopt},
      {"array too short", R"(["hub","s"])", std::nullopt},
      {"array too long", R"(["hub","s",5,6])", std::nullopt},
      {"array wrong order", R"(["hub",5,"s"])", std::nullopt},
      {"text after", R"({"app":"hub","secret":"s","createdAt":5}x)", std::nullopt},
      {"second value", R"(["hub","s",5] [])", std::nullopt},
      {"form feed around", "\f[\"hub\",\"s\",5]", std::nullopt},
      {"empty", "", std::nullopt},
      {"broken", R"({"app":"hub",)", std::nullopt},
      {"not an object", R"("hub")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text), c.want) << c.name;
}

// Computed apart from the registry, with OpenSSL's one-shot HMAC().
std::string reference_hmac(const std::string& key, const std::string& message) {
  // Large enough for the longest digest OpenSSL has; HMAC() sets len to the 32 bytes of SHA-256,
  // which gives 64 digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes '3' and then 'f'.
    text += kDigits[mac[i] >> 4];
    text += kDigits[mac[i] & 15];
  }
  return text;
}

// HMAC replaces a key longer than the hash's 64-byte block by its digest. The three keys have 72,
// 64 and 5 bytes, so they lie above, on and below that limit.
TEST(PingProof, IsHmacOfLabelAndNonce) {
  EXPECT_EQ(kProofLabel.size(), 21u);
  const std::string secret = "tsv-cli-" + std::string(64, 'a');  // 72 bytes: enters as its digest
  const std::string key64(64, 'k');                               // used as it is
  for (const std::string& key : {secret, key64, std::string("short")}) {
    // The empty nonce leaves the label alone as the message.
    for (const std::string& nonce : {std::string("AbCdEf0123456789"), std::string()}) {
      std::string proof = ping_proof(key, nonce);
      EXPECT_EQ(proof, reference_hmac(key, std::string(kProofLabel) + nonce));
      EXPECT_TRUE(std::regex_match(proof, std::regex("[0-9a-f]{64}"))) << proof;
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  std::string hashed_key(reinterpret_cast<char*>(digest), sizeof digest);
  // The 72-byte secret and its raw 32-byte digest must give the same proof; a digest passed on as
  // hex text would not.
  EXPECT_EQ(ping_proof(secret, "n"), reference_hmac(hashed_key, std::string(kProofLabel) + "n"));
  // The nonces differ in their last digit alone, so a proof that left out the end of the nonce
  // would fail here.
  EXPECT_NE(ping_proof(secret, "AbCdEf0123456789"), ping_proof(secret, "AbCdEf0123456788"));
  EXPECT_NE(ping_proof(secret, "AbCdEf0123456789"), ping_proof(key64, "AbCdEf0123456789"));
}

// Sets aside and logs go to the temp HOME, never the user's engine.log.
class Registry : public ::testing::Test {
 protected:
  // The fixture does not create it, so a test can start with a missing folder, as several do.
  Path folder() const { return home_.path() / "clients"; }
  Path file(const std::string& app) const { return folder() / (app + ".json"); }

  TempHome home_;
};

TEST_F(Registry, RegisterKeepsTheSecretUnlessRotated) {
  ClientRegistry reg(folder());
  reg.reload();
  auto first = reg.register_app("hub", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->app, "hub");
  EXPECT_TRUE(is_secret(first->secret)) << first->secret;
  std::string bytes = slurp(file("hub"));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(parse_record(bytes), *first);

  auto again = reg.register_app("hub", false);
  ASSERT_TRUE(again);
  // The whole record is compared, so createdAt must not move either when an app registers again.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(slurp(file("hub")), bytes);

  auto rotated = reg.register_app("hub", true);
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(is_secret(rotated->secret));
  EXPECT_NE(rotated->secret, first->secret);
  EXPECT_EQ(reg.app_for_secret(rotated->secret), "hub");
  // An old secret is a miss, and a miss may look at the disk again, so it has to be gone from the
  // file as well as from memory.
  EXPECT_EQ(reg.app_for_secret(first->secret), std::nullopt);
  EXPECT_EQ(reg.secret_for_app("hub"), rotated->secret);
}

TEST_F(Registry, ModesFromCreation) {
  // A tight umask would hide modes that were asked for too wide, so it is opened before anything
  // is created and stays so for the whole test.
  OpenUmask umask_open;
  ClientRegistry reg(folder() / "deeper");
  auto made = reg.register_app("hub", false);
  ASSERT_TRUE(made);
  // Two folder levels are missing here, and both must be made private, not just the inner one.
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "deeper"), 0700u);
  EXPECT_EQ(mode_of(folder() / "deeper/hub.json"), 0600u);
}

TEST_F(Registry, RefusesAnInvalidAppBeforeTouchingTheDisk) {
  ClientRegistry reg(folder());
  auto r = reg.register_app("Hub", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid app id: Hub");
  // The id is part of the path, so it has to be checked before any folder or file is made.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(Registry, BrokenRecordIsReplacedAndSetAside) {
  std::filesystem::create_directories(folder());
  // An empty file and one cut off in the middle. The second round finds the hub.json.bad of the
  // first and has to replace it.
  for (const std::string& broken : {std::string(), std::string("{\"app\":")}) {
    put(file("hub"), broken);
    // A new registry each round, so that no client known from the round before can answer.
    ClientRegistry reg(folder());
    reg.reload();
    auto made = reg.register_app("hub", false);
    ASSERT_TRUE(made);
    EXPECT_TRUE(is_secret(made->secret));
    EXPECT_EQ(slurp(folder() / "hub.json.bad"), broken);
    EXPECT_EQ(reg.app_for_secret(made->secret), "hub");
  }
}

// Stray copies next to a record never become clients, so rotating really
// retires the old secret.
TEST_F(Registry, LoadsOnlyAppNamedRecords) {
  std::filesystem::create_directories(folder());
  const std::string old_secret = "tsv-cli-" + std::string(64, '1');
  // Each name misses the form "valid id, then .json" in its own way: something after the
  // extension, an upper-case letter, no extension, an underscore, or nothing before the dot. The
  // contents are good records, so the name alone keeps them out.
  for (const char* stray : {"hub.json.tmp", "hub.json.bak", "hub.json.bad", "Hub.json", "hub", "hub_1.json", ".json"})
    put(folder() / stray, record("hub", old_secret));
  put(file("quodex"), record("hub", "named-by-its-field"));
  ClientRegistry reg(folder());
  reg.reload();
  EXPECT_EQ(reg.app_for_secret(old_secret), std::nullopt);
  // A record is taken under its own app field, whatever its file is called.
  EXPECT_EQ(reg.app_for_secret("named-by-its-field"), "hub");
  // remove() goes by file name: hub is known through quodex.json, but there is no hub.json to
  // delete.
  EXPECT_FALSE(reg.remove("hub"));

  auto rotated = reg.register_app("hub", true);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(reg.app_for_secret(old_secret), std::nullopt);
  EXPECT_EQ(reg.app_for_secret(rotated->secret), "hub");
}

TEST_F(Registry, ListIsSortedByAppId) {
  ClientRegistry reg(folder());
  // Registered out of order, and shellet-plus before shellet, so that an id that is the beginning
  // of another is sorted as well.
  for (const char* app : {"tinduro", "shellet-plus", "hub", "quodex", "shellet", "pallex", "darovo", "nimbrel"})
    ASSERT_TRUE(reg.register_app(app, false));
  std::vector<std::string> apps;
  for (const auto& c : reg.list()) apps.push_back(c.app);
  EXPECT_EQ(apps, (std::vector<std::string>{"darovo", "hub", "nimbrel", "pallex", "quodex", "shellet", "shellet-plus",
                                            "tinduro"}));
}

TEST_F(Registry, RemoveDeletesTheRecord) {
  ClientRegistry reg(folder());
  auto made = reg.register_app("quodex", false);
  ASSERT_TRUE(made);
  EXPECT_FALSE(reg.remove("pallex"));
  // Joined to the folder as it is, this would lead back to the real quodex.json. The id rule
  // refuses it, and the next line shows that the record is still there.
  EXPECT_FALSE(reg.remove("../clients/quodex"));
  EXPECT_TRUE(reg.remove("quodex"));
  EXPECT_FALSE(std::filesystem::exists(file("quodex")));
  EXPECT_EQ(reg.app_for_secret(made->secret), std::nullopt);
  EXPECT_TRUE(reg.list().empty());
}

// A missing folder counts as an empty one: reload() and the lookups report no clients instead of
// failing.
TEST_F(Registry, MissingFolderRefusesEverything) {
  ClientRegistry reg(folder());
  reg.reload();
  EXPECT_TRUE(reg.list().empty());
  EXPECT_EQ(reg.app_for_secret("anything"), std::nullopt);
  EXPECT_EQ(reg.secret_for_app("hub"), std::nullopt);
}

// Other processes write records while the engine runs: a miss re-reads.
TEST_F(Registry, MissSeesRecordsWrittenByOthers) {
  std::filesystem::create_directories(folder());
  ClientRegistry reg(folder());
  reg.reload();
  // Makes the registry look at the empty folder first, so the hit below can come only from a new
  // read.
  EXPECT_EQ(reg.app_for_secret("s-hub"), std::nullopt);
  put(file("hub"), record("hub", "s-hub"));
  EXPECT_EQ(reg.app_for_secret("s-hub"), "hub");
  put(file("pallex"), record("pallex", "s-pallex"));
  EXPECT_EQ(reg.secret_for_app("pallex"), "s-pallex");

  // Rewritten in place right after a read, same size, likely within the
  // same timestamp tick: the quick rewrite is still seen.
  for (int round = 0; round < 20; ++round) {
    // before and after have the same length, s-100 and s-200 in the first round, so the file's
    // size doesn't give the change away.
    std::string before = "s-" + std::to_string(100 + round);
    std::string after = "s-" + std::to_string(200 + round);
    put(file("hub"), record("hub", before));
    // This lookup makes the registry read the file just before it is rewritten, the case in which
    // equal timestamps could hide the change.
    ASSERT_EQ(reg.app_for_secret(before), "hub");
    put(file("hub"), record("hub", after));
    ASSERT_EQ(reg.app_for_secret(after), "hub") << round;
  }

  // A deleted record stays valid until something reloads.
  std::filesystem::remove(file("pallex"));
  EXPECT_EQ(reg.app_for_secret("s-pallex"), "pallex");
  reg.reload();
  EXPECT_EQ(reg.app_for_secret("s-pallex"), std::nullopt);
}

// Counts the files of a folder that get opened, through inotify.
class OpenCounter {
 public:
  // Non-blocking, so that take() returns once the queue is empty instead of waiting for the next
  // event.
  explicit OpenCounter(const Path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCounter() { ::close(fd_); }
  // Gives the number of file opens since the last call and empties the queue, so calling it and
  // dropping the result sets the count back to zero.
  int take() {
    int files = 0;
    // The events are read in place through a cast, which needs the buffer aligned as they are.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // With nothing left to read, read() returns -1 and the count is complete.
      if (n <= 0) return files;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Opening the folder itself comes without a name or marked as a directory. Leaving that
        // out means that listing the folder is not counted, just opening the files in it.
        if (ev->len > 0 && !(ev->mask & IN_ISDIR)) ++files;
        // Events vary in length: ev->len bytes of name, padding included, follow the fixed part.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

// Unknown secrets must not each cost a read of every record: once the
// folder has settled, a miss only lists and stats it.
TEST_F(Registry, UnknownSecretsDoNotRereadAnUnchangedFolder) {
  ClientRegistry reg(folder());
  auto hub = reg.register_app("hub", false);
  ASSERT_TRUE(hub);
  ASSERT_TRUE(reg.register_app("quodex", false));
  // Created after the registrations because the folder must exist to be watched, and so that their
  // own opens are not counted.
  OpenCounter opens(folder());

  // Fresh files may share timestamps with a rewrite; wait until they settle.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    opens.take();
    EXPECT_EQ(reg.app_for_secret("unknown"), std::nullopt);
    EXPECT_EQ(reg.app_for_secret("unknown"), std::nullopt);
    // Settled means that neither of the two misses opened a record. Until then a miss may read
    // everything again, as the times of fresh files can't be relied on.
    settled = opens.take() == 0;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(settled);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(reg.app_for_secret("unknown-" + std::to_string(i)), std::nullopt);
    // nimbrel is never registered here, so this is a miss too: both ways of asking must be cheap.
    EXPECT_EQ(reg.secret_for_app("nimbrel"), std::nullopt);
  }
  EXPECT_EQ(opens.take(), 0);
  EXPECT_EQ(reg.app_for_secret(hub->secret), "hub");

  // A change is noticed: the next miss reads again.
  put(file("pallex"), record("pallex", "s-pallex"));
  // Writing the file opened it as well; that is dropped here, so what is counted below was opened
  // by the registry.
  opens.take();
  EXPECT_EQ(reg.app_for_secret("s-pallex"), "pallex");
  EXPECT_GT(opens.take(), 0);
}

// The disk, counting every look the registry takes and the threads that
// read; the watch can be withheld, as where inotify cannot be had, and the
// clock moved on, as if the folder's last change were long past.
class CountingAccess final : public FolderAccess {
 public:
  // The counts since the last take(). The comparison lets a test state the full cost of a step,
  // looks that must not happen included.
  struct Counts {
    int lists = 0;
    int reads = 0;
    int times = 0;
    int watches = 0;      // watches opened
    int watch_looks = 0;  // asked whether anything changed
    bool operator==(const Counts&) const = default;
  };

  // clock_ahead is added to the clock that the registry sees; file times stay real.
  CountingAccess(bool with_watch, std::chrono::nanoseconds clock_ahead)
      : with_watch_(with_watch), ahead_(clock_ahead.count()) {}

  // Reads and resets in one step under the lock, so a look made by another thread is not lost
  // between the two.
  Counts take() {
    std::lock_guard lock(mu_);
    return std::exchange(counts_, {});
  }
  std::set<std::thread::id> reader_threads() {
    std::lock_guard lock(mu_);
    return std::exchange(readers_, {});
  }

  Listing list(const Path& folder) override {
    // true also notes the calling thread. Listing and reading are what the serving thread must
    // leave to the pool; looking at the folder's times or asking the watch is not noted.
    note(&Counts::lists, true);
    return disk_->list(folder);
  }
  std::optional<std::string> read(const Path& file) override {
    note(&Counts::reads, true);
    return disk_->read(file);
  }
  std::optional<FolderTimes> times(const Path& folder) override {
    note(&Counts::times, false);
    return disk_->times(folder);
  }
  std::unique_ptr<platform::FolderWatch> watch(const Path& folder) override {
    // Returns before counting, so a withheld watch leaves watches at 0 and the registry has to go
    // by the folder's times.
    if (!with_watch_) return nullptr;
    note(&Counts::watches, false);
    auto inner = disk_->watch(folder);
    if (!inner) return nullptr;
    return std::make_unique<Watch>(std::move(inner), *this);
  }
  // With the clock 10 seconds ahead, a folder written a moment ago looks old enough for its times
  // to be relied on, and the test doesn't have to wait.
  std::int64_t now_nanos() override { return disk_->now_nanos() + ahead_; }

 private:
  // Passes questions on to the real watch and counts them. It holds a plain reference to its
  // owner, so the CountingAccess must outlive it; the tests declare the access before the
  // registry, which is therefore destroyed first.
  class Watch final : public platform::FolderWatch {
   public:
    Watch(std::unique_ptr<platform::FolderWatch> inner, CountingAccess& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    bool changed() override {
      owner_.note(&Counts::watch_looks, false);
      return inner_->changed();
    }
    bool alive() const override { return inner_->alive(); }

   private:
    std::unique_ptr<platform::FolderWatch> inner_;
    CountingAccess& owner_;
  };

  // The counter is passed as a pointer to member, so one function does the locking for all of
  // them. Pool threads and callers get here at the same time.
  void note(int Counts::*counter, bool reader) {
    std::lock_guard lock(mu_);
    ++(counts_.*counter);
    if (reader) readers_.insert(std::this_thread::get_id());
  }

  const std::shared_ptr<FolderAccess> disk_ = disk_access();
  const bool with_watch_;
  const std::int64_t ahead_;
  // Guards counts_ and readers_; the other members are const and need no lock.
  std::mutex mu_;
  Counts counts_;
  std::set<std::thread::id> readers_;
};

// Lets GoogleTest print the counts by name when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const CountingAccess::Counts& c) {
  return out << "{lists " << c.lists << ", reads " << c.reads << ", times " << c.times << ", watches " << c.watches
             << ", watch looks " << c.watch_looks << "}";
}

// The two ways of telling "unchanged": the watch, and the folder's own times
// once they are older than the settle window.
struct LookMode {
  const char* name;
  bool with_watch;
  // The cost of one miss while the folder is unchanged. Counts that are not named in the table
  // below are 0 and must stay so.
  CountingAccess::Counts per_miss;
};
const LookMode kLookModes[] = {
    {"inotify watch", true, {.watch_looks = 1}},
    {"folder times", false, {.times = 1}},
};

// An unknown secret or app costs one look at the folder, however many
// clients it holds: no listing, no stat or read of a record.
TEST_F(Registry, AMissCostsOneLookWithOneClientOrAThousand) {
  constexpr int kMisses = 50;
  for (const auto& mode : kLookModes) {
    std::optional<CountingAccess::Counts> first;
    for (int clients : {1, 1000}) {
      SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(clients) + " clients");
      // A folder of its own for each mode and size, so no run finds the records of another.
      Path dir = folder() / (std::string(mode.with_watch ? "watch-" : "times-") + std::to_string(clients));
      for (int i = 0; i < clients; ++i)
        put(dir / ("app-" + std::to_string(i) + ".json"), record("app-" + std::to_string(i), "s-" + std::to_string(i)));
      auto access = std::make_shared<CountingAccess>(mode.with_watch, std::chrono::seconds(10));
      ClientRegistry reg(dir, access);
      reg.reload();
      // At start each record is read exactly once. take() also clears the counts, so the loop
      // below is measured alone.
      EXPECT_EQ(access->take().reads, clients);

      for (int i = 0; i < kMisses; ++i) {
        EXPECT_EQ(reg.app_for_secret("unknown-" + std::to_string(i)), std::nullopt);
        EXPECT_EQ(reg.secret_for_app("nimbrel"), std::nullopt);
      }
      auto spent = access->take();
      const auto& one = mode.per_miss;
      // Two lookups in each of 50 rounds make 100 looks, at the watch or at the folder's times.
      // Lists, reads and newly opened watches must all be 0.
      EXPECT_EQ(spent, (CountingAccess::Counts{0, 0, one.times * 2 * kMisses, 0, one.watch_looks * 2 * kMisses}));
      // first holds the cost with one client, so the run with 1000 must match it exactly. It
      // starts empty for each mode.
      if (first) EXPECT_EQ(spent, *first);
      first = spent;

      // A hit looks at nothing.
      EXPECT_EQ(reg.app_for_secret("s-0"), "app-0");
      EXPECT_EQ(access->take(), CountingAccess::Counts{});
    }
  }
}

// Records added or replaced after start are found by the next miss, in
// either mode; the engine's writers replace records by renaming, which the
// folder's own times show.
TEST_F(Registry, ChangesAfterStartAreFoundWithEitherLook) {
  for (const auto& mode : kLookModes) {
    SCOPED_TRACE(mode.name);
    Path dir = folder() / (mode.with_watch ? "watch" : "times");
    put(dir / "hub.json", record("hub", "s-hub"));
    auto access = std::make_shared<CountingAccess>(mode.with_watch, std::chrono::seconds(10));
    ClientRegistry reg(dir, access);
    reg.reload();
    // File times tick coarsely: a change in the same tick as the read would
    // hide behind equal times, which the settle window covers and the moved
    // clock has waived.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ASSERT_TRUE(files::write(dir / "quodex.json", record("quodex", "s-quodex")));
    EXPECT_EQ(reg.app_for_secret("s-quodex"), "quodex");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(files::write(dir / "quodex.json", record("quodex", "s-quodex-2")));
    EXPECT_EQ(reg.app_for_secret("s-quodex-2"), "quodex");
    // The re-read has to drop the replaced secret, not just add the new one.
    EXPECT_EQ(reg.app_for_secret("s-quodex"), std::nullopt);
    EXPECT_EQ(reg.app_for_secret("s-hub"), "hub");
  }
}

// With a pool, the serving thread never reads the folder: a miss in a
// changed folder waits for one re-read there, which every concurrent miss
// shares.
TEST_F(Registry, RereadsRunOnThePoolAndAreShared) {
  put(file("hub"), record("hub", "s-hub"));
  auto access = std::make_shared<CountingAccess>(true, std::chrono::seconds(0));
  boost::asio::thread_pool pool(2);
  ClientRegistry reg(folder(), access);
  // Set before the first reload and before any lookup, so that every miss below finds the pool in
  // place.
  reg.reread_on(pool);
  reg.reload();  // at start, before serving
  // Clears what the start did. reload() may have read on this thread, which would fail the check
  // of reader threads at the end.
  access->take();
  access->reader_threads();

  put(file("quodex"), record("quodex", "s-quodex"));
  EXPECT_EQ(reg.app_for_secret("s-quodex"), "quodex");
  put(file("quodex"), record("quodex", "s-quodex-2"));  // in place
  EXPECT_EQ(reg.app_for_secret("s-quodex-2"), "quodex");

  put(file("pallex"), record("pallex", "s-pallex"));
  std::mutex mu;
  // Holds each thread that asks the registry, this one included, to be compared with the threads
  // that read.
  std::set<std::thread::id> callers = {std::this_thread::get_id()};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      {
        // The set is shared by the eight threads, so each adds itself under the lock.
        std::lock_guard lock(mu);
        callers.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(reg.app_for_secret("unknown"), std::nullopt);
        if (reg.secret_for_app("pallex") == "s-pallex") ++found;
      }
    });
  for (auto& t : threads) t.join();
  // Each of the 160 lookups must find pallex, those that came while the re-read was still running
  // included.
  EXPECT_EQ(found, 8 * 20);
  auto spent = access->take();
  // Three files were written since the counts were cleared: quodex twice and pallex once. The 8 *
  // 20 misses for the unknown secret must not add a listing.
  EXPECT_EQ(spent.lists, 3) << spent;  // one per change, none per miss

  for (const auto& id : access->reader_threads()) EXPECT_EQ(callers.count(id), 0u);
  // reg is declared after pool and so is destroyed first. Joining here lets work still on the pool
  // finish while the registry exists.
  pool.join();
}

// Concurrent registrations in one process take turns: without rotation all
// get the one secret that is on disk; with it, each gets a whole record.
TEST_F(Registry, ConcurrentRegistrationsTakeTurns) {
  ClientRegistry reg(folder());
  // Without rotation comes first, on an empty folder, so the eight threads also compete to create
  // the record. The second round finds it there and replaces it.
  for (bool rotate : {false, true}) {
    std::vector<std::string> secrets(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto made = reg.register_app("hub", rotate);
        // Each thread writes to its own element of a vector that doesn't grow, so no lock is
        // needed. A failure is stored as text and shows up in the is_secret() check below.
        secrets[i] = made ? made->secret : "failed: " + made.error();
      });
    }
    for (auto& t : threads) t.join();
    auto on_disk = parse_record(slurp(file("hub")));
    ASSERT_TRUE(on_disk);
    std::set<std::string> distinct(secrets.begin(), secrets.end());
    for (const auto& s : secrets) EXPECT_TRUE(is_secret(s)) << s;
    if (rotate) {
      EXPECT_EQ(distinct.size(), 8u);
      // Which thread comes last is open, but the record on disk must be one that a caller was
      // given, not a mixture of two.
      EXPECT_EQ(distinct.count(on_disk->secret), 1u);
    } else {
      // One secret in the set means that the seven later threads got the record of the first
      // instead of making their own.
      EXPECT_EQ(distinct, std::set<std::string>{on_disk->secret});
    }
    EXPECT_FALSE(std::filesystem::exists(folder() / "hub.json.tmp"));
  }
}

}  // namespace
}  // namespace tessivar::clients
