#pragma once
// Key removal in request bodies. The bodies are compared byte for byte with what providers have always
// received, so a removal keeps the established order: the object's last key takes the removed key's place.

#include <optional>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::llm::json_edit {

// Removes `key` from `object`; answers its value, or none when it was not there.
inline std::optional<Json> swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::optional<Json> removed = std::move(*it);
  const auto last = std::prev(object.end());
  if (it == last) {
    object.erase(it);
    return removed;
  }
  Json rebuilt = Json::object();
  const std::string last_key = last.key();
  for (auto i = object.begin(); i != last; ++i) {
    if (i == it) rebuilt[last_key] = std::move(*last);
    else rebuilt[i.key()] = std::move(*i);
  }
  object = std::move(rebuilt);
  return removed;
}

}  // namespace velkor::llm::json_edit
