#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "wfengine/chat_agent_commands.hpp"
#include "wfengine/chat_agents.hpp"
#include "workflow/json_read.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

// Chat steps at every depth the walk enters (seq, loop body, if's then and else, wait's automatic
// steps), one that shares its id with another, a tool step named like a chat step, and a call.
constexpr std::string_view kFlow = R"({
  "id": "flow", "name": "Flow", "status": "Draft",
  "steps": [
    {"id": "top", "name": "Top", "do": {"chat": "a", "with": {"model": "m1", "temperature": 0.5, "provider": "p",
                                                             "max_steps": 3, "tools": ["Read"], "screenshot": true}}},
    {"id": "group", "name": "Group", "do": {"seq": [{"id": "in_seq", "name": "In seq", "do": {"chat": "b"}}]}},
    {"id": "repeat", "name": "Repeat", "do": {"loop": {"repeat": 2, "do": [{"id": "twin", "name": "In loop", "do": {"chat": "c"}}]}}},
    {"id": "branch", "name": "Branch", "do": {"if": {"condition": {"always": true},
        "then": [{"id": "in_then", "name": "Then", "do": {"chat": "d"}}],
        "else": [{"id": "twin", "name": "In else", "do": {"chat": "e", "with": {"persona": "P"}}}]}}},
    {"id": "hold", "name": "Hold", "do": {"wait": "", "auto": [{"id": "in_wait", "name": "Wait", "do": {"chat": "f"}}]}},
    {"id": "tool_step", "name": "Tool", "do": {"tool": "Read", "with": {"path": "x"}}},
    {"id": "sub", "name": "Sub", "do": {"call": "other"}}
  ]
})";

class InlineCommandsTest : public ::testing::Test {
 protected:
  velkor::testing::TempDir tmp;
  workflow::WorkflowStore store{tmp / "plugin" / "workflows"};
  CommandRegistry registry;

  void SetUp() override {
    auto wf = workflow::read_workflow(kFlow);
    ASSERT_TRUE(wf) << wf.error().to_string();
    auto saved = store.save(*wf);
    ASSERT_TRUE(saved) << saved.error().to_string();
    register_chat_agent_commands(registry, std::make_shared<ChatAgentStore>(tmp / "agents", [] { return 15u; }),
                                 [this](const StoreBody& body) { return body(store); });
  }

  std::string stored() const {
    auto text = read_file_bytes(store.workflow_dir("flow") / "workflow.json");
    return text ? *text : "";
  }
};

TEST_F(InlineCommandsTest, ListsEveryChatStepTheWalkReaches) {
  auto listed = registry.invoke("chat_agent_list_inline", Json{{"workflowId", "flow"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e["step_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "in_seq", "twin", "in_then", "twin", "in_wait"}));
  const Json& top = (*listed)[0];
  EXPECT_EQ(top["workflow_id"], "flow");
  EXPECT_EQ(top["workflow_name"], "Flow");
  EXPECT_EQ(top["step_name"], "Top");
  EXPECT_EQ(top["config"].dump(), R"({"model":"m1","temperature":0.5})") << "only the inline settings, in their order";
  EXPECT_EQ((*listed)[1]["config"], Json::object());

  EXPECT_EQ(registry.invoke("chat_agent_list_inline", Json{{"workflowId", "ghost"}}).error(), "Workflow not found: ghost");
}

TEST_F(InlineCommandsTest, UpdateReplacesTheInlineSettingsOfEveryMatchingStep) {
  const Json config = {{"agent_id", "no-such-profile"}, {"constraints", Json::array({"short"})}, {"max_iterations", 4}};
  ASSERT_TRUE(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "twin"}, {"config", config}}));
  auto listed = *registry.invoke("chat_agent_list_inline", Json{{"workflowId", "flow"}});
  EXPECT_EQ(listed[2]["config"], config);
  EXPECT_EQ(listed[4]["config"], config) << "both steps sharing the id change; persona P is gone";

  // {} clears the twelve settings and keeps provider, tools, max_steps and screenshot.
  ASSERT_TRUE(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "top"}, {"config", Json::object()}}));
  auto wf = store.get("flow");
  ASSERT_TRUE(wf);
  const auto& opts = std::get<workflow::action::Chat>(wf->steps[0].action).with;
  EXPECT_FALSE(opts.model);
  EXPECT_FALSE(opts.temperature);
  EXPECT_EQ(opts.provider, "p");
  EXPECT_EQ(opts.max_steps, 3u);
  EXPECT_EQ(opts.tools, std::vector<std::string>{"Read"});
  EXPECT_TRUE(opts.screenshot);
}

TEST_F(InlineCommandsTest, UpdateRefusals) {
  const std::string before = stored();
  const Json ok_config = {{"model", "x"}};
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "tool_step"}, {"config", ok_config}}).error(),
            "Chat step not found: tool_step");
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "flow"}, {"stepId", "nope"}, {"config", ok_config}}).error(),
            "Chat step not found: nope");
  EXPECT_EQ(registry.invoke("chat_agent_update_inline", Json{{"workflowId", "ghost"}, {"stepId", "top"}, {"config", ok_config}}).error(),
            "Workflow not found: ghost");
  auto bad = registry.invoke("chat_agent_update_inline",
                             Json{{"workflowId", "flow"}, {"stepId", "top"}, {"config", Json{{"max_tokens", -1}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("max_tokens"), std::string::npos) << bad.error();
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace velkor::wfengine
