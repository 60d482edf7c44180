// The workflow tool runner (of runs, debug runs, scheduled and plugin runs) hands browser_ calls to the
// registry's browser entry and every other call to execute().
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "tools/browser_family.hpp"
#include "tools/execution.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "wfengine/engine_runs.hpp"

namespace velkor::wfengine {
namespace {

// A browser family that runs one tool and answers with what it was given.
class OneOperation final : public tools::BrowserToolFamily {
 public:
  std::vector<ToolDefinition> definitions() const override { return {}; }
  std::optional<tools::ToolDeclaration> declaration(std::string_view name) const override {
    if (name != "browser_list_tabs") return std::nullopt;
    return tools::family_traits(tools::ToolFamily::Browser);
  }
  tools::ToolOutcome execute(const tools::ToolRegistry&, std::string_view name, const Json& arguments,
                             const tools::ToolRun&) const override {
    return ToolResult{.success = true, .output = std::string(name) + " " + arguments.dump()};
  }
};

TEST(WorkflowToolRunner, BrowserCallsGoToTheBrowserEntry) {
  testing::TempHome home;
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->browser_tools = std::make_shared<OneOperation>();
  auto registry = std::make_shared<tools::ToolRegistry>(services);
  registry->register_tool(tools::ToolDef{.name = "echo",
                                         .handler = [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
                                           return ToolResult{.success = true, .output = args.dump()};
                                         }});
  using Answer = std::expected<std::string, std::string>;
  const auto runner = registry_tool_runner(registry, "workflow_run:test");
  EXPECT_EQ(runner("browser_list_tabs", Json{{"a", 1}}, {}), Answer(R"(browser_list_tabs {"a":1})"));
  EXPECT_EQ(runner("echo", Json{{"b", 2}}, {}), Answer(R"({"b":2})"));
  // A browser name the entry does not know gets the registry's unknown-tool text, not execute()'s refusal.
  EXPECT_EQ(runner("browser_navigate", Json::object(), {}),
            Answer(std::unexpected(tools::unknown_tool_text("browser_navigate"))));
}

}  // namespace
}  // namespace velkor::wfengine
