#include "api/app_state.hpp"
#include "handoffs/media.hpp"
#include "library/store.hpp"
#include "paths/paths.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::handoffs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpReply;
using testing::RequestSpec;
using testing::TestEngine;

constexpr const char* kMediaCsp = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

class MediaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    engine_.reset();
    engine_ = std::make_unique<TestEngine>();
    app_ = engine_->add_client("shellet");
  }
  fs::path put_file(const std::string& relative, const std::string& bytes) {
    fs::path file = paths::home_root() / relative;
    testing::put(file, bytes);
    library::invalidate_cache(*engine_->state().library);
    return file;
  }
  // No Authorization and no version header: the links need neither.
  HttpReply open(const std::string& link) { return engine_->call(RequestSpec{"GET", link, {}, {}, {}, {}}); }
  std::string link(const std::string& id, const std::string& variant) {
    return media_url(engine_->state(), id, variant);
  }
  std::string register_file(const fs::path& file, json extra = json::object()) {
    extra["path"] = file.string();
    auto r = engine_->call(
        RequestSpec{"POST", "/engine/v1/library", app_, {{"Content-Type", "application/json"}}, extra.dump(), {}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"];
  }
  static void expect_not_found(const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.body, "") << what;
  }

  std::unique_ptr<TestEngine> engine_;
  std::string app_;
};

TEST_F(MediaRouteTest, TokenAndLinkForm) {
  api::AppState& s = engine_->state();
  std::string token = media_token(s, "image:abc", "preview");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(
      std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(media_token(s, "image:abc", "preview"), token);
  EXPECT_NE(media_token(s, "ab", "c"), media_token(s, "a", "bc"));
  EXPECT_EQ(media_url(s, "image:abc", "preview"), "/engine/v1/media/" + token + "/image%3Aabc/preview");
  EXPECT_EQ(media_url(s, "a:b:c", "file"), "/engine/v1/media/" + media_token(s, "a:b:c", "file") + "/a%3Ab%3Ac/file");
  EXPECT_EQ(media_url(s, "plain-id_1", "file"),
            "/engine/v1/media/" + media_token(s, "plain-id_1", "file") + "/plain-id_1/file");
}

TEST_F(MediaRouteTest, ImageFileAndPreviewWithTheirHeaders) {
  const std::string png("\x89PNG\r\n\x1a\n-image-bytes", 20);
  put_file("images/d/i1.json", json{{"id", "i1"}, {"message", "Cat"}}.dump());
  put_file("images/d/i1.png", png);
  for (const char* variant : {"file", "preview"}) {
    auto r = open(link("image:i1", variant));
    ASSERT_EQ(r.status, 200) << variant;
    EXPECT_EQ(r.body, png) << variant;
    EXPECT_EQ(r.header("content-type"), "image/png") << variant;
    EXPECT_EQ(r.header("cache-control"), "private, max-age=3600") << variant;
    EXPECT_EQ(r.header("content-security-policy"), kMediaCsp) << variant;
    EXPECT_EQ(r.header("content-length"), std::to_string(png.size())) << variant;
  }
}

TEST_F(MediaRouteTest, BrandSvgPreviewFromMemory) {
  put_file("design-systems/acme.json", json{{"id", "acme"}, {"logo", {{"kind", "svg"}, {"svg", "<svg/>"}}}}.dump());
  auto r = open(link("brand:acme", "preview"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<svg/>");
  EXPECT_EQ(r.header("content-type"), "image/svg+xml");
  EXPECT_EQ(r.header("content-security-policy"), kMediaCsp);
}

// Each altered link is refused before the library is asked, alike.
TEST_F(MediaRouteTest, AlteredLinksAreBare404s) {
  put_file("images/d/i1.json", json{{"id", "i1"}}.dump());
  put_file("images/d/i1.png", "png");
  std::string good = link("image:i1", "preview");
  ASSERT_EQ(open(good).status, 200);
  std::string token = media_token(engine_->state(), "image:i1", "preview");
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);  // a token of digits only would make the case moot
  struct Case {
    const char* name;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{
           {"variant swapped", "/engine/v1/media/" + token + "/image%3Ai1/file"},
           {"upper case", "/engine/v1/media/" + upper + "/image%3Ai1/preview"},
           {"one digit short", "/engine/v1/media/" + token.substr(1) + "/image%3Ai1/preview"},
           {"other variant", link("image:i1", "thumb")},
           {"unknown item", link("image:nope", "preview")},
       }) {
    expect_not_found(open(c.target), c.name);
  }
  // ':' as sent or escaped reaches the same item.
  EXPECT_EQ(open("/engine/v1/media/" + token + "/image:i1/preview").status, 200);
}

TEST_F(MediaRouteTest, RemovedFileAndFolderAnd404ThenBack) {
  fs::path file = put_file("docs/a.txt", "abc");
  std::string id = register_file(file);
  std::string l = link(id, "file");
  EXPECT_EQ(open(l).body, "abc");
  fs::remove(file);
  library::invalidate_cache(*engine_->state().library);
  expect_not_found(open(l), "removed");
  put_file("docs/a.txt", "abc");
  EXPECT_EQ(open(l).body, "abc");

  std::string folder = register_file(paths::home_root() / "docs");
  expect_not_found(open(link(folder, "file")), "folder");
}

TEST_F(MediaRouteTest, LinksDieWithTheRun) {
  auto lay_out = [&] {
    put_file("images/d/i1.json", json{{"id", "i1"}}.dump());
    put_file("images/d/i1.png", "png");
  };
  lay_out();
  std::string l = link("image:i1", "file");
  ASSERT_EQ(open(l).status, 200);
  start();
  lay_out();  // the same item under the same id in the new run
  ASSERT_NE(link("image:i1", "file"), l);
  EXPECT_EQ(open(link("image:i1", "file")).status, 200);
  expect_not_found(open(l), "old link");
}

TEST_F(MediaRouteTest, ControlCharacterInMimeLeavesContentTypeOut) {
  put_file("design-systems/acme.json",
           json{{"id", "acme"}, {"logo", {{"kind", "image"}, {"dataUrl", "data:image/p\x01ng;base64,aGk="}}}}.dump());
  auto r = open(link("brand:acme", "preview"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
  EXPECT_FALSE(r.has_header("content-type"));
  EXPECT_EQ(r.header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(r.header("content-security-policy"), kMediaCsp);
}

// Larger than one piece read off disk: sent whole under its length.
TEST_F(MediaRouteTest, LargeFileIsSentWholeWithItsLength) {
  std::string bytes((5u << 19) + 13, '\0');  // two and a half pieces
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string id = register_file(put_file("docs/big.bin", bytes));
  auto r = open(link(id, "file"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(bytes.size()));
  EXPECT_FALSE(r.has_header("transfer-encoding"));
  EXPECT_TRUE(r.body == bytes);
}

// A registered file later swapped for a link into the client records.
TEST_F(MediaRouteTest, FilesAmongTheClientsAreNotServed) {
  fs::path file = put_file("docs/c.json", "{}");
  std::string id = register_file(file);
  ASSERT_EQ(open(link(id, "file")).status, 200);
  fs::path secret = paths::clients_dir() / "shellet.json";
  ASSERT_TRUE(fs::exists(secret));
  fs::remove(file);
  fs::create_symlink(secret, file);
  library::invalidate_cache(*engine_->state().library);
  expect_not_found(open(link(id, "file")), "clients file");
}

// HEAD is not open as GET is: without the secret the guard refuses it; with
// it the GET's status and headers come and no body, and the connection
// serves the next request, also after a file sent piece by piece.
TEST_F(MediaRouteTest, HeadNeedsTheSecretAndSendsNoBody) {
  std::string bytes((3u << 19) + 5, 'h');  // more than one piece off disk
  std::string id = register_file(put_file("docs/h.bin", bytes));
  std::string l = link(id, "file");
  EXPECT_EQ(engine_->call(RequestSpec{"HEAD", l, {}, {}, {}, {}}).status, 426);

  testing::Connection c(engine_->port());
  for (const char* method : {"HEAD", "GET"}) c.send(testing::render({method, l, app_, {}, {}, {}}, engine_->port()));
  c.send(testing::render({"GET", "/engine/v1/ping", {}, {}, {}, {}}, engine_->port()));
  auto head = c.read_reply(true);
  auto get = c.read_reply();
  auto ping = c.read_reply();
  ASSERT_TRUE(head && get && ping);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(head->header("content-type"), "application/octet-stream");
  EXPECT_EQ(head->header("cache-control"), "private, max-age=3600");
  EXPECT_EQ(head->header("content-security-policy"), kMediaCsp);
  EXPECT_TRUE(get->body == bytes);
  EXPECT_EQ(ping->status, 200);
}

// A file that shrinks while it goes out: the connection closes short of the
// announced length, so no client takes the part for the whole.
TEST_F(MediaRouteTest, AFileCutShortWhileSentEndsTheConnection) {
  constexpr std::size_t kSize = 32u << 20;  // far more than the socket buffers take
  fs::path file = put_file("docs/cut.bin", std::string(kSize, 'c'));
  std::string l = link(register_file(file), "file");
  testing::Connection c(engine_->port());
  ASSERT_TRUE(c.send(testing::render({"GET", l, {}, {}, {}, {}}, engine_->port())));
  std::string head = c.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_NE(head.find(std::to_string(kSize)), std::string::npos) << head;
  fs::resize_file(file, 0);
  EXPECT_TRUE(c.closed_within(std::chrono::seconds(20)));
  EXPECT_LT(c.take_buffered().size(), kSize);
}
}  // namespace
}  // namespace tessivar::handoffs
