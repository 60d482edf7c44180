#include "core/toml_json.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace velkor {

Json toml_to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Json out = Json::object();
    // The ordered map's own insert scans the members before it, which made a table of n names cost n²
    // (a 1 MB team file took minutes).
    auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
    members.reserve(t->size());
    for (const auto& [key, value] : *t) members.emplace_back(std::string(key.str()), toml_to_json(value));
    return out;
  }
  if (const auto* a = node.as_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(a->size());
    for (const auto& item : *a) items.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  else if (const auto* tm = node.as_time()) text << tm->get();
  else if (const auto* dt = node.as_date_time()) text << dt->get();
  return std::move(text).str();
}

std::size_t toml_nesting(const toml::node& node) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&node, 0}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (const auto* t = at->as_table()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& [key, value] : *t) pending.emplace_back(&value, depth + 1);
    } else if (const auto* a = at->as_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& item : *a) pending.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

}  // namespace velkor
