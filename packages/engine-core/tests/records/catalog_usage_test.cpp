/*
 * Checks catalog and usage records against fixed JSON texts, in both directions. Refusals are
 * compared whole, position included, so a change in when a fault is noticed shows up as well as a
 * change in wording. Records that pass through a value come out with sorted keys, while a usage
 * row written directly keeps its declared order. That written row is also read again, which ties
 * the writer to the reader.
 */
#include "records/catalog.hpp"
#include "records/usage.hpp"

#include "golden.hpp"

#include <vector>

namespace tessivar::records {
namespace {

using namespace testing;

// Has an unknown key, `extra`, whose nested arrays and objects must be skipped as a whole for the
// text after them to parse. The size is written as an integer and read as the double 17.0.
constexpr std::string_view kModel =
    R"({"id":"qwen3.5-0.8b","name":"Qwen","tag":"qwen3.5:0.8b","sizeGb":17,"vision":false,"maxContext":262144,)"
    R"("link":"https://x.test/q","description":"Small.","extra":{"a":[1,{"b":[]}]}})";

TEST(CatalogRecords, ModelAndFamilyReadAsGiven) {
  CatalogModel m = read_ok<CatalogModel>(kModel);
  EXPECT_EQ(m,
            (CatalogModel{"qwen3.5-0.8b", "Qwen", "qwen3.5:0.8b", 17.0, false, 262144, "https://x.test/q", "Small."}));
  EXPECT_EQ(read_ok<CatalogModel>(R"(["i","n","t:1",0.5,true,4294967295,"https://l"," d "])"),
            (CatalogModel{"i", "n", "t:1", 0.5, true, 4294967295u, "https://l", " d "}));

  // The first family is an object and the second an array: each element of a list may use either
  // form, whatever its neighbours use.
  auto families = read_ok<std::vector<CatalogFamily>>(std::string(R"([{"id":"f","name":"F","models":[)") +
                                                      std::string(kModel) + R"(]},["g","G",[]]])");
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].models.size(), 1u);
  EXPECT_TRUE(families[1].models.empty());
  EXPECT_TRUE(read_ok<std::vector<CatalogFamily>>("[]").empty());
}

TEST(CatalogRecords, EveryKeyRequiredAndNullRefused) {
  // A missing key is placed at the closing brace, and if several are missing the first in declared
  // order is named: the second text lacks both `tag` and `link` and reports `tag`. `262144.0` is
  // refused although it is whole, and 4294967296 is one above the largest u32.
  expect_errors<CatalogModel>({
      {R"({"id":"a","name":"b","tag":"q:1","sizeGb":17,"vision":true,"maxContext":32768,"description":"d"})",
       "missing field `link` at line 1 column 96"},
      {R"({"id":"a","name":"b","sizeGb":17,"vision":true,"maxContext":32768,"description":"d"})",
       "missing field `tag` at line 1 column 84"},
      {R"({"id":"a","name":"b","tag":"q:1","sizeGb":"17"})",
       "invalid type: string \"17\", expected f64 at line 1 column 46"},
      {R"({"id":"a","name":"b","tag":"q:1","sizeGb":1,"vision":null})",
       "invalid type: null, expected a boolean at line 1 column 57"},
      {R"({"id":"a","name":"b","tag":"q:1","sizeGb":1,"vision":true,"maxContext":262144.0})",
       "invalid type: floating point `262144.0`, expected u32 at line 1 column 79"},
      {R"({"id":"a","name":"b","tag":"q:1","sizeGb":1,"vision":true,"maxContext":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 81"},
      {R"(["a","b","c",1,true,1,"l"])",
       "invalid length 7, expected struct CatalogModel with 8 elements at line 1 column 26"},
  });
  // A container of the wrong kind is reported before it is entered: for `"models":{}` column 30 is
  // the colon. A wrong scalar is reported at its own last character, so the `5` is at column 32.
  expect_errors<CatalogFamily>({
      {R"({"id":"f","name":"F"})", "missing field `models` at line 1 column 21"},
      {R"(["f","F"])", "invalid length 2, expected struct CatalogFamily with 3 elements at line 1 column 9"},
      {R"({"id":"f","name":"F","models":[5]})",
       "invalid type: integer `5`, expected struct CatalogModel at line 1 column 32"},
      {R"({"id":"f","name":"F","models":{}})", "invalid type: map, expected a sequence at line 1 column 30"},
  });
}

TEST(CatalogRecords, SourceWordsAndStatusValue) {
  // A source word may also stand as the single key of an object whose value is null.
  EXPECT_EQ(read_ok<CatalogSource>(R"({"imported":null})"), CatalogSource::Imported);
  EXPECT_EQ(read_ok<CatalogSource>(R"("remote")"), CatalogSource::Remote);
  expect_errors<CatalogSource>({
      {R"("Remote")", "unknown variant `Remote`, expected one of `embedded`, `remote`, `imported` at line 1 column 8"},
      {"null", "expected value at line 1 column 1"},
  });

  CatalogStatus fresh{3, CatalogSource::Embedded, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(json::write_compact(catalog_status_value(fresh)),
            R"({"checkedAt":null,"error":null,"publishedAt":null,"source":"embedded","updatable":false,"version":3})");
  CatalogStatus checked{4, CatalogSource::Remote, "2026-01-02", 1700000000000, "down", true};
  EXPECT_EQ(
      json::write_compact(catalog_status_value(checked)),
      R"({"checkedAt":1700000000000,"error":"down","publishedAt":"2026-01-02","source":"remote","updatable":true,"version":4})");
}

TEST(UsageRow, SixRequiredThenSevenCountersAtZero) {
  UsageRow base{"2026-01-02", "quodex", "m", 10, 20, 1};
  EXPECT_EQ(read_ok<UsageRow>(
                R"({"day":"2026-01-02","app":"quodex","model":"m","input":10,"output":20,"requests":1,"z":[{}]})"),
            base);
  EXPECT_EQ(read_ok<UsageRow>(R"(["2026-01-02","quodex","m",10,20,1])"), base);
  // Thirteen values fill the row completely. The last is the largest u64, so that counter cannot
  // pass through a signed integer or a double on the way.
  UsageRow full{"d", "a", "m", 1, 2, 3, 4, 5, 6, 7, 8, 9, 18446744073709551615u};
  EXPECT_EQ(read_ok<UsageRow>(R"(["d","a","m",1,2,3,4,5,6,7,8,9,18446744073709551615])"), full);

  // The short-row message says `struct Row`, not the C++ name. A counter may be absent but not
  // null. The last text has 14 values, and column 35 is the first digit of the surplus `11`.
  expect_errors<UsageRow>({
      {R"({"day":"d","app":"a","model":"m","input":1,"output":2})", "missing field `requests` at line 1 column 54"},
      {R"({"day":"d","model":"m","input":1,"output":2})", "missing field `app` at line 1 column 44"},
      {R"(["d","a","m",1,2])", "invalid length 5, expected struct Row with 13 elements at line 1 column 17"},
      {R"({"day":"d","app":"a","model":"m","input":1,"output":2,"requests":3,"costMicros":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 82"},
      {R"({"day":"d","app":"a","model":"m","input":12.0,"output":2,"requests":3})",
       "invalid type: floating point `12.0`, expected u64 at line 1 column 45"},
      {R"({"day":"d","app":"a","model":"m","input":1,"output":2,"requests":3,"estimated":null})",
       "invalid type: null, expected u64 at line 1 column 83"},
      {R"(["d","a","m",1,2,3,4,5,6,7,8,9,10,11])", "trailing characters at line 1 column 35"},
  });
}

TEST(UsageRow, WrittenCompactWithAllThirteenKeys) {
  // The quote in the app name has to be escaped on writing. Counters at zero are written too,
  // although a reader would fill them in.
  UsageRow r{"2026-01-02", "a\"b", "m", 1, 2, 3, 0, 0, 0, 0, 0, 0, 5};
  const std::string want =
      R"({"day":"2026-01-02","app":"a\"b","model":"m","input":1,"output":2,"requests":3,"estimated":0,)"
      R"("cacheRead":0,"cacheWrite":0,"reasoning":0,"costMicros":0,"unpriced":0,"creditMilli":5})";
  EXPECT_EQ(json::write_compact(r), want);
  EXPECT_EQ(read_ok<UsageRow>(want), r);
  EXPECT_EQ(json::write_compact(json::to_value(r)),
            R"({"app":"a\"b","cacheRead":0,"cacheWrite":0,"costMicros":0,"creditMilli":5,"day":"2026-01-02",)"
            R"("estimated":0,"input":1,"model":"m","output":2,"reasoning":0,"requests":3,"unpriced":0})");
}

}  // namespace
}  // namespace tessivar::records
