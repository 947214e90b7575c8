// Brand kits through the real routes on a temp home: the documents, the
// asset files, the data URL upload and the image fetch against a loopback
// page server.
#include "brands_api/brands.hpp"

#include "crypto/base64.hpp"
#include "doubles/http_double.hpp"
#include "json/value.hpp"
#include "llm_events.hpp"
#include "net/form.hpp"
#include "paths/paths.hpp"
#include "runtime/events.hpp"
#include "support/test_engine.hpp"
#include "web_fetch/web_fetch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::brands_api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::events_of;
using testing::HttpReply;
using testing::RequestSpec;
using testing::TestEngine;

constexpr const char* kJson = "application/json";

class BrandsTest : public ::testing::Test {
 protected:
  TestEngine engine_;
  std::string app_ = engine_.add_client("pallex");
  runtime::EventSubscription events_ = runtime::subscribe(engine_.state().events);

  fs::path root() const { return paths::home_root() / "design-systems"; }
  fs::path assets(const std::string& id) const { return root() / id / "assets"; }

  HttpReply get(const std::string& target) { return engine_.get(target, app_); }
  HttpReply send(const std::string& method, const std::string& target, const std::string& body) {
    return engine_.call(RequestSpec{method, target, app_, {{"Content-Type", kJson}}, body, {}});
  }
  HttpReply put_brand(const std::string& id, const json& body) {
    return send("PUT", "/engine/v1/brands/" + id, body.dump());
  }
  HttpReply upload(const std::string& id, const std::string& asset, const std::string& data_url) {
    return send("PUT", "/engine/v1/brands/" + id + "/assets/" + asset, json{{"dataUrl", data_url}}.dump());
  }
  HttpReply del_asset(const std::string& id, const std::string& asset) {
    return engine_.call(RequestSpec{"DELETE", "/engine/v1/brands/" + id + "/assets/" + asset, app_, {}, {}, {}});
  }
  std::size_t changes() { return events_of(events_, "library.changed").size(); }
  std::vector<std::string> asset_files(const std::string& id) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(assets(id), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string error_message(const HttpReply& r) {
  auto body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "<" + r.body + ">";
  return body["error"]["message"].get<std::string>();
}

json brand(const std::string& id) { return {{"id", id}, {"name", "Acme"}, {"colors", json::object()}}; }

// ---- documents -------------------------------------------------------------

TEST_F(BrandsTest, IdRuleHoldsOnReadAndSave) {
  const std::string longest(64, 'a');
  ASSERT_EQ(put_brand(longest, brand(longest)).status, 200);
  EXPECT_EQ(get("/engine/v1/brands/" + longest).status, 200);
  for (const std::string& id :
       {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string("caf%C3%A9")}) {
    SCOPED_TRACE(id);
    for (const HttpReply& r : {get("/engine/v1/brands/" + id), put_brand(id, brand(id))}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(error_message(r), "Invalid brand id.");
    }
  }
}

TEST_F(BrandsTest, SaveChecksTheBodyInOrder) {
  struct Case {
    json body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{{"name", "Acme"}, {"colors", json::object()}}, 400, "Invalid brand id."},
      {{{"id", 7}, {"name", "Acme"}, {"colors", json::object()}}, 400, "Invalid brand id."},
      {{{"id", "other"}, {"name", "Acme"}, {"colors", json::object()}}, 400, "Invalid brand id."},
      {json::array({"acme", "Acme"}), 400, "Invalid brand id."},
      {{{"id", "acme"}, {"name", " \u3000 "}, {"colors", json::object()}}, 400, "A brand needs a name and colors."},
      {{{"id", "acme"}, {"name", 5}, {"colors", json::object()}}, 400, "A brand needs a name and colors."},
      {{{"id", "acme"}, {"name", "Acme"}}, 400, "A brand needs a name and colors."},
      {{{"id", "acme"}, {"name", "Acme"}, {"colors", json::array()}}, 400, "A brand needs a name and colors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = put_brand("acme", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_message(r), c.message);
  }
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(fs::exists(root() / "acme.json"));

  auto saved = put_brand("acme", {{"id", "acme"}, {"name", " Acme "}, {"colors", json::object()}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(get("/engine/v1/brands/acme").body)["name"], " Acme ");
}

TEST_F(BrandsTest, SavedFileIsPrettyAndByteExactAndAnnouncedOnce) {
  const std::string body =
      R"({"name":"Acme","id":"acme","colors":{"primary":"#fff","list":[1,{"b":2.5,"a":[]}]},"e":{},"u":"\u00e9"})";
  auto r = send("PUT", "/engine/v1/brands/acme", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string compact =
      R"({"colors":{"list":[1,{"a":[],"b":2.5}],"primary":"#fff"},"e":{},"id":"acme","name":"Acme","u":"é"})";
  EXPECT_EQ(r.body, compact);
  EXPECT_EQ(testing::slurp(root() / "acme.json"),
            "{\n  \"colors\": {\n    \"list\": [\n      1,\n      {\n        \"a\": [],\n        \"b\": 2.5\n      }\n"
            "    ],\n    \"primary\": \"#fff\"\n  },\n  \"e\": {},\n  \"id\": \"acme\",\n  \"name\": \"Acme\",\n"
            "  \"u\": \"é\"\n}");
  EXPECT_FALSE(fs::exists(root() / "acme.json.tmp"));
  EXPECT_EQ(get("/engine/v1/brands/acme").body, compact);
  auto announced = events_of(events_, "library.changed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], json::object());
}

TEST_F(BrandsTest, PrettyFormIsLimitedToFourMebibytes) {
  json doc = brand("big");
  doc["pad"] = "";
  const std::size_t base = tessivar::json::write_pretty(doc).size();
  doc["pad"] = std::string(kMaxBrandFile - base, 'x');
  ASSERT_EQ(tessivar::json::write_pretty(doc).size(), kMaxBrandFile);
  EXPECT_EQ(put_brand("big", doc).status, 200);
  doc["pad"] = std::string(kMaxBrandFile - base + 1, 'x');
  auto over = put_brand("big", doc);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error_message(over), "This brand is too large to save.");

  // Small when compact, over the limit once every element has a line.
  json wide = brand("wide");
  wide["pad"] = json(std::vector<int>(700'000, 0));
  ASSERT_LT(wide.dump().size(), 8'388'608u);
  ASSERT_GT(tessivar::json::write_pretty(wide).size(), kMaxBrandFile);
  EXPECT_EQ(put_brand("wide", wide).status, 413);
  EXPECT_FALSE(fs::exists(root() / "wide.json"));
  EXPECT_EQ(changes(), 1u);
}

TEST_F(BrandsTest, FailedSaveKeepsTheOldFileAndAnnouncesNothing) {
  ASSERT_EQ(put_brand("acme", brand("acme")).status, 200);
  changes();
  // The save's rename cannot replace a folder.
  fs::remove(root() / "acme.json");
  fs::create_directories(root() / "acme.json" / "inside");
  auto r = put_brand("acme", brand("acme"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(error_message(r).starts_with("Could not save the brand: ")) << r.body;
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(fs::is_directory(root() / "acme.json"));
}

TEST_F(BrandsTest, ListingAndReadsOfOddFiles) {
  EXPECT_EQ(get("/engine/v1/brands").body, R"({"brands":[]})");
  testing::put(root() / "a.json", R"({"id":"old","updatedAt":"2024-01-01"})");
  testing::put(root() / "b.json", R"({"id":"new","updatedAt":"2024-01-01T10:00"})");
  testing::put(root() / "c.json", R"({"id":"none"})");
  testing::put(root() / "d.json", R"({"id":"bad_id"})");
  testing::put(root() / "list.json", R"([1,2])");
  testing::put(root() / "broken.json", "{");
  testing::put(root() / "e.JSON", R"({"id":"upper"})");
  auto listed = json::parse(get("/engine/v1/brands").body)["brands"];
  std::vector<std::string> ids;
  for (const auto& b : listed) ids.push_back(b["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "none"}));

  EXPECT_EQ(get("/engine/v1/brands/list").body, "[1,2]");
  auto broken = get("/engine/v1/brands/broken");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(error_message(broken), "This brand is not saved.");
  EXPECT_EQ(get("/engine/v1/brands/missing").status, 404);
}

// ---- assets ----------------------------------------------------------------

TEST_F(BrandsTest, AssetLookupFollowsTheTypeTable) {
  testing::put(assets("acme") / "logo.svg", "<svg/>");
  auto svg = get("/engine/v1/brands/acme/assets/logo");
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, "<svg/>");
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  EXPECT_EQ(svg.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(svg.header("cache-control"), "private, max-age=3600");

  testing::put(assets("acme") / "logo.png", "PNG");
  auto png = get("/engine/v1/brands/acme/assets/logo");
  EXPECT_EQ(png.body, "PNG");
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("cache-control"), "private, max-age=3600");

  auto deleted = del_asset("acme", "logo");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  EXPECT_EQ(events_of(events_, "library.changed"), std::vector<json>{json::object()});
  EXPECT_EQ(get("/engine/v1/brands/acme/assets/logo").body, "<svg/>");
  EXPECT_TRUE(fs::is_directory(assets("acme")));

  fs::create_directories(assets("acme") / "icon.png");
  testing::put(assets("acme") / "mark.jpeg", "JPEG");
  testing::put(assets("acme") / "photo.jpg", "JPG");
  for (const char* name : {"icon", "mark"}) {
    auto missing = get(std::string("/engine/v1/brands/acme/assets/") + name);
    EXPECT_EQ(missing.status, 404) << name;
    EXPECT_EQ(error_message(missing), "Asset not found.");
    EXPECT_EQ(del_asset("acme", name).status, 404);
  }
  EXPECT_EQ(get("/engine/v1/brands/acme/assets/photo").header("content-type"), "image/jpeg");
  EXPECT_EQ(changes(), 0u);
  EXPECT_FALSE(fs::exists(root() / "acme.json"));  // assets need no document

  for (const std::string& target : std::vector<std::string>{
           "/engine/v1/brands/acme/assets/logo.png", "/engine/v1/brands/acme/assets/a_b",
           "/engine/v1/brands/acme/assets/" + std::string(65, 'a'), "/engine/v1/brands/a.b/assets/logo"}) {
    SCOPED_TRACE(target);
    for (const HttpReply& r : {get(target), engine_.call(RequestSpec{"DELETE", target, app_, {}, {}, {}})}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(error_message(r), "Invalid brand id.");
    }
  }
}

TEST_F(BrandsTest, UploadDecodesDataUrls) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string b64 = crypto::base64_encode(png);
  struct Case {
    std::string data_url;
    std::string ext;        // empty: refused
    std::string stored;     // the file's bytes, or the refusal's message
  };
  const std::string big(kMaxImage, 'a');
  const Case cases[] = {
      {"data:IMAGE/PNG;base64," + b64, "png", png},
      {"image/png;base64," + b64, "png", png},
      {"data:data:image/png;base64," + b64, "png", png},
      {"data:image/jpeg;base64," + b64, "jpg", png},
      {"data:image/jpg;base64," + b64, "", "Unsupported image type."},
      {"data: image/png;base64," + b64, "", "Unsupported image type."},
      {"data:image/bmp;base64,!!notbase64!!", "", "Unsupported image type."},
      {"data:;base64," + b64, "", "Unsupported image type."},
      {"data:image/png;base64" + b64, "", "Invalid image data."},
      {"data:image/png;base64,", "", "The image is empty or too large."},
      {"data:image/png;base64," + b64.substr(0, 4) + "\n" + b64.substr(4), "", "Invalid image data."},
      {"data:image/png;base64, \n" + b64 + "\t ", "png", png},
      {"data:image/png;BASE64," + b64, "png", b64},
      {"data:image/svg+xml,%3Csvg%20a%3d'1'%3E%zz%3%3C/svg%3E%4", "svg", "<svg a='1'>%zz%3</svg>%4"},
      {"data:image/gif," + big, "gif", big},
      {"data:image/gif," + big + "a", "", "The image is empty or too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_url.substr(0, 80));
    fs::remove_all(assets("acme"));
    auto r = upload("acme", "logo", c.data_url);
    if (c.ext.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(error_message(r), c.stored);
      EXPECT_EQ(changes(), 0u);
      EXPECT_TRUE(asset_files("acme").empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, json({{"ext", c.ext}}).dump());
    EXPECT_EQ(testing::slurp(assets("acme") / ("logo." + c.ext)), c.stored);
    EXPECT_EQ(changes(), 1u);
  }
  EXPECT_FALSE(fs::exists(root() / "acme.json"));
}

TEST_F(BrandsTest, UploadReplacesEveryOtherType) {
  ASSERT_EQ(upload("acme", "logo", "data:image/png,PNG").status, 200);
  ASSERT_EQ(upload("acme", "logo", "data:image/webp,WEBP").body, R"({"ext":"webp"})");
  EXPECT_EQ(asset_files("acme"), std::vector<std::string>{"logo.webp"});
  for (const char* bad : {"logo.png", "a_b"}) {
    auto r = upload("acme", bad, "data:image/png,PNG");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), "Invalid brand id.");
  }
  EXPECT_EQ(upload(std::string(65, 'a'), "logo", "data:image/png,PNG").status, 400);
}

// The new file goes in before the old ones go, so a rename that fails
// leaves the asset as it was.
TEST_F(BrandsTest, FailedUploadLeavesTheOldFile) {
  ASSERT_EQ(upload("acme", "logo", "data:image/webp,WEBP").status, 200);
  changes();
  fs::create_directories(assets("acme") / "logo.png" / "inside");
  auto r = upload("acme", "logo", "data:image/png,PNG");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(error_message(r).starts_with("Could not save the image: ")) << r.body;
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(testing::slurp(assets("acme") / "logo.webp"), "WEBP");
  EXPECT_FALSE(fs::exists(assets("acme") / "logo.png.tmp"));
  EXPECT_EQ(get("/engine/v1/brands/acme/assets/logo").body, "WEBP");
}

TEST_F(BrandsTest, OverlappingUploadsOfTwoTypesLeaveOneFile) {
  const std::string bytes(256 * 1024, 'x');
  for (int round = 0; round < 12; ++round) {
    std::thread other([&] { upload("acme", "logo", "data:image/gif," + bytes); });
    upload("acme", "logo", "data:image/png," + bytes);
    other.join();
    ASSERT_EQ(asset_files("acme").size(), 1u) << "round " << round;
  }
}

// ---- fetch -----------------------------------------------------------------

TEST_F(BrandsTest, FetchRefusesAddressesBeforeConnecting) {
  struct Case {
    const char* url;
    const char* message;
  };
  const char* kLocal = "Local network images cannot be downloaded.";
  const Case cases[] = {
      {"ftp://example.com/logo.png", "Only http and https images can be downloaded."},
      {"example.com/logo.png", "Invalid image address."},
      {"  http://[bad/  ", "Invalid image address."},
      {"http://localhost/logo.png", kLocal},
      {"http://printer.local/logo.png", kLocal},
      {"http://10.1.2.3/logo.png", kLocal},
      {"http://[::1]/logo.png", kLocal},
      {"http://[fd00::1]/logo.png", kLocal},
      {"http://[fe80::1]/logo.png", kLocal},
      {"http://[::ffff:127.0.0.1]/logo.png", kLocal},
      {"http://[64:ff9b::a01:203]/logo.png", kLocal},
      {"http://0x7f.1/logo.png", kLocal},
      {"http://2130706433/logo.png", kLocal},
      {"http://100.64.0.1/logo.png", kLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = send("POST", "/engine/v1/brands/fetch", json{{"url", c.url}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), c.message);
  }
}

TEST(BrandHosts, LocalByNameAlone) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"", true},
      {"LOCALHOST", true},
      {"x.localhost", true},
      {"nas.local", true},
      {"0.0.0.0", true},
      {"127.9.9.9", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.1.1", true},
      {"11.0.0.1", false},
      {"[::]", true},
      {"[::1]", true},
      {"[::2]", false},
      {"[fc00::1]", true},
      {"[fe80::1]", true},
      {"[fec0::1]", false},
      {"example.com", false},
      {"localhost.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

// The page server stands in for public sites: the seams send "img.test"
// to it and "evil.test" to a private address.
class BrandFetchTest : public BrandsTest {
 protected:
  void SetUp() override {
    seams_.resolve = [](std::string host,
                        std::uint16_t) -> boost::asio::awaitable<Result<std::vector<std::string>, std::string>> {
      if (host == "img.test") co_return std::vector<std::string>{"127.0.0.1"};
      if (host == "evil.test") co_return std::vector<std::string>{"203.0.114.9", "10.0.0.5"};
      co_return Err(std::string("no such name"));
    };
    seams_.is_public = [](std::string_view a) { return a == "127.0.0.1" || web_fetch::is_public_ip(a); };
  }
  std::string at(const std::string& path) const { return "http://img.test:" + std::to_string(server_.port()) + path; }
  Result<std::string, api::ErrorReply> fetch(const std::string& url,
                                             std::chrono::milliseconds limit = kFetchTimeLimit) {
    std::optional<Result<std::string, api::ErrorReply>> out;
    testing::run_on(engine_.executor(),
                    [&]() -> boost::asio::awaitable<void> { out.emplace(co_await fetch_image(url, seams_, limit)); }());
    return std::move(*out);
  }
  static std::string failure(const Result<std::string, api::ErrorReply>& r) {
    return r ? "<fetched>" : std::to_string(r.error().status) + " " + r.error().code + " " + r.error().message;
  }

  web_fetch::Seams seams_;
  doubles::HttpDouble server_{[](const doubles::ReceivedRequest& req, doubles::Connection& c) {
    const std::string& t = req.target;
    if (t.starts_with("/type/")) {
      std::string type = net::percent_decode(t.substr(6));
      c.reply(200, "IMG", type == "none" ? doubles::Headers{} : doubles::Headers{{"Content-Type", type}});
    } else if (t == "/exact") {
      c.reply(200, std::string(kMaxFetched, 'i'), {{"Content-Type", "image/png"}});
    } else if (t == "/announced") {
      c.start_sized(200, kMaxFetched + 1, {{"Content-Type", "image/png"}});
      c.write(std::string(kMaxFetched + 1, 'i'));
    } else if (t == "/chunked") {
      c.start_chunked(200, {{"Content-Type", "image/png"}});
      for (int i = 0; i < 33; ++i) c.chunk(std::string(65'536, 'i'));
      c.end_chunked();
    } else if (t == "/empty") {
      c.reply(200, "", {{"Content-Type", "image/png"}});
    } else if (t == "/slow") {
      c.start_sized(200, 10, {{"Content-Type", "image/png"}});
      c.write("12345");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      c.write("67890");
    } else if (t.starts_with("/hop/")) {
      int left = std::stoi(t.substr(5));
      c.redirect(302, left == 0 ? "/type/image%2Fgif" : "/hop/" + std::to_string(left - 1));
    } else if (t == "/to-local") {
      c.redirect(302, "http://localhost:1/x.png");
    } else if (t == "/to-evil") {
      c.redirect(301, "http://evil.test/x.png");
    } else if (t == "/to-ftp") {
      c.redirect(302, "ftp://img.test/x.png");
    } else {
      c.reply(404, "no");
    }
  }};
};

TEST_F(BrandFetchTest, ContentTypeDecidesTheDataUrl) {
  const std::string img = crypto::base64_encode("IMG");
  const std::map<std::string, std::string> cases = {
      {"image%2Fjpeg%3B%20charset%3Dbinary", "data:image/jpeg;base64," + img},
      {"%20IMAGE%2FGIF%20", "data:image/gif;base64," + img},
      {"text%2Fhtml", "data:image/png;base64," + img},
      {"none", "data:image/png;base64," + img},
      {"image%2Fx-icon", "data:image/x-icon;base64," + img},
  };
  for (const auto& [type, expected] : cases) {
    auto r = fetch(at("/type/" + type));
    ASSERT_TRUE(r) << type << ": " << failure(r);
    EXPECT_EQ(*r, expected) << type;
  }
  auto seen = server_.received();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("user-agent"), "");
  EXPECT_EQ(seen[0].header("host"), "img.test:" + std::to_string(server_.port()));

  auto empty = fetch(at("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "data:image/png;base64,");
}

TEST_F(BrandFetchTest, SizeStatusAndTimeLimits) {
  auto exact = fetch(at("/exact"));
  ASSERT_TRUE(exact) << failure(exact);
  EXPECT_EQ(crypto::base64_decode(exact->substr(exact->find(',') + 1))->size(), kMaxFetched);
  EXPECT_EQ(failure(fetch(at("/announced"))), "502 fetch_failed The image is too large.");
  EXPECT_EQ(failure(fetch(at("/chunked"))), "502 fetch_failed The image is too large.");
  EXPECT_EQ(failure(fetch(at("/missing"))), "502 fetch_failed Could not download the image (HTTP 404).");
  auto slow = failure(fetch(at("/slow"), std::chrono::milliseconds(500)));
  EXPECT_TRUE(slow.starts_with("502 fetch_failed Could not download the image: ")) << slow;
}

TEST_F(BrandFetchTest, RedirectsAreFollowedTenTimesAndEachTargetIsJudged) {
  auto ten = fetch(at("/hop/9"));
  ASSERT_TRUE(ten) << failure(ten);
  EXPECT_TRUE(ten->starts_with("data:image/gif;base64,"));
  EXPECT_EQ(failure(fetch(at("/hop/10"))), "502 fetch_failed Could not download the image: Too many redirects.");
  for (const char* path : {"/to-local", "/to-evil", "/to-ftp"}) {
    auto r = failure(fetch(at(path)));
    EXPECT_TRUE(r.starts_with("502 fetch_failed Could not download the image: ")) << path << ": " << r;
  }
  EXPECT_EQ(failure(fetch("http://evil.test/logo.png")), "400 invalid_url Local network images cannot be downloaded.");
  auto unknown = failure(fetch("http://nowhere.test/logo.png"));
  EXPECT_TRUE(unknown.starts_with("502 fetch_failed Could not download the image: Could not find nowhere.test"))
      << unknown;
}

TEST_F(BrandFetchTest, RealRouteReachesAListedTestHost) {
  testing::ScopedEnv hosts{"TESSIVAR_TEST_PUBLIC_HOSTS", "img.test"};
  auto r = send("POST", "/engine/v1/brands/fetch", json{{"url", " " + at("/type/image%2Fwebp") + " "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json({{"dataUrl", "data:image/webp;base64," + crypto::base64_encode("IMG")}}).dump());
  auto missing = send("POST", "/engine/v1/brands/fetch", json{{"url", at("/nothing")}}.dump());
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error_message(missing), "Could not download the image (HTTP 404).");
}

}  // namespace
}  // namespace tessivar::brands_api
