/*
 * Checks which tool schemas a registry offers, how they are sorted, named and grouped for the
 * model, and what the tools declare about output cuts, caching, written paths, families and
 * workflow use. The WithFamily tests put a registry over services that carry two stub families,
 * add a few plain tools and compare the merged lists. The tests below them mostly fill a registry
 * through declared_tools() and read the declarations back by name, so no handler has to run. Names
 * occur in two forms: a registered name may contain "::", while schemas and prompt text show "_"
 * in its place.
 */
#include "tools/catalogue.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "tools/added_tools.hpp"
#include "tools/browser_family.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "tool_sets.hpp"

namespace velkor::tools {
namespace {

using velkor::testing::TempHome;

// Builds a minimal schema with an empty object as parameters. Passing std::nullopt as the
// description gives a tool without one, which the get_tools test needs to see how a missing
// description is written out.
ToolDefinition definition(std::string name, std::optional<std::string> description = "d") {
  return ToolDefinition{.type = "function",
                        .function = FunctionDefinition{.name = std::move(name),
                                                       .description = std::move(description),
                                                       .parameters = Json{{"type", "object"}},
                                                       .permission = std::nullopt}};
}

// Offers one schema per family (the browser one below); executes nothing.
class SchemaFamily final : public DesktopToolFamily {
 public:
  // The returned name depends on the flag, so a test can tell from the schema list alone whether
  // the registry passed its enhanced mode on to the family.
  std::vector<ToolDefinition> semantic_schemas(bool enhanced) const override {
    return {definition(enhanced ? "desktop_semantic_execute" : "desktop_semantic_observe")};
  }
  std::vector<ToolDefinition> desktop_schemas() const override {
    // "Read" is also the name of a tool the first test registers; the clash shows what each
    // listing does with two tools of one name.
    return {definition("desktop_screenshot"), definition("Read")};
  }
  ToolOutcome execute_desktop_tool(const ToolRegistry&, const DesktopClient&, std::string_view,
                                   const Json&, const ToolRun&) const override {
    // Listing needs no execution, so a call that did get here would come back as an error and not
    // as a plausible result.
    return std::unexpected("unused");
  }
  ToolOutcome execute_semantic_desktop_tool(const ToolRegistry&, std::string_view, const Json&,
                                            const ToolRun&) const override {
    return std::unexpected("unused");
  }
};

// The browser counterpart: one schema without a description, and a declaration that answers for
// that same name. Schema and declaration must agree on the name, because the registry asks for
// them separately.
class SchemaBrowserFamily final : public BrowserToolFamily {
 public:
  std::vector<ToolDefinition> definitions() const override { return {definition("browser_navigate", std::nullopt)}; }
  std::optional<ToolDeclaration> declaration(std::string_view name) const override {
    if (name != "browser_navigate") return std::nullopt;
    // The traits of the browser family are the whole declaration; nothing is overridden for this
    // tool.
    return family_traits(ToolFamily::Browser);
  }
  ToolOutcome execute(const ToolRegistry&, std::string_view, const Json&, const ToolRun&) const override {
    return std::unexpected("unused");
  }
};

// Gives each test services with both stub families installed. Tests build their own registry from
// services_, so the registered tools, the desktop client and the switches of one test do not reach
// another.
class WithFamily : public ::testing::Test {
 protected:
  static std::shared_ptr<const ToolServices> services_with_family() {
    // The services are filled in while still mutable and then moved into a shared const object; a
    // family has to be set before that last step.
    auto services = ToolServices::in_memory();
    services.desktop_family = std::make_shared<SchemaFamily>();
    services.browser_tools = std::make_shared<SchemaBrowserFamily>();
    return std::make_shared<const ToolServices>(std::move(services));
  }
  // Declared ahead of services_, so it is constructed before the services are built and destroyed
  // after them.
  TempHome home_;
  std::shared_ptr<const ToolServices> services_ = services_with_family();
};

// Keeps the order and the duplicates of the input, since the tests compare both.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d.function.name);
  return out;
}

ToolOutcome unused_handler(const Json&, const ToolCtx&) { return std::unexpected("unused"); }

// The description "registered" differs from the "d" of the family schemas, which lets a test tell
// two tools of the same name apart.
ToolDef plain(std::string name, ToolCategory category = ToolCategory::General) {
  return ToolDef{.name = std::move(name),
                 .description = "registered",
                 .parameters = Json{{"type", "object"}},
                 .category = category,
                 .handler = unused_handler,
                 .depends = {}};
}

TEST_F(WithFamily, SchemasAreSortedByNameWithTheFamiliesTheRegistryOffers) {
  // Nothing but the browser family shows up at first: the desktop schemas are missing until a
  // client and a semantic backend have been set. The sort compares bytes, so the capital R of
  // "Read" comes before every lower-case name.
  ToolRegistry registry(services_);
  registry.register_tool(plain("leader::memory_update"));
  registry.register_tool(plain("Read", ToolCategory::FileAccess));
  registry.register_tool(plain("zeta"));
  EXPECT_EQ(names_of(registry.get_schemas()),
            (std::vector<std::string>{"Read", "browser_navigate", "leader_memory_update", "zeta"}));

  // These three calls bring in the desktop schemas. Enhanced mode turns "desktop_semantic_observe"
  // into "desktop_semantic_execute", and the family's own "Read" now stands beside the registered
  // one, which makes seven entries out of four.
  registry.set_desktop_client(DesktopClient());
  registry.set_semantic_backend(SemanticDesktopBackend{});
  registry.set_enhanced_mode(true);
  const auto schemas = registry.get_schemas();
  EXPECT_EQ(names_of(schemas),
            (std::vector<std::string>{"Read", "Read", "browser_navigate", "desktop_screenshot",
                                      "desktop_semantic_execute", "leader_memory_update", "zeta"}));
  // Both entries are called "Read", so the sort alone does not settle their order; the description
  // shows which came first.
  EXPECT_EQ(schemas[0].function.description, "registered") << "a registered tool precedes a family schema of its name";
  for (const auto& s : schemas) {
    EXPECT_EQ(s.type, "function");
    EXPECT_FALSE(s.function.permission);
  }

  // Unlike the schemas, categories are listed under the registered names, with "::" kept, and hold
  // one entry per name. Seven schemas therefore correspond to six categories, and "Read" keeps the
  // FileAccess of the registered tool.
  const auto categories = registry.all_tool_categories();
  const std::map<std::string, ToolCategory> by_name(categories.begin(), categories.end());
  EXPECT_EQ(categories.size(), by_name.size()) << "a family name equal to a registered one is skipped";
  EXPECT_EQ(by_name, (std::map<std::string, ToolCategory>{
                         {"leader::memory_update", ToolCategory::General},
                         {"Read", ToolCategory::FileAccess},
                         {"zeta", ToolCategory::General},
                         {"desktop_semantic_execute", ToolCategory::SystemAutomation},
                         {"desktop_screenshot", ToolCategory::SystemAutomation},
                         {"browser_navigate", ToolCategory::WebSearch},
                     }));
  // The registered tools come first, then the families in their order.
  const auto names = registry.tool_names();
  // The desktop family returns its screenshot tool and then "Read". Were that second "Read"
  // listed, it would stand between "desktop_screenshot" and "browser_navigate", so the last three
  // names also show that it is skipped.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"desktop_semantic_execute", "desktop_screenshot", "browser_navigate"}));

  // Switching automation off removes what the families offer, including the desktop family's
  // "Read", and leaves the three registered tools. The client and the backend are still set at
  // this point.
  registry.set_automation_tools_enabled(false);
  EXPECT_EQ(names_of(registry.get_schemas()), (std::vector<std::string>{"Read", "leader_memory_update", "zeta"}));
}

// The services carry a browser family, yet the exec set must not offer it. The count is exact, so
// adding or removing an exec tool means changing it here; front and back hold the first and last
// names of the sorted list.
TEST_F(WithFamily, ExecOffersExactlyItsThirtyTwoTools) {
  const ToolRegistry exec = tool_sets::exec_set(services_);
  const auto schemas = exec.get_schemas();
  ASSERT_EQ(schemas.size(), 32u);
  EXPECT_EQ(schemas.front().function.name, "Append");
  EXPECT_EQ(schemas.back().function.name, "web_search");
  for (const auto& s : schemas) EXPECT_FALSE(s.function.name.starts_with("browser_")) << s.function.name;
}

// Compares the exact JSON text, so field order matters too. A missing description becomes an empty
// string, "::" becomes "_", and no "group" key is written.
TEST_F(WithFamily, GetToolsListsTheApplicationRegistryWithoutGroups) {
  ToolRegistry registry(services_);
  registry.register_tool(plain("leader::memory_update"));
  // The registry is moved into the shared holder, so from here on it is reached through the
  // command alone.
  auto app = std::make_shared<SharedToolRegistry>(std::move(registry));
  CommandRegistry commands;
  register_tools_commands(commands, app);
  const auto answer = commands.invoke("get_tools", Json::object());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dump_compact(*answer),
            R"([{"name":"browser_navigate","description":"","input_schema":{"type":"object"}},)"
            R"({"name":"leader_memory_update","description":"registered","input_schema":{"type":"object"}}])");
  // A tool published after the command was registered (an MCP server started on use) is listed next time.
  services_->added_tools->publish("mcp::files", {plain("mcp::files::read")});
  // "mcp::files::read" is shown as "mcp_files_read", which sorts after "browser_navigate" and
  // "leader_memory_update" and so lands at index 2. The command must therefore read the added
  // tools on each call and not keep a list from registration.
  const auto later = commands.invoke("get_tools", Json::object());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->size(), 3u);
  EXPECT_EQ((*later)[2]["name"], "mcp_files_read");
  // The other half of the rule: a group that is set is written, as the last key.
  Json grouped;
  to_json(grouped, ToolSchema{.name = "a", .description = "b", .input_schema = Json::object(), .group = "文件"});
  EXPECT_EQ(dump_compact(grouped), R"({"name":"a","description":"b","input_schema":{},"group":"文件"})");
}

// An empty filter gives empty text, not the full list. In the second filter "read" matches nothing
// because names are case-sensitive, so two groups of one tool each remain.
TEST(PromptCatalogue, ExecRendersItsGroupsInTheFixedOrder) {
  TempHome home;
  const ToolRegistry exec = tool_sets::exec_set();
  EXPECT_EQ(exec.render_tools_for_prompt(), tool_sets::kExecPromptToolList);
  EXPECT_EQ(exec.render_tools_for_prompt_filtered({}), "");
  EXPECT_EQ(exec.render_tools_for_prompt_filtered({"Read", "system_sleep", "read"}),
            "**文件**\nRead\n\n**系统**\nsystem_sleep");
}

// Every profile's tools with what their specs declare.
ToolRegistry declared_tools() {
  // Returned by value, so each test owns its registry and may add tools to it.
  ToolRegistry registry;
  register_base_tools(registry);
  register_leader_only_tools(registry);
  register_workflow_only_tools(registry);
  register_request_user_input(registry);
  return registry;
}

// Also covers names without an exact match: "mystery" and lower-case "read" get the catch-all
// label, and so does "memory", although "memory_recent" has a label of its own. The "::" and "_"
// spellings of the leader's memory tool give the same answer.
TEST(PromptCatalogue, EachToolIsGroupedUnderTheLabelItDeclares) {
  const ToolRegistry registry = declared_tools();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read", "文件"},
      {"read", "其它"},
      {"system_sleep", "系统"},
      {"process_kill", "系统"},
      {"http_request", "搜索"},
      {"web_extract", "搜索"},
      {"desktop_memory_update", "桌面"},
      {"browser_click", "浏览器"},
      {"leader_memory_update", "记忆"},
      {"leader::memory_update", "记忆"},
      {"workflow_memory_update", "记忆"},
      {"memory_recent", "记忆"},
      {"annotation_add", "记忆"},
      {"memory", "其它"},
      {"knowledge_search", "技能"},
      {"wf_call", "工作流"},
      {"ui_maps_search", "工作流"},
      {"experience_save", "工作流"},
      {"schedule_cron", "工作流"},
      {"video_subtitle_extract", "生成"},
      {"agent_dispatch", "协作"},
      {"request_user_input", "协作"},
      {"tenet_add", "编排"},
      {"planner_archive", "编排"},
      {"mystery", "其它"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(registry.declared(name).prompt_group, label) << name;
}

// Groups follow the fixed label order, while tools inside a group keep the order of the input.
// "mystery" comes first in defs but its group is printed last, and "Write" stays ahead of "Read"
// because nothing is sorted by name.
TEST(PromptCatalogue, RenderingGroupsByLabelOrderAndUsesModelFacingNames) {
  ToolRegistry registry = declared_tools();
  // Both odd tools start from the declaration of "Read" and change just the name and the label, so
  // any difference in the output comes from those two fields.
  ToolDef odd = registry.get("Read") ? *registry.get("Read") : ToolDef{};
  odd.name = "a::memory_update";
  odd.declared.prompt_group = "记忆";
  registry.register_tool(odd);
  odd.name = "strange";
  // A label outside the fixed order must not make the tool vanish from the prompt; it is printed
  // with the catch-all group, after "mystery" as in defs.
  odd.declared.prompt_group = "no such label";
  registry.register_tool(odd);
  const std::vector<ToolDefinition> defs = {definition("mystery"), definition("a::memory_update"),
                                            definition("Write"), definition("Read"), definition("strange")};
  EXPECT_EQ(render_tool_names_by_group(registry, defs),
            "**文件**\nWrite, Read\n\n**记忆**\na_memory_update\n\n**其它**\nmystery, strange");
  EXPECT_EQ(render_tool_names_by_group(registry, {}), "");
}

// The kind of cut and its limit are checked together. A limit of 0 appears with Whole and with
// Limit, so 0 means that the tool names no figure of its own; it does not mean an empty output.
// For subtitles, 152000 leaves 2000 characters above the 150,000 of the cues.
TEST(OutputCuts, EachToolIsCutAsItsSpecDeclares) {
  const ToolRegistry registry = declared_tools();
  struct Case {
    const char* name;
    OutputCut cut;
    std::size_t limit;
  };
  const Case cases[] = {
      {"Read", OutputCut::HeadAndTail, 60000},       {"Grep", OutputCut::HeadAndTail, 60000},
      {"web_search", OutputCut::HeadAndTail, 32000}, {"web_extract", OutputCut::HeadAndTail, 32000},
      {"task_dispatch", OutputCut::Whole, 0},         {"Write", OutputCut::Limit, 0},
      {"system_shell", OutputCut::Limit, 0},          {"http_request", OutputCut::Limit, 0},
      {"mystery", OutputCut::Limit, 0},
      // The transcript's cues fill at most 150,000 characters; its title and source lines come on top.
      {"video_subtitle_extract", OutputCut::Limit, 152000},
  };
  for (const auto& c : cases) {
    const ToolDeclaration declared = registry.declared(c.name);
    EXPECT_EQ(declared.output, c.cut) << c.name;
    EXPECT_EQ(declared.output_limit, c.limit) << c.name;
  }
}

// Glob and Grep differ on purpose in the table: one is bound to VisibleTree, the other to Tree. An
// unknown name gets Kept.
TEST(CacheLifetimes, FileToolsAreBoundToTheirFileAndWebToolsToAMinute) {
  const ToolRegistry registry = declared_tools();
  const std::pair<const char*, CacheLifetime> cases[] = {
      {"Read", CacheLifetime::File},      {"Diff", CacheLifetime::File},       {"Write", CacheLifetime::File},
      {"Append", CacheLifetime::File},    {"web_search", CacheLifetime::Web},  {"web_extract", CacheLifetime::Web},
      {"Glob", CacheLifetime::VisibleTree}, {"Grep", CacheLifetime::Tree},  {"mystery", CacheLifetime::Kept},
  };
  for (const auto& [name, life] : cases) EXPECT_EQ(registry.declared(name).cache_life, life) << name;
  // The paths a call writes, for the guards and the plugin chat.
  EXPECT_EQ(registry.declared("Rename").written_paths, (std::vector<std::string>{"from", "to"}));
  // Copy leaves its source as it was, so "to" is the one path it writes, whereas Rename changes
  // both ends. The strings are the names of call arguments, not paths.
  EXPECT_EQ(registry.declared("Copy").written_paths, (std::vector<std::string>{"to"}));
  EXPECT_EQ(registry.declared("RemoveDir").written_paths, (std::vector<std::string>{"path"}));
  EXPECT_TRUE(registry.declared("Read").written_paths.empty());
}

// A call by hand takes the lease of the resource its tool's family declares; a name in a family's namespace
// is of that family even when no such tool is installed.
TEST(FamilyResource, ByTheDeclaredFamily) {
  // The prefix with its underscore decides for names that are not installed: "desktop_" alone
  // counts as Desktop, while "desktop", "browser" and the empty name do not. Case matters too, so
  // "Browser_click" has no resource.
  const ToolRegistry registry = declared_tools();
  const std::pair<const char*, std::optional<ResourceClass>> cases[] = {
      {"browser_click", ResourceClass::Browser}, {"desktop_mouse", ResourceClass::Desktop},
      {"desktop", std::nullopt},                 {"Browser_click", std::nullopt},
      {"browser", std::nullopt},                 {"", std::nullopt},
      {"web_search", std::nullopt},              {"desktop_", ResourceClass::Desktop},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(family_resource(registry.declared(name).family), expected) << name;
  // What a tool declares counts, not its name.
  ToolRegistry own = declared_tools();
  // The name carries no family prefix, so the Desktop resource can come from the declaration
  // alone.
  ToolDef stand_in{};
  stand_in.name = "zz_pointer";
  stand_in.declared.family = ToolFamily::Desktop;
  own.register_tool(stand_in);
  EXPECT_EQ(family_resource(own.declared("zz_pointer").family), ResourceClass::Desktop);
}

// The workflow group is separate from the tool family: "web_search" has the group "browser" here,
// though FamilyResource shows that it takes no browser lease.
TEST(WorkflowSteps, GroupsAndEligibilityAreDeclared) {
  const ToolRegistry registry = declared_tools();
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"Diff", "file"},           {"desktop_click", "desktop"},     {"browser_navigate", "browser"},
      {"system_sleep", "system"}, {"process_list", "system"},
      {"web_search", "browser"},  {"http_request", "browser"},      {"image_generate", "generation"},
      {"video_subtitle_extract", "misc"}, {"Search", "misc"},
  };
  for (const auto& [name, label] : groups) EXPECT_EQ(registry.declared(name).workflow_group, label) << name;

  // These are names that may not serve as a workflow step. The flag says nothing about whether a
  // tool can be called elsewhere; several of them also have a prompt group above.
  for (const char* excluded :
       {"task_dispatch", "planner_create", "planner_parse", "planner_archive", "planner_list", "tenet_add",
        "leader_memory_update", "workflow_memory_update", "memory_stats", "memory_search", "memory_recent",
        "memory_session_context", "annotation_add", "annotation_remove", "annotation_search", "workflow_run",
        "workflow_validate", "schedule_cron", "request_user_input", "ui_maps_search", "experience_save"}) {
    EXPECT_FALSE(registry.declared(excluded).workflow_step) << excluded;
  }
  for (const char* allowed : {"Read", "wf_call", "browser_navigate", "system_shell"}) {
    EXPECT_TRUE(registry.declared(allowed).workflow_step) << allowed;
  }
}

}  // namespace
}  // namespace velkor::tools
