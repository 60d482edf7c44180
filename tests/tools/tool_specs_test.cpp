// The tool specs as the model sees them: the embedded data parses, every schema is well formed, the base
// tools come in registration order, and the texts are the expected bytes.

#include <gtest/gtest.h>

#include <set>

#include "support/temp_env.hpp"
#include "tools/definitions/tool_spec_files.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
namespace {

using velkor::testing::fixture;
using velkor::testing::read_file;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks one schema the way the model's provider reads it (the draft-07 keywords these schemas use) plus
// the house layout: "type", "properties", optional "required" in that order; inside a parameter "type"
// first and "description" last; numbers in default/minimum/maximum are integers. Answers the problems.
std::vector<std::string> schema_problems(const std::string& tool, const Json& schema) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& text) { problems.push_back(tool + ": " + text); };
  if (!schema.is_object()) return {tool + ": schema is not an object"};
  const auto top = keys_of(schema);
  if (top.size() < 2 || top[0] != "type" || top[1] != "properties" || (top.size() == 3 && top[2] != "required") ||
      top.size() > 3) {
    problem("top-level keys must be type, properties[, required]");
  }
  if (schema.value("type", "") != "object") problem("type must be \"object\"");
  const Json& properties = schema.contains("properties") ? schema["properties"] : Json();
  if (!properties.is_object()) return problems.push_back(tool + ": properties is not an object"), problems;

  static const std::set<std::string> kTypes = {"string", "integer", "number", "boolean", "array", "object"};
  static const std::set<std::string> kKeywords = {"type",    "description", "default",    "minimum",
                                                  "maximum", "maxLength",   "enum",       "items",
                                                  "properties", "required"};
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const std::string name = it.key();
    const Json& p = it.value();
    if (!p.is_object() || p.empty()) {
      problem(name + ": parameter is not an object");
      continue;
    }
    const auto keys = keys_of(p);
    if (keys.front() != "type") problem(name + ": type must come first");
    // The description ends a property's keys; an array's item schema may follow it (the plan tool's tasks).
    const bool items_after = keys.size() >= 2 && keys.back() == "items" && keys[keys.size() - 2] == "description";
    if (keys.back() != "description" && !items_after) problem(name + ": description must come last");
    for (const auto& key : keys) {
      if (!kKeywords.contains(key)) problem(name + ": unexpected keyword " + key);
    }
    const std::string type = p["type"].is_string() ? p["type"].get<std::string>() : "";
    if (!kTypes.contains(type)) problem(name + ": unknown type");
    if (!p["description"].is_string() || p["description"].get<std::string>().empty()) {
      problem(name + ": description must be a non-empty text");
    }
    for (const char* bound : {"minimum", "maximum"}) {
      if (p.contains(bound) && !p[bound].is_number_integer()) problem(name + ": " + bound + " must be an integer");
      if (p.contains(bound) && type != "integer" && type != "number") problem(name + ": " + bound + " on non-number");
    }
    if (p.contains("maxLength") && (!p["maxLength"].is_number_unsigned() || p["maxLength"].get<long long>() < 1)) {
      problem(name + ": maxLength must be a positive integer");
    }
    if (p.contains("maxLength") && type != "string") problem(name + ": maxLength on non-string");
    if (p.contains("items") && p["items"].is_object() && p["items"].contains("maxLength") &&
        (p["items"].value("type", "") != "string" || !p["items"]["maxLength"].is_number_unsigned())) {
      problem(name + ": items' maxLength must be a positive integer on strings");
    }
    if (p.contains("minimum") && p.contains("maximum") && p["minimum"].get<long long>() > p["maximum"].get<long long>()) {
      problem(name + ": minimum above maximum");
    }
    if (p.contains("default")) {
      const Json& d = p["default"];
      const bool fits = (type == "integer" || type == "number") ? d.is_number_integer()
                        : type == "boolean"                     ? d.is_boolean()
                        : type == "string"                      ? d.is_string()
                                                                : true;
      if (!fits) problem(name + ": default does not fit the type (numbers must be integers)");
      if (d.is_number_integer()) {
        if (p.contains("minimum") && d.get<long long>() < p["minimum"].get<long long>()) problem(name + ": default below minimum");
        if (p.contains("maximum") && d.get<long long>() > p["maximum"].get<long long>()) problem(name + ": default above maximum");
      }
      if (p.contains("enum") && std::find(p["enum"].begin(), p["enum"].end(), d) == p["enum"].end()) {
        problem(name + ": default is not one of enum");
      }
    }
    if (p.contains("enum")) {
      const Json& values = p["enum"];
      std::set<std::string> seen;
      if (!values.is_array() || values.empty()) problem(name + ": enum must be a non-empty array");
      for (const Json& v : values) {
        if (!v.is_string() || !seen.insert(v.get<std::string>()).second) problem(name + ": enum values must be distinct texts");
      }
    }
    if (type == "array" && (!p.contains("items") || !p["items"].is_object() || !p["items"].contains("type"))) {
      problem(name + ": array without an items schema");
    }
    if (p.contains("items") && type != "array") problem(name + ": items on a non-array");
  }
  if (schema.contains("required")) {
    const Json& required = schema["required"];
    std::set<std::string> seen;
    if (!required.is_array()) problem("required must be an array");
    for (const Json& r : required) {
      if (!r.is_string() || !properties.contains(r.get<std::string>())) problem("required names an undeclared parameter");
      else if (!seen.insert(r.get<std::string>()).second) problem("required names a parameter twice");
    }
  }
  return problems;
}

TEST(ToolSpecs, EveryEmbeddedFileParsesAndNamesAreUnique) {
  ASSERT_EQ(tool_spec_files().size(), detail::spec_files::kEmbeddedFiles.all().size()) << "an embedded spec file failed to parse";
  std::set<std::string> names;
  for (const ToolSpecFile& file : tool_spec_files()) {
    EXPECT_FALSE(file.specs.empty()) << file.file_name;
    for (const ToolSpec& spec : file.specs) {
      EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " is defined twice";
      EXPECT_FALSE(spec.description.empty()) << spec.name;
      for (const auto& p : schema_problems(spec.name, spec.parameters)) ADD_FAILURE() << file.file_name << ": " << p;
    }
  }
}

TEST(ToolSpecs, ValidatorCatchesMalformedSchemas) {
  struct Case {
    const char* schema;
    const char* why;
  };
  const Case cases[] = {
      {R"({"properties":{},"type":"object"})", "type must come first"},
      {R"({"type":"object","properties":{"a":{"description":"x","type":"string"}}})", "description last"},
      {R"({"type":"object","properties":{"a":{"type":"integer","default":2.0,"description":"x"}}})", "float default"},
      {R"({"type":"object","properties":{"a":{"type":"integer","minimum":5,"default":1,"description":"x"}}})", "default below minimum"},
      {R"({"type":"object","properties":{"a":{"type":"string","description":"x"}},"required":["b"]})", "required not declared"},
      {R"({"type":"object","properties":{"a":{"type":"array","description":"x"}}})", "array without items"},
      {R"({"type":"object","properties":{"a":{"type":"string","enum":["x"],"default":"y","description":"x"}}})", "default outside enum"},
      {R"({"type":"object","properties":{"a":{"type":"integer","maxLength":5,"description":"x"}}})", "maxLength on a number"},
      {R"({"type":"object","properties":{"a":{"type":"string","maxLength":0,"description":"x"}}})", "maxLength zero"},
      {R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer","maxLength":5},"description":"x"}}})",
       "maxLength on number items"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(schema_problems("t", Json::parse(c.schema)).empty()) << c.why;
  }
}

TEST(ToolSpecs, BaseToolsMatchTheGoldenDumpInOrder) {
  Json dump = Json::array();
  for (const ToolSpec& spec : base_tool_specs()) {
    Json entry = Json::object();
    entry["name"] = spec.name;
    entry["description"] = spec.description;
    entry["parameters"] = spec.parameters;
    dump.push_back(std::move(entry));
  }
  ASSERT_EQ(dump.size(), 30u);
  EXPECT_EQ(dump.front()["name"], "Read");
  EXPECT_EQ(dump[11]["name"], "system_info");
  EXPECT_EQ(dump[13]["name"], "system_env_get");
  EXPECT_EQ(dump.back()["name"], "knowledge_search");
  // Byte comparison: key order, integer formatting and every text show up here.
  EXPECT_EQ(dump_pretty(dump) + "\n", read_file(fixture("tools/definitions/base_tool_specs.json")));
}

TEST(ToolSpecs, LeaderAndWorkflowToolsMatchTheirGoldenDump) {
  Json dump = Json::array();
  for (const ToolSpecFile& file : tool_spec_files()) {
    if (file.file_name != "leader_tools.json" && file.file_name != "workflow_tools.json") continue;
    for (const ToolSpec& spec : file.specs) {
      Json entry = Json::object();
      entry["name"] = spec.name;
      entry["description"] = spec.description;
      entry["parameters"] = spec.parameters;
      dump.push_back(std::move(entry));
    }
  }
  ASSERT_EQ(dump.size(), 7u);
  EXPECT_EQ(dump_pretty(dump) + "\n", read_file(fixture("tools/definitions/leader_workflow_tool_specs.json")));
}

TEST(ToolSpecs, DescriptionsAreTheExactBytes) {
  for (const char* name : {"Edit", "system_shell", "video_generate", "web_extract", "memory_recent", "FilesInfo",
                           "knowledge_search", "Delete", "system_env_get", "skill_read", "image_generate",
                           "process_kill"}) {
    const ToolSpec* spec = find_tool_spec(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->description, read_file(fixture(std::string("tools/definitions/descriptions/") + name + ".txt")))
        << name;
  }
  // Quote characters inside texts arrive as plain characters, not as escapes.
  EXPECT_NE(find_tool_spec("video_generate")->description.find("含 \"H3\" 走 V2"), std::string::npos);
  EXPECT_EQ(find_tool_spec("Glob")->parameters["properties"]["patterns"]["description"],
            "Glob pattern(s) to match filenames or relative paths (e.g. [\"*.rs\", \"src/**/*.rs\"])");
}

TEST(ToolSpecs, RequiredKeyIsAbsentEmptyOrListedAsEachToolStates) {
  for (const char* name : {"system_info", "system_sleep", "process_list", "process_kill", "memory_recent"}) {
    EXPECT_FALSE(find_tool_spec(name)->parameters.contains("required")) << name;
  }
  EXPECT_EQ(find_tool_spec("skill_query")->parameters["required"], Json::array());
  EXPECT_EQ(find_tool_spec("system_info")->parameters["properties"], Json::object());
  EXPECT_EQ(find_tool_spec("Edit")->parameters["required"], Json::parse(R"(["path","old_string","new_string"])"));
  EXPECT_EQ(keys_of(find_tool_spec("system_sleep")->parameters["properties"]["seconds"]),
            (std::vector<std::string>{"type", "default", "minimum", "maximum", "description"}));
  EXPECT_EQ(keys_of(find_tool_spec("web_search")->parameters["properties"]["source"]),
            (std::vector<std::string>{"type", "enum", "default", "description"}));
}

TEST(ToolSpecs, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(find_tool_spec("Read"), nullptr);
  EXPECT_EQ(find_tool_spec("read"), nullptr);
  EXPECT_EQ(find_tool_spec("Read "), nullptr);
  EXPECT_EQ(find_tool_spec(""), nullptr);
}

}  // namespace
}  // namespace velkor::tools
