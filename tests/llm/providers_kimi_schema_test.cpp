// Tool-schema repair for the Kimi endpoint, on fixture schemas; key order is part of the expected output.
#include <gtest/gtest.h>

#include "core/bounded_json.hpp"
#include "llm/providers/kimi_schema.hpp"
#include "llm/providers/registry.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace velkor::llm {
namespace {

// Reads a JSON fixture. A parse error is recorded as a failure and an empty array returned, since
// ASSERT cannot be used in a function that returns a value; callers should therefore check that
// they got any cases.
Json load_fixture(std::string_view name) {
  const std::string text = velkor::testing::read_file(velkor::testing::fixture(std::string("llm/providers/") + std::string(name)));
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << name;
  return parsed ? *parsed : Json::array();
}

TEST(KimiRepairSchema, FixtureCases) {
  const Json cases = load_fixture("kimi_repair_schema.json");
  // With an empty list the loop below would pass without testing anything.
  ASSERT_GT(cases.size(), 20u);
  for (const Json& c : cases) {
    // Compared as text: member order is what the endpoint sees.
    EXPECT_EQ(dump_compact(repair_schema(c["input"])), dump_compact(c["expected"])) << c["name"];
  }
}

// Inputs of which little or nothing usable remains, such as a union of nulls alone or an array
// where a schema belongs. Whatever is dropped, the result must still be an object.
TEST(KimiRepairSchema, ObjectsStayObjects) {
  for (const char* text : {"{}", R"({"$ref":"x"})", R"({"anyOf":[{"type":"null"},{"type":"null"}]})",
                           R"({"anyOf":[{"type":"null"},[]]})", R"({"items":[[]]})"}) {
    EXPECT_TRUE(repair_schema(Json::parse(text)).is_object()) << text;
  }
}

// The first pass removes the null member and leaves string and integer without a common type. The
// second pass meets a union without null and adds "type":"string", the type of its first member.
// Repairing twice can thus give a different schema from repairing once.
TEST(KimiRepairSchema, SecondPassAddsTypeToReducedUnion) {
  const Json input = Json::parse(R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})");
  const Json once = repair_schema(input);
  EXPECT_FALSE(once.contains("type"));
  const Json twice = repair_schema(once);
  EXPECT_EQ(dump_compact(twice), R"({"anyOf":[{"type":"string"},{"type":"integer"}],"type":"string"})");
}

// Turns fixture cases into tool definitions. Description and permission are filled in too, so that
// the tests can see them come through unchanged.
std::vector<ToolDefinition> tools_from(const Json& cases) {
  std::vector<ToolDefinition> tools;
  for (const Json& c : cases) {
    ToolDefinition t;
    t.function.name = c["name"].get<std::string>();
    t.function.description = "about " + t.function.name;
    t.function.parameters = c["parameters"];
    t.function.permission = "ask";
    tools.push_back(std::move(t));
  }
  return tools;
}

TEST(KimiSanitizeTools, NamesAndParameters) {
  const Json cases = load_fixture("kimi_sanitize_tools.json");
  const std::vector<ToolDefinition> tools = tools_from(cases);
  // Has to exist before the call below, whose log line it is meant to catch.
  velkor::testing::LogCapture log;
  const std::vector<ToolDefinition> out = sanitize_moonshot_tools(tools);
  // No tool is dropped or added, and the loop relies on this to pair output, input and fixture
  // case by index.
  ASSERT_EQ(out.size(), tools.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(tools[i].function.name);
    EXPECT_EQ(out[i].function.name, cases[i]["expected_name"].get<std::string>());
    EXPECT_EQ(dump_compact(out[i].function.parameters), dump_compact(cases[i]["expected_parameters"]));
    // The description was built from the original name, so it keeps that name even where the tool
    // itself is renamed.
    EXPECT_EQ(out[i].function.description, tools[i].function.description);
    EXPECT_EQ(out[i].function.permission, tools[i].function.permission);
    EXPECT_EQ(out[i].type, "function");
  }
  // One summary line for the whole batch, not one per tool. Its count follows from the fixture, so
  // adding a case that needs repair changes it.
  EXPECT_EQ(log.matching("[tools] Sanitized"),
            std::vector<std::string>{"INFO [tools] Sanitized 6 tool names/schemas for API compatibility"});
}

TEST(KimiSanitizeTools, CleanToolsPassUnchangedWithoutLog) {
  const Json cases = load_fixture("kimi_sanitize_tools.json");
  // Relies on the last fixture case being one that needs no repair, so new cases belong before it.
  // Using it twice also shows that two tools of the same name are left as they are.
  const std::vector<ToolDefinition> clean = tools_from(Json::array({cases.back(), cases.back()}));
  velkor::testing::LogCapture log;
  EXPECT_EQ(sanitize_moonshot_tools(clean), clean);
  EXPECT_TRUE(sanitize_moonshot_tools({}).empty());
  EXPECT_TRUE(log.matching("Sanitized").empty());
}

// The tests above call the sanitizer directly; this one ties it to the provider by comparing the
// function pointer in Kimi's quirks.
TEST(KimiSanitizeTools, IsTheKimiQuirk) {
  const auto kimi = ProviderRegistry::builtin().get("kimi");
  ASSERT_TRUE(kimi);
  EXPECT_EQ(kimi->quirks().tool_sanitizer, &sanitize_moonshot_tools);
}

}  // namespace
}  // namespace velkor::llm
