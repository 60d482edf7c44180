#include "core/strict_json.hpp"

#include "core/bounded_json.hpp"
#include "core/json_builder.hpp"

#include <string>

namespace velkor {

Result<Json> parse_json_unique_keys(std::string_view text, std::string_view settled_member, const JsonLimits& limits) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  // Repeats are found as each object closes, by sorting its names: a set of seen names per object could
  // be flooded with names that collide in its hash.
  Json out;
  json_reading::TreeBuilder reader(out, json_reading::RepeatedNames::Refuse, settled_member);
  try {
    if (Json::sax_parse(text, &reader)) return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
  if (reader.repeated_name()) return fail(VelkorError::json("duplicate member \"" + *reader.repeated_name() + "\""));
  if (!reader.error().empty()) return fail(VelkorError::json(reader.error()));
  return fail(VelkorError::json("the JSON text could not be read"));
}

}  // namespace velkor
