/*
 * Registers the agent tools for the different agent kinds and inspects the resulting registry,
 * with hardly any services behind it. The checks cover which names a kind gets or must not get,
 * the category that ties a tool to a permission switch, and the parameter schemas offered to the
 * model. Schemas are compared down to the order of their keys, and their length bounds against the
 * constants declared in code, so a change on one side alone makes a test fail.
 */
#include "agent_tools/register.hpp"

#include <gtest/gtest.h>

#include "core/tool_permissions.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

// Fills in the knowledge slot alone, with folders that are not meant to exist, and leaves the
// other services at their defaults. That is enough for registering tools and reading their
// schemas.
std::shared_ptr<const AgentToolServices> no_services() {
  auto s = std::make_shared<AgentToolServices>();
  s->knowledge = std::make_shared<KnowledgeEngineSlot>([] { return std::filesystem::path("/nonexistent"); },
                                                       [] { return std::filesystem::path("/nonexistent"); });
  return s;
}

// Copies the names into a set, so the cases can ask for single names whatever order the registry
// lists them in.
std::set<std::string> names_of(const tools::ToolRegistry& registry) {
  auto names = registry.tool_names();
  return {names.begin(), names.end()};
}

TEST(RegisterAgentTools, EachKindGetsItsSet) {
  // Expected for all four kinds, on top of what a case lists under has.
  const std::set<std::string> base = {"memory_search", "memory_recent", "memory_session_context", "knowledge_search"};
  // The lists need not be complete: a tool that stands in neither has nor lacks goes unnoticed.
  // Whoever adds a tool for some kinds should therefore enter it in both lists where it matters.
  struct Case {
    AgentKind kind;
    std::set<std::string> has;
    std::set<std::string> lacks;
  };
  const Case cases[] = {
      {AgentKind::Exec, {}, {"request_user_input", "task_dispatch", "workflow_run"}},
      {AgentKind::Leader,
       {"request_user_input", "leader::memory_update", "memory_stats", "task_dispatch", "tenet_add", "annotation_add",
        "annotation_remove", "annotation_search", "workflow_run", "workflow_validate"},
       {"schedule_cron", "experience_save", "ui_maps_search", "workflow_memory_update"}},
      {AgentKind::WorkflowDesign,
       {"request_user_input", "workflow_run", "workflow_validate", "schedule_cron", "ui_maps_save_screen",
        "ui_maps_save_experience", "ui_maps_search", "experience_save", "experience_query", "experience_list",
        "experience_delete", "workflow_memory_update"},
       {"task_dispatch", "tenet_add", "annotation_add"}},
      {AgentKind::Application,
       {"request_user_input", "memory_stats", "task_dispatch", "tenet_add", "workflow_run", "workflow_validate", "schedule_cron"},
       {"annotation_add", "experience_save", "ui_maps_search"}},
  };
  for (const Case& c : cases) {
    tools::ToolRegistry registry;
    register_agent_tools(registry, no_services(), c.kind);
    const auto names = names_of(registry);
    for (const auto& n : base) EXPECT_TRUE(names.contains(n)) << n;
    for (const auto& n : c.has) EXPECT_TRUE(names.contains(n)) << n;
    for (const auto& n : c.lacks) EXPECT_FALSE(names.contains(n)) << n;
    // Runs over all names registered for the kind, including those no case lists. None may still
    // carry the placeholder description, and type has to be the first key of its schema.
    for (const auto& n : names) {
      const tools::ToolDef* def = registry.get(n);
      EXPECT_NE(def->description, tools::kToolPendingText) << n;
      EXPECT_EQ(def->parameters.begin().key(), "type") << n;
    }
  }
}

TEST(RegisterAgentTools, AutomationToolsAreRefusedWhenTheSwitchIsOff) {
  tools::ToolRegistry registry;
  register_agent_tools(registry, no_services(), AgentKind::Application);
  for (const char* name : {"workflow_run", "task_dispatch", "schedule_cron"}) {
    EXPECT_EQ(registry.get(name)->category, ToolCategory::SystemAutomation) << name;
  }
  // Validating a workflow is in the general category although it belongs with workflow_run, so the
  // automation switch does not cover it.
  EXPECT_EQ(registry.get("workflow_validate")->category, ToolCategory::General);
  // The switch is set per category, so the policy also needs the registry's table of which tool is
  // in which category. It is taken after registration, when the table holds the agent tools.
  const PermissionPolicy policy =
      PermissionPolicy(ToolPermissions{.system_automation = false}).with_categories(registry.all_tool_categories());
  auto run = registry.execute_with_permission(policy, "workflow_run", {{"id", "x"}}, {});
  // The text is compared because being refused proves too little: a run without a workflow backend
  // can be refused as well, for a different reason.
  EXPECT_NE(testing::refused(run).find("requires system_automation permission"), std::string::npos);
}

TEST(RegisterAgentTools, SchemasMatchTheHandlers) {
  tools::ToolRegistry registry;
  register_agent_tools(registry, no_services(), AgentKind::Leader);
  // A reference into the registry's own definition, valid because nothing more is registered
  // afterwards.
  const Json& input = registry.get("request_user_input")->parameters["properties"];
  EXPECT_EQ(input["sensitive"]["default"], true);
  EXPECT_EQ(input["input_type"]["default"], "text");
  EXPECT_EQ(registry.get("request_user_input")->parameters["required"], Json({"title", "prompt"}));
  const Json& tenet = registry.get("tenet_add")->parameters;
  // Comparing the dumped text fixes the order of the keys and the wording of the description along
  // with the values.
  EXPECT_EQ(tenet["properties"]["content"].dump(),
            R"({"type":"string","maxLength":200,"description":"教导内容。≤200 字，写成可执行的规则陈述；不写理由、背景、示例"})");
  // Only the content has a bound; a limit on the title would promise a cut that the schema does
  // not announce.
  EXPECT_FALSE(tenet["properties"]["title"].contains("maxLength"));
  EXPECT_EQ(tenet["required"], Json({"title", "content"}));
  const Json& annotation = registry.get("annotation_add")->parameters["properties"];
  EXPECT_EQ(annotation["keyword"]["maxLength"], 50);
  EXPECT_EQ(annotation["keywords"]["items"]["maxLength"], 50);
  EXPECT_EQ(annotation["description"]["maxLength"], 400);
  // The bounds are the cuts the handlers make, and the tools' own declaration holds them: what is offered
  // is the declared schema as it stands.
  EXPECT_EQ(annotation["keyword"]["maxLength"], kAnnotationKeywordMaxChars);
  // Together with the literal 400 above this ties schema and constant to one number; changing
  // either alone fails.
  EXPECT_EQ(annotation["description"]["maxLength"], kAnnotationDescriptionMaxChars);
  EXPECT_EQ(tenet["properties"]["content"]["maxLength"], kTenetContentMaxChars);
  for (const char* name : {"tenet_add", "annotation_add"}) {
    const tools::ToolSpec* declared = tools::find_tool_spec(name);
    ASSERT_NE(declared, nullptr) << name;
    // Dumped text again, so a copy with the same content but another key order would not pass.
    EXPECT_EQ(declared->parameters.dump(), registry.get(name)->parameters.dump()) << name;
  }
  const Json& dispatch = registry.get("task_dispatch")->parameters;
  std::vector<std::string> keys;
  // Collects the keys in the order the object is iterated, which is the order they were written
  // in.
  for (auto it = dispatch["properties"]["goal_type"].begin(); it != dispatch["properties"]["goal_type"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "enum", "default", "description"}));
  EXPECT_EQ(dispatch["required"], Json({"brief"}));
}

// The model reads a property's keys in the order they are written.
TEST(RegisterAgentTools, UiMapSchemasKeepTheirKeyOrder) {
  tools::ToolRegistry registry;
  register_agent_tools(registry, no_services(), AgentKind::WorkflowDesign);
  // Returns the key names at a JSON pointer inside a tool's schema. The empty pointer stands for
  // the whole schema, and at() throws when a path does not exist, so a renamed property fails the
  // test instead of comparing an empty list.
  const auto keys_at = [&](const char* tool, const char* pointer) {
    std::vector<std::string> keys;
    const Json& at = registry.get(tool)->parameters.at(Json::json_pointer(pointer));
    for (auto it = at.begin(); it != at.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  using Keys = std::vector<std::string>;
  // The pointers go from the whole schema down into nested items, because the order can be lost at
  // any level independently.
  const struct {
    const char* tool;
    const char* pointer;
    Keys keys;
  } cases[] = {
      {"ui_maps_save_screen", "", Keys{"type", "properties", "required"}},
      {"ui_maps_save_screen", "/properties/regions", Keys{"type", "description", "items"}},
      {"ui_maps_save_screen", "/properties/regions/items", Keys{"type", "properties"}},
      {"ui_maps_save_screen", "/properties/regions/items/properties",
       Keys{"name", "rect", "description", "anchor", "elements"}},
      {"ui_maps_save_screen", "/properties/regions/items/properties/rect", Keys{"type", "description"}},
      {"ui_maps_save_screen", "/properties/anchors", Keys{"type", "description", "items"}},
      {"ui_maps_save_screen", "/properties/anchors/items", Keys{"type"}},
      {"ui_maps_save_experience", "/properties/experience", Keys{"type", "properties", "required", "description"}},
      {"ui_maps_save_experience", "/properties/experience/properties/keywords", Keys{"type", "items", "description"}},
      {"ui_maps_save_experience", "/properties/experience/properties/summary", Keys{"type", "description"}},
      {"ui_maps_search", "/properties/limit", Keys{"type", "default", "minimum", "maximum", "description"}},
  };
  for (const auto& c : cases) {
    // All cases share one check, so the tool name and pointer are added to the failure message to
    // tell which case broke.
    SCOPED_TRACE(std::string(c.tool) + c.pointer);
    EXPECT_EQ(keys_at(c.tool, c.pointer), c.keys);
  }
  // This is an array, where equality depends on order too: the six names have to stand exactly
  // like this.
  EXPECT_EQ(registry.get("ui_maps_save_experience")->parameters["properties"]["experience"]["required"],
            Json({"id", "name", "keywords", "summary", "screen_ref", "workflow_id"}));
}

}  // namespace
}  // namespace velkor::agent_tools
