// The chat file scheme's answers over a temp tree: every check in its order
// with its text, the header order, the echoed origin, the sandbox policy,
// the size limit on sparse files, HEAD, encodings that name one
// file, bad escapes and a link leading out of the granted folder, also one
// swapped in while the file is asked for.
#include "chat/chat.hpp"
#include "chat/file_scheme.hpp"
#include "net/form.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// The caller that gets served. The 403 rows below change its second value, its content kind or
// both.
constexpr config::Caller kChatPage{"main", "main", config::Content::Local};

// The path as the page writes it: one segment, "/" escaped too.
std::string encoded(const fs::path& path) { return "/" + net::path_segment_encode(path.native()); }

class ChatFileSchemeTest : public ::testing::Test {
 protected:
  // Every test starts with the same tree: an empty sub and a notes.md of 7 bytes, the number the
  // length checks expect.
  void SetUp() override {
    chat::reset_for_tests();
    fs::create_directories(root / "sub");
    std::ofstream(root / "notes.md") << "# notes";
    ASSERT_TRUE(chat::grant_folder(root));
  }
  void TearDown() override { chat::reset_for_tests(); }

  // The path goes in as given, with no encoding added, so a test can pass broken escapes or odd
  // forms; use encoded() for an ordinary file.
  chat::FileResponse get(std::string path, chat::Headers headers = {}, std::string method = "GET",
                         config::Caller caller = kChatPage) {
    return chat::serve_file({caller, std::move(method), std::move(path), std::move(headers)});
  }

  TempHome home;
  // The grant covers this folder but not its parent, so tests put the files that must stay out of
  // reach directly in home.
  fs::path root = home.path() / "granted";
};

// Refusals carry these three headers in this order, without the length and nosniff headers of a
// served file. The origin is "null" when the request named none.
chat::Headers error_headers(std::string origin) {
  return {{"Content-Type", "text/plain; charset=utf-8"},
          {"Cache-Control", "no-store"},
          {"Access-Control-Allow-Origin", std::move(origin)}};
}

// Rows that break two rules at once fix the order of the checks: a tab that posts "%" gets 403 and
// not 405 or 400, and OPTIONS with "%zz" gets 405 and not 400. So the caller comes first, then the
// method, the address and last the folder.
TEST_F(ChatFileSchemeTest, EachRefusalInItsOrderWithItsText) {
  const std::string notes = encoded(root / "notes.md");
  const struct {
    std::string name;
    config::Caller caller;
    std::string method;
    std::string path;
    // The sandboxed row writes "origin" in lower case and is still refused, while the same request
    // without the header is served, so header names match in any case.
    chat::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"a browser tab",
       {"main", "chat-browser-a", config::Content::Remote},
       "GET",
       notes,
       {},
       403,
       "Only the chat window can show these files."},
      {"a remote document in the main view",
       {"main", "main", config::Content::Remote},
       "GET",
       notes,
       {},
       403,
       "Only the chat window can show these files."},
      {"a sandboxed document",
       kChatPage,
       "GET",
       notes,
       {{"origin", "null"}},
       403,
       "Only the chat window can show these files."},
      {"a tab before the method",
       {"main", "chat-browser-a", config::Content::Local},
       "POST",
       "%",
       {},
       403,
       "Only the chat window can show these files."},
      {"POST", kChatPage, "POST", notes, {}, 405, "Files can only be read here."},
      {"PUT", kChatPage, "PUT", notes, {}, 405, "Files can only be read here."},
      {"DELETE", kChatPage, "DELETE", notes, {}, 405, "Files can only be read here."},
      {"OPTIONS before the address", kChatPage, "OPTIONS", "%zz", {}, 405, "Files can only be read here."},
      {"a lone % at the end", kChatPage, "GET", notes + "%", {}, 400, "The file address is not valid."},
      {"% and one digit at the end", kChatPage, "GET", notes + "%4", {}, 400, "The file address is not valid."},
      {"% and letters beyond F", kChatPage, "GET", "/%GG" + notes, {}, 400, "The file address is not valid."},
      {"bytes that are not UTF-8",
       kChatPage,
       "GET",
       encoded(root) + "%2F%FF.md",
       {},
       400,
       "The file address is not valid."},
      {"the empty path", kChatPage, "GET", "/", {}, 403, "This file is not in a folder added to the chat."},
      {"no path at all", kChatPage, "GET", "", {}, 403, "This file is not in a folder added to the chat."},
      {"a missing file in the folder",
       kChatPage,
       "GET",
       encoded(root / "gone.md"),
       {},
       403,
       "This file is not in a folder added to the chat."},
      {"a file outside",
       kChatPage,
       "GET",
       encoded(home.path() / "outside.md"),
       {},
       403,
       "This file is not in a folder added to the chat."},
      {"the folder itself", kChatPage, "GET", encoded(root), {}, 404, "This is a folder, not a file."},
      {"a folder inside", kChatPage, "HEAD", encoded(root / "sub"), {}, 404, "This is a folder, not a file."},
  };
  // The outside file really exists, so its 403 is about where it lies. A missing file inside the
  // folder gets the same answer, which does not tell the page whether a name exists.
  std::ofstream(home.path() / "outside.md") << "x";
  for (const auto& c : cases) {
    auto r = get(c.path, c.headers, c.method, c.caller);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers, error_headers("null")) << c.name;
  }
  // The origin a refusal echoes.
  EXPECT_EQ(get("/", {{"Origin", "tessivar://hub"}}).headers, error_headers("tessivar://hub"));
}

TEST_F(ChatFileSchemeTest, AGrantedFileWithItsHeadersInOrder) {
  // The range asks for the first two bytes, but the answer is a plain 200 with all seven.
  auto r = get(encoded(root / "notes.md"), {{"Origin", "tessivar://hub"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# notes") << "a range is ignored";
  // Headers compare as an ordered list of pairs, so a changed order fails here, and the lookups by
  // index in these tests depend on it.
  const chat::Headers expected = {{"Content-Type", "text/plain; charset=utf-8"},
                                  {"Content-Length", "7"},
                                  {"Cache-Control", "no-store"},
                                  {"Access-Control-Allow-Origin", "tessivar://hub"},
                                  {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(r.headers, expected);
  // Without an Origin: served, and "null" allowed.
  EXPECT_EQ(get(encoded(root / "notes.md")).headers[3],
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "null"}));

  // HEAD: the length of the file and no body.
  auto head = get(encoded(root / "notes.md"), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is that of the file, not of the empty body sent with it.
  EXPECT_EQ(head.headers[1], (std::pair<std::string, std::string>{"Content-Length", "7"}));
}

TEST_F(ChatFileSchemeTest, AddressFormsThatNameTheSameFile) {
  const std::string plain = (root / "notes.md").string();
  // The number of leading slashes does not matter, not even when there is none. In the last form,
  // substr(4) cuts "/%2F" off the encoded path and "/%2F%2F" takes its place, so it decodes to a
  // path with two slashes in front.
  for (const std::string& path : {encoded(root / "notes.md"), "/" + plain, "///" + plain, plain.substr(1),
                                  "/%2F%2F" + encoded(root / "notes.md").substr(4)}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body, "# notes") << path;
  }
  // Names with spaces and letters beyond ASCII, escaped in either case.
  std::ofstream(root / "plan ü.txt") << "plan";
  EXPECT_EQ(get(encoded(root / "plan ü.txt")).body, "plan");
  // %c3%bc is the UTF-8 form of ü. Here the folder and the name are joined by an escaped slash in
  // lower case.
  EXPECT_EQ(get(encoded(root) + "%2fplan%20%c3%bc.txt").body, "plan");
}

TEST_F(ChatFileSchemeTest, ALinkLeadingOutOfTheFolderIsRefused) {
  std::ofstream(home.path() / "secret.txt") << "secret";
  fs::create_symlink(home.path() / "secret.txt", root / "link.txt");
  fs::create_directory_symlink(home.path(), root / "up");
  // Three ways out of the folder: a link to a file, a link to a folder on the way, and "..". The
  // target exists and can be read, so its place is the sole ground for refusal.
  for (const fs::path& p : {root / "link.txt", root / "up" / "secret.txt", root / ".." / "secret.txt"}) {
    auto r = get(encoded(p));
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, "This file is not in a folder added to the chat.") << p;
  }
  // A link that stays inside is followed.
  fs::create_symlink(root / "notes.md", root / "inside.md");
  EXPECT_EQ(get(encoded(root / "inside.md")).body, "# notes");
}

// The check and the read are one opening: a thread swaps the granted file,
// then a folder on its way, with a link leading out (atomic exchanges, so
// the name always exists) while the page asks for it. Before, a swap that
// fell between the check and the read served the outside file.
TEST_F(ChatFileSchemeTest, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
  // Both outside files hold the same word, so a body of "secret" is enough to recognise a leak in
  // either case.
  std::ofstream(home.path() / "secret.txt") << "secret";
  fs::create_directories(home.path() / "out");
  std::ofstream(home.path() / "out" / "f.txt") << "secret";
  fs::create_directories(root / "d");
  std::ofstream(root / "f.txt") << "inside";
  std::ofstream(root / "d" / "f.txt") << "inside";
  // An exchange needs both names to exist, so the links are prepared beside the real entries. The
  // folder link leads to a place with its own f.txt, so d/f.txt names a file in either state.
  fs::create_symlink(home.path() / "secret.txt", root / "f.swap");
  fs::create_directory_symlink(home.path() / "out", root / "d.swap");
  const struct {
    // asked is what the page requests and swapped is the name that changes under it: the file
    // itself in the first case, its parent folder in the second.
    fs::path asked, swapped, swap;
  } cases[] = {
      {root / "f.txt", root / "f.txt", root / "f.swap"},
      {root / "d" / "f.txt", root / "d", root / "d.swap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
      while (!stop) {
        // If the file system cannot exchange names, the thread ends with swaps still at 0, and the
        // check after the loop fails instead of passing without a single swap.
        if (::renameat2(AT_FDCWD, c.swapped.c_str(), AT_FDCWD, c.swap.c_str(), RENAME_EXCHANGE) != 0) return;
        ++swaps;
      }
    });
    int served = 0, refused = 0, leaked = 0;
    for (int i = 0; i < 4000; ++i) {
      auto r = get(encoded(c.asked));
      // Counted by the body alone, so outside content is noticed whatever the status.
      if (r.body == "secret") ++leaked;
      if (r.status == 200 && r.body == "inside") ++served;
      if (r.status == 403) ++refused;
    }
    stop = true;
    // The thread uses c, stop and swaps by reference, so it must end before they go out of scope.
    // After the join no exchange is running and the count is final.
    swapper.join();
    EXPECT_GT(swaps.load(), 0) << "the swapper could not exchange the names";
    EXPECT_EQ(leaked, 0);
    // With the real entry in place the answer is 200, with the link it is 403. Anything else, such
    // as a 500 in the middle of a swap, makes the sum fall short.
    EXPECT_EQ(served + refused, 4000) << "every answer is the granted file or the refusal";
    // Each pair of exchanges cancels out. After 3 swaps, say, the link stands at the asked name,
    // and one more exchange restores the tree.
    if (swaps % 2 == 1)  // back as it was
      ASSERT_EQ(::renameat2(AT_FDCWD, c.swapped.c_str(), AT_FDCWD, c.swap.c_str(), RENAME_EXCHANGE), 0);
  }
}

TEST_F(ChatFileSchemeTest, TheSizeLimitOnSparseFiles) {
  // truncate lengthens an empty file without writing data, so these sizes take up next to no disk
  // space.
  auto sparse = [&](const char* name, off_t size) {
    const fs::path p = root / name;
    std::ofstream(p).close();
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return encoded(p);
  };
  // The limit is 256 MiB (256 * 1024 * 1024 = 268'435'456 bytes): a file of just that size passes
  // and one byte more is refused.
  const std::string exact = sparse("exact.bin", 268'435'456), over = sparse("over.bin", 268'435'457);
  // HEAD is enough to show that the size is accepted, without a body of 256 MiB.
  auto head = get(exact, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers[1].second, "268435456");
  // HEAD gets the 413 as well, so the size is checked whether or not a body would follow.
  for (const char* method : {"GET", "HEAD"}) {
    auto r = get(over, {}, method);
    EXPECT_EQ(r.status, 413) << method;
    EXPECT_EQ(r.body, "This file is too big to show here. Open it in its app.") << method;
  }
}

TEST_F(ChatFileSchemeTest, AnUnreadableFileGivesTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::ofstream(root / "locked.txt") << "x";
  // Finding the file and its size takes rights on the folder, not on the file, so it passes the
  // folder check and fails on reading: 500 rather than 403.
  fs::permissions(root / "locked.txt", fs::perms::none);
  auto r = get(encoded(root / "locked.txt"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Could not read the file: Permission denied (os error 13)");
  EXPECT_EQ(r.headers, error_headers("null"));
  // HEAD reads nothing, so it is served.
  EXPECT_EQ(get(encoded(root / "locked.txt"), {}, "HEAD").status, 200);
}

TEST(ChatFileContentType, TheTableByExtension) {
  // Case does not matter, and what follows the last dot of the file name decides: archive.tar.gz
  // goes by "gz", which has no type of its own. A leading dot, a dot at the end, a dot in a folder
  // name and an extension that is not UTF-8 all fall back to the general binary type.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"PAGE.HTML", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"a.markdown", "text/plain; charset=utf-8"},
      {"a.TXT", "text/plain; charset=utf-8"},
      {"a.log", "text/plain; charset=utf-8"},
      {"a.tsv", "text/plain; charset=utf-8"},
      {"a.csv", "text/csv; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/x-icon"},
      {".gitignore", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::content_type(c.name), c.type) << c.name;
}

TEST_F(ChatFileSchemeTest, ThePolicyHeaderForHtmlAndSvgOnly) {
  const struct {
    const char* name;
    bool sandboxed;
  } files[] = {{"PAGE.HTML", true}, {"icon.svg", true}, {"a.htm", true}, {"notes.md", false}, {"data.bin", false}};
  for (const auto& [name, sandboxed] : files) {
    // The files share the same markup, so the differing answers come from the name alone: notes.md
    // holds HTML but gets no policy.
    std::ofstream(root / name) << "<p>x</p>";
    auto r = get(encoded(root / name));
    ASSERT_EQ(r.status, 200) << name;
    // Asserted rather than expected, because the check below reads headers[5], which exists when
    // there are six.
    ASSERT_EQ(r.headers.size(), sandboxed ? 6u : 5u) << name;
    // The bare sandbox directive permits no scripts and gives the document an origin of its own.
    // Inline styles and images in data: addresses still work, while other loads are blocked.
    if (sandboxed)
      EXPECT_EQ(r.headers[5], (std::pair<std::string, std::string>{
                                  "Content-Security-Policy",
                                  "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"}))
          << name;
  }
}

}  // namespace
}  // namespace tessivar::testing
