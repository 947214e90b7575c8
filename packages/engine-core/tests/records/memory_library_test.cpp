/*
 * Pins the JSON forms of exported memory items, the library index and the account profile. Export
 * and profile records are read straight from text, so their errors carry a line and column. Index
 * records go through a parsed document first, which loses positions and changes how repeated keys
 * and surplus elements are treated. Unlike the flight records, these write absent fields as null.
 */
#include "records/account.hpp"
#include "records/library.hpp"
#include "records/memory.hpp"

#include "golden.hpp"

#include <map>
#include <optional>
#include <vector>

namespace tessivar::records {
namespace {

using namespace testing;

TEST(ExportItem, DefaultsNullsAndTheArrayForm) {
  // The initializer follows declared order, which is also the order of the array form and of the
  // written keys: content, type, project, tags, importance, createdAt, updatedAt.
  ExportItem bare{"Likes tea.", MemoryKind::User, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(read_ok<ExportItem>(R"({"type":"user","content":"Likes tea.","project":null,"importance":null})"), bare);
  // Three elements are the least the array form takes. The project key may be missing from an
  // object, but its place in an array must be filled, if only with null; the two-element row below
  // fails for that reason.
  EXPECT_EQ(read_ok<ExportItem>(R"(["Likes tea.","user",null])"), bare);
  // 255 is the largest value a u8 holds; 256 is refused below instead of wrapping to 0.
  EXPECT_EQ(read_ok<ExportItem>(R"({"content":"c","type":{"skill":null},"importance":255})").importance, 255);
  EXPECT_EQ(
      json::write_compact(bare),
      R"({"content":"Likes tea.","type":"user","project":null,"tags":[],"importance":null,"createdAt":null,"updatedAt":null})");
  ExportItem full{"c", MemoryKind::Episode, "/p", {"a", "b"}, 3, 1, 2};
  EXPECT_EQ(read_ok<ExportItem>(json::write_compact(full)), full);

  // Having a default does not make a field nullable: tags may be left out, but null is not a
  // sequence. A number with a fraction part is refused by its form, so 3.0 fails although it is
  // whole.
  expect_errors<ExportItem>({
      {R"({"content":"c","type":"User"})",
       "unknown variant `User`, expected one of `project`, `user`, `episode`, `skill` at line 1 column 28"},
      {R"({"content":"c","type":"user","tags":null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"content":"c","type":"user","importance":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 45"},
      {R"({"content":"c","type":"user","importance":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 44"},
      {R"({"content":"c","type":"user","importance":3.0})",
       "invalid type: floating point `3.0`, expected u8 at line 1 column 45"},
      {R"(["c","user"])", "invalid length 2, expected struct ExportItem with 7 elements at line 1 column 12"},
      {R"({"type":"user"})", "missing field `content` at line 1 column 15"},
  });
  expect_errors<std::vector<ExportItem>>(
      {{R"([true])", "invalid type: boolean `true`, expected struct ExportItem at line 1 column 5"}});
}

TEST(ExportFile, BothFormsAndTheWrittenText) {
  ExportFile file{"tessivar-memory", 1, 5, {{"Likes tea.", MemoryKind::User, std::nullopt, {}, 3, 1, 2}}};
  std::string written = json::write_compact(file);
  EXPECT_EQ(written,
            R"({"format":"tessivar-memory","version":1,"exportedAt":5,"items":[{"content":"Likes tea.","type":"user",)"
            R"("project":null,"tags":[],"importance":3,"createdAt":1,"updatedAt":2}]})");
  EXPECT_EQ(read_ok<ExportFile>(written), file);
  // Array forms nest: the items are arrays inside an array file, and every one of the seven item
  // fields is given by place.
  EXPECT_EQ(read_ok<ExportFile>(R"(["tessivar-memory",1,5,[["Likes tea.","user",null,[],3,1,2]]])"), file);
  // exportedAt may be left out; unknown keys are skipped; non-ASCII stays as it is.
  ExportFile bare = read_ok<ExportFile>(R"({"items":[],"version":0,"x":1,"format":"ü"})");
  // The reader puts no lower limit on version and takes any text as format; it checks only the
  // types.
  EXPECT_EQ(bare, (ExportFile{"ü", 0, std::nullopt, {}}));
  EXPECT_EQ(json::write_compact(bare), R"({"format":"ü","version":0,"exportedAt":null,"items":[]})");

  // 4294967296 is 2^32, one more than a u32 can hold. In the last row the position counts from the
  // start of the whole document, not from the start of the nested item, so the error lies in
  // column 63.
  expect_errors<ExportFile>({
      {R"({"format":"f","version":4294967296,"items":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"format":"f","items":[]})", "missing field `version` at line 1 column 25"},
      {R"({"format":"f","version":1})", "missing field `items` at line 1 column 26"},
      {R"({"format":"f","version":1,"version":1,"items":[]})", "duplicate field `version` at line 1 column 35"},
      {R"({"format":"f","version":1,"items":[{"content":"c","type":"rule"}]})",
       "unknown variant `rule`, expected one of `project`, `user`, `episode`, `skill` at line 1 column 63"},
  });
}

TEST(LibraryIndex, RegisteredAndLinksByValueReading) {
  // The parsed document keeps one value for each key, the last, so the repeated id gives abc.
  // Reading the same kind of text directly, as with ExportFile above, reports a duplicate field.
  Registered r =
      value_ok<Registered>(R"({"id":"x","id":"abc","title":"T","path":"/f","sourceApp":"quodex","createdAt":0})");
  EXPECT_EQ(r, (Registered{"abc", "T", "/f", "quodex", 0, std::nullopt, nullptr}));
  // Five elements are enough, since previewPath and meta default to null.
  EXPECT_EQ(value_ok<Registered>(R"(["abc","T","/f","quodex",0])"), r);
  EXPECT_EQ(json::write_pretty(r),
            "{\n  \"id\": \"abc\",\n  \"title\": \"T\",\n  \"path\": \"/f\",\n  \"sourceApp\": \"quodex\",\n  "
            "\"createdAt\": 0,\n"
            "  \"previewPath\": null,\n  \"meta\": null\n}");

  using Links = std::map<std::string, std::vector<Link>>;
  Links links =
      value_ok<Links>(R"({"file:b":[{"app":"pallex","label":"Sent","at":5}],"file:a":[["quodex","L","t",1]]})");
  ASSERT_EQ(links.size(), 2u);
  // std::map orders by key, so file:a comes first although the document lists file:b before it.
  EXPECT_EQ(links.begin()->first, "file:a");
  EXPECT_EQ(links.at("file:b")[0].target, std::nullopt);
  EXPECT_EQ(json::write_compact(links.at("file:b")[0]), R"({"app":"pallex","label":"Sent","target":null,"at":5})");

  // These messages end without a position. A surplus element is counted here, giving length 8,
  // where the text reader stops at it and speaks of trailing characters.
  expect_value_errors<Registered>({
      {R"({"id":"a","title":"T","path":"/f","sourceApp":"s"})", "missing field `createdAt`"},
      {R"({"id":"a","title":"T","path":"/f","sourceApp":"s","createdAt":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","title":"T","path":"/f","sourceApp":"s","createdAt":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["a","T","/f","s",0,null,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"(["a","T","/f","s"])", "invalid length 4, expected struct Registered with 7 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Registered"},
  });
  expect_value_errors<Links>({
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"i":{}})", "invalid type: map, expected a sequence"},
      {R"({"i":[["a","l",null]]})", "invalid length 3, expected struct Link with 4 elements"},
  });
}

TEST(LibraryIndex, ItemKindsByExactName) {
  // The argument is the bare word, not JSON text, and the error is a plain string. Case matters.
  auto motion = read_item_kind("motion");
  ASSERT_TRUE(motion);
  EXPECT_EQ(*motion, ItemKind::Motion);
  auto bad = read_item_kind("Motion");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown variant `Motion`, expected one of `image`, `video`, `brand`, `app`, `file`, `design`, `model`, "
            "`motion`, `voice`");
}

// The object form needs only sub, but the array form needs all four places, with null for what is
// absent. A fifth element is refused at its first character, column 21.
TEST(Profile, OptionalAsAWholeAndNullsWritten) {
  EXPECT_EQ(read_ok<std::optional<Profile>>("null"), std::nullopt);
  Profile only_sub{"auth0|1", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(read_ok<std::optional<Profile>>(R"({"sub":"auth0|1","role":"x"})"), only_sub);
  EXPECT_EQ(read_ok<Profile>(R"(["auth0|1",null,"a@b.test",null])"),
            (Profile{"auth0|1", std::nullopt, "a@b.test", std::nullopt}));
  EXPECT_EQ(json::write_pretty(only_sub),
            "{\n  \"sub\": \"auth0|1\",\n  \"name\": null,\n  \"email\": null,\n  \"picture\": null\n}");
  EXPECT_EQ(json::write_compact(std::optional<Profile>()), "null");
  expect_errors<Profile>({
      {R"({"name":"n"})", "missing field `sub` at line 1 column 12"},
      {R"({"sub":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"sub":"s","sub":"s"})", "duplicate field `sub` at line 1 column 16"},
      {R"(["s",null,null])", "invalid length 3, expected struct Profile with 4 elements at line 1 column 15"},
      {R"(["s",null,null,null,null])", "trailing characters at line 1 column 21"},
      {"7", "invalid type: integer `7`, expected struct Profile at line 1 column 1"},
  });
}

}  // namespace
}  // namespace tessivar::records
