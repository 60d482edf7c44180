#include "tools/definitions/tool_declaration.hpp"

#include <gtest/gtest.h>

#include "tools/definitions/tool_specs.hpp"
#include "tools/desktop_schemas.hpp"

namespace velkor::tools {
namespace {

TEST(ToolDeclaration, ADeclaresObjectOverridesOnlyWhatItNames) {
  ToolDeclaration base;
  base.prompt_group = "文件";
  const auto read = read_declaration(Json::parse(R"({"timeout_seconds": 900, "hud": "leader", "role": "journal",
                                                     "workflow_step": false, "activity": "等待中"})"),
                                     base);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->timeout, std::chrono::seconds(900));
  EXPECT_EQ(read->hud, HudReport::Leader);
  EXPECT_EQ(read->role, LoopRole::Journal);
  EXPECT_FALSE(read->workflow_step);
  EXPECT_EQ(read->activity, "等待中");
  EXPECT_EQ(read->prompt_group, "文件") << "kept from the base";
  EXPECT_EQ(read->timeout_notice, TimeoutNotice::Generic);
}

TEST(ToolDeclaration, AMalformedDeclarationNamesTheKeyAtFault) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "declares: must be an object"},
      {R"({"timeout": 5})", "declares: unknown key 'timeout'"},
      {R"({"timeout_seconds": 0})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"timeout_seconds": -3})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"timeout_seconds": 1.5})", "declares.timeout_seconds: must be a whole number of seconds, 1 to 86400"},
      {R"({"hud": "sometimes"})", R"(declares.hud: unknown value "sometimes")"},
      {R"({"role": 3})", "declares.role: unknown value 3"},
      {R"({"timeout_notice": "loud"})", R"(declares.timeout_notice: unknown value "loud")"},
      {R"({"prompt_group": ""})", "declares.prompt_group: must be a non-empty text"},
      {R"({"cacheable": "yes"})", "declares.cacheable: must be true or false"},
  };
  for (const auto& [text, error] : cases) {
    const auto read = read_declaration(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

TEST(ToolDeclaration, FamiliesDeclareTheirToolsAndAnEntryAddsItsOwn) {
  const ToolDeclaration vision = with_family_traits(family_traits(ToolFamily::Desktop), "desktop_vision");
  EXPECT_EQ(vision.role, LoopRole::Vision);
  EXPECT_EQ(vision.prompt_group, "桌面");
  EXPECT_EQ(vision.hud, HudReport::Everywhere);
  const ToolDeclaration step = with_family_traits(family_traits(ToolFamily::SemanticDesktop), "desktop_agent_step");
  EXPECT_FALSE(step.workflow_step);
  const ToolDeclaration page = with_family_traits(family_traits(ToolFamily::Browser), "browser_navigate");
  EXPECT_EQ(page.workflow_group, "browser");
  EXPECT_EQ(page.role, LoopRole::Ordinary);
  ToolDeclaration general;
  general.prompt_group = "系统";
  EXPECT_EQ(with_family_traits(general, "desktop_vision").prompt_group, "系统") << "a general tool keeps its own";
  EXPECT_EQ(family_by_namespace("desktop_"), ToolFamily::Desktop);
  EXPECT_EQ(family_by_namespace("browser_x"), ToolFamily::Browser);
  EXPECT_FALSE(family_by_namespace("desktop").has_value());
  EXPECT_FALSE(family_by_namespace("Desktop_x").has_value());
}

// Every tool definition's "declares" object is read with its definition (one the reader refuses drops its
// whole file, which the definition tests catch), and a definition without one declares the defaults.
TEST(ToolDeclaration, TheSpecsCarryTheirDeclarations) {
  const ToolSpec* shell = find_tool_spec("system_shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->declared.role, LoopRole::Shell);
  EXPECT_EQ(shell->declared.timeout_notice, TimeoutNotice::BackgroundShell);
  const ToolSpec* plain = find_tool_spec("skill_read");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->declared.timeout, kDefaultToolTimeout);
  EXPECT_EQ(plain->declared.role, LoopRole::Ordinary);
}

}  // namespace
}  // namespace velkor::tools
