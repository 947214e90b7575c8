#include "records/api/sort_orders.hpp"

#include <gtest/gtest.h>

namespace tessivar::records::api {
namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.is_object() ? i.value("id", std::string("?")) : "?");
  return out;
}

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
