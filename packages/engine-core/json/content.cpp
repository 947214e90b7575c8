/*
 * Turns a buffered Node tree into a free nlohmann::json value by walking it recursively.
 */
#include "json/content.hpp"

namespace tessivar::json::detail {

nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.b;
    case Node::Kind::Unsigned: return node.u;
    case Node::Kind::Signed: return node.i;
    case Node::Kind::Float: return node.f;
    case Node::Kind::String: return node.s;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      // The underlying vector is filled directly, as json itself offers no reserve.
      auto& items = a.get_ref<nlohmann::json::array_t&>();
      items.reserve(node.items.size());
      for (const Node& n : node.items) items.push_back(to_json(n));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      auto& obj = o.get_ref<nlohmann::json::object_t&>();
      // Entries come in text order, so overwriting lets the last one win: `a` given as 1 and then
      // as 2 ends as 2.
      for (const NodeEntry& e : node.entries) obj.insert_or_assign(e.key, to_json(e.value));
      return o;
    }
  }
  return nullptr;
}

}  // namespace tessivar::json::detail
