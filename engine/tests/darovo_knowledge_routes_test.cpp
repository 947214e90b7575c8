// The knowledge routes over real HTTP: who may call them, every refusal of an
// upload in its order, documents at the 20 MiB edge through the route,
// replacing and removing documents with their events, and the listing.
#include "darovo_api/darovo_api.hpp"

#include "crypto/base64.hpp"
#include "darovo/knowledge.hpp"
#include "darovo_bots.hpp"
#include "darovo_calls.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessivar::darovo_api {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Several refusals share the code invalid_bot, so the tests compare whole bodies to tell them
// apart.
const std::string kUnreadable = error_body("invalid_bot", "The document could not be read.");
const std::string kNoDocument = error_body("not_found", "There is no such document.");
const std::string kChanged = R"(darovo.knowledge.changed {"botId":"b1"})";

// The text travels beside the bytes and is not extracted from them here. In the reply "size" is
// counted from the bytes and "chars" from the text.
std::string upload_body(const std::string& bytes, const std::string& text) {
  return nlohmann::json{{"data", crypto::base64_encode(bytes)}, {"text", text}}.dump();
}

// The base class is built first, so its engine is there when the bot is added. Each test makes its
// own object and so starts with one bot, "b1", that has no documents.
struct KnowledgeCalls : DarovoRouteCalls {
  KnowledgeCalls() { add_bot(engine.state(), "b1"); }

  // The name goes into the path as it is, so a caller who wants a slash inside a name has to write
  // it as %2F.
  HttpReply upload(const std::string& name, const std::string& body, const std::string& app = "darovo",
                   const std::string& bot = "b1") {
    return send("PUT", "/engine/v1/darovo/bots/" + bot + "/knowledge/" + name, body, app);
  }
  HttpReply remove(const std::string& name, const std::string& app = "darovo", const std::string& bot = "b1") {
    return send("DELETE", "/engine/v1/darovo/bots/" + bot + "/knowledge/" + name, {}, app);
  }
  // The bot comes first here, while upload() and remove() take the app before the bot. Both are
  // strings, so a mix-up compiles.
  HttpReply list(const std::string& bot = "b1", const std::string& app = "darovo") {
    return send("GET", "/engine/v1/darovo/bots/" + bot + "/knowledge", {}, app);
  }
  fs::path folder(const std::string& bot = "b1") { return store().root / "memory" / bot / "files" / "knowledge"; }
};

// The unknown bot "nobody" gets the same refusal as "b1", which shows that the app is judged
// before the bot is looked up.
TEST(DarovoKnowledgeRoutes, WhoMayCall) {
  KnowledgeCalls calls;
  const std::string body = upload_body("doc", "text");
  for (const std::string app : {"quodex", "pallex"}) {
    SCOPED_TRACE(app);
    for (const std::string bot : {"b1", "nobody"}) {
      EXPECT_EQ(calls.upload("a.md", body, app, bot).body, kDarovoOnlyBody);
      EXPECT_EQ(calls.remove("a.md", app, bot).body, kDarovoOnlyBody);
    }
    // A body the reader refuses is refused first, whoever calls.
    EXPECT_EQ(calls.upload("a.md", R"({"data":"ZG9j"})", app).status, 422);
    EXPECT_EQ(calls.upload("a.md", "{", app).status, 400);
    EXPECT_EQ(calls.send("PUT", "/engine/v1/darovo/bots/b1/knowledge/a.md", body, app, "text/plain").status, 415);
    // The listing is open to every app.
    EXPECT_EQ(calls.list("b1", app).body, R"({"docs":[]})");
  }
  // Neither the refused calls nor the listing may create the folder.
  EXPECT_FALSE(fs::exists(calls.folder()));
  EXPECT_TRUE(calls.new_events().empty());

  for (const std::string app : {"hub", "darovo"}) {
    SCOPED_TRACE(app);
    EXPECT_EQ(calls.upload("a.md", body, app).status, 200);
    EXPECT_EQ(calls.remove("a.md", app).status, 200);
  }
  // Two apps each upload and remove once, which makes four events with the same text.
  EXPECT_EQ(calls.new_events(), std::vector<std::string>(4, kChanged));
}

// The rows overlap their faults to fix the order: first the shape of the body, then the bot, the
// base64 data, the name and last the text. The unknown bot sends broken data and still gets 404,
// and "a.docx" with broken data gets the data's refusal.
TEST(DarovoKnowledgeRoutes, UploadRefusalsInTheirOrder) {
  KnowledgeCalls calls;
  const std::string good = crypto::base64_encode("# Notes\n");
  // Unlike upload_body(), this passes the data on unencoded, so that a row can send broken base64.
  auto raw = [](const std::string& data, const std::string& text = "Notes") {
    return nlohmann::json{{"data", data}, {"text", text}}.dump();
  };
  const struct {
    std::string what;
    std::string bot;
    std::string name;
    // The bytes fb ff encode to "+/8=" in the standard alphabet, and the URL-safe form of the same
    // bytes is "-_8=". One row is accepted and the other refused, so only the alphabet makes the
    // difference.
    std::string body;
    int status;
    // An empty reply skips the comparison. The row with status 200 uses it too, because its body
    // contains the time of the upload.
    std::string reply;  // empty: the body reader's own text
  } cases[] = {
      {"an unknown bot is checked before the data", "nobody", "a.md", raw("%%%"), 404, kNoBotBody},
      {"data without its padding", "b1", "a.md", raw("YWJjZA"), 400, kUnreadable},
      {"data with a line break", "b1", "a.md", raw("YWJj\nZGVm"), 400, kUnreadable},
      {"data with a trailing line break", "b1", "a.md", raw(good + "\n"), 400, kUnreadable},
      {"a data: URL", "b1", "a.md", raw("data:text/markdown;base64," + good), 400, kUnreadable},
      {"the URL-safe alphabet", "b1", "a.md", raw("-_8="), 400, kUnreadable},
      {"the standard alphabet's + and /", "b1", "a.md", raw(crypto::base64_encode("\xfb\xff")), 200, ""},
      {"data is decoded before the name is judged", "b1", "a.docx", raw("YQ"), 400, kUnreadable},
      {"a name the store refuses", "b1", "a.docx", raw(good), 400,
       error_body("invalid_bot", "Use a PDF, text, Markdown or CSV file with a plain file name.")},
      {"a name with a slash", "b1", "sub%2Fa.md", raw(good), 400,
       error_body("invalid_bot", "Use a PDF, text, Markdown or CSV file with a plain file name.")},
      {"a text of white space only", "b1", "a.md", raw(good, " \n\t "), 400,
       error_body("invalid_bot",
                  "No text could be read from this document. A scanned PDF needs text recognition first.")},
      {"no text at all", "b1", "a.md", R"({"data":")" + good + R"("})", 422, ""},
      {"a number as the data", "b1", "a.md", R"({"data":5,"text":"t"})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = calls.upload(c.name, c.body, "darovo", c.bot);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.reply.empty()) EXPECT_EQ(reply.body, c.reply);
    if (c.status == 200) {
      // Only an accepted upload is announced. Reading the events here also clears them, so the
      // next row's check for silence is not disturbed.
      EXPECT_EQ(calls.new_events(), std::vector<std::string>{kChanged});
      continue;
    }
    if (c.status == 422) EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(calls.new_events().empty());
  }
  EXPECT_EQ(calls.list().body.find("a.docx"), std::string::npos);
  // An upload for an unknown bot must not leave a folder behind for it.
  EXPECT_FALSE(fs::exists(calls.store().root / "memory" / "nobody"));
}

TEST(DarovoKnowledgeRoutes, StoreReplaceAndRemove) {
  KnowledgeCalls calls;
  // "Zwölf Seiten" has 12 characters but 13 bytes in UTF-8, so the 12 expected below shows that
  // characters are counted. The data has 14 bytes.
  HttpReply stored = calls.upload("Report.PDF", upload_body("%PDF-1.7 first", "Zwölf Seiten"));
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto doc = nlohmann::json::parse(stored.body).at("doc");
  // The time differs from run to run, so it is read from the reply and put back into the expected
  // text. The rest, key order included, is compared exactly.
  std::string added_at = std::to_string(doc.at("addedAt").get<std::uint64_t>());
  EXPECT_GT(doc.at("addedAt").get<std::uint64_t>(), 0u);
  EXPECT_EQ(stored.body, R"({"doc":{"addedAt":)" + added_at + R"(,"chars":12,"name":"Report.PDF","size":14}})");
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{kChanged});
  EXPECT_EQ(slurp(calls.folder() / "Report.PDF"), "%PDF-1.7 first");
  // The text is kept in a second file under ".text", named after the document with ".txt" added.
  // Replacing and removing have to deal with both files.
  EXPECT_EQ(slurp(calls.folder() / ".text" / "Report.PDF.txt"), "Zwölf Seiten");

  HttpReply replaced = calls.upload("Report.PDF", upload_body("%PDF-1.7 second!", "Neu"), "hub");
  ASSERT_EQ(replaced.status, 200);
  auto again = nlohmann::json::parse(replaced.body).at("doc");
  EXPECT_EQ(again.at("size"), 16);
  EXPECT_EQ(again.at("chars"), 3);
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{kChanged}) << "a replacement is announced again";
  // The same name replaces the document, so the listing still has one entry and not two.
  EXPECT_EQ(nlohmann::json::parse(calls.list().body).at("docs").size(), 1u);

  EXPECT_EQ(calls.remove("report.pdf").body, kNoDocument) << "names are exact";
  EXPECT_EQ(calls.remove("missing.md").body, kNoDocument);
  // A name that leads out of the folder, and the ".text" folder itself, get the same answer as a
  // document that does not exist.
  EXPECT_EQ(calls.remove("..%2Fplan.json").body, kNoDocument);
  EXPECT_EQ(calls.remove(".text").body, kNoDocument);
  EXPECT_EQ(calls.remove("a.md", "darovo", "nobody").body, kNoBotBody);
  EXPECT_TRUE(calls.new_events().empty());
  EXPECT_TRUE(fs::exists(calls.store().root / "bots" / "b1" / "plan.json"));

  HttpReply removed = calls.remove("Report.PDF");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{kChanged});
  EXPECT_FALSE(fs::exists(calls.folder() / "Report.PDF"));
  EXPECT_FALSE(fs::exists(calls.folder() / ".text" / "Report.PDF.txt"));
  // A second removal is answered with not_found and not with ok, so removing twice is no silent
  // success.
  EXPECT_EQ(calls.remove("Report.PDF").body, kNoDocument);
}

// Base64 turns 3 bytes into 4 characters, so a document of 20 MiB arrives as about 28 million
// characters of JSON. The route has to let a body well above the document limit through, or the
// first upload here would fail.
TEST(DarovoKnowledgeRoutes, DocumentsAtTheSizeLimit) {
  KnowledgeCalls calls;
  const std::size_t limit = darovo::knowledge::kMaxDocumentBytes;
  std::string bytes(limit, 'x');
  HttpReply at_limit = calls.upload("big.txt", upload_body(bytes, "big"));
  // Only the first 200 characters of the reply go into the failure message.
  ASSERT_EQ(at_limit.status, 200) << at_limit.body.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(at_limit.body).at("doc").at("size"), limit);
  EXPECT_EQ(fs::file_size(calls.folder() / "big.txt"), limit);

  // One byte more is enough for the refusal, so the limit itself is still allowed.
  bytes.push_back('x');
  HttpReply over = calls.upload("bigger.txt", upload_body(bytes, "big"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, error_body("invalid_bot", "A document can be at most 20 MB."));
  EXPECT_FALSE(fs::exists(calls.folder() / "bigger.txt"));
  // The single event belongs to the first upload; the refused one adds none.
  EXPECT_EQ(calls.new_events(), std::vector<std::string>{kChanged});
}

TEST(DarovoKnowledgeRoutes, Listing) {
  KnowledgeCalls calls;
  add_bot(calls.engine.state(), "empty");
  fs::create_directories(calls.folder("ghost"));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // listing is asked for.
  std::ofstream(calls.folder("ghost") / "a.md") << "not a bot's";

  EXPECT_EQ(calls.list("ghost").body, kNoBotBody) << "a folder without a bot is no bot";
  EXPECT_EQ(calls.list("empty").body, R"({"docs":[]})");

  // The names are uploaded out of order, so the sorted result below cannot come from the order of
  // the uploads.
  for (const std::string name : {"b.md", "A.md", "c.md"})
    ASSERT_EQ(calls.upload(name, upload_body(name, "text of " + name)).status, 200);
  HttpReply listing = calls.list("b1", "tinduro");
  ASSERT_EQ(listing.status, 200);
  std::vector<std::string> names;
  auto docs = nlohmann::json::parse(listing.body);
  for (const auto& doc : docs.at("docs")) {
    names.push_back(doc.at("name"));
    // "text of " has 8 characters and the name follows it: "b.md" gives 8 + 4 = 12.
    EXPECT_EQ(doc.at("chars"), 8 + doc.at("name").get<std::string>().size());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A.md", "b.md", "c.md"}));
  // Asked again after the uploads, the other bot is still empty, so documents do not show up
  // across bots.
  EXPECT_EQ(calls.list("empty").body, R"({"docs":[]})");
}

}  // namespace
}  // namespace tessivar::darovo_api
