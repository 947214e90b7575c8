/*
 * Pins how pack and MCP records are read from JSON and written back, down to the wording and
 * column of the errors. Literal text goes through read_ok or expect_errors, and the result is
 * compared field by field or after being written out again. The two families differ on purpose in
 * these tests: a pack item ignores keys it does not know and also reads from an array, while the
 * MCP records keep unknown keys and refuse arrays.
 */
#include "records/mcp.hpp"
#include "records/packs.hpp"

#include "golden.hpp"

#include <vector>

namespace tessivar::records {
namespace {

using namespace testing;

// Key names are case-sensitive, so "Kind" is ignored like "extra". An array may stop after dir,
// its seventh element, and the rest take their defaults.
TEST(PackItem, DefaultsAbsentsAndTheArrayForm) {
  PackItem item = read_ok<PackItem>(
      R"({"id":"flux","kind":"pack","name":"Flux","model":null,"summary":"s","version":"1","dir":"packs/flux",)"
      R"("Kind":"x","license":null,"extra":[{"a":[]}]})");
  EXPECT_EQ(item.model, std::nullopt);
  EXPECT_TRUE(item.files.empty());
  EXPECT_TRUE(item.variants.empty());
  EXPECT_EQ(item.license, std::nullopt);
  EXPECT_EQ(read_ok<PackItem>(R"(["flux","pack","Flux",null,"s","1","packs/flux"])"), item);

  // All thirteen elements are given here, with nested records mixing object and array form. The
  // second "vulkan" replaces the first outright instead of merging, so the label "V" is gone.
  PackItem full = read_ok<PackItem>(
      R"(["rt","runtime","R","m","s","1","rt",["a"],{"format":2},{"minVramGb":5.5,"goodVramGb":15,"minRamGb":15},)"
      R"(["MIT","https://l","text"],[["f","https://u",3,"abc",null,"zip",1]],)"
      R"({"vulkan":{"label":"V"},"cuda":["C",8,[],{"name":"c","url":"u","bytes":1,"sha256":"h","subdir":null,"extract":null,"strip":null}],"vulkan":{}}])");
  EXPECT_EQ(full.legacy_manifest, (LegacyManifest{2, false}));
  EXPECT_EQ(full.requires_, (PackRequires{5.5, 15.0, 15.0}));
  EXPECT_EQ(full.license, (PackLicense{"MIT", "https://l", "text"}));
  ASSERT_EQ(full.files.size(), 1u);
  EXPECT_EQ(full.files[0].strip, 1u);
  ASSERT_EQ(full.variants.size(), 2u);
  EXPECT_EQ(full.variants.begin()->first, "cuda");       // held by name
  EXPECT_EQ(full.variants.at("vulkan"), PackVariant{});  // the later of two equal names
  EXPECT_TRUE(full.variants.at("cuda").cuda_fallback.has_value());

  // The length error counts the elements before the missing required one: dir has six before it.
  // An extra fourteenth element fails where it starts, at column 55. Absent lists take a default,
  // but an explicit null for files or variants is refused.
  expect_errors<PackItem>({
      {R"(["a","b","c",null,"d","e"])", "invalid length 6, expected struct Item with 13 elements at line 1 column 26"},
      {R"(["a","b","c",null,"d","e","f",[],null,null,null,[],{},1])", "trailing characters at line 1 column 55"},
      {R"({"id":"a","kind":"k","name":"n","summary":"s","version":"v","dir":"d","files":null})",
       "invalid type: null, expected a sequence at line 1 column 82"},
      {R"({"id":"a","kind":"k","name":"n","summary":"s","version":"v","dir":"d","variants":null})",
       "invalid type: null, expected a map at line 1 column 85"},
      {R"({"id":"a","Kind":"k","name":"n","summary":"s","version":"v","dir":"d"})",
       "missing field `kind` at line 1 column 70"},
      {R"({"id":"a","kind":"k","name":"n","summary":"s","version":"v","dir":"d","model":null,"model":null})",
       "duplicate field `model` at line 1 column 90"},
  });
  // When several keys are missing, the first in declared order is named: with goodVramGb alone,
  // that is minVramGb and not minRamGb.
  expect_errors<PackRequires>({
      {R"({"minVramGb":5.5,"minRamGb":15})", "missing field `goodVramGb` at line 1 column 31"},
      {R"({"goodVramGb":1})", "missing field `minVramGb` at line 1 column 16"},
  });
  // 4294967296 is 2^32, one more than a u32 holds. A fraction is refused even when it is whole, as
  // with 1.0.
  expect_errors<LegacyManifest>({
      {R"({"withVariant":true})", "missing field `format` at line 1 column 20"},
      {R"({"format":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"format":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"format":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {"[]", "invalid length 0, expected struct LegacyManifest with 2 elements at line 1 column 2"},
  });
  expect_errors<PackLicense>({{R"({"name":"n","url":"u"})", "missing field `text` at line 1 column 22"}});
  // No field of a variant is required, so an empty array reads, whereas LegacyManifest above
  // refuses one for want of format.
  EXPECT_EQ(read_ok<PackVariant>("[]"), PackVariant{});
}

// A null value must not be taken for a missing key: "a" stays in the map without a value and is
// written back as null.
TEST(PausedInstalls, NullStaysAnEntry) {
  PausedInstalls paused = read_ok<PausedInstalls>(R"({"b":"cuda","a":null})");
  EXPECT_EQ(paused, (PausedInstalls{{"a", std::nullopt}, {"b", "cuda"}}));
  EXPECT_EQ(json::write_pretty(paused), "{\n  \"a\": null,\n  \"b\": \"cuda\"\n}");
}

// Keys the records do not model land in other and must survive a rewrite. Modelled keys come first
// in declared order, then the others sorted, which puts headers before url although the input had
// neither in that order.
TEST(McpFile, KeepsUnknownKeysAndWritesThemBackInKeyOrder) {
  McpFile file = read_ok<McpFile>(
      R"({"zeta":{"b":2,"a":[1.50,"\u00e9"]},"mcpServers":{"web":{"url":"https://x.test","headers":{"k":"v"}},)"
      R"("fs":{"command":"npx","args":["-y","fs"],"env":{"A":"1"},"cwd":null,"disabled":false,"Command":"x"},)"
      R"("fs":{"command":"node","disabled":true,"cwd":"/w"}},"alpha":null,"alpha":true})");
  ASSERT_EQ(file.mcp_servers.size(), 2u);
  EXPECT_EQ(file.mcp_servers.at("fs").command, "node");  // a server named twice keeps the later entry
  EXPECT_EQ(file.mcp_servers.at("web").command, "");
  EXPECT_EQ(file.other.at("alpha"), nlohmann::json(true));
  EXPECT_EQ(
      json::write_pretty(file),
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"fs\": {\n      \"command\": \"node\",\n      \"args\": [],\n      \"env\": {},\n      \"cwd\": \"/w\",\n"
      "      \"disabled\": true\n    },\n"
      "    \"web\": {\n      \"command\": \"\",\n      \"args\": [],\n      \"env\": {},\n      \"headers\": {\n"
      "        \"k\": \"v\"\n      },\n      \"url\": \"https://x.test\"\n    }\n"
      "  },\n"
      "  \"alpha\": true,\n"
      "  \"zeta\": {\n    \"a\": [\n      1.5,\n      \"é\"\n    ],\n    \"b\": 2\n  }\n"
      "}");
  // An empty file still writes its mcpServers key, though reading does not demand it.
  EXPECT_EQ(json::write_compact(McpFile{}), R"({"mcpServers":{}})");
  EXPECT_EQ(read_ok<McpFile>("{}"), McpFile{});

  // A false disabled and a null cwd are left out when written, while empty args and env stay.
  // Going through to_value sorts the keys, so args moves ahead of command.
  McpServerConfig off = read_ok<McpServerConfig>(R"({"command":"x","disabled":false,"cwd":null,"":0})");
  EXPECT_EQ(json::write_compact(off), R"({"command":"x","args":[],"env":{},"":0})");
  EXPECT_EQ(json::write_compact(json::to_value(off)), R"({"":0,"args":[],"command":"x","env":{}})");
}

TEST(McpFile, Refusals) {
  expect_errors<McpFile>({
      {R"({"mcpServers":null})", "invalid type: null, expected a map at line 1 column 18"},
      {R"({"mcpServers":{"a":null}})", "invalid type: null, expected struct McpServerConfig at line 1 column 23"},
      {R"({"mcpServers":{"a":[]}})", "invalid type: sequence, expected struct McpServerConfig at line 1 column 19"},
      {R"({"mcpServers":{},"mcpServers":{}})", "duplicate field `mcpServers` at line 1 column 29"},
      {"[]", "invalid type: sequence, expected struct McpFile at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
  });
  // A modelled key given twice is an error, and values are not converted: the string "true" is no
  // boolean.
  expect_errors<McpServerConfig>({
      {R"({"disabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"({"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"args":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
      {R"({"command":"a","command":"b"})", "duplicate field `command` at line 1 column 24"},
  });
  // Unmodelled keys follow the map rule instead, so the later url wins without an error.
  EXPECT_EQ(read_ok<McpServerConfig>(R"({"url":1,"url":2})").other.at("url"), nlohmann::json(2));
}

// The value form sorts its keys and the direct form keeps declared order, so swapping one for the
// other changes the bytes written.
TEST(LogLine, ValueSortedFileDeclared) {
  LogLine line{5, "stderr", "boom"};
  EXPECT_EQ(json::write_compact(log_line_value(line)), R"({"stream":"stderr","text":"boom","ts":5})");
  EXPECT_EQ(json::write_compact(line), R"({"ts":5,"stream":"stderr","text":"boom"})");
}

}  // namespace
}  // namespace tessivar::records
