#include "core/strict_json.hpp"

#include "core/bounded_json.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace velkor {
namespace {

struct DuplicateMember {
  std::string name;
};

}  // namespace

Result<Json> parse_json_unique_keys(std::string_view text) {
  if (auto bounded = check_json_bounds(text); !bounded) return fail(bounded.error());
  // One set of seen names per open object; arrays need no entry because keys only occur in objects.
  std::vector<std::unordered_set<std::string>> open_objects;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          throw DuplicateMember{parsed.get<std::string>()};
        break;
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text, callback);
  } catch (const DuplicateMember& d) {
    return fail(VelkorError::json("duplicate member \"" + d.name + "\""));
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

}  // namespace velkor
