/*
 * Looks a member up in a JSON object, checks its JSON type and copies the value out, or returns a
 * json error built by one of two helpers: one for an absent member, one for a value of the wrong
 * type or range. Nothing is converted between types: the text "5" is refused where a number is
 * expected. A null counts as absent in optional_text alone; the other readers report it as a wrong
 * type.
 */
#include "agent_tools/json_fields.hpp"

#include <limits>

namespace velkor::agent_tools::fields {
namespace {

VelkorError missing(const char* key) { return VelkorError::json(std::string("missing field `") + key + "`"); }
VelkorError wrong(const char* key, const char* expected) {
  return VelkorError::json(std::string("invalid type for `") + key + "`: expected " + expected);
}

}  // namespace

Result<std::string> text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  if (!it->is_string()) return fail(wrong(key, "a string"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(wrong(key, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::int32_t> int32(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  // The range is tested on the 64-bit value, before any narrowing: 3000000000 is refused here,
  // where a direct cast to 32 bits would turn it into a negative number.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(wrong(key, "a 32-bit integer"));
    }
    return static_cast<std::int32_t>(it->get<std::uint64_t>());
  }
  // Floating-point numbers end here, so 3.0 is refused although its value is whole.
  if (!it->is_number_integer()) return fail(wrong(key, "an integer"));
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(wrong(key, "a 32-bit integer"));
  }
  return static_cast<std::int32_t>(v);
}

Result<std::vector<std::string>> texts(const Json& object, const char* key, bool required) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail(missing(key));
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return fail(wrong(key, "an array of strings"));
  std::vector<std::string> out;
  for (const Json& item : *it) {
    // One item of another type fails the whole list; the items read before it are dropped.
    if (!item.is_string()) return fail(wrong(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace velkor::agent_tools::fields
