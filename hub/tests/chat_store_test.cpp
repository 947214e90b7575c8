// The chat's saved conversations, granted folders, own folders, handed files
// and imports, through the page commands on a temp home.
#include "chat/chat.hpp"
#include "main_rig.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// Each test has its own home, and the store below it starts out absent. Resetting the chat state
// in the middle of a test stands for a restart: what was held in memory is dropped, and what is on
// disk is read again.
class ChatStoreTest : public ::testing::Test {
 protected:
  // Both resets clear state that belongs to the process and would outlast a test. The cached
  // location in particular would go on naming the data folder of an earlier home.
  void SetUp() override {
    paths::reset_location_cache_for_tests();
    chat::reset_for_tests();
  }
  void TearDown() override {
    chat::reset_for_tests();
    paths::reset_location_cache_for_tests();
  }
  std::optional<main::Answer> call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_page(app, command(name, args));
  }
  fs::path chat_dir() const { return home.path() / ".tessivar" / "hub-chat"; }
  fs::path conversation(const std::string& id) const { return chat_dir() / "conversations" / (id + ".json"); }
  // Creates the folder as a side effect of naming it, so a test that needs a missing path has to
  // build it by hand.
  fs::path work(const std::string& name) const {
    fs::create_directories(home.path() / "work" / name);
    return home.path() / "work" / name;
  }

  TempHome home;
  RecordingApp app;
};

TEST_F(ChatStoreTest, ChatIdsAreCheckedBeforeAnyFileIsTouched) {
  // Accepted are 1 to 64 characters from ASCII letters, digits, "_" and "-". The id becomes a file
  // and folder name, so separators and dots are refused, and with the dots "..". The letter é
  // fails as well, being two bytes outside ASCII.
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), true},
      {"Az09_-", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"a\\b", false},
      {"a/b", false},
      {"..", false},
      {"\xc3\xa9", false},
      {"a:b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(chat::check_id(c.id).ok(), c.ok);
    // The workspace call comes last on purpose for the count at the end: delete removes a chat's
    // files folder, so in another order the good ids would leave none behind.
    for (const char* name : {"chat_load", "chat_delete", "chat_workspace"}) {
      auto a = call(name, {{"id", c.id}});
      if (!c.ok) EXPECT_EQ(a, rejected("Unknown chat.")) << name;
    }
    if (!c.ok) {
      EXPECT_EQ(call("chat_save", {{"id", c.id}, {"conversation", 1}}), rejected("Unknown chat."));
      // "/x" was never handed to the chat, which has a refusal of its own. Getting "Unknown chat."
      // shows that the id is judged first.
      EXPECT_EQ(call("chat_import", {{"id", c.id}, {"path", "/x"}}), rejected("Unknown chat."));
    }
  }
  // Only the good ids' workspaces were made.
  EXPECT_FALSE(fs::exists(chat_dir() / "conversations"));
  // Two ids in the table are good, hence two folders. A bad id that got as far as the disk would
  // raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(chat_dir() / "files"), {}), 2);
}

TEST_F(ChatStoreTest, SaveWritesCompactSortedBytesAndLoadReadsThemBack) {
  EXPECT_EQ(
      call("chat_save", {{"id", "c1"}, {"conversation", json::parse(R"({"b":1,"a":{"z":[1.5,-2],"y":"é"}})").value()}}),
      value("null"));
  // Keys are sorted at each level, there are no blanks, and é is stored as UTF-8 and not as an
  // escape.
  EXPECT_EQ(slurp(conversation("c1")), R"({"a":{"y":"é","z":[1.5,-2]},"b":1})");
  EXPECT_EQ(call("chat_load", {{"id", "c1"}}), value(R"({"a":{"y":"é","z":[1.5,-2]},"b":1})"));
  // Folders 0700, the file 0600, nothing left beside it.
  EXPECT_EQ(mode_of(chat_dir()), 0700u);
  EXPECT_EQ(mode_of(chat_dir() / "conversations"), 0700u);
  // The modes are stated exactly, so the result must not depend on the umask of the process.
  EXPECT_EQ(mode_of(conversation("c1")), 0600u);
  EXPECT_FALSE(fs::exists(chat_dir() / "conversations" / "c1.json.tmp"));

  // Any whole JSON value loads, not just an object, and comes back in compact form. A byte-order
  // mark, text after the value or invalid UTF-8 turns the answer into null. 18446744073709551615
  // is 2^64 - 1 and must come back digit by digit, which a detour through a double would not give.
  const struct {
    std::string bytes;
    std::string loads;
  } files[] = {
      {"[1,2]", "[1,2]"},         {" \t\n{\"a\":1}\r\n", R"({"a":1})"},
      {"null", "null"},           {"{bad", "null"},
      {"\xEF\xBB\xBF{}", "null"}, {"{} x", "null"},
      {"\"\xff\"", "null"},       {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.bytes);
    put(conversation("f"), f.bytes);
    EXPECT_EQ(call("chat_load", {{"id", "f"}}), value(f.loads));
  }
  // A chat never saved also answers null, so a caller cannot tell it from a damaged file.
  EXPECT_EQ(call("chat_load", {{"id", "never"}}), value("null"));
}

TEST_F(ChatStoreTest, TheSizeLimitIsCheckedOnTheCompactBytesBeforeTheDisk) {
  // "<filler>" in quotes: the compact form is the text plus two bytes.
  const std::size_t limit = chat::kConversationLimit;
  // limit - 1 letters and two quotes make limit + 1 bytes, one too many.
  EXPECT_EQ(call("chat_save", {{"id", "big"}, {"conversation", std::string(limit - 1, 'x')}}),
            rejected("This chat is too long to save. Start a new one."));
  EXPECT_FALSE(fs::exists(chat_dir())) << "a refused first save creates no folder";

  // limit - 2 letters and two quotes make exactly the limit, which is still allowed.
  EXPECT_EQ(call("chat_save", {{"id", "big"}, {"conversation", std::string(limit - 2, 'x')}}), value("null"));
  EXPECT_EQ(fs::file_size(conversation("big")), limit);
  // Another letter than before, so an overwrite, even a partial one from the start, would show.
  EXPECT_EQ(call("chat_save", {{"id", "big"}, {"conversation", std::string(limit - 1, 'y')}}),
            rejected("This chat is too long to save. Start a new one."));
  // Index 0 is the opening quote, so index 1 is the first letter of the stored text.
  EXPECT_EQ(slurp(conversation("big"))[1], 'x') << "the previous file stays";
}

TEST_F(ChatStoreTest, ASaveThatCannotWriteAnswersTheSystemsMessage) {
  // A file in the folder's place makes the save fail for root too, which taking away permissions
  // would not do.
  put(chat_dir() / "conversations", "a file where the folder goes");
  auto a = call("chat_save", {{"id", "c"}, {"conversation", 1}});
  ASSERT_TRUE(a && !a->ok);
  // Just the system suffix is looked for, so the test does not depend on which error number the
  // save runs into.
  EXPECT_NE(a->json.find("(os error "), std::string::npos) << a->json;
}

TEST_F(ChatStoreTest, ListSkipsWhatItCannotUseAndSortsNewestFirst) {
  EXPECT_EQ(call("chat_list"), value("[]"));
  EXPECT_FALSE(fs::exists(chat_dir() / "conversations")) << "listing creates nothing";

  const fs::path dir = chat_dir() / "conversations";
  put(dir / "five.json", R"({"id":"five","title":"Five","updatedAt":5})");
  put(dir / "three.json", R"({"id":"three","updatedAt":3,"title":"Three"})");
  // The file is named a but holds the id b: the list takes the id from the content and not from
  // the file name.
  put(dir / "a.json", R"({"id":"b","title":"named b","updatedAt":5})");
  // From here on come times that do not serve as a sort key: a fraction, a text, a negative number
  // and none at all. Such chats are listed all the same, after the ones with a usable time.
  put(dir / "half.json", R"({"id":"half","updatedAt":1.5})");
  put(dir / "text.json", R"({"id":"text","updatedAt":"9"})");
  put(dir / "neg.json", R"({"id":"neg","updatedAt":-1})");
  put(dir / "none.json", R"({"id":"none"})");
  // Valid JSON that is no object is still listed, with null in all three fields; the array below
  // is treated alike.
  put(dir / "str.json", R"("just text")");
  put(dir / "arr.json", R"([1])");
  // Three of these four names are overwritten below with valid content, so they must be skipped
  // for their names alone. Their time of 99 would put them at the top if they were let in.
  // bad.json stays broken and is skipped for its content.
  for (const char* skipped : {"x.json.tmp", "x.JSON", ".json", "bad.json"}) put(dir / skipped, "{");
  put(dir / "x.json.tmp", R"({"id":"tmp","updatedAt":99})");
  put(dir / "x.JSON", R"({"id":"upper","updatedAt":99})");
  put(dir / ".json", R"({"id":"dot","updatedAt":99})");
  fs::create_directories(dir / "folder.json");
  put(dir / "locked.json", R"({"id":"locked","updatedAt":99})");
  // Unreadable for its owner, so it must be left out without failing the whole list. The FIFO
  // below is a trap of another kind: a plain open for reading waits for a writer and would hang
  // the listing.
  fs::permissions(dir / "locked.json", fs::perms::none);
  ::mkfifo((dir / "fifo.json").c_str(), 0600);

  auto a = call("chat_list");
  ASSERT_TRUE(a && a->ok);
  auto list = json::parse(a->json).value();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"].is_string() ? s["id"].get<std::string>() : "null");
  if (::geteuid() == 0) std::erase(ids, "locked");  // root reads it anyway
  // Nine are left: b, five and three with usable times, then half, text, neg, none and the two
  // values that are no objects. Asserted, because the slices below need at least three entries.
  ASSERT_EQ(ids.size(), 9u) << a->json;
  // The two 5s keep the listing's order between them; the unkeyed tail too.
  std::vector<std::string> keyed(ids.begin(), ids.begin() + 3);
  // Sorts just the first two, which share the time 5 and may come in either order. The third place
  // stays as listed and must be three.
  std::sort(keyed.begin(), keyed.begin() + 2);
  EXPECT_EQ(keyed, (std::vector<std::string>{"b", "five", "three"}));
  std::vector<std::string> tail(ids.begin() + 3, ids.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"half", "neg", "none", "null", "null", "text"}));
  // Each summary is id, title, updatedAt, copied whatever their type.
  for (const auto& s : list) {
    EXPECT_EQ(s.size(), 3u);
    if (s["id"] == "b") EXPECT_EQ(json::write_compact(s), R"({"id":"b","title":"named b","updatedAt":5})");
    // The text "9" is copied into the summary as it is, although it did not count as a time for
    // sorting.
    if (s["id"] == "text") EXPECT_EQ(json::write_compact(s), R"({"id":"text","title":null,"updatedAt":"9"})");
  }
  EXPECT_NE(a->json.find(R"({"id":null,"title":null,"updatedAt":null})"), std::string::npos);
}

TEST_F(ChatStoreTest, EqualTimesKeepTheListingOrder) {
  const fs::path dir = chat_dir() / "conversations";
  // All times are equal, so sorting must be stable. Twenty matters: std::sort in libstdc++ handles
  // up to 16 elements by insertion alone, which can keep equal ones in order by chance, so a
  // smaller set would prove little.
  for (int i = 0; i < 20; ++i)
    put(dir / ("c" + std::to_string(i) + ".json"), "{\"id\":\"c" + std::to_string(i) + "\",\"updatedAt\":7}");
  std::vector<std::string> listed;
  // The expected order is whatever the file system gives for this folder, which is left unchanged
  // until the list is taken.
  for (const auto& e : fs::directory_iterator(dir)) listed.push_back(e.path().stem().string());
  auto list = json::parse(call("chat_list")->json).value();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"]);
  EXPECT_EQ(ids, listed);
}

TEST_F(ChatStoreTest, DeleteRemovesTheConversationAndTheFilesFolderButNotWhatLinksReach) {
  // Deleting a chat that does not exist succeeds, the first time and again.
  EXPECT_EQ(call("chat_delete", {{"id", "c"}}), value("null"));
  EXPECT_EQ(call("chat_delete", {{"id", "c"}}), value("null"));

  ASSERT_EQ(call("chat_save", {{"id", "c"}, {"conversation", 1}}), value("null"));
  const fs::path outside = work("keep");
  put(outside / "precious.txt", "keep me");
  put(chat_dir() / "files" / "c" / "sub" / "a.txt", "a");
  // The recursive removal has to take away this link itself; following it would delete
  // precious.txt outside the store.
  fs::create_directory_symlink(outside, chat_dir() / "files" / "c" / "link");
  put(chat_dir() / "conversations" / "c.json.tmp", "left");
  EXPECT_EQ(call("chat_delete", {{"id", "c"}}), value("null"));
  EXPECT_FALSE(fs::exists(conversation("c")));
  EXPECT_FALSE(fs::exists(chat_dir() / "files" / "c"));
  EXPECT_EQ(slurp(outside / "precious.txt"), "keep me");
  // Delete goes by the exact conversation name, so a temporary file beside it is left alone.
  EXPECT_TRUE(fs::exists(chat_dir() / "conversations" / "c.json.tmp"));
  EXPECT_EQ(call("chat_load", {{"id", "c"}}), value("null"));
}

TEST_F(ChatStoreTest, GrantsHoldByComponentsAndOnlyForWhatExists) {
  const fs::path w = work("Work");
  fs::create_directories(w / "a");
  put(w / "a" / "b.txt", "b");
  // Shares its first letters with Work but is another folder, so a comparison by text prefix would
  // let it in. It has to exist, or it would be refused just for being missing.
  work("Work2");
  const fs::path out = work("out");
  fs::create_directory_symlink(out, w / "leads-out");

  ASSERT_TRUE(chat::grant_folder(w));
  // A path is resolved before it is compared, so "a/../a" holds while "leads-out" counts as the
  // folder it points to. A missing file is not granted even below a granted folder, and a grant
  // does not reach up to the parent.
  const struct {
    fs::path path;
    bool granted;
  } cases[] = {
      {w, true},
      {w / "a" / "b.txt", true},
      {w / "a" / ".." / "a", true},
      {home.path() / "work" / "Work2", false},
      {home.path() / "work", false},
      {home.path() / "work" / "work", false},
      {w / "missing.txt", false},
      {w / "leads-out", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::folder_granted(c.path), c.granted) << c.path;
  auto missing = chat::grant_folder(w / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open " + (w / "nope").string() + ": No such file or directory (os error 2)");
}

TEST_F(ChatStoreTest, FoldersFileHoldsTheCanonicalSetAndIsWrittenOnlyWhenItGrows) {
  const fs::path b = work("b"), a = work("a");
  fs::create_directory_symlink(a, home.path() / "work" / "to-a");
  ASSERT_EQ(chat::grant_folder(b).value(), b);
  // The answer is the path as given, here the link, while the stored grant is the folder behind
  // it.
  ASSERT_EQ(chat::grant_folder(home.path() / "work" / "to-a").value(), home.path() / "work" / "to-a");
  const fs::path file = chat_dir() / "folders.json";
  const std::string canon_a = fs::canonical(a).string(), canon_b = fs::canonical(b).string();
  // b was granted first, yet a stands first: the file is sorted, not in the order of granting.
  EXPECT_EQ(slurp(file), "[\n  \"" + canon_a + "\",\n  \"" + canon_b + "\"\n]");
  EXPECT_EQ(mode_of(file), 0600u);

  // An idempotent grant leaves the file untouched.
  put(file, "marker");
  ASSERT_TRUE(chat::grant_folder(a));
  // Any rewrite would have replaced the marker. The grant of a already existed, made through the
  // link, so the set did not grow.
  EXPECT_EQ(slurp(file), "marker");

  // A new start reads the file once; a malformed one is an empty set that
  // the next grant replaces.
  chat::reset_for_tests();
  EXPECT_FALSE(chat::folder_granted(a));
  const fs::path c = work("c");
  ASSERT_TRUE(chat::grant_folder(c));
  // The marker was read as an empty set after the reset, so a and b are gone and the file now
  // holds c alone.
  EXPECT_EQ(slurp(file), "[\n  \"" + fs::canonical(c).string() + "\"\n]");

  chat::reset_for_tests();
  EXPECT_TRUE(chat::folder_granted(c));
  EXPECT_FALSE(chat::folder_granted(a));
  // All three are valid JSON but not a plain list of strings. They must be read without a failure
  // and leave c without its grant.
  for (const char* malformed : {"[\"/x\", 5]", "{}", "\"/x\""}) {
    put(file, malformed);
    chat::reset_for_tests();
    EXPECT_FALSE(chat::folder_granted(c)) << malformed;
  }
}

TEST_F(ChatStoreTest, AFolderWhoseNameIsNotUtf8StaysGrantedAndOutOfTheFile) {
  // The byte FF occurs nowhere in valid UTF-8, so this name has no exact form as a JSON string.
  const fs::path odd = work("odd\xff"), fine = work("fine");
  ASSERT_TRUE(chat::grant_folder(fine));
  ASSERT_TRUE(chat::grant_folder(odd));
  EXPECT_TRUE(chat::folder_granted(odd / "."));
  // The odd name is left out without spoiling the entry beside it. Its grant lives in memory
  // alone, so it would not outlast a restart.
  EXPECT_EQ(slurp(chat_dir() / "folders.json"), "[\n  \"" + fs::canonical(fine).string() + "\"\n]");
}

TEST_F(ChatStoreTest, OwnFoldersAreTheHomeRootTheMovedRootAndWhatHoldsThem) {
  const fs::path root = home.path() / ".tessivar";
  fs::create_directories(root / "hub-chat");
  const fs::path moved = work("moved");
  // Unlike a grant, this holds for a path that does not exist yet, such as "not-yet". The home and
  // "/" count as own because they contain the root, while ".tessivar2" merely begins with the same
  // letters.
  const struct {
    fs::path path;
    bool own;
  } plain[] = {
      {root, true}, {root / "hub-chat", true}, {root / "not-yet", true}, {home.path(), true},
      {"/", true},  {work("x"), false},        {moved, false},           {home.path() / ".tessivar2", false},
  };
  for (const auto& c : plain) EXPECT_EQ(chat::is_own_folder(c.path), c.own) << c.path;

  put(root / "location.json", "{\"root\":" + json::string_text(moved.string()) + "}");
  // The location is cached once read, so without this the new location.json would go unnoticed.
  paths::reset_location_cache_for_tests();
  fs::create_directories(moved / "Data");
  EXPECT_TRUE(chat::is_own_folder(moved));
  EXPECT_TRUE(chat::is_own_folder(moved / "Data"));
  // Was not special before; it counts now because it contains the moved root. Its other child x
  // still does not.
  EXPECT_TRUE(chat::is_own_folder(home.path() / "work"));
  EXPECT_FALSE(chat::is_own_folder(work("x")));
}

TEST_F(ChatStoreTest, PickFolderRefusesOwnFoldersAndAnswersThePathAsChosen) {
  // No choice is set, which is how a cancelled dialog looks: the answer is null and not an error.
  EXPECT_EQ(call("chat_pick_folder"), value("null"));
  app.dialog_choice = home.path();
  EXPECT_EQ(call("chat_pick_folder"),
            rejected("Tessivar's own folder, or a folder that contains it, can't be added to a chat."));
  const fs::path real = work("real");
  fs::create_directory_symlink(real, home.path() / "work" / "alias");
  app.dialog_choice = home.path() / "work" / "alias";
  EXPECT_EQ(call("chat_pick_folder"), value(json::string_text(app.dialog_choice->string())));
  // The page gets the link's path, but the grant is for the folder behind it, so the real path is
  // covered as well.
  EXPECT_TRUE(chat::folder_granted(real));
  auto dialogs = app.dialogs();
  // The cancelled and the refused call each showed a dialog too, which makes three.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "Add a folder to this chat");
  EXPECT_EQ(dialogs[0].kind, app::DialogKind::PickFolder);
}

TEST_F(ChatStoreTest, PickFilesKeepsRegularFilesOutsideOwnFolders) {
  EXPECT_EQ(call("chat_pick_files"), value("[]"));
  const fs::path w = work("w");
  put(w / "one.txt", "1");
  put(w / "two.txt", "2");
  put(home.path() / ".tessivar" / "secret.json", "{}");
  // The folder, the missing file and the file in the store's own folder are dropped without an
  // error. The other two keep the order of the choice, two.txt before one.txt.
  app.dialog_choices = {w / "two.txt", w, w / "missing", home.path() / ".tessivar" / "secret.json", w / "one.txt"};
  EXPECT_EQ(call("chat_pick_files"),
            value(json::write_compact(nlohmann::json{(w / "two.txt").string(), (w / "one.txt").string()})));
  // Picked files are remembered in the same way as dropped ones, and that is what chat_import asks
  // for.
  EXPECT_TRUE(chat::was_dropped(w / "one.txt"));
  EXPECT_FALSE(chat::was_dropped(w));
  auto dialogs = app.dialogs();
  EXPECT_EQ(dialogs.back().title, "Attach files to this chat");
  EXPECT_EQ(dialogs.back().kind, app::DialogKind::PickFiles);
  EXPECT_FALSE(dialogs.back().filter);
}

TEST_F(ChatStoreTest, DropsGrantFoldersRememberFilesAndSkipTheRest) {
  const fs::path w = work("w"), folder = work("dropped");
  put(w / "a.txt", "a");
  put(w / "b.txt", "b");
  ::mkfifo((w / "fifo").c_str(), 0600);
  // The store's own folder, the missing path and the FIFO are left out of the payload without
  // failing the drop.
  const std::string payload =
      chat::take_drop({folder, w / "a.txt", home.path() / ".tessivar", w / "missing", w / "fifo", w / "b.txt"});
  EXPECT_EQ(payload, json::write_compact(nlohmann::json{{"files", {(w / "a.txt").string(), (w / "b.txt").string()}},
                                                        {"folders", {folder.string()}}}));
  EXPECT_TRUE(chat::folder_granted(folder));
  // Dropping a file hands over that file and gives no access to the folder it lies in.
  EXPECT_FALSE(chat::folder_granted(w));
  EXPECT_EQ(chat::take_drop({}), R"({"files":[],"folders":[]})");

  chat::on_dropped(app, {w / "a.txt"});
  auto log = app.log();
  // Earlier steps may have logged something as well, so the test looks at the last two entries:
  // the drag state ends first, then the drop is sent.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "event chat:drag false");
  // The empty list is spelled out, because {} would become JSON null and not an array.
  EXPECT_EQ(log.back(), "event chat:drop " + json::write_compact(nlohmann::json{{"files", {(w / "a.txt").string()}},
                                                                                {"folders", nlohmann::json::array()}}));
}

TEST_F(ChatStoreTest, WorkspaceCreatesGrantsAndAnswersTheSameFolderEachTime) {
  const std::string expected = (chat_dir() / "files" / "c1").string();
  EXPECT_EQ(call("chat_workspace", {{"id", "c1"}}), value(json::string_text(expected)));
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_TRUE(chat::folder_granted(expected));
  // Kept to show that the second call adds nothing to the granted folders. The file put beside it
  // shows that an existing workspace is not emptied.
  const std::string file = slurp(chat_dir() / "folders.json");
  put(expected + "/kept.txt", "k");
  EXPECT_EQ(call("chat_workspace", {{"id", "c1"}}), value(json::string_text(expected)));
  EXPECT_EQ(slurp(chat_dir() / "folders.json"), file);
  EXPECT_TRUE(fs::exists(expected + "/kept.txt"));
}

TEST_F(ChatStoreTest, ImportCopiesHandedFilesUnderFreeNames) {
  const fs::path w = work("w");
  // The file does not exist yet, and still the refusal is about not having been dropped: the
  // remembered files are asked before the disk.
  EXPECT_EQ(call("chat_import", {{"id", "c"}, {"path", (w / "report.pdf").string()}}),
            rejected("Only files dropped on the chat can be added."));
  // The number goes before the last extension and starts at 2, so archive.tar.gz becomes
  // "archive.tar (2).gz". A leading dot starts no extension, which gives ".env (2)".
  const struct {
    std::string name;
    std::vector<std::string> stored;
  } cases[] = {
      {"report.pdf", {"report.pdf", "report (2).pdf", "report (3).pdf"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (2).gz"}},
      {".env", {".env", ".env (2)"}},
      {"README", {"README", "README (2)"}},
  };
  for (const auto& c : cases) {
    put(w / c.name, "bytes of " + c.name);
    // Gives the source the mode 0704, so the 0600 checked below cannot have been copied from it.
    fs::permissions(w / c.name, fs::perms::owner_all | fs::perms::others_read);
    // Dropped once and imported up to three times: importing does not use up the remembered file.
    chat::take_drop({w / c.name});
    for (const auto& stored : c.stored) {
      EXPECT_EQ(call("chat_import", {{"id", "c"}, {"path", (w / c.name).string()}}), value(json::string_text(stored)));
      const fs::path copy = chat_dir() / "files" / "c" / stored;
      EXPECT_EQ(slurp(copy), "bytes of " + c.name);
      EXPECT_EQ(mode_of(copy), 0600u);
    }
  }
  EXPECT_TRUE(chat::folder_granted(chat_dir() / "files" / "c"));
  // A remembered file that has gone since.
  fs::remove(w / "README");
  // Still remembered, so it gets past the first check, and the system's own message comes back.
  auto gone = call("chat_import", {{"id", "c"}, {"path", (w / "README").string()}});
  EXPECT_EQ(gone, rejected("No such file or directory (os error 2)"));
  // The same path written another way was never handed.
  EXPECT_EQ(call("chat_import", {{"id", "c"}, {"path", (w / "." / "report.pdf").string()}}),
            rejected("Only files dropped on the chat can be added."));
}

TEST_F(ChatStoreTest, ImportTakesFilesUpToFiftyMebibytes) {
  const fs::path w = work("w");
  for (std::uint64_t size : {chat::kImportLimit, chat::kImportLimit + 1}) {
    const fs::path file = w / ("f" + std::to_string(size));
    put(file, "");
    fs::resize_file(file, size);  // sparse
    // Remembers the file directly, without a drop or a dialog.
    chat::remember_file(file);
    auto a = call("chat_import", {{"id", "c"}, {"path", file.string()}});
    // The limit itself is allowed and one byte more is refused.
    if (size == chat::kImportLimit) {
      EXPECT_EQ(a, value(json::string_text(file.filename().string())));
      EXPECT_EQ(fs::file_size(chat_dir() / "files" / "c" / file.filename()), size);
    } else {
      EXPECT_EQ(a, rejected("Files up to 50 MB can be added to a chat."));
    }
  }
}

TEST_F(ChatStoreTest, OpenChatShowsTheWindowAndNavigates) {
  EXPECT_EQ(call("open_chat"), value("null"));
  auto log = app.log();
  // The whole log is compared, so the order counts: the window is brought up before the page is
  // told to navigate, and nothing else is sent.
  EXPECT_EQ(log, (std::vector<std::string>{"show", "unminimize", "focus", "event hub:visible true",
                                           "event hub:navigate \"newchat\""}));
  app.has_window = false;
  // Without a window the command is refused, not answered with null as if it had worked.
  EXPECT_EQ(call("open_chat"), rejected("The Hub window is not open."));
}

}  // namespace
}  // namespace tessivar::testing
