/*
 * Looks up one key in a tool call's JSON, checks the value's type and returns a copy, so the
 * result outlives the JSON it came from. The readers share one lookup and report no errors: a
 * caller can't tell a wrongly typed value from a missing key.
 */
#include "agent_tools/arguments.hpp"

namespace velkor::agent_tools {
namespace {

// The pointer leads into `arguments` and holds only while that JSON lives unchanged; null stands
// for a missing key and for arguments that are no object.
const Json* member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> text_arg(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or_empty(const Json& arguments, const char* key) { return text_arg(arguments, key).value_or(""); }

std::optional<bool> bool_arg(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> unsigned_arg(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A whole number can also be stored as signed, so a 5 held that way still counts while -1 does
  // not.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> integer_arg(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Without this bound 9223372036854775808 would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> text_list_arg(const Json& arguments, const char* key) {
  std::vector<std::string> out;
  const Json* v = member(arguments, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace velkor::agent_tools
