// The workspace file operations through the chat_fs command on temp trees:
// the grant check, the path rule in its Linux forms, the text and
// byte-order-mark rules, tree order and limits, and links acted on as links.
#include "chat_fs/chat_fs.hpp"
#include "chat/chat.hpp"
#include "main_rig.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <fstream>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temp home, with work/root created and granted as a chat folder. The
// operations go through the page command, and most checks compare the whole answer, so error
// wording, key order and number format are all part of what is tested.
class ChatFsTest : public ::testing::Test {
 protected:
  // The grants live in the process and not in the fixture, so they are cleared before a new one is
  // made. The folder has to exist first, since granting a missing path fails.
  void SetUp() override {
    chat::reset_for_tests();
    fs::create_directories(root);
    ASSERT_TRUE(chat::grant_folder(root));
  }
  void TearDown() override { chat::reset_for_tests(); }

  // The command's answer: the value, or the error object.
  main::Answer fs_op(std::string_view op, const nlohmann::json& args, std::optional<fs::path> at = std::nullopt) {
    // The root goes out as the test spells it, not in canonical form. If the page call gives no
    // answer at all, a failed answer stands in for it, so the comparison fails with readable text
    // instead of reading an empty optional.
    auto a = call_page(app, command("chat_fs", {{"root", (at ? *at : root).string()}, {"op", op}, {"args", args}}));
    return a.value_or(main::Answer{false, "no answer"});
  }
  // The expected text is built with chat_fs::error_json, so a test states just the code and the
  // message and does not pin down the JSON shape of an error.
  static main::Answer failed(std::string_view code, std::string_view message) {
    return {false, chat_fs::error_json(chat_fs::error(code, std::string(message)))};
  }
  // Resolved paths come back canonical. Expected values start from this form so that they still
  // match when the temp folder is itself reached through a link.
  std::string canon() const { return fs::canonical(root).string(); }

  TempHome home;
  RecordingApp app;
  // Must stay below home: members are initialised in declaration order, and this one reads
  // home.path().
  fs::path root = home.path() / "work" / "root";
};

TEST_F(ChatFsTest, TheGrantCheckComesFirst) {
  // The folder is created but not granted, so the refusals below come from the lacking grant and
  // not from a missing folder.
  const fs::path other = home.path() / "work" / "other";
  fs::create_directories(other);
  // "nonsense" is no operation, yet it gets E_DENIED too: the grant is judged before the operation
  // name.
  for (const char* op : {"read", "remove", "nonsense"})
    EXPECT_EQ(fs_op(op, {{"path", "x"}}, other), failed("E_DENIED", "This folder was not added to the chat."));
  // Deleting a granted folder ends its grant. Without that, stat on a missing path would be a
  // success with exists false, as MkdirListAndStat shows.
  fs::remove_all(root);
  EXPECT_EQ(fs_op("stat", {{"path", ""}}), failed("E_DENIED", "This folder was not added to the chat."));
  // The dispatcher refuses a missing op before the grant check.
  auto a = call_page(app, command("chat_fs", {{"root", other.string()}, {"args", 1}}));
  EXPECT_EQ(a, rejected("invalid args `op` for command `chat_fs`: command chat_fs missing required key op"));
}

TEST_F(ChatFsTest, UnknownOperationsAndMissingArguments) {
  // Names match by exact case, so "READ" is not "read". The arguments are the number 5 here, and
  // the answer still speaks of the operation, which shows that the name is judged before the
  // arguments are looked at.
  for (const char* op : {"READ", "delete", ""})
    EXPECT_EQ(fs_op(op, 5), failed("E_UNSUPPORTED", std::string("Unsupported file operation: ") + op));
  EXPECT_EQ(fs_op("read", nlohmann::json::object()), failed("E_IO", "Missing argument: path"));
  // A value of the wrong type is reported in the same way as an absent one.
  EXPECT_EQ(fs_op("read", {{"path", 42}}), failed("E_IO", "Missing argument: path"));
  EXPECT_EQ(fs_op("write", {{"path", "a"}}), failed("E_IO", "Missing argument: content"));
  EXPECT_EQ(fs_op("move", {{"to", "a"}}), failed("E_IO", "Missing argument: from"));
}

TEST_F(ChatFsTest, ThePathRuleInItsLinuxForms) {
  put(root / "docs" / "a.md", "A");
  put(root / "x", "X");
  put(root / "lib" / "util.ts", "U");
  // A backslash is an ordinary name character on Linux, so this is one file directly in the root
  // and not a file in a folder "back".
  put(root / "back\\slash", "B");
  const fs::path outside = home.path() / "work" / "outside";
  put(outside / "secret", "S");
  // Both links get followed, and the place they lead to decides: "out" ends beside the root and is
  // refused, "in" ends in docs and is accepted under its real path.
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(root / "docs", root / "in");
  const std::string r = canon();
  // Blanks around the path are trimmed, U+3000 and U+00A0 included. A leading slash does not
  // settle the matter: "/lib/util.ts" names a file this tree has, "/tessivar-no-such-top/a.md"
  // names a top folder found nowhere, and both land inside the root; "/etc/passwd", which the
  // system has and the tree lacks, is refused. Steps upward are fine while they stay inside:
  // "docs/../x" is x, "docs/../../x" is outside.
  const struct {
    std::string path;
    std::optional<std::string> resolved;  // none: outside
  } cases[] = {
      {"", r},
      {".", r},
      {"/", r},
      {" \t/ ", r},
      {"\u3000docs/a.md\u00a0", r + "/docs/a.md"},
      {"docs/a.md", r + "/docs/a.md"},
      {"/docs/a.md", r + "/docs/a.md"},
      {"//docs//./a.md", r + "/docs/a.md"},
      {r + "/docs/a.md", r + "/docs/a.md"},
      {r, r},
      {"docs/../x", r + "/x"},
      {"back\\slash", r + "/back\\slash"},
      {"\\", r + "/\\"},
      {"new/deeper/file.txt", r + "/new/deeper/file.txt"},
      {"in/a.md", r + "/docs/a.md"},
      {"in/..", r},
      {"/tessivar-no-such-top/a.md", r + "/tessivar-no-such-top/a.md"},
      {"/lib/util.ts", r + "/lib/util.ts"},
      {"/etc/passwd", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {" /etc", std::nullopt},
      {outside.string() + "/secret", std::nullopt},
      {r + "/../outside/secret", std::nullopt},
      {"../x", std::nullopt},
      {"docs/../../x", std::nullopt},
      {"out/secret", std::nullopt},
      {"out", std::nullopt},
      {"out/new.txt", std::nullopt},
      {"/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Called directly, because the tests need the absolute path it arrives at. The root is passed
    // in its plain form, and the result must still start with the canonical one.
    auto resolved = chat_fs::resolve(root.string(), c.path);
    if (c.resolved) {
      // An assertion, so the test stops here before the next line reads the value of a failed
      // result.
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(resolved->string(), *c.resolved);
    } else {
      ASSERT_FALSE(resolved);
      // The message quotes the path as it was given: for " /etc" the leading blank is still there,
      // although resolving trims it.
      EXPECT_EQ(resolved.error(),
                chat_fs::error("E_OUTSIDE_ROOT", "Path is outside the workspace and was blocked: " + c.path));
    }
  }
  // A missing root is reported as such, with its own code, before the path is judged.
  EXPECT_EQ(chat_fs::resolve((root / "gone").string(), "x").error(),
            chat_fs::error("E_NOT_FOUND", "Workspace folder does not exist: " + (root / "gone").string()));
  // An absolute path elsewhere on the disk is refused as outside, not looked for inside.
  EXPECT_EQ(
      fs_op("read", {{"path", (outside / "secret").string()}}),
      failed("E_OUTSIDE_ROOT", "Path is outside the workspace and was blocked: " + (outside / "secret").string()));
}

TEST_F(ChatFsTest, TheTextRuleByteTable) {
  // UTF-16 is recognised by its mark, FF FE for little-endian and FE FF for big-endian. 3D D8 00
  // DE after FF FE gives the units D83D DE00, a pair that makes U+1F600, in UTF-8 F0 9F 98 80;
  // half a pair or an odd byte count is refused. Without a mark, a zero byte at offset 8191 means
  // binary, while one at 8192 passes. Literals are split because "A" would otherwise extend the
  // hex escape, and lengths are given because of the embedded zeros.
  const struct {
    std::string bytes;
    std::optional<std::string> text;  // none: E_NOT_UTF8
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A"},
      {std::string("\xFE\xFF\0A", 4), "A"},
      {"\xFF\xFE"
       "A",
       std::nullopt},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       std::nullopt},
      {std::string("\xFF\xFE\x00\xDE", 4), std::nullopt},
      {std::string("\xFF\xFE\x3D\xD8", 4), std::nullopt},
      {"\xEF\xBB\xBF"
       "A",
       "\xEF\xBB\xBF"
       "A"},
      {"\xC3\x28", std::nullopt},
      {"\xFF\xFF", std::nullopt},
      {std::string(8191, 'a') + '\0', std::nullopt},
      {std::string(8192, 'a') + '\0', std::string(8192, 'a') + '\0'},
  };
  const std::string not_text =
      "File is not UTF-8 text (detected binary or legacy encoding); refusing to read as text to avoid corruption.";
  int n = 0;
  for (const auto& c : cases) {
    // Traced before the increment below, so the number in a failure is also the number in the
    // file's name.
    SCOPED_TRACE(n);
    const std::string name = "t" + std::to_string(n++);
    put(root / name, c.bytes);
    auto a = fs_op("read", {{"path", name}});
    if (c.text) {
      // The size counts the bytes on disk, not the decoded text: FF FE 41 00 answers content "A"
      // with size 4.
      EXPECT_EQ(a, value(json::write_compact({{"content", *c.text}, {"size", c.bytes.size()}})));
    } else {
      EXPECT_EQ(a, failed("E_NOT_UTF8", not_text));
    }
    // Base64 skips the text rule, so the rows refused above must be readable this way.
    EXPECT_TRUE(fs_op("read", {{"path", name}, {"encoding", "base64"}}).ok);
  }
  put(root / "b64", std::string("\xFF\xFE"
                                "A",
                                3));
  // FF FE 41 splits into the six-bit values 63, 63, 57 and 1, which are "//5B". The mark stays in
  // the data, and the odd length that is refused as text does not matter.
  EXPECT_EQ(fs_op("read", {{"path", "b64"}, {"encoding", "base64"}}), value(R"({"content":"//5B","size":3})"));
}

TEST_F(ChatFsTest, ReadLimitsAndFailures) {
  put(root / "ten", std::string(10, 'a'));
  put(root / "eleven", std::string(11, 'a'));
  fs::create_directories(root / "dir");
  // The limit is inclusive: 10 bytes pass a limit of 10, and 11 bytes do not.
  EXPECT_TRUE(fs_op("read", {{"path", "ten"}, {"maxBytes", 10}}).ok);
  EXPECT_EQ(fs_op("read", {{"path", "eleven"}, {"maxBytes", 10}}),
            failed("E_TOO_LARGE", "File is too large (11 bytes, limit 10): eleven"));
  // A negative, fractional or textual limit is dropped, not refused. The 11-byte file then reads
  // under the default limit.
  for (const auto& ignored : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("10")})
    EXPECT_TRUE(fs_op("read", {{"path", "eleven"}, {"maxBytes", ignored}}).ok) << ignored;
  EXPECT_EQ(fs_op("read", {{"path", "dir"}}), failed("E_IO", "Not a file: dir"));
  // Two blanks follow the colon because the message repeats the path as given, with its leading
  // blank.
  EXPECT_EQ(fs_op("read", {{"path", " missing"}}), failed("E_NOT_FOUND", "File not found:  missing"));
  // The ceiling on a caller's limit.
  put(root / "big", "");
  // Resizing gives the file its length without writing the data. One byte over the ceiling is
  // 67108864 + 1 = 67108865, the size in the message below.
  fs::resize_file(root / "big", chat_fs::kReadCeiling + 1);
  // The caller asks for 2^40 bytes, but the message names the ceiling as the limit, so a larger
  // wish is cut down to it. Base64 keeps the text rule out of the result.
  EXPECT_EQ(fs_op("read", {{"path", "big"}, {"maxBytes", 1ull << 40}, {"encoding", "base64"}}),
            failed("E_TOO_LARGE", "File is too large (67108865 bytes, limit 67108864): big"));
}

TEST_F(ChatFsTest, TheWriteTable) {
  // The mark of the existing file decides how the new text is stored. A UTF-8 mark at the start of
  // the content is dropped when the file is UTF-16, so the file does not end up with two marks,
  // but it is kept when the old file has none. A lone FF is no mark, so that file is replaced by
  // plain UTF-8.
  const struct {
    std::string before;  // empty: no file
    std::string content;
    std::string after;
  } cases[] = {
      {std::string("\xFF\xFE"
                   "x\0",
                   4),
       "A",
       std::string("\xFF\xFE"
                   "A\0",
                   4)},
      {std::string("\xFE\xFF\0x", 4), "A", std::string("\xFE\xFF\0A", 4)},
      {std::string("\xFF\xFE", 2),
       "\xEF\xBB\xBF"
       "A",
       std::string("\xFF\xFE"
                   "A\0",
                   4)},
      {std::string("\xFF\xFE", 2), "\xF0\x9F\x98\x80", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)},
      {"", "A", "A"},
      {"old",
       "\xEF\xBB\xBF"
       "A",
       "\xEF\xBB\xBF"
       "A"},
      {"\xFF", "A", "A"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "w" + std::to_string(n++);
    // An empty "before" has to leave the name free, so that the row tests a new file and not an
    // existing empty one.
    if (!c.before.empty()) put(root / name, c.before);
    // The count is that of the content as sent, not of what reaches the disk: "A" written into a
    // UTF-16 file answers 1, although the file then holds 4 bytes.
    EXPECT_EQ(fs_op("write", {{"path", name}, {"content", c.content}}),
              value("{\"bytes\":" + std::to_string(c.content.size()) + "}"));
    EXPECT_EQ(slurp(root / name), c.after);
  }
  // A file read and written back keeps its encoding.
  put(root / "u16", std::string("\xFE\xFF\0h\0i", 6));
  auto read = fs_op("read", {{"path", "u16"}});
  ASSERT_TRUE(read.ok);
  // The content carries no mark any more, just "hi". The encoding is found again from the file
  // still on disk, so the same six bytes must come back.
  ASSERT_TRUE(fs_op("write", {{"path", "u16"}, {"content", json::parse(read.json).value()["content"]}}).ok);
  EXPECT_EQ(slurp(root / "u16"), std::string("\xFE\xFF\0h\0i", 6));
}

TEST_F(ChatFsTest, WritePlacesTheFileWholeAndKeepsItsMode) {
  fs::create_directories(root / "dir");
  EXPECT_EQ(fs_op("write", {{"path", "dir"}, {"content", "x"}}), failed("E_IO", "Target is a directory."));
  auto missing = fs_op("write", {{"path", "new/deeper/file.txt"}, {"content", "x"}});
  EXPECT_EQ(missing, failed("E_NOT_FOUND", "No such file or directory (os error 2)"));
  // The refused write must not have created parent folders on its way.
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_TRUE(fs_op("write", {{"path", "new/deeper/file.txt"}, {"content", "x"}, {"createDirs", true}}).ok);
  EXPECT_EQ(slurp(root / "new" / "deeper" / "file.txt"), "x");

  put(root / "script.sh", "old");
  // A new file would not normally get the mode 0750, so it survives the write only if it is
  // carried over from the old file.
  fs::permissions(root / "script.sh", fs::perms(0750), fs::perm_options::replace);
  EXPECT_TRUE(fs_op("write", {{"path", "script.sh"}, {"content", "new"}}).ok);
  EXPECT_EQ(fs::status(root / "script.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(slurp(root / "script.sh"), "new");

  // A write that cannot finish leaves the old content.
  put(root / "ro" / "kept", "old");
  // Without write permission on the folder no name in it can be created or replaced, whatever the
  // mode of the file itself. The write puts a new file in place of the old one, so it must fail
  // here.
  fs::permissions(root / "ro", fs::perms(0500), fs::perm_options::replace);
  // Root is not held back by permission bits, so for that user the write would succeed and the
  // checks would fail.
  if (::geteuid() != 0) {
    auto a = fs_op("write", {{"path", "ro/kept"}, {"content", "new"}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find("\"E_IO\""), std::string::npos) << a.json;
    EXPECT_EQ(slurp(root / "ro" / "kept"), "old");
  }
  // Write permission is given back because a user other than root could not delete the folder's
  // contents without it.
  fs::permissions(root / "ro", fs::perms(0700), fs::perm_options::replace);
  // Through a link inside the root, the file it points to is written.
  put(root / "real.txt", "r");
  fs::create_symlink(root / "real.txt", root / "alias.txt");
  EXPECT_TRUE(fs_op("write", {{"path", "alias.txt"}, {"content", "via"}}).ok);
  // Placing the new file under the link's own name would have replaced the link. It has to be
  // resolved first, so that real.txt is the name written.
  EXPECT_TRUE(fs::is_symlink(root / "alias.txt"));
  EXPECT_EQ(slurp(root / "real.txt"), "via");
}

TEST_F(ChatFsTest, MkdirListAndStat) {
  EXPECT_EQ(fs_op("mkdir", {{"path", "a/b"}}), value("{}"));
  // Making a folder that already exists succeeds. An existing file under that name, as below, does
  // not count as one.
  EXPECT_EQ(fs_op("mkdir", {{"path", "a/b"}}), value("{}"));
  put(root / "file", "12345");
  EXPECT_EQ(fs_op("mkdir", {{"path", "file"}}).ok, false);
  put(root / ".hidden", "");
  fs::create_symlink(root / "a", root / "link");
  auto listed = fs_op("list", {{"path", ""}});
  ASSERT_TRUE(listed.ok);
  auto entries = json::parse(listed.json).value()["entries"];
  // Collected by name, so this check does not depend on the order of the listing. Dotfiles are
  // listed, and a link counts as a file even when it leads to a folder.
  std::map<std::string, std::string> kinds;
  for (const auto& e : entries) kinds[e["name"]] = e["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {".hidden", "file"}, {"a", "dir"}, {"file", "file"}, {"link", "file"}}));
  EXPECT_EQ(fs_op("list", {{"path", "file"}}), failed("E_NOT_FOUND", "Directory not found: file"));
  EXPECT_EQ(fs_op("list", {{"path", "nope"}}), failed("E_NOT_FOUND", "Directory not found: nope"));

  // For stat a missing path is a normal answer and not an error, unlike read and list.
  EXPECT_EQ(fs_op("stat", {{"path", "nope"}}), value(R"({"exists":false})"));
  EXPECT_EQ(fs_op("stat", {{"path", "file"}}), value(R"({"exists":true,"kind":"file","size":5})"));
  EXPECT_TRUE(fs_op("stat", {{"path", "a"}}).json.find(R"("kind":"dir")") != std::string::npos);
}

TEST_F(ChatFsTest, TreeOrderDepthLimitsAndIgnore) {
  put(root / "docs" / "b.txt", "bb");
  put(root / "docs" / "A.txt", "a");
  put(root / "docs" / "sub" / "c.txt", "ccc");
  // Takes its arguments by value because it adds the path to them. An empty {} arrives as JSON
  // null, which becomes an object on the first key assignment.
  auto tree = [&](nlohmann::json args) {
    args["path"] = "docs";
    return fs_op("tree", args);
  };
  // A folder's entry comes directly before its contents, paths count from the workspace root and
  // not from the folder asked for, and folders carry no size.
  EXPECT_EQ(tree({}), value(R"({"entries":[{"kind":"file","path":"docs/A.txt","size":1},)"
                            R"({"kind":"file","path":"docs/b.txt","size":2},{"kind":"dir","path":"docs/sub"},)"
                            R"({"kind":"file","path":"docs/sub/c.txt","size":3}],"truncated":false})"));
  // At depth 1 the subfolder is listed but not entered. Leaving out its contents does not set
  // truncated, which speaks of the entry limit.
  EXPECT_EQ(tree({{"maxDepth", 1}}), value(R"({"entries":[{"kind":"file","path":"docs/A.txt","size":1},)"
                                           R"({"kind":"file","path":"docs/b.txt","size":2},)"
                                           R"({"kind":"dir","path":"docs/sub"}],"truncated":false})"));
  // Depth 0 gives the same three entries as depth 1.
  EXPECT_EQ(json::parse(tree({{"maxDepth", 0}}).json).value()["entries"].size(), 3u);
  EXPECT_EQ(tree({{"maxEntries", 3}}), value(R"({"entries":[{"kind":"file","path":"docs/A.txt","size":1},)"
                                             R"({"kind":"file","path":"docs/b.txt","size":2},)"
                                             R"({"kind":"dir","path":"docs/sub"}],"truncated":true})"));
  // The tree has exactly four entries, so a limit of four leaves nothing out. Reaching the limit
  // is not enough to set truncated; something must be missing.
  EXPECT_EQ(tree({{"maxEntries", 4}}).json.find("\"truncated\":false") != std::string::npos, true);

  fs::create_directories(root / "empty");
  EXPECT_EQ(fs_op("tree", {{"path", "empty"}, {"maxEntries", 0}}), value(R"({"entries":[],"truncated":false})"));
  put(root / "one" / "f", "");
  // With a limit of 0 the one file is left out and truncated is true, while the empty folder above
  // had nothing to lose and stays false.
  EXPECT_EQ(fs_op("tree", {{"path", "one"}, {"maxEntries", 0}}), value(R"({"entries":[],"truncated":true})"));

  put(root / "p" / "node_modules" / "x.js", "");
  put(root / "p" / "Node_Modules" / "y.js", "");
  put(root / "p" / ".git" / "HEAD", "");
  put(root / "p" / "src" / "node_modules", "");
  auto paths_of = [&](const nlohmann::json& args) {
    std::vector<std::string> out;
    auto answer = json::parse(fs_op("tree", args).json).value();
    for (const auto& e : answer["entries"]) out.push_back(e["path"]);
    return out;
  };
  // The 5 in the ignore list is passed over, and names match by case, so Node_Modules stays. The
  // limit of 4 ends the list just before p/src, which would be the fifth entry.
  EXPECT_EQ(paths_of({{"path", "p"}, {"ignore", nlohmann::json::array({"node_modules", 5})}, {"maxEntries", 4}}),
            (std::vector<std::string>{"p/.git", "p/.git/HEAD", "p/Node_Modules", "p/Node_Modules/y.js"}));
  // The ignored name applies at any depth and to files too: p/src is listed, but the file
  // node_modules inside it is not. Dropping .git also drops what it contains.
  EXPECT_EQ(paths_of({{"path", "p"}, {"ignore", nlohmann::json::array({"node_modules"})}, {"ignoreDotfiles", true}}),
            (std::vector<std::string>{"p/Node_Modules", "p/Node_Modules/y.js", "p/src"}));
  EXPECT_EQ(paths_of({{"path", "/"}, {"maxDepth", 1}, {"ignore", nlohmann::json::array({"docs", "empty", "one"})}}),
            (std::vector<std::string>{"p"}));

  EXPECT_EQ(fs_op("tree", {{"path", "docs/A.txt"}}), failed("E_NOT_FOUND", "Directory not found: docs/A.txt"));
  // A link to a folder is a file entry and is not entered.
  fs::create_directory_symlink(root / "docs", root / "q");
  auto q = json::parse(fs_op("tree", {{"path", ""}, {"maxDepth", 1}}).json).value()["entries"];
  // Becomes true when q is listed and its kind is file, so a missing entry fails the test as well
  // as a wrong kind.
  bool seen = false;
  for (const auto& e : q)
    if (e["path"] == "q") seen = e["kind"] == "file";
  EXPECT_TRUE(seen);
}

TEST_F(ChatFsTest, TheWalkGoesDeepOnItsOwnStackUpToTheCeiling) {
  fs::path deep = root;
  // One folder per level, so the number of entries equals the depth reached. The 80 levels must
  // not be fewer than kDepthCeiling, or the tree would end before the ceiling does.
  for (int i = 0; i < 80; ++i) deep /= "d";
  fs::create_directories(deep);
  auto a = fs_op("tree", {{"path", ""}, {"maxDepth", 1000}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.json).value()["entries"].size(), chat_fs::kDepthCeiling);
}

TEST_F(ChatFsTest, MoveAndRemove) {
  EXPECT_EQ(fs_op("move", {{"from", "nope"}, {"to", "x"}}), failed("E_NOT_FOUND", "Source not found."));
  put(root / "a.txt", "a");
  put(root / "b.txt", "b");
  // Moving creates the missing parents of the target by itself, whereas write needs createDirs for
  // that.
  EXPECT_EQ(fs_op("move", {{"from", "a.txt"}, {"to", "deep/er/a.txt"}}), value("{}"));
  EXPECT_EQ(slurp(root / "deep" / "er" / "a.txt"), "a");
  // An existing target file is replaced without an error.
  EXPECT_EQ(fs_op("move", {{"from", "deep/er/a.txt"}, {"to", "b.txt"}}), value("{}"));
  EXPECT_EQ(slurp(root / "b.txt"), "a");
  EXPECT_EQ(fs_op("move", {{"from", "../x"}, {"to", "b"}}).json.find("E_OUTSIDE_ROOT") != std::string::npos, true);

  // Five spellings of the root, relative and absolute, must all be refused; if one got through,
  // the tree would be gone for the rest of the test.
  for (const std::string& path : std::vector<std::string>{"", ".", "/", canon(), canon() + "/"})
    EXPECT_EQ(fs_op("remove", {{"path", path}}), failed("E_DENIED", "The workspace root cannot be deleted."));
  // Removing what is not there succeeds, so a repeated remove does no harm.
  EXPECT_EQ(fs_op("remove", {{"path", "nope"}}), value("{}"));
  put(root / "full" / "f", "f");
  auto refused = fs_op("remove", {{"path", "full"}});
  EXPECT_EQ(refused, failed("E_IO", "Directory not empty (os error 39)"));
  EXPECT_TRUE(fs::exists(root / "full" / "f"));
  EXPECT_EQ(fs_op("remove", {{"path", "full"}, {"recursive", true}}), value("{}"));
  EXPECT_FALSE(fs::exists(root / "full"));
  EXPECT_EQ(fs_op("remove", {{"path", "b.txt"}}), value("{}"));
  EXPECT_FALSE(fs::exists(root / "b.txt"));
}

TEST_F(ChatFsTest, ALinkToAFolderIsRemovedAndMovedAsALink) {
  put(root / "real" / "keep.txt", "kept");
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(fs_op("remove", {{"path", "link"}, {"recursive", true}}), value("{}"));
  // Asks about the link itself. fs::exists would follow it and so report on the target.
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(slurp(root / "real" / "keep.txt"), "kept");

  fs::create_directory_symlink(root / "real", root / "link2");
  EXPECT_EQ(fs_op("move", {{"from", "link2"}, {"to", "moved/link2"}}), value("{}"));
  EXPECT_TRUE(fs::is_symlink(root / "moved" / "link2"));
  EXPECT_EQ(slurp(root / "real" / "keep.txt"), "kept");
  // symlink_status does not follow links, so this shows that the real folder is still in its place
  // and was not swapped for a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "real")));

  // A link leading out of the root can be removed, never followed.
  const fs::path outside = home.path() / "work" / "outside";
  put(outside / "secret", "s");
  fs::create_directory_symlink(outside, root / "out");
  // Going through the link is refused, but the link as the last part of the path is accepted on
  // the next line. Remove therefore cannot use the plain path rule, under which "out" alone is
  // already outside.
  EXPECT_EQ(fs_op("remove", {{"path", "out/secret"}}).json.find("E_OUTSIDE_ROOT") != std::string::npos, true);
  EXPECT_EQ(fs_op("remove", {{"path", "out"}, {"recursive", true}}), value("{}"));
  EXPECT_EQ(slurp(outside / "secret"), "s");
}

TEST_F(ChatFsTest, SystemErrorsAreClassified) {
  EXPECT_EQ(chat_fs::from_io(ENOENT).code, "E_NOT_FOUND");
  EXPECT_EQ(chat_fs::from_io(ENOTDIR).code, "E_NOT_FOUND");
  EXPECT_EQ(chat_fs::from_io(EACCES), chat_fs::error("E_IO", "Permission denied (os error 13)"));
  put(root / "file", "");
  // The parent is a regular file, so the system answers ENOTDIR, number 20, and the write reports
  // it under the same code as a missing path.
  EXPECT_EQ(fs_op("write", {{"path", "file/x"}, {"content", ""}}),
            failed("E_NOT_FOUND", "Not a directory (os error 20)"));
}

}  // namespace
}  // namespace tessivar::testing
