// Rewrites tool definitions into a narrower form of JSON Schema. The entry point takes a list of
// tools and passes each parameter schema to repair_schema, which works bottom-up: it and
// repair_subschemas call each other until the nested schemas are done, then the outer level is
// fixed. The steps at one level depend on their order: unions first, then the type, then the enum
// that relies on the type, and "$ref" last. Tools that come out equal to their input are passed on
// as they were.
#define VLOG_TARGET "velkor::config::providers::kimi"
#include "llm/providers/kimi_schema.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "utils/log.hpp"

namespace velkor::llm {
namespace {

bool has(const Json& object, std::string_view key) { return object.contains(key); }

// Removes `key` by moving the last member into its place: the member order the endpoint sees follows
// from this, so it is kept exactly.
void swap_remove(Json& object, std::string_view key) {
  auto& members = object.get_ref<Json::object_t&>();
  const auto it = std::ranges::find_if(members, [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return;
  const auto index = static_cast<std::size_t>(it - members.begin());
  const std::size_t last = members.size() - 1;
  if (index == last) {
    members.erase(it);
    return;
  }
  // The keys of an ordered_json object are const, so members cannot be assigned over one another;
  // a new object is built and swapped in. Removing "b" from a, b, c, d has index 1 and last 3, so
  // slot 1 takes d and the result is a, d, c.
  Json::object_t rebuilt;
  const auto at = [&](std::size_t i) { return members.begin() + static_cast<std::ptrdiff_t>(i); };
  for (std::size_t i = 0; i < last; ++i) {
    const auto source = at(i == index ? last : i);
    rebuilt.emplace(source->first, std::move(source->second));
  }
  members = std::move(rebuilt);
}

// Replaces in place when present, appends otherwise (what ordered_json's operator[] does).
void set_member(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

bool is_text(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

std::string_view type_from_enum_head(const Json& head) {
  if (head.is_boolean()) return "boolean";
  // Unsigned is tested before integer because is_number_integer is also true for unsigned values.
  // One above the signed 64-bit maximum, such as 9223372036854775808, yields "string".
  if (head.is_number_unsigned()) {
    return head.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? "integer"
               : "string";
  }
  if (head.is_number_integer()) return "integer";
  if (head.is_number_float()) return "number";
  return "string";
}

// The first match decides: object keywords win over array keywords, and both win over the enum, of
// which only the first value is looked at. An empty enum, or no hint at all, gives "string".
std::string_view inferred_type(const Json& object) {
  if (has(object, "properties") || has(object, "required") || has(object, "additionalProperties")) return "object";
  if (has(object, "items") || has(object, "prefixItems")) return "array";
  if (const auto it = object.find("enum"); it != object.end() && it->is_array() && !it->empty()) {
    return type_from_enum_head(it->front());
  }
  return "string";
}

// A keyword is followed only when its value has the expected shape, so "additionalProperties":
// false stays untouched. Values are replaced but no key is added or removed, which keeps the
// running iteration valid.
void repair_subschemas(Json& object) {
  static constexpr std::array kMaps{"properties", "patternProperties", "$defs", "definitions"};
  static constexpr std::array kLists{"anyOf", "oneOf", "allOf", "prefixItems"};
  static constexpr std::array kSingles{"items", "not", "contains", "propertyNames", "additionalProperties"};
  for (auto& [key, value] : object.items()) {
    if (value.is_object() && std::ranges::find(kMaps, key) != kMaps.end()) {
      for (auto& member : value) member = repair_schema(std::move(member));
    } else if (value.is_array() && std::ranges::find(kLists, key) != kLists.end()) {
      for (auto& element : value) element = repair_schema(std::move(element));
    } else if (key == "items" && value.is_array()) {
      // The tuple form of "items" is cut down to its first schema: [{"type":"integer"},
      // {"type":"string"}] becomes {"type":"integer"}, and an empty list becomes {}.
      value = value.empty() ? Json::object() : repair_schema(std::move(value.front()));
    } else if (value.is_object() && std::ranges::find(kSingles, key) != kSingles.end()) {
      value = repair_schema(std::move(value));
    }
  }
}

// JSON equality with object members compared as sets (ordered_json's own == also compares order).
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // Keys are unique within an object, so equal sizes plus finding each key of a in b prove that
    // both have the same members.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !same_json(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  }
  return a == b;
}

// Both "::" and "." turn into one underscore, so "a::b.c" gives "a_b_c"; a single colon stays. The
// extra ++i skips the second colon of a pair.
std::string plain_tool_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '_';
      ++i;
    } else {
      out += name[i] == '.' ? '_' : name[i];
    }
  }
  return out;
}

}  // namespace

Json repair_schema(Json schema) {
  if (schema.is_array()) {
    for (auto& element : schema) element = repair_schema(std::move(element));
    return schema;
  }
  if (!schema.is_object()) return schema;

  // Children go first, so the variants examined below are already repaired.
  repair_subschemas(schema);

  // A union with a null variant means "optional"; the endpoint wants the plain variant(s).
  if (const auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    // swap_remove may rebuild the member list and leave the iterator from find dangling, which is
    // why "anyOf" is looked up again on the next line.
    swap_remove(schema, "type");
    Json& variants = schema["anyOf"];
    Json kept = Json::array();
    for (const auto& v : variants) {
      if (!(v.is_object() && v.contains("type") && is_text(v["type"], "null"))) kept.push_back(v);
    }
    const bool dropped = kept.size() < variants.size();
    // With no null variant, or with nothing but null variants, the union is left as it stands and
    // the later steps run on it. The variants were copied into kept, not moved, so they are still
    // whole here.
    if (dropped && !kept.empty()) {
      if (kept.size() >= 2) {
        variants = std::move(kept);
        return schema;
      }
      // One variant left: it is folded into the outer schema and wins where both have a key.
      // {"description":"x","anyOf":[{"type":"string"},{"type":"null"}]} becomes
      // {"description":"x","type":"string"}.
      Json merged = Json::object();
      for (auto& [key, value] : schema.items()) {
        if (key != "anyOf") merged[key] = std::move(value);
      }
      if (kept.front().is_object()) {
        for (auto& [key, value] : kept.front().items()) merged[key] = std::move(value);
      }
      // The outer level has not yet been through the "nullable", type, enum and "$ref" steps, so
      // the merged object takes the whole repair.
      return repair_schema(std::move(merged));
    }
  }

  swap_remove(schema, "nullable");

  if (!has(schema, "$ref")) {
    const auto type = schema.find("type");
    // A type list such as ["string","null"] is not a string either, so it is replaced by an
    // inferred type just like a missing or empty one.
    if (type == schema.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
      set_member(schema, "type", std::string(inferred_type(schema)));
    }
  }

  // Runs after the type is settled, since only enums of scalar types are filtered.
  // {"enum":[null,"a",""]} has first been given "string" from its null head, and now keeps only
  // "a". An enum with nothing left is removed altogether.
  if (const auto en = schema.find("enum"); en != schema.end() && en->is_array()) {
    const auto type_it = schema.find("type");
    const Json type = type_it == schema.end() ? Json() : *type_it;
    if (is_text(type, "string") || is_text(type, "integer") || is_text(type, "number") || is_text(type, "boolean")) {
      Json remaining = Json::array();
      for (const auto& v : *en) {
        if (!v.is_null() && !is_text(v, "")) remaining.push_back(v);
      }
      if (remaining.empty()) {
        swap_remove(schema, "enum");
      } else {
        *en = std::move(remaining);
      }
    }
  }

  // Last, because it throws away whatever the steps above left beside the reference.
  if (const auto ref = schema.find("$ref"); ref != schema.end()) {
    Json only = Json::object();
    only["$ref"] = *ref;
    return only;
  }
  return schema;
}

std::vector<ToolDefinition> sanitize_moonshot_tools(std::span<const ToolDefinition> tools) {
  std::vector<ToolDefinition> out;
  out.reserve(tools.size());
  bool changed = false;
  for (const ToolDefinition& tool : tools) {
    const Json& old_params = tool.function.parameters;
    Json params;
    if (!old_params.is_object()) {
      params = Json::object();
      params["type"] = "object";
      params["properties"] = Json::object();
    } else {
      params = repair_schema(old_params);
      // Here operator[] inserts a null "type" when there is none, as after a "$ref" was reduced to
      // itself, and the null is then replaced by "object".
      if (!is_text(params["type"], "object")) params["type"] = "object";
      if (!params.contains("properties")) params["properties"] = Json::object();
    }
    std::string name = plain_tool_name(tool.function.name);
    // The comparison ignores member order, so a tool whose members were merely reordered is sent
    // on in its original order.
    if (name == tool.function.name && same_json(params, old_params)) {
      out.push_back(tool);
      continue;
    }
    ToolDefinition fixed = tool;
    fixed.function.name = std::move(name);
    fixed.function.parameters = std::move(params);
    out.push_back(std::move(fixed));
    changed = true;
  }
  if (changed) VLOG_INFO("[tools] Sanitized {} tool names/schemas for API compatibility", tools.size());
  return out;
}

}  // namespace velkor::llm
