/*
 * Checks how stored JSON records are chosen, ordered and shaped for a listing. The sort functions
 * and the name and id checks are tried first on values in memory; the folder tests then run the
 * whole path on real files, from file name through parsing and id check to order and final shape.
 */
#include "records/api/sort_orders.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tessivar::records::api {
namespace {

using nlohmann::json;

// Reduces items to their ids so that orders compare easily. Non-objects become "?" before value is
// called, because that call throws on anything but an object.
std::vector<std::string> ids(const std::vector<json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.is_object() ? i.value("id", std::string("?")) : "?");
  return out;
}

// Times compare as text, newest first, so "2025-01-01Z" beats its own prefix "2025-01-01". Equal
// times keep their found order, which needs a stable sort. A number, a missing time and a
// non-object rank together at the end.
TEST(SortOrders, NewestUpdateTextFirstAndTheRestInFoundOrder) {
  std::vector<json> items = {
      {{"id", "none1"}},
      {{"id", "march"}, {"updatedAt", "2025-03-01T10:00:00Z"}},
      {{"id", "num"}, {"updatedAt", 1700000000000}},
      {{"id", "april"}, {"updatedAt", "2025-04-01T09:00:00Z"}},
      {{"id", "same1"}, {"updatedAt", "2025-01-01"}},
      {{"id", "same2"}, {"updatedAt", "2025-01-01"}},
      {{"id", "longer"}, {"updatedAt", "2025-01-01Z"}},
      json::array(),
  };
  sort_by_update_time(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"april", "march", "longer", "same1", "same2", "none1", "num", "?"}));
}

// -0.0 comes before 0.0 although it was found later; a plain less-than sees the two as equal and
// would leave them in found order. The text "0.1" counts as no price.
TEST(SortOrders, CheapestFirstUnpricedLast) {
  std::vector<json> items = {
      {{"id", "two"}, {"creditsPerUnit", 2}},
      {{"id", "half"}, {"creditsPerUnit", 0.5}},
      {{"id", "none"}},
      {{"id", "one"}, {"creditsPerUnit", 1}},
      {{"id", "text"}, {"creditsPerUnit", "0.1"}},
      {{"id", "zero"}, {"creditsPerUnit", 0.0}},
      {{"id", "negzero"}, {"creditsPerUnit", -0.0}},
      {{"id", "neg"}, {"creditsPerUnit", -3}},
  };
  sort_by_price(items);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"neg", "negzero", "zero", "half", "one", "two", "none", "text"}));
}

// A name needs something before a lowercase ".json". An id is a string of 1 to 64 characters in
// which letters, digits and hyphens pass and an underscore does not.
TEST(SortOrders, FileNamesAndIdsOfListedRecords) {
  EXPECT_TRUE(is_listed_file_name("a.json"));
  EXPECT_TRUE(is_listed_file_name("a.b.json"));
  EXPECT_FALSE(is_listed_file_name(".json"));
  EXPECT_FALSE(is_listed_file_name("a.json.tmp"));
  EXPECT_FALSE(is_listed_file_name("a.JSON"));
  EXPECT_FALSE(is_listed_file_name("json"));

  EXPECT_TRUE(is_listed_id({{"id", std::string(64, 'a')}}));
  EXPECT_TRUE(is_listed_id({{"id", "A-9"}}));
  EXPECT_FALSE(is_listed_id({{"id", std::string(65, 'a')}}));
  EXPECT_FALSE(is_listed_id({{"id", ""}}));
  EXPECT_FALSE(is_listed_id({{"id", "a_b"}}));
  EXPECT_FALSE(is_listed_id({{"id", 5}}));
  EXPECT_FALSE(is_listed_id(json::array({1})));
}

}  // namespace
}  // namespace tessivar::records::api

namespace tessivar::records::api {
namespace {

// Gives each test its own folder, named by process id and test name so that parallel runs do not
// collide. SetUp clears it first in case an earlier run left files under the same name.
class ListFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("records-list-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a listing reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  std::filesystem::path dir_;
};

// Three files qualify: a1, b2 and f6. The others fail on their name, their JSON, their shape or
// their id.
TEST_F(ListFolder, ChoosesGoodFilesAndShapesCreations) {
  put("a1.json", R"({"id":"a1","versions":[{},{}],"updatedAt":"2025-01-01"})");
  put("a1.png", "png");
  put("b2.json", R"({"id":"b2","hasPreview":true,"versionCount":9,"updatedAt":"2025-02-01"})");
  put("c3.json.tmp", R"({"id":"c3"})");
  put("d4.JSON", R"({"id":"d4"})");
  put(".json", R"({"id":"e5"})");
  put("bad.json", R"({"id":"a_b"})");
  put("arr.json", R"([{"id":"x"}])");
  put("text.json", "not json");
  put("long.json", R"({"id":")" + std::string(65, 'z') + R"("})");
  std::filesystem::create_directories(dir_ / "f6.png");
  put("f6.json", R"({"id":"f6"})");

  // The two derived fields are computed anew: b2 claims a preview and 9 versions but gets false
  // and 0. The versions array gives way to its length, 2 for a1. A folder named f6.png does not
  // count as a preview.
  auto creations = list_folder(dir_, Listing::Creations);
  ASSERT_EQ(creations.size(), 3u);
  EXPECT_EQ(tessivar::json::write_compact(creations[0]),
            R"({"hasPreview":false,"id":"b2","updatedAt":"2025-02-01","versionCount":0})");
  EXPECT_EQ(tessivar::json::write_compact(creations[1]),
            R"({"hasPreview":true,"id":"a1","updatedAt":"2025-01-01","versionCount":2})");
  EXPECT_EQ(tessivar::json::write_compact(creations[2]), R"({"hasPreview":false,"id":"f6","versionCount":0})");

  // Brands keep versions and gain no versionCount. A missing folder gives an empty list, not an
  // error.
  auto brands = list_folder(dir_, Listing::Brands);
  ASSERT_EQ(brands.size(), 3u);
  EXPECT_TRUE(brands[1].contains("versions"));
  EXPECT_FALSE(brands[2].contains("versionCount"));
  EXPECT_TRUE(list_folder(dir_ / "missing", Listing::Brands).empty());
}

}  // namespace
}  // namespace tessivar::records::api
