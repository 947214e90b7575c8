// The chat's folder listing, peek and open on temp trees: open through a
// fake xdg-open first on PATH and a fake file manager on a test session bus
// (in a child process, as a process keeps its first session bus).
#include "chat/chat.hpp"
#include "chat_fs/chat_fs.hpp"
#include "main/command_table.hpp"
#include "main_rig.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#ifndef TESSIVAR_FAKE_FILE_MANAGER_BIN
#error "the build names the fake file manager"
#endif

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the last-write time in seconds since 1970 (negative: before).
void set_mtime(const fs::path& p, long long seconds) {
  // UTIME_OMIT leaves the access time as it is. The nanoseconds are zero, so the milliseconds in
  // the listing come out whole: 2'000'000 seconds reads as 2000000000.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  // Without AT_SYMLINK_NOFOLLOW, setting the time of a link would change the folder it points to.
  // A failed assertion returns from this helper, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file that does not exist yet gives an empty list, so a caller can poll it before the first
// line is written.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ChatDeskTest : public ::testing::Test {
 protected:
  // Grants are kept outside the fixture object, so they are cleared both before and after each
  // test; otherwise a grant could carry over into the next one.
  void SetUp() override {
    chat::reset_for_tests();
    fs::create_directories(root);
    ASSERT_TRUE(chat::grant_folder(root));
    fs::create_directories(bin);
    // The script writes one line per argument, so a name with a space stays on one line and a
    // second argument would show as an extra one. The temporary stream closes at the end of the
    // statement, so the script is complete before anything runs it.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
    // The stream creates the file without an execute bit, and a search along PATH would then pass
    // over it to a real xdg-open.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { chat::reset_for_tests(); }
  std::optional<main::Answer> call(std::string_view name, const nlohmann::json& args) {
    return call_page(app, command(name, args));
  }
  // The opener is a process of its own and may write after the answer has come, hence the polling.
  // On a timeout the last lines read are returned, so the caller's comparison fails and shows
  // them.
  std::vector<std::string> opened_lines(std::size_t count) {
    std::vector<std::string> lines;
    eventually([&] { return (lines = lines_of(opened)).size() >= count; }, 10s);
    return lines;
  }
  // Resolves links in the path first, so a temp folder reached through a link still compares
  // equal. The path must exist, as canonical throws otherwise.
  std::string uri(const fs::path& p) const { return main::file_uri(fs::canonical(p)); }

  // Members are initialised in the order declared, and the ones below build on home and bin, so
  // these must stay ahead of them.
  TempHome home;
  RecordingApp app;
  fs::path root = home.path() / "work" / "desk";
  fs::path bin = home.path() / "bin";
  fs::path opened = home.path() / "opened";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  // No socket is made at this address, so the session bus cannot be reached and a reveal has to
  // fall back to xdg-open.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()};
};

TEST_F(ChatDeskTest, DeskListsTheNewestEntriesOfTheTopLevel) {
  // The number is both the size and the time, so f249 is the newest file and has 249 bytes.
  for (int i = 0; i < 250; ++i) {
    const fs::path f = root / ("f" + std::to_string(i));
    put(f, std::string(static_cast<std::size_t>(i), 'x'));
    set_mtime(f, 1'000'000 + i);
  }
  // These dot entries keep the present time, far newer than the times set in 1970, so they would
  // head the list if they were not left out. The same holds for deep.txt inside sub.
  put(root / ".git" / "HEAD", "");
  put(root / ".env", "");
  fs::create_directories(root / "sub");
  put(root / "sub" / "deep.txt", "");
  // Set after deep.txt is written, because adding an entry to a folder updates the folder's own
  // time.
  set_mtime(root / "sub", 2'000'000);
  fs::create_directory_symlink(root / "sub", root / "link");
  set_mtime(root / "link", 1'500'000);
  auto a = call("chat_desk", {{"root", root.string()}});
  ASSERT_TRUE(a && a->ok) << (a ? a->json : "");
  auto list = json::parse(a->json).value();
  // Of the 252 visible entries 200 are kept: sub, link and 198 files, from f249 down to f52 (249 -
  // 197).
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(json::write_compact(list[0]), R"({"kind":"dir","modified":2000000000,"name":"sub","size":0})");
  EXPECT_EQ(list[1]["name"], "link");
  // A link to a folder is listed as a file and under its own time, so it is judged by itself and
  // not by its target.
  EXPECT_EQ(list[1]["kind"], "file");
  EXPECT_EQ(json::write_compact(list[2]), R"({"kind":"file","modified":1000249000,"name":"f249","size":249})");
  EXPECT_EQ(list[199]["name"], "f52");
  for (const auto& e : list) EXPECT_FALSE(e["name"].get<std::string>().starts_with('.'));
}

TEST_F(ChatDeskTest, DeskPutsTimesBefore1970AtZeroAndKeepsTheListingOrderOfEqualTimes) {
  for (int i = 0; i < 12; ++i) {
    put(root / ("same" + std::to_string(i)), "");
    set_mtime(root / ("same" + std::to_string(i)), 5000);
  }
  put(root / "old", "");
  set_mtime(root / "old", -86'400);
  put(root / "new", "");
  set_mtime(root / "new", 9000);
  std::vector<std::string> listed;
  // The expected order is whatever the system yields for this folder, so nothing may be added or
  // removed between this loop and the call below.
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with("same")) listed.push_back(e.path().filename());
  auto list = json::parse(call("chat_desk", {{"root", root.string()}})->json).value();
  // One new entry, twelve of equal time and one old: the equal ones take places 1 to 12 and the
  // old one place 13.
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[0]["name"], "new");
  std::vector<std::string> same;
  for (std::size_t i = 1; i < 13; ++i) same.push_back(list[i]["name"]);
  EXPECT_EQ(same, listed);
  EXPECT_EQ(json::write_compact(list[13]), R"({"kind":"file","modified":0,"name":"old","size":0})");
}

TEST_F(ChatDeskTest, DeskRefusesWhatIsNotGrantedOrCannotBeListed) {
  const fs::path other = home.path() / "work" / "other";
  fs::create_directories(other);
  // The folder exists, so the refusal rests on the missing grant alone. For peek and open below,
  // the file x does not exist, yet the answer is still about the folder.
  EXPECT_EQ(call("chat_desk", {{"root", other.string()}}), rejected("This folder was not added to the chat."));
  EXPECT_EQ(call("chat_peek", {{"root", other.string()}, {"path", "x"}}),
            rejected("This folder was not added to the chat."));
  EXPECT_EQ(call("chat_open", {{"root", other.string()}, {"path", "x"}, {"reveal", false}}),
            rejected("This folder was not added to the chat."));
  // Root passes over permission bits, so the listing would succeed there.
  if (::geteuid() != 0) {
    fs::create_directories(root / "locked");
    ASSERT_TRUE(chat::grant_folder(root / "locked"));
    // With just the execute bit the folder can be entered but not read, so its path still resolves
    // and it is the listing that fails.
    fs::permissions(root / "locked", fs::perms::owner_exec, fs::perm_options::replace);
    EXPECT_EQ(call("chat_desk", {{"root", (root / "locked").string()}}), rejected("Permission denied (os error 13)"));
    // remove_all below has to read the folder before it can delete it.
    fs::permissions(root / "locked", fs::perms::owner_all, fs::perm_options::replace);
  }
  // The grant from SetUp is not withdrawn, yet once the folder is gone the answer is the same as
  // for one never added.
  fs::remove_all(root);
  EXPECT_EQ(call("chat_desk", {{"root", root.string()}}), rejected("This folder was not added to the chat."));
}

TEST_F(ChatDeskTest, PeekAnswersTheStartOfAFileAsText) {
  // A zero byte within the first 512 bytes (offsets 0 to 511) makes the answer empty. At offset
  // 512 it comes too late to count and is passed on as text.
  std::string with_511(600, 'a'), with_512(600, 'a');
  with_511[511] = '\0';
  with_512[512] = '\0';
  // These are 2049 bytes, so the limit of 2048 falls inside the two-byte letter. The lone first
  // byte left over becomes the replacement character EF BF BD.
  std::string cut = std::string(2047, 'a') + "\xC3\xA9";
  // The utf16 row gives its length of 6 because the literal holds zero bytes and would otherwise
  // end at the first. In the bad row the literals are split before "b", which is a hex digit and
  // would be read as part of the escape.
  const struct {
    std::string name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"long", std::string(5000, 'z'), std::string(2048, 'z')},
      {"empty", "", ""},
      {"zero511", with_511, ""},
      {"zero512", with_512, with_512},
      {"utf16",
       std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       ""},
      {"cut", cut, std::string(2047, 'a') + "\xEF\xBF\xBD"},
      {"bad",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(root / c.name, c.bytes);
    EXPECT_EQ(call("chat_peek", {{"root", root.string()}, {"path", c.name}}), value(json::string_text(c.text)));
  }
  EXPECT_EQ(call("chat_peek", {{"root", root.string()}, {"path", "../../x"}}),
            rejected("Path is outside the workspace and was blocked: ../../x"));
  fs::create_directories(root / "folder");
  EXPECT_EQ(call("chat_peek", {{"root", root.string()}, {"path", "folder"}}), rejected("Is a directory (os error 21)"));
  EXPECT_EQ(call("chat_peek", {{"root", root.string()}, {"path", "missing"}}),
            rejected("No such file or directory (os error 2)"));
  ::mkfifo((root / "fifo").c_str(), 0600);
  // Opening a fifo for reading normally waits for a writer, and there is none here, so this call
  // also shows that peek does not hang.
  EXPECT_EQ(call("chat_peek", {{"root", root.string()}, {"path", "fifo"}}), value("\"\""));
}

// The head of a 64-bit ELF executable: magic, class, order, version, and
// the type "executable".
std::string elf_program() {
  std::string head(64, '\0');
  // After the four magic bytes, 2 stands for 64-bit, 1 for little-endian and 1 for the version.
  // The literal is split after \x7f because the "E" would count as another hex digit.
  head.replace(0, 7,
               "\x7f"
               "ELF\x02\x01\x01");
  // The type is a two-byte field at offset 16, low byte first, so byte 17 stays zero.
  head[16] = 2;
  return head;
}

TEST_F(ChatDeskTest, OpenHandsTheItemToXdgOpenAndRevealsWithoutAFileManagerByItsFolder) {
  // What the desktop would run rather than open is only shown in its
  // folder: judged by the execute bit, and by the content type from the
  // name and the first bytes as the desktop judges it (the bytes decide
  // where the name does not).
  const struct {
    std::string name;
    std::string bytes;
    fs::perms mode;
    // reveal is what the page asks for and shown_only what must happen: run.sh is asked for with
    // reveal false, but its folder is opened instead.
    bool reveal;
    bool shown_only;
  } cases[] = {
      {"my doc.txt", "d", fs::perms(0600), false, false},
      {"my doc.txt", "d", fs::perms(0600), true, true},
      {"notes.md", "# Notes\n", fs::perms(0600), false, false},
      {"run.sh", "#!/bin/sh\n", fs::perms(0700), false, true},
      {"app.desktop", "[Desktop Entry]\n", fs::perms(0600), false, true},
      {"Notes.DESKTOP", "[Desktop Entry]\nExec=sh\n", fs::perms(0600), false, true},
      {"old.kdelnk", "[KDE Desktop Entry]\n", fs::perms(0600), false, true},
      {"unmarked.sh", "echo hi\n", fs::perms(0600), false, true},
      {"script", "#!/bin/sh\necho hi\n", fs::perms(0600), false, true},
      // The name decides for GLib, as for the desktop: a launcher renamed
      // .txt is plain text, which the desktop shows in an editor.
      {"launcher.txt", "[Desktop Entry]\nType=Application\nExec=sh\n", fs::perms(0600), false, false},
      {"program", elf_program(), fs::perms(0600), false, true},
  };
  // The script appends and its file is not cleared between cases, so each comparison also covers
  // the calls before it.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(root / c.name, c.bytes);
    fs::permissions(root / c.name, c.mode, fs::perm_options::replace);
    EXPECT_EQ(call("chat_open", {{"root", root.string()}, {"path", c.name}, {"reveal", c.reveal}}), value("null"));
    expected.push_back(c.shown_only ? uri(root) : uri(root / c.name));
    // Waiting here before the next case keeps the lines in call order, since each opener writes
    // from its own process.
    EXPECT_EQ(opened_lines(expected.size()), expected);
  }
  // The expected values above are computed with main::file_uri, so this pins the escape of a space
  // independently.
  EXPECT_NE(uri(root / "my doc.txt").find("my%20doc.txt"), std::string::npos);

  EXPECT_EQ(call("chat_open", {{"root", root.string()}, {"path", "../x"}, {"reveal", false}}),
            rejected("Path is outside the workspace and was blocked: ../x"));
  EXPECT_EQ(
      call("chat_open", {{"root", root.string()}, {"path", "x"}, {"reveal", "yes"}}),
      rejected("invalid args `reveal` for command `chat_open`: invalid type: string \"yes\", expected a boolean"));
  // The file was written by the loop above, so the "No such file" in the answer is about xdg-open,
  // not about the item.
  ScopedEnv no_opener{"PATH", (home.path() / "empty").string()};
  EXPECT_EQ(call("chat_open", {{"root", root.string()}, {"path", "my doc.txt"}, {"reveal", false}}),
            rejected("Could not open it: No such file or directory (os error 2)"));
}

// chat_open in a child process on the bus at `bus`; the answers' texts.
std::vector<std::string> open_in_child(const std::string& bus, const fs::path& root,
                                       const std::vector<std::pair<std::string, bool>>& items) {
  std::string text = in_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // Each item adds one line, "none" where no answer came, so the lines stay matched to the
    // items.
    std::string answers;
    RecordingApp app;
    for (const auto& [item, reveal] : items) {
      auto a = call_page(app, command("chat_open", {{"root", root.string()}, {"path", item}, {"reveal", reveal}}));
      answers += (a ? main::reply_text(*a) : "none") + "\n";
    }
    return answers;
  });
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ChatDeskTest, RevealAsksTheFileManagerToShowTheItem) {
  Started bus;
  std::string address, why;
  if (!start_session_bus(bus, home.path(), address, why)) GTEST_SKIP() << why;
  const fs::path shown = home.path() / "shown";
  process::SpawnOptions o;
  o.program = TESSIVAR_FAKE_FILE_MANAGER_BIN;
  o.args = {shown.string()};
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  o.out = process::Stdio::pipe();
  Started manager = start(o);
  // Asking before the file manager is ready could send the reveal to xdg-open instead.
  ASSERT_EQ(first_line(manager, 30s), "ready");

  put(root / "a.txt", "a");
  put(root / "tool", "#!/bin/sh\n");
  fs::permissions(root / "tool", fs::perms(0755), fs::perm_options::replace);
  // a.txt is revealed on request, tool because of its execute bit, and the last item is a plain
  // open: two ShowItems calls and one xdg-open.
  auto answers = open_in_child(address, root, {{"a.txt", true}, {"tool", false}, {"a.txt", false}});
  EXPECT_EQ(answers, (std::vector<std::string>(3, R"({"ok":true,"value":null})")));
  // Read once without polling, so it relies on the file manager having written its lines by the
  // time the child has ended.
  EXPECT_EQ(lines_of(shown),
            (std::vector<std::string>{"ShowItems " + uri(root / "a.txt"), "ShowItems " + uri(root / "tool")}));
  EXPECT_EQ(opened_lines(1), (std::vector<std::string>{uri(root / "a.txt")}));
}

}  // namespace
}  // namespace tessivar::testing
