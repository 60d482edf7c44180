/*
 * Checks how a ReactAgent is set up and how its model, leader context and execution resources
 * change afterwards. Tests build their agent through make_agent, which pairs a config with a
 * FakeClient of the same provider and model, so the starting model is minimax / MiniMax-M2
 * throughout. Most tests then call one method and compare the agent's public fields before and
 * after. The registry test goes further and runs a real security check, with an emitter that
 * answers the permission prompt on the user's behalf.
 */
#include "agent/agent_state.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agent/pending_approvals.hpp"
#include "agent/security_gate.hpp"
#include "agent_state_fakes.hpp"
#include "support/fake_clock.hpp"
#include "tools/builtin/registrations.hpp"

namespace velkor::agent {
namespace {

using testing::FakeClient;
using testing::RecordingEmitter;

// Fields not set here keep the AgentConfig defaults, and tests depend on that: desktop_click is
// expected to be refused although no test turns system automation off.
AgentConfig settings() {
  AgentConfig c;
  c.provider = "minimax";
  c.model = "MiniMax-M2";
  return c;
}

ReactAgent make_agent(AgentConfig config = settings(), tools::ToolRegistry tools = {}) {
  // The client must be built before the next line moves config away, since it copies the provider
  // and model names from it.
  auto client = std::make_shared<FakeClient>(config.provider, config.model);
  return ReactAgent(std::move(config), std::move(client), std::move(tools));
}

TEST(ReactAgent, StartsEmptyWithTheSettingsModelAnnounced) {
  ReactAgent agent = make_agent();
  EXPECT_EQ(agent.announced_model, (ModelPair{"minimax", "MiniMax-M2"}));
  EXPECT_FALSE(agent.pending_model_notice);
  EXPECT_FALSE(agent.hooks) << "no hook script named, no hooks";
  EXPECT_TRUE(agent.session.messages.empty());
  EXPECT_FALSE(agent.session.id.empty());
  // Joined with ||, so one filled cache is enough to fail; the failure message will not tell which
  // one it was.
  EXPECT_FALSE(agent.base_prompt_cache || agent.section_cache || agent.merged_prompt_cache || agent.tool_schema_cache);
  EXPECT_FALSE(agent.client_factory || agent.exec_tools || agent.exec_client || agent.task_runs || agent.pause_flag);
  EXPECT_EQ(agent.leader_context, LeaderContext{});

  // The counterpart of the missing hooks above: naming a single script is enough for the hooks
  // object to exist.
  AgentConfig with_hook = settings();
  with_hook.hooks.session_end = "/opt/hooks/end.sh";
  ReactAgent hooked = make_agent(with_hook);
  ASSERT_TRUE(hooked.hooks);
  EXPECT_EQ(hooked.hooks->session_end, "/opt/hooks/end.sh");
}

TEST(ReactAgent, PermissionPolicyCoversTheRegistryCategories) {
  tools::ToolRegistry tools;
  tools.register_tool(testing::tool_entry("read_file", ToolCategory::FileAccess));
  tools.register_tool(testing::tool_entry("browser_click", ToolCategory::General));
  tools.register_tool(testing::tool_entry("browser_click", ToolCategory::WebSearch));  // the later one replaces it
  tools.register_tool(testing::tool_entry("desktop_click", ToolCategory::SystemAutomation));
  AgentConfig config = settings();
  // Switched off so that the refusal of browser_click below proves the second registration's
  // WebSearch category took effect, not the earlier General one.
  config.web_search = false;
  ReactAgent agent = make_agent(config, std::move(tools));
  // authorize returns the reason for a refusal, so nullopt means the tool may run.
  EXPECT_EQ(agent.permission_policy.authorize("read_file"), std::nullopt);
  EXPECT_EQ(agent.permission_policy.authorize("never_listed"), std::nullopt) << "unlisted tools are unrestricted";
  EXPECT_EQ(agent.permission_policy.authorize("browser_click"),
            "tool 'browser_click' requires web search permission, which is disabled");
  EXPECT_EQ(agent.permission_policy.authorize("desktop_click"),
            "tool 'desktop_click' requires system automation permission, which is disabled");
}

// The leader's tools as the application registers them (its profile lives with the application).
tools::ToolRegistry leader_registry() {
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  tools::register_request_user_input(registry);
  tools::register_leader_only_tools(registry);
  return registry;
}

// The policy and the gate's switches read one list: every file tool of the real leader registry, the
// search and append tools included, is guarded by the file-access switch.
TEST(ReactAgent, PolicyAndSwitchesShareTheRegistryCategories) {
  AgentConfig config = settings();
  config.file_access = false;
  ReactAgent agent = make_agent(config, leader_registry());
  // Both views are checked for the same tool: the category the switches consult and the refusal
  // the policy derives from it. A tool registered under another category would fail here by name,
  // thanks to the trace.
  for (const char* tool : {"Read", "Grep", "Glob", "Append", "Write"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(agent.tool_categories.categorize_tool(tool), ToolCategory::FileAccess);
    EXPECT_EQ(agent.permission_policy.authorize(tool),
              "tool '" + std::string(tool) + "' requires file access permission, which is disabled");
  }
  // Tools outside file access keep their own categories, so turning that permission off does not
  // lump them in.
  EXPECT_EQ(agent.tool_categories.categorize_tool("web_search"), ToolCategory::WebSearch);
  EXPECT_EQ(agent.tool_categories.categorize_tool("system_shell"), ToolCategory::SystemAutomation);
  EXPECT_EQ(agent.tool_categories.categorize_tool("memory_recent"), ToolCategory::General);

  // The policy lets Grep through (its flags are the user's at build time); the switch, now off, asks.
  ReactAgent open_agent = make_agent(settings(), leader_registry());
  // Approves every call, which leaves the permission switch as the only thing in this setup that
  // can cause the refusal.
  class AllowAll final : public SecurityGuard {
    GuardVerdict check(std::string_view, const Json&) const override { return GuardVerdict::allow(); }
  } guard;
  SharedSignals signals;
  velkor::testing::FakeClock clock;
  // Answers from inside the emit call: the event carries the action_id, and false is recorded for
  // that id as the user's decision. The lambda holds signals and clock by reference, so both are
  // declared before the emitter and outlive it.
  RecordingEmitter emitter([&](const VelkorEvent& e) {
    if (const auto* p = std::get_if<events::SecurityCheck>(&e)) set_security_result(signals, p->action_id, false, clock);
  });
  const SecurityGate gate{.signals = signals, .conversation_id = open_agent.session.id,
                          .policy = open_agent.permission_policy, .categories = open_agent.tool_categories,
                          .switches = ToolPermissions{false, true, true}, .guard = guard,
                          .emitter = &emitter, .clock = clock};
  std::uint32_t denials = 0;
  std::vector<std::string> notices;
  const auto refused = check_tool_security(gate, "Grep", Json{{"pattern", "x"}}, denials, notices);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "用户拒绝了此操作：工具 'Grep' 的「文件读写」权限已关闭，用户未临时放行。此调用没有执行。"
                            "不要重试同一调用；可改用其他方法完成任务，或先询问用户。");
  // The user is asked exactly once; the assertion also guards the [0] access below.
  ASSERT_EQ(emitter.of<events::SecurityCheck>().size(), 1u);
  EXPECT_EQ(emitter.of<events::SecurityCheck>()[0].reason, "工具 'Grep' 的「文件读写」权限已关闭。是否临时放行此操作?");
}

TEST(ReactAgent, ModelNoticeQueue) {
  ReactAgent agent = make_agent();
  agent.queue_model_notice("deepseek", "deepseek-chat");
  // This pair equals announced_model, which queueing does not change, so the pending deepseek
  // notice is cleared instead of replaced.
  agent.queue_model_notice("minimax", "MiniMax-M2");
  EXPECT_FALSE(agent.pending_model_notice) << "switching back before a request announces nothing";

  agent.queue_model_notice("deepseek", "deepseek-chat");
  agent.queue_model_notice("kimi", "k2");
  EXPECT_EQ(agent.pending_model_notice, (ModelPair{"kimi", "k2"})) << "only the last switch stays pending";
  // The provider matches the announced one but the model does not, so the notice must stay
  // pending; comparing providers alone would drop it.
  agent.queue_model_notice("minimax", "minimax-other");
  EXPECT_EQ(agent.pending_model_notice, (ModelPair{"minimax", "minimax-other"})) << "both texts must match";
}

TEST(ReactAgent, SwitchModelNeedsAFactoryAndChangesNothingOnFailure) {
  ReactAgent agent = make_agent();
  // No factory has been set yet, so the switch fails before any client can be created, and the
  // config must still name the old model.
  auto no_factory = agent.switch_model_for("deepseek", "deepseek-chat");
  ASSERT_FALSE(no_factory);
  EXPECT_EQ(no_factory.error().to_string(), "Agent error: Model switch failed: ClientFactory not set, cannot switch model");
  EXPECT_EQ(agent.config.model, "MiniMax-M2");

  agent.client_factory = llm::ClientFactory::from_text(
      "[[providers]]\nname = \"relay\"\nprovider_type = \"deepseek\"\napi_key = \"sk-test\"\n"
      "[[providers.models]]\nid = \"deepseek-chat\"\n");
  // Keeps the current client pointer so that the check after the failed switch compares identity,
  // not just names.
  const auto before = agent.client;
  // The provider exists in the configuration but the model does not, which exercises a failure
  // inside the factory instead of a missing one.
  auto broken = agent.switch_model_for("relay", "nope");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("Agent error: Model switch failed: ")) << broken.error().to_string();
  EXPECT_NE(broken.error().to_string().find("model 'nope' not found for provider 'relay'"), std::string::npos);
  EXPECT_EQ(agent.client, before);
  EXPECT_EQ(agent.config.provider, "minimax");

  auto switched = agent.switch_model_for("relay", "deepseek-chat");
  ASSERT_TRUE(switched) << switched.error().to_string();
  // The returned client is the very object now installed in the agent, not a second one built
  // alike.
  EXPECT_EQ(agent.client, *switched);
  EXPECT_EQ(agent.client->model_name(), "deepseek-chat");
  // The config takes the segment's name, relay, and not its provider_type, deepseek.
  EXPECT_EQ(agent.config.provider, "relay");
  EXPECT_EQ(agent.config.model, "deepseek-chat");
  EXPECT_EQ(agent.announced_model, (ModelPair{"minimax", "MiniMax-M2"})) << "the switch itself announces nothing";
  EXPECT_FALSE(agent.pending_model_notice);
}

TEST(ReactAgent, LeaderContextIsIgnoredOnceTheMergedPromptIsCached) {
  ReactAgent agent = make_agent();
  agent.base_prompt_cache = "L0";
  agent.section_cache = std::vector<std::string>{"s"};
  // An empty list still counts as a filled cache, since the checks look at whether the optional
  // holds a value.
  agent.tool_schema_cache = std::vector<ToolDefinition>{};
  const LeaderContext first{"灵魂", RelationConfig{"小V", "老板", ""}};
  agent.set_leader_context(first);
  EXPECT_EQ(agent.leader_context, first);
  // The new context has to discard these pieces, because they were filled before it was known.
  EXPECT_FALSE(agent.base_prompt_cache || agent.section_cache || agent.tool_schema_cache);

  // From here the prompt counts as built: the second call must change neither the stored context
  // nor the cached text, so the two cannot drift apart.
  agent.merged_prompt_cache = "built";
  agent.set_leader_context(LeaderContext{"other", std::nullopt});
  EXPECT_EQ(agent.leader_context, first);
  EXPECT_EQ(agent.merged_prompt_cache, "built");
}

TEST(ReactAgent, ExecResourcesAreStored) {
  ReactAgent agent = make_agent();
  auto client = std::make_shared<FakeClient>("p", "m");
  auto emitter = std::make_shared<RecordingEmitter>();
  agent.set_exec_resources(testing::registry_of({"x"}), client, emitter);
  ASSERT_TRUE(agent.exec_tools);
  EXPECT_TRUE(agent.exec_tools->get("x"));
  // Compared as pointers: the agent must share the objects it was handed, not hold copies.
  EXPECT_EQ(agent.exec_client, client);
  EXPECT_EQ(agent.exec_emitter, emitter);
}

}  // namespace
}  // namespace velkor::agent
