// json/content: a buffered JSON object or array that keeps the text order
// and repeated keys. A tagged record is read whole into one of these before
// its variant is known; the variant is then read from it. Internal.
#pragma once

#include "json/kind.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivar::json::detail {

struct NodeEntry;

struct Node {
  using Kind = TreeKind;
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<NodeEntry> entries;
};

struct NodeEntry {
  std::string key;
  Node value;
};

// As a free value: a key that stands twice keeps its later value.
nlohmann::json to_json(const Node& node);

}  // namespace tessivar::json::detail
