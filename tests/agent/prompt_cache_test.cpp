/*
 * Tests how a leader agent builds its system prompt, caches it for the session and carries it over
 * to later runs. Leader plays one run: it tries to restore the session's snapshot, tells of
 * changed tenets, composes the prompt, builds the request and captures a new snapshot. The agent's
 * caches hold the kernel, the sections, the merged prompt and the tool schemas, while the snapshot
 * lives in the session and so can outlast the agent. Most tests change one input between runs and
 * look at which of these survive. The golden tests at the end compare whole prompts with stored
 * files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent_state.hpp"
#include "agent/system_prompt.hpp"
#include "core/project.hpp"
#include "prompt_test_env.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"

namespace velkor::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeClient;
using testing::PromptEnv;

// Tests look for this with a plain substring search, so it must be a string that no prompt text
// would contain by chance.
constexpr std::string_view kToken = "feedc0de0123456789abcdef01234567";

// A leader agent with its own database in the test's home, so memory look-ups never reach a real one.
struct Leader {
  // Declared first because the members below are initialised in order: db needs the home path, and
  // make() needs both env and db. Destruction runs backwards, so the agent goes before the
  // database it points to.
  PromptEnv env;
  std::unique_ptr<store::Database> db =
      std::make_unique<store::Database>(store::DatabaseOptions{.path = env.home.root() / "velkor.db"});
  ReactAgent agent = make();

  // Also called later to get a second agent on the same database and services. It starts from a
  // fresh config, so a test that changed the config must repeat the change on the new agent.
  ReactAgent make() {
    AgentConfig c;
    c.provider = "acme";
    c.model = "w200k";
    ReactAgent a(c, std::make_shared<FakeClient>(c.provider, c.model), testing::registry_of({"file_read", "web_search"}));
    // A raw pointer: Leader keeps ownership, and the agent must not outlive it.
    a.database = db.get();
    a.prompt_services = env.services;
    return a;
  }

  // One run's start and first request, as the leader loop does it.
  MessageRequest run(std::string_view mode, std::string user_text = "继续") {
    // Must come first: it either refills the caches from the session's snapshot or clears them,
    // and compose_leader_prompt below works from what it leaves.
    agent.prepare_session_prompt_snapshot(mode);
    // Runs before push_user so that a tenet update lands ahead of the user's message in the
    // session.
    agent.inject_tenet_update();
    agent.session.push_user(std::move(user_text));
    const std::string prompt = agent.compose_leader_prompt(mode);
    MessageRequest request = agent.build_request(prompt);
    // Comes last because a capture with empty caches stores nothing.
    agent.capture_session_prompt_snapshot(mode);
    return request;
  }
};

// Without a newline, find gives npos and substr returns the whole text, so a section that is only
// a heading works too.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// An agent that has composed nothing has no section cache and gives an empty list, so a comparison
// fails with a readable difference instead of dereferencing an empty optional.
std::vector<std::string> section_heads(const ReactAgent& agent) {
  std::vector<std::string> out;
  for (const auto& s : agent.section_cache.value_or(std::vector<std::string>{})) out.push_back(first_line(s));
  return out;
}

// Services with every optional neighbour present. An l2 of nullopt gives a card without a role,
// and tenets of nullopt means there are none.
PromptServices rich_services(const fs::path& knowledge_file, std::optional<std::string> l2,
                             std::optional<std::string> tenets) {
  PromptServices s;
  s.format_tenets = [tenets](const std::optional<std::string>&) { return tenets; };
  s.list_skills = [] { return std::vector<SkillSummary>{{"pdf", "PDF 工具", "处理 PDF 文档"}}; };
  s.mcp_server_names = [] { return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"fs"}); };
  s.doorbell_info = [] { return DoorbellInfo{std::string(kToken), 18771, true}; };
  s.current_custom_agent_id = [] { return std::optional<std::string>("card-1"); };
  // The copy capture matters: knowledge_file is a reference parameter, and [=] copies the path it
  // refers to, so the callback can run after the caller's path is gone.
  s.active_custom_agent = [=] {
    return std::optional<CustomAgentCard>(CustomAgentCard{"card-1", l2, {knowledge_file.string()}});
  };
  return s;
}

// Each row lists the first line of every expected section in order, so a missing, extra or moved
// section fails. The MCP heading is expected even with no servers, while skills and tenets appear
// only when supplied.
TEST(LeaderComposition, SectionOrderAndConditions) {
  const struct {
    std::string name;
    std::string mode;
    bool rich;  // tenets, skills, MCP servers and a custom card available
    // Used only when rich is set. A blank role such as " \n " counts as no role, so the standard
    // "# L2 Leader" section takes its place.
    std::optional<std::string> l2;
    // False writes a file of three spaces, for which the custom mode row expects no knowledge
    // section at all.
    bool knowledge_has_text;
    std::vector<std::string> heads;
  } cases[] = {
      {"leader, nothing installed", "leader", false, std::nullopt, true,
       {"# L2 Leader", "## 可用工具", "## 跨阶段上下文", "## 执行环境", "## MCP 集成"}},
      {"workflow mode has no cross-session context", "workflow", false, std::nullopt, true,
       {"# L2 Leader", "## 可用工具", "## 执行环境", "## MCP 集成"}},
      {"leader mode ignores the custom card", "leader", true, std::string("## 自定义角色"), true,
       {"# L2 Leader", "## 可用工具", "## 用户原则", "## 跨阶段上下文", "## 执行环境", "## 已安装技能", "## MCP 集成"}},
      {"custom card with role and knowledge", "custom", true, std::string("## 自定义角色\n专注财务"), true,
       {"## 自定义角色", "## 知识库", "## 可用工具", "## 用户原则", "## 跨阶段上下文", "## 执行环境", "## 已安装技能",
        "## MCP 集成"}},
      {"blank card role and empty knowledge", "custom", true, std::string(" \n "), false,
       {"# L2 Leader", "## 可用工具", "## 用户原则", "## 跨阶段上下文", "## 执行环境", "## 已安装技能", "## MCP 集成"}},
      {"card without role", "custom", true, std::nullopt, true,
       {"# L2 Leader", "## 知识库", "## 可用工具", "## 用户原则", "## 跨阶段上下文", "## 执行环境", "## 已安装技能",
        "## MCP 集成"}},
  };
  for (const auto& c : cases) {
    // A new agent per row, since a cached prompt from the row before would be returned unchanged.
    Leader l;
    const auto kb = l.env.home.dir().write("kb/notes.md", c.knowledge_has_text ? "背景知识" : "   ");
    if (c.rich) l.env.set_services(rich_services(kb, c.l2, std::string("- 先测试后交付")));
    const std::string prompt = l.agent.compose_leader_prompt(c.mode);
    EXPECT_EQ(section_heads(l.agent), c.heads) << c.name;
    // The merged prompt is the resolved kernel and the sections, joined by blank lines.
    std::string joined = *l.agent.base_prompt_cache;
    // The cached kernel can stand for the resolved one here because no row sets a relation, and
    // default names leave the kernel as built.
    for (const auto& s : *l.agent.section_cache) joined += "\n\n" + s;
    EXPECT_EQ(prompt, joined) << c.name;
    EXPECT_EQ(l.agent.merged_prompt_cache, prompt) << c.name;
  }
}

TEST(LeaderComposition, CustomRolePromptIsTakenUntrimmedAndTenetsAreHeaded) {
  Leader l;
  const auto kb = l.env.home.dir().write("kb/notes.md", "x");
  l.env.set_services(rich_services(kb, std::string("## 自定义角色\n专注财务\n"), std::string("- 原则一")));
  (void)l.agent.compose_leader_prompt("custom");
  const auto& sections = *l.agent.section_cache;
  // The trailing newline survives, so the merged prompt has three newlines in a row after this
  // section.
  EXPECT_EQ(sections[0], "## 自定义角色\n专注财务\n");
  // Index 3 follows from the custom order: role 0, knowledge 1, tools 2, tenets 3, cross-session
  // context 4.
  EXPECT_EQ(sections[3], "## 用户原则\n- 原则一");
  EXPECT_TRUE(sections[4].ends_with(
      "\n\n> 以上具体记忆内容可通过 memory_search / memory_recent / memory_session_context 工具查询完整记录。\n"));
}

TEST(LeaderComposition, PlaceholdersResolvedOnlyForCustomNamesAndCachedUnresolved) {
  Leader plain;
  plain.agent.set_leader_context(LeaderContext{"称呼{user_label}，自称{assistant_name}", std::nullopt});
  EXPECT_NE(plain.agent.compose_leader_prompt("leader").find("称呼{user_label}，自称{assistant_name}"), std::string::npos)
      << "default names leave the kernel as built";

  Leader named;
  named.agent.set_leader_context(LeaderContext{"称呼{user_label}，自称{assistant_name}", RelationConfig{"小V", "老板", ""}});
  const std::string prompt = named.agent.compose_leader_prompt("leader");
  EXPECT_NE(prompt.find("称呼老板，自称小V"), std::string::npos);
  // Only the merged prompt holds the resolved names; the kernel cache still has the text as it was
  // configured.
  EXPECT_NE(named.agent.base_prompt_cache->find("称呼{user_label}"), std::string::npos) << "the cache keeps placeholders";
}

TEST(LeaderComposition, BuiltOncePerSessionWithLogLines) {
  Leader l;
  ::testing::internal::CaptureStderr();
  const std::string first = l.agent.compose_leader_prompt("leader");
  // Registered between the two calls so that a rebuild would show: the tool list is part of the
  // sections, and an unchanged result proves that the cache was used.
  l.agent.tools.register_tool(testing::tool_entry("late"));
  const std::string second = l.agent.compose_leader_prompt("leader");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, second);
  // The log says chars, but the number is std::string::size, which counts bytes; a Chinese
  // character takes three in UTF-8.
  EXPECT_NE(log.find("[PromptCache] L0 Kernel built (" + std::to_string(l.agent.base_prompt_cache->size()) +
                     " chars), cached for session"),
            std::string::npos);
  // The logged total covers the sections alone, without the blank lines that join them. The 5
  // items are those of a leader with nothing installed.
  std::size_t total = 0;
  for (const auto& s : *l.agent.section_cache) total += s.size();
  EXPECT_NE(log.find("[PromptCache] L1 built (5 items, ~" + std::to_string(total) + " total chars), cached for session"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[PromptCache] Merged system prompt built (" + std::to_string(first.size()) + " chars)"),
            std::string::npos);
  // Equal first and last positions mean a single occurrence, since the check before has already
  // found one.
  EXPECT_EQ(log.find("Merged system prompt built"), log.rfind("Merged system prompt built")) << "built once";

  // Dropping only the merged prompt and sections (a changed vision setting) rebuilds them from the kept L0.
  l.agent.section_cache.reset();
  l.agent.merged_prompt_cache.reset();
  // Copied by value, because the next call could replace the cache and a reference would then
  // compare it with itself.
  const std::string kernel = *l.agent.base_prompt_cache;
  EXPECT_NE(l.agent.compose_leader_prompt("leader").find("late"), std::string::npos);
  EXPECT_EQ(*l.agent.base_prompt_cache, kernel);
}

TEST(HandoffDoorbell, TheTokenNeverReachesARequest) {
  Leader l;
  const auto kb = l.env.home.dir().write("kb/notes.md", "x");
  l.env.set_services(rich_services(kb, std::nullopt, std::nullopt));
  const MessageRequest request = l.run("leader");
  ASSERT_TRUE(request.merged_system);
  // Shows that the doorbell did reach the prompt, so the missing token below isn't just a missing
  // doorbell section.
  EXPECT_NE(request.merged_system->find("外部任务门铃: POST http://127.0.0.1:18771/handoff"), std::string::npos);
  EXPECT_EQ(request.merged_system->find(kToken), std::string::npos);
  // Searches the whole serialised message, so a token in any field is found and not just one in
  // the text.
  for (const auto& m : request.messages) EXPECT_EQ(m.dump().find(kToken), std::string::npos);
  ASSERT_TRUE(l.agent.session.prompt_snapshot);
  EXPECT_EQ(l.agent.session.prompt_snapshot->system_prompt.find(kToken), std::string::npos);
}

TEST(PromptSnapshot, CapturedAfterTheFirstRequestAndRestoredByTheNextRun) {
  Leader l;
  l.env.set_project("/srv/app");
  l.env.set_services(PromptServices{
      .format_tenets = [](const std::optional<std::string>&) { return std::optional<std::string>("- 原则"); },
      .current_custom_agent_id = [] { return std::optional<std::string>("card-9"); }});
  l.agent.config.vision_model = "qwen-vl";

  EXPECT_FALSE(l.agent.prepare_session_prompt_snapshot("leader")) << "nothing captured yet";
  // Called with empty caches on purpose: a snapshot taken now would have no prompt to restore.
  l.agent.capture_session_prompt_snapshot("leader");
  EXPECT_FALSE(l.agent.session.prompt_snapshot) << "nothing cached, nothing captured";

  const MessageRequest first = l.run("leader");
  ASSERT_TRUE(l.agent.session.prompt_snapshot);
  // A copy, because the agent that owns the session is replaced further down and a reference would
  // then read the new agent's snapshot.
  const session::PromptSnapshot snap = *l.agent.session.prompt_snapshot;
  EXPECT_EQ(snap.system_prompt, *first.merged_system);
  EXPECT_EQ(snap.tools, *first.tools);
  EXPECT_EQ(snap.provider, "acme");
  EXPECT_EQ(snap.model, "w200k");
  EXPECT_EQ(snap.mode, "leader");
  EXPECT_EQ(snap.tenets, "- 原则");
  EXPECT_EQ(snap.project, "/srv/app");
  // The active card's id is recorded in leader mode too, although that mode leaves the card out of
  // the prompt.
  EXPECT_EQ(snap.custom_agent, "card-9");
  EXPECT_EQ(snap.vision_model, "qwen-vl");
  EXPECT_FALSE(snap.vision);

  // A rebuilt runtime: new agent, same session.
  ReactAgent fresh = l.make();
  // make() starts without a vision model, and a differing one would reject the snapshot before
  // anything is restored.
  fresh.config.vision_model = "qwen-vl";
  fresh.session = l.agent.session;
  l.agent = std::move(fresh);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(l.agent.prepare_session_prompt_snapshot("leader"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[PromptSnapshot] restored session prompt prefix"),
            std::string::npos);
  EXPECT_EQ(l.agent.merged_prompt_cache, snap.system_prompt);
  EXPECT_EQ(l.agent.tool_schema_cache, snap.tools);
  // Composing now returns the restored text instead of building a new one, so the prompt prefix
  // stays identical for the new agent.
  EXPECT_EQ(l.agent.compose_leader_prompt("leader"), snap.system_prompt) << "the same prefix, byte for byte";
}

// A rejection has to clear the snapshot and all four caches together; any one left behind could
// feed an outdated prompt or tool list into the next request. Tenets are not among the rows
// because their changes travel as a message instead.
TEST(PromptSnapshot, AnyChangedInputRejectsIt) {
  const struct {
    std::string name;
    std::function<void(Leader&)> change;
    // The default lets a row name only its change; the mode row passes another mode and changes
    // nothing on the agent.
    std::string mode = "leader";
  } cases[] = {
      {"provider", [](Leader& l) { l.agent.config.provider = "deepseek"; }},
      {"model", [](Leader& l) { l.agent.config.model = "other"; }},
      {"mode", [](Leader&) {}, "workflow"},
      {"project", [](Leader& l) { l.env.set_project("/srv/other"); }},
      {"custom agent", [](Leader& l) {
         l.env.set_services(PromptServices{.current_custom_agent_id = [] { return std::optional<std::string>("c"); }});
       }},
      {"vision", [](Leader& l) { l.agent.config.supports_vision = true; }},
      {"vision model", [](Leader& l) { l.agent.config.vision_model = "vl"; }},
      {"tools", [](Leader& l) { l.agent.tools.register_tool(testing::tool_entry("new_tool")); }},
      {"tool description", [](Leader& l) {
         // Same name but another description, so comparing tool names alone would miss it.
         auto changed = testing::tool_entry("file_read");
         changed.description = "changed";
         l.agent.tools.register_tool(changed);
       }},
      {"whitelist", [](Leader& l) { l.agent.tool_whitelist = std::vector<std::string>{"file_read"}; }},
  };
  for (const auto& c : cases) {
    Leader l;
    (void)l.run("leader");
    ASSERT_TRUE(l.agent.session.prompt_snapshot) << c.name;
    c.change(l);
    EXPECT_FALSE(l.agent.prepare_session_prompt_snapshot(c.mode)) << c.name;
    EXPECT_FALSE(l.agent.session.prompt_snapshot) << c.name;
    EXPECT_FALSE(l.agent.merged_prompt_cache || l.agent.base_prompt_cache || l.agent.section_cache ||
                 l.agent.tool_schema_cache)
        << c.name;
  }
}

// The line prints every compared input as old→new, unchanged ones included, as in
// provider(acme→acme). Optional values show as None or Some("..."), and the quote inside vl"x
// comes out escaped.
TEST(PromptSnapshot, RejectionLogNamesEveryInput) {
  Leader l;
  (void)l.run("leader");
  l.agent.config.model = "other";
  l.agent.config.vision_model = "vl\"x";
  l.env.set_project("/srv/p");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(l.agent.prepare_session_prompt_snapshot("custom"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[PromptSnapshot] rejected: provider(acme→acme) model(w200k→other) mode(leader→custom) "
                "project(None→Some(\"/srv/p\")) custom(None→None) vision(false→false) "
                "vmodel(None→Some(\"vl\\\"x\")) tools_eq(true)"),
            std::string::npos);
}

TEST(PromptSnapshot, TenetChangesArriveAsOneUpdateMessage) {
  Leader l;
  std::optional<std::string> tenets = "- 原则一";
  // Captures by reference, so each later assignment to tenets changes what the agent reads at its
  // next run.
  l.env.set_services(PromptServices{.format_tenets = [&](const std::optional<std::string>&) { return tenets; }});
  const std::string prompt = *l.run("leader").merged_system;

  tenets = "- 原则一\n- 原则二";
  const MessageRequest second = l.run("leader");
  EXPECT_EQ(*second.merged_system, prompt) << "the cached prompt keeps the tenets it was built with";
  // The update message sits before the run's own message.
  const auto& messages = l.agent.session.messages;
  // One message from the first run, then the update and the user's message from the second: 1 + 2
  // = 3.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].text_content(),
            "## 用户原则更新（即时生效；此前系统提示中的原则清单作废，以下为当前完整清单）\n- 原则一\n- 原则二");
  EXPECT_TRUE(messages[1].internal);
  // The snapshot takes on the new tenets while its prompt keeps the old ones; without that the
  // same update would be sent again at each run.
  EXPECT_EQ(l.agent.session.prompt_snapshot->tenets, "- 原则一\n- 原则二");

  (void)l.run("leader");
  EXPECT_EQ(l.agent.session.messages.size(), 4u) << "unchanged tenets add nothing";

  tenets = std::nullopt;
  (void)l.run("leader");
  (void)l.run("leader");
  // From 4, the first run after the removal adds the notice and its own message, and the second
  // adds only its own: 4 + 2 + 1 = 7. The notice is therefore at index 4.
  ASSERT_EQ(l.agent.session.messages.size(), 7u) << "the removal is told once";
  EXPECT_EQ(l.agent.session.messages[4].text_content(),
            "## 用户原则更新\n此前注入的用户原则清单已全部失效；当前没有生效中的用户原则。");
  EXPECT_FALSE(l.agent.inject_tenet_update());
}

// Three levels: dropping the prefix clears the caches alone, a project change also drops the
// snapshot if it was taken for another project, and a full invalidation drops both.
TEST(PromptSnapshot, InvalidationKeepsOrDropsTheSnapshotAsTheEventRequires) {
  Leader l;
  l.env.set_project("/srv/app");
  (void)l.run("leader");

  l.agent.drop_prompt_prefix_cache();
  EXPECT_TRUE(l.agent.session.prompt_snapshot) << "mode change, session switch: caches only";
  EXPECT_FALSE(l.agent.merged_prompt_cache || l.agent.tool_schema_cache);

  // Puts something in the emptied cache so that the next call has a visible effect.
  l.agent.merged_prompt_cache = "x";
  l.agent.invalidate_prompt_cache_for_project(std::string("/srv/app"));
  EXPECT_FALSE(l.agent.merged_prompt_cache);
  EXPECT_TRUE(l.agent.session.prompt_snapshot) << "the snapshot belongs to that project";
  l.agent.invalidate_prompt_cache_for_project(std::string("/srv/new"));
  EXPECT_FALSE(l.agent.session.prompt_snapshot);

  (void)l.run("leader");
  ASSERT_TRUE(l.agent.session.prompt_snapshot);
  l.agent.invalidate_prompt_cache();
  EXPECT_FALSE(l.agent.session.prompt_snapshot || l.agent.merged_prompt_cache);
}

TEST(PromptSnapshot, ProjectChangeThroughPreferencesDropsItAtTheNextRun) {
  Leader l;
  (void)l.run("leader");
  l.env.set_project("/srv/new");
  l.agent.invalidate_prompt_cache_for_project(std::string("/srv/new"));
  // No project against /srv/new counts as a difference, so the snapshot goes even though it never
  // named another project.
  EXPECT_FALSE(l.agent.session.prompt_snapshot) << "captured without a project";
  const MessageRequest next = l.run("leader");
  EXPECT_NE(next.merged_system->find("\n项目目录: /srv/new\n"), std::string::npos);
}

// ---- golden prompts ----

TEST(LeaderPromptGolden, DefaultLeader) {
  Leader l;
  l.env.set_services(PromptServices{.doorbell_info = [] { return DoorbellInfo{std::string(kToken), 18771, true}; }});
  const std::string prompt = l.agent.compose_leader_prompt("leader");
  testing::expect_golden("leader_default.txt", l.env.normalize(prompt, l.agent.session.id));
}

TEST(LeaderPromptGolden, CustomAgentWithEverything) {
  Leader l;
  l.env.set_project("/srv/app");
  const auto kb = l.env.home.dir().write("kb/finance.md", "# 报销规则\n单笔超过 5000 元需要审批。\n");
  l.env.set_services(rich_services(kb, std::string("# L2 财务助手\n只处理报销与预算问题。"), std::string("- 先测试后交付")));
  auto e = memory::MemoryEntry::create("d-1", "old", "t0", memory::AgentType::Leader, memory::MemoryKind::Distill);
  // Set before insert_entry so that the stored entry carries it.
  e.intent = "季度预算复盘与调整建议";
  ASSERT_TRUE(store::insert_entry(*l.db, e));
  // Depends on the project set above: the journal path is derived from that project's tag, and
  // another tag would put the file where the prompt doesn't look.
  const auto journal = memory_md_path(l.env.services->folder->data(), active_project_tag("/srv/app"));
  // write is given a path relative to the test's home, hence the conversion of the full journal
  // path.
  l.env.home.dir().write(fs::relative(journal, l.env.home.root()), "[2024-05-01] 预算模板已确定\n");

  l.agent.config.vision_model = "qwen-vl";
  l.agent.tool_whitelist = std::vector<std::string>{"file_read"};
  l.agent.set_leader_context(LeaderContext{"  严谨、守时，先核对数据。 ", RelationConfig{"小账", "老板", "像一位老会计"}});
  const std::string prompt = l.agent.compose_leader_prompt("custom");
  testing::expect_golden("leader_custom.txt", l.env.normalize(prompt, l.agent.session.id));
}

TEST(LeaderPromptGolden, WorkflowModeWithVision) {
  Leader l;
  l.agent.config.supports_vision = true;
  // A successful but empty server list, unlike the tests that leave this callback unset.
  l.env.set_services(PromptServices{.mcp_server_names = [] {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
  }});
  const std::string prompt = l.agent.compose_leader_prompt("workflow");
  testing::expect_golden("leader_workflow.txt", l.env.normalize(prompt, l.agent.session.id));
}

}  // namespace
}  // namespace velkor::agent
