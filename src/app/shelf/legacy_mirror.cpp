/*
 * Reads a mode and its conversation from JSON text in either of two shapes, giving nullopt when
 * any step fails.
 */
#include "legacy_mirror.hpp"

#include "core/strict_json.hpp"

namespace velkor::app::shelf {

std::optional<std::pair<std::string, session::Session>> parse_legacy_mirror(std::string_view text) {
  auto json = parse_json_unique_keys(text, {}, session::kSessionTextLimits);
  if (!json) return std::nullopt;
  const Json* mode = nullptr;
  const Json* body = nullptr;
  if (json->is_object()) {
    auto m = json->find("mode");
    auto s = json->find("session");
    if (m == json->end() || s == json->end()) return std::nullopt;
    mode = &*m;
    body = &*s;
  } else if (json->is_array() && json->size() == 2) {
    // This form goes by position: ["leader", {...}] yields the mode "leader" and the second
    // element as the session; an array of any other length is refused.
    mode = &(*json)[0];
    body = &(*json)[1];
  } else {
    return std::nullopt;
  }
  if (!mode->is_string()) return std::nullopt;
  auto session = session::Session::from_json(*body);
  if (!session) return std::nullopt;
  return std::pair{mode->get<std::string>(), std::move(*session)};
}

}  // namespace velkor::app::shelf
