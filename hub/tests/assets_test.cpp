// The asset table on a fixture export: packing, the five lookup steps, the
// content types, a file that does not shrink and the scripts' hashes
// against OpenSSL's own SHA-256.
#include "assets/assets.hpp"
#include "assets/pack/pack.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tessivar::testing {
namespace {

namespace fs = std::filesystem;

// Checks the asset table in two ways. The fixture tests write files into a temporary folder, pack
// it with pack_export, take a table from the result and query it with find; the embedded tests
// query the compiled-in table through get. A lookup answers with the entry's own path, type and
// unpacked body, so a test can tell which entry replied. openssl_hash builds the expected script
// hash independently: the 32 digest bytes become 44 base64 characters, and the returned length
// leaves out the terminating zero.
std::string openssl_hash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char text[64];
  const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length)) + "'";
}

class AssetsTest : public ::testing::Test {
 protected:
  // Takes a path relative to the export folder and makes its parent folders first. The stream is a
  // temporary, so the file is flushed and closed before the next statement can pack it.
  void put(const std::string& path, const std::string& data) {
    const fs::path file = dir.path() / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
  }
  TempDir dir;
};

TEST_F(AssetsTest, TheLookupFindsEachFormAndFallsBackToThePage) {
  put("index.html", "<!doctype html><title>Tessivar Hub</title>");
  put("404.html", "not found page");
  put("settings/index.html", "settings folder page");
  put("about.html", "about page");
  put("pdfjs/pdf.worker.min.mjs", "export const worker = 1;");
  put("assets/app.js", "console.log(1)");
  put("assets/style.css", "body{}");
  put("data.json", "{}");
  put("notes.bcmap", "packed map");
  auto packed = assets::pack_export(dir.path(), 5);
  ASSERT_TRUE(packed) << packed.error();
  const assets::Table table = packed->table();
  // One entry per file put above. Short forms such as /settings are worked out at lookup time and
  // add no entry of their own.
  ASSERT_EQ(table.entries.size(), 9u);

  // The path column names the entry that must answer, so it shows how the request was resolved:
  // /404 finds /404.html, /settings finds /settings/index.html, and an unknown path ends at
  // /index.html.
  const struct {
    std::string request;
    std::string path;
    std::string type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/404.html", "/404.html", "text/html"},
      {"/404", "/404.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/settings", "/settings/index.html", "text/html"},
      {"/setup/voice/de/hello.ogg", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/pdfjs/pdf.worker.min.mjs", "/pdfjs/pdf.worker.min.mjs", "text/javascript"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/data.json", "/data.json", "application/json"},
      {"/notes.bcmap", "/notes.bcmap", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto asset = assets::find(table, c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->path, c.path) << c.request;
    EXPECT_EQ(asset->content_type, c.type) << c.request;
  }
  EXPECT_EQ(assets::find(table, "/")->body, assets::find(table, "/index.html")->body);
  EXPECT_EQ(assets::find(table, "/settings")->body, "settings folder page");
  EXPECT_EQ(assets::content_type("/dir.v2/file"), "application/octet-stream") << "a dot in a folder is no extension";

  // The scripts' hashes, by path: the app's script, then the worker.
  ASSERT_EQ(table.script_hashes.size(), 2u);
  // The worker was written before the app's script, so this order comes from the paths and not
  // from creation. The hashes cover the plain file contents.
  EXPECT_EQ(table.script_hashes[0], openssl_hash("console.log(1)"));
  EXPECT_EQ(table.script_hashes[1], openssl_hash("export const worker = 1;"));
}

TEST_F(AssetsTest, AFileThatDoesNotShrinkIsStoredAsBrotliAndComesBackWhole) {
  // 65543 bytes of random data, which compression cannot make smaller. The fixed seed gives the
  // same bytes on each run.
  std::string noise(64 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  put("index.html", "page");
  put("sivars/tovin.png", noise);
  put("empty.txt", "");
  auto packed = assets::pack_export(dir.path());
  ASSERT_TRUE(packed) << packed.error();
  const assets::Table table = packed->table();
  auto picture = assets::find(table, "/sivars/tovin.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->body, noise);
  EXPECT_EQ(picture->content_type, "image/png");
  auto empty = assets::find(table, "/empty.txt");
  // An empty file is a found asset with an empty body, which differs from finding nothing.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(empty->content_type, "text/plain");
  EXPECT_TRUE(table.script_hashes.empty());
  EXPECT_EQ(table.blob.size(), packed->blob.size());
}

TEST_F(AssetsTest, ABrokenStreamOrAMissingPageFindsNothing) {
  put("index.html", "page");
  auto packed = assets::pack_export(dir.path());
  ASSERT_TRUE(packed);
  // The entries stay as they were while half of the packed bytes go, so the page is still listed
  // but its stream ends early. The lookup must give nothing, not part of a page.
  packed->blob.resize(packed->blob.size() / 2);
  EXPECT_FALSE(assets::find(packed->table(), "/")) << "a truncated stream";

  TempDir other;
  std::ofstream(other.path() / "only.txt") << "x";
  auto no_page = assets::pack_export(other.path());
  ASSERT_TRUE(no_page);
  // Without /index.html the last fallback has nothing to return. Packing such a folder still
  // succeeds, whereas an absent folder is an error.
  EXPECT_FALSE(assets::find(no_page->table(), "/missing"));
  EXPECT_TRUE(assets::find(no_page->table(), "/only.txt"));
  EXPECT_FALSE(assets::pack_export(other.path() / "absent"));
}

TEST(EmbeddedAssets, TheBuiltPageIsInTheTable) {
  const assets::Table& table = assets::embedded();
  auto root = assets::get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/index.html");
  EXPECT_NE(root->body.find("<title>Tessivar Hub</title>"), std::string::npos);
  EXPECT_EQ(assets::get("/404.html")->body, assets::get("/_not-found.html")->body);
  auto worker = assets::get("/pdfjs/pdf.worker.min.mjs");
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->content_type, "text/javascript");
  EXPECT_FALSE(table.script_hashes.empty());
}

TEST(EmbeddedAssets, TheMediaAreServedByTheirFixedPaths) {
  auto turkish = assets::get("/setup/voice/tr/hello.ogg");
  ASSERT_TRUE(turkish);
  EXPECT_EQ(turkish->path, "/setup/voice/tr/hello.ogg");
  EXPECT_EQ(turkish->content_type, "audio/ogg");
  // Ogg data begins with these four bytes, so this is a recording and not the fallback page.
  EXPECT_TRUE(turkish->body.starts_with("OggS"));
  EXPECT_NE(turkish->body, assets::get("/setup/voice/en/hello.ogg")->body);
  // No German lines: the lookup answers with the page, as for any unknown path.
  EXPECT_EQ(assets::get("/setup/voice/de/hello.ogg")->path, "/index.html");
  // The type alone proves the hit here: a missing file would be answered by the page, as
  // text/html.
  EXPECT_EQ(assets::get("/setup/tovin/wave.webm")->content_type, "video/webm");
  EXPECT_EQ(assets::get("/setup/tovin/wave.webp")->content_type, "image/webp");
  EXPECT_EQ(assets::get("/sivars/zeph.png")->content_type, "image/png");
}

}  // namespace
}  // namespace tessivar::testing
