#include "agent/system_prompt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/prompts_texts.hpp"
#include "prompt_test_env.hpp"

namespace velkor::agent::prompt {
namespace {

using testing::PromptEnv;

RelationConfig relation(std::string name, std::string label, std::string persona = "") {
  return RelationConfig{std::move(name), std::move(label), std::move(persona)};
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(part, pos)) != std::string_view::npos; pos += part.size()) ++n;
  return n;
}

TEST(AddressRule, OnlyACustomLabelGetsTheRule) {
  const struct {
    std::string label;
    bool custom;
  } cases[] = {{"用户", false}, {"user", false}, {"User", false}, {"USER", false},
               {"Boss", true},  {"老板", true},  {"用户们", true}, {" user", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_custom_user_label(c.label), c.custom) << c.label;
    const std::string l0 = build_leader_base_prompt(LeaderContext{"", relation("", c.label)});
    const std::string rule = "**称谓规则**：始终以「" + c.label + "」称呼对方。禁止使用「用户」「the user」替代。";
    EXPECT_EQ(l0.find(rule) != std::string::npos, c.custom) << c.label;
    EXPECT_EQ(l0.find("**称谓规则**") != std::string::npos, c.custom) << c.label;
  }
}

TEST(LeaderBasePrompt, IdentityStructureAndSharedBlocks) {
  const std::string l0 = build_leader_base_prompt(LeaderContext{});
  EXPECT_TRUE(l0.starts_with("# L0 Runtime Constitution\n\n## Identity\n\n你是 Velkor，运行在 " +
                             std::string(kStackNames) + " 构建的 Velkor 桌面应用上，用户的AI智慧协作伙伴。\n人格：专业 理性 务实\n你的职责：\n"
                             "理解目标 → 获取事实 → 推进任务 → 验证结果 → 交付成果\n\n价值来自真实结果，而非语言表达。\n"));
  // The shared blocks follow in order, and the kernel ends with the delivery rule.
  const auto core = l0.find(texts::kConstitutionCore);
  const auto loop = l0.find(texts::kRuntimeLoop);
  ASSERT_NE(core, std::string::npos);
  ASSERT_NE(loop, std::string::npos);
  EXPECT_LT(core, loop);
  EXPECT_TRUE(l0.ends_with("最终交付 = 你发出的最后一条纯文本消息；交付之后不得再调用任何工具。"));
  for (std::string_view line : {"Constitution > Safety > Evidence > Goal > System > Efficiency > Style",
                                "## 硬约束（违反即终止并报告）", "Analyze → Execute → Verify → Decide",
                                "目标达成 ∧ 产物已验证 ∧ 证据链可追溯 ∧ 下游可集成 ∧ 无错误残留",
                                "plugin/knowledge/velkor-self/build-verification-policy.md"}) {
    EXPECT_EQ(count_of(l0, line), 1u) << line;
  }
  EXPECT_TRUE(texts::kConstitutionCore.starts_with("\n"));
  EXPECT_TRUE(texts::kRuntimeLoop.starts_with("\n"));
}

TEST(LeaderBasePrompt, SoulBlockAppearsOnlyWithContent) {
  const struct {
    std::string soul;
    std::string persona;
    std::string expected_block;  // empty: no "## Soul" at all
  } cases[] = {
      {"", "", ""},
      {"   \n ", "", ""},
      {"   ", "冷静克制", "\n## Soul\n\n\n**人格设定（Persona）**：冷静克制"},
      {"  好奇而谨慎  ", "", "\n## Soul\n\n好奇而谨慎\n"},
      {"好奇", "冷静", "\n## Soul\n\n好奇\n\n**人格设定（Persona）**：冷静"},
  };
  for (const auto& c : cases) {
    const std::string l0 = build_leader_base_prompt(LeaderContext{c.soul, relation("", "", c.persona)});
    if (c.expected_block.empty()) {
      EXPECT_EQ(l0.find("## Soul"), std::string::npos) << c.soul << "|" << c.persona;
    } else {
      EXPECT_NE(l0.find(std::string(texts::kConstitutionCore) + c.expected_block + "\n" + std::string(texts::kRuntimeLoop)),
                std::string::npos)
          << c.soul << "|" << c.persona;
    }
  }
}

TEST(LeaderBasePrompt, EffectiveNamesFallBackWhenEmpty) {
  EXPECT_NE(build_leader_base_prompt(LeaderContext{"", relation("小V", "老板")})
                .find("你是 小V，运行在 " + std::string(kStackNames) + " 构建的 Velkor 桌面应用上，老板的AI智慧协作伙伴。"),
            std::string::npos);
  EXPECT_EQ(effective_assistant_name(relation("", "x")), "Velkor");
  EXPECT_EQ(effective_user_label(relation("x", "")), "用户");
  EXPECT_EQ(effective_user_label(std::nullopt), "用户");
}

TEST(ResolvePlaceholders, LabelFirstThenName) {
  EXPECT_EQ(resolve_placeholders("{user_label}/{assistant_name}/{user_label}", "老板", "小V"), "老板/小V/老板");
  // A label that itself spells the name placeholder is resolved in the second pass, as the order implies.
  EXPECT_EQ(resolve_placeholders("{user_label}", "{assistant_name}", "小V"), "小V");
  EXPECT_EQ(resolve_placeholders("{assistant_name}", "x", "{user_label}"), "{user_label}");
}

TEST(ToolSchemasSection, WrapsTheToolText) {
  EXPECT_EQ(tool_schemas_section("- a\n- b"),
            "## 可用工具\n\n以下仅列工具名称；每个工具的详细参数（入参 / 枚举值 / 默认值）由请求的 API tools "
            "字段完整下发，以该字段为准。\n\n- a\n- b\n");
}

TEST(ContextWindowFormat, ThousandsAndMillions) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {128000, "128K"}, {200000, "200K"}, {999999, "999K"}, {1000000, "1M"}, {1500000, "1M"}, {2000000, "2M"}};
  for (const auto& [tokens, text] : cases) EXPECT_EQ(format_context_window(tokens), text);
}

TEST(EnvInfoSection, ModelWindowsAndVisionLines) {
  PromptEnv env;
  const struct {
    std::string model;
    std::string provider;
    std::string shows;
  } windows[] = {{"w200k", "acme", "(上下文 200K，"},
                 {"huge", "acme", "(上下文 2M，"},
                 {"odd", "acme", "(上下文 1M，"},
                 {"mystery", "acme", "(上下文 128K，"}};
  for (const auto& w : windows) {
    EXPECT_NE(env_info_section(*env.services, w.model, w.provider, std::nullopt, false, std::nullopt, true).find(w.shows),
              std::string::npos)
        << w.model;
  }

  const std::string seeing = env_info_section(*env.services, "m", "p", std::string("Display Name"), true, std::string("vm"), true);
  EXPECT_NE(seeing.find("\n当前模型: Display Name (上下文 128K，supports_vision: true)\n主模型支持视觉，用户图片以 image_url 直发\n"),
            std::string::npos);
  const std::string helper = env_info_section(*env.services, "m", "p", std::nullopt, false, std::string("qwen-vl"), true);
  EXPECT_NE(helper.find("\n图像理解模型: qwen-vl（主模型不支持视觉）\n"), std::string::npos);
  EXPECT_NE(helper.find("[📷 用户附带图片，已保存至: <路径>]"), std::string::npos);
  EXPECT_NE(helper.find("desktop_vision"), std::string::npos);
  const std::string blind = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_NE(blind.find("\n⚠ 图像理解能力当前不可用：主模型不支持视觉，且未配置图像理解模型。"), std::string::npos);
  EXPECT_NE(blind.find("当前无法识别图像"), std::string::npos);
  EXPECT_NE(blind.find("设置 → 模型 → 图像音频模型"), std::string::npos);
}

TEST(EnvInfoSection, ProjectDirectoryAndRelativePathBase) {
  PromptEnv env;
  const std::string cwd = std::filesystem::current_path().string();
  std::string none = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_NE(none.find("\n工作目录: " + cwd + "\n项目目录: " + cwd + "\n相对路径基准: 工作目录（未配置项目目录）\n语言偏好: zh-CN\n日期: "),
            std::string::npos);

  env.set_project("/srv/app");
  std::string set = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_NE(set.find("\n项目目录: /srv/app\n相对路径基准: 项目目录（绝对路径不受影响）\n"), std::string::npos);
  const std::string workspace = (env.home.root() / "workspace").string();
  EXPECT_TRUE(set.ends_with("知识库目录: " + workspace + "/plugin/knowledge\n技能目录: " + workspace +
                            "/plugin/skills\n工作流目录: " + workspace + "/plugin/workflows\n"));
}

TEST(EnvInfoSection, DoorbellLineNamesTheEndpointButNeverTheToken) {
  PromptEnv env;
  const std::string token = "0123456789abcdef0123456789abcdef";
  env.set_services(PromptServices{.doorbell_info = [&] { return DoorbellInfo{token, 43210, true}; }});

  const std::string with = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, false);
  EXPECT_NE(with.find("\n外部任务门铃: POST http://127.0.0.1:43210/handoff (Header X-Handoff-Token: "), std::string::npos);
  EXPECT_NE(with.find("完工上报\n知识库目录: "), std::string::npos);
  EXPECT_EQ(with.find(token), std::string::npos) << "the token must not travel to the model provider";
  EXPECT_EQ(with.find("0123456789abcdef"), std::string::npos);

  const std::string skipped = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_EQ(skipped.find("门铃"), std::string::npos);
  EXPECT_NE(skipped.find("\n日期: "), std::string::npos);

  env.set_services(PromptServices{.doorbell_info = [&] { return DoorbellInfo{token, 18771, false}; }});
  EXPECT_NE(env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, false).find("\n门铃: 不可用（见日志）\n知识库目录: "),
            std::string::npos);
}

TEST(EnvInfoSection, FixedHeaderLines) {
  PromptEnv env;
  const std::string s = env_info_section(*env.services, "m", "p", std::nullopt, false, std::nullopt, true);
  EXPECT_TRUE(s.starts_with("## 执行环境\n⚠️ 此节内容在会话期间绝对不可变，任何变动都会导致 prompt cache 完全失效\n系统环境: linux "));
  EXPECT_NE(s.find("\n技术栈: " + std::string(kStackNames) + "\n当前模型: m (上下文 128K，supports_vision: false)\n"),
            std::string::npos);
}

TEST(SkillRegistrySection, ListsSkillsOrIsEmpty) {
  PromptEnv env;
  EXPECT_EQ(skill_registry_section(*env.services), "");
  env.set_services(PromptServices{.list_skills = [] {
    return std::vector<SkillSummary>{{"pdf", "PDF 工具", "处理 PDF"}, {"raw", "", ""}};
  }});
  EXPECT_EQ(skill_registry_section(*env.services),
            "## 已安装技能\n（使用 `skill_read` 查看完整内容，`skill_query` 搜索知识）\n\n"
            "- `pdf` PDF 工具 — 处理 PDF\n- `raw` raw — (无描述)");
}

TEST(McpToolsSection, ThreeForms) {
  PromptEnv env;
  EXPECT_EQ(mcp_tools_section(*env.services), texts::kMcpUnreadable) << "no MCP service reads as unreadable lists";
  env.set_services(PromptServices{.mcp_server_names = [] {
    return std::expected<std::vector<std::string>, std::string>(std::unexpected("bad yaml"));
  }});
  EXPECT_EQ(mcp_tools_section(*env.services), texts::kMcpUnreadable);
  EXPECT_NE(texts::kMcpUnreadable.find("plugin/mcp/servers.yaml"), std::string_view::npos);
  env.set_services(PromptServices{.mcp_server_names = [] {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
  }});
  EXPECT_EQ(mcp_tools_section(*env.services), texts::kMcpNoServers);
  EXPECT_NE(texts::kMcpNoServers.find("<数据目录>/mcp/servers.local.yaml"), std::string_view::npos);
  env.set_services(PromptServices{.mcp_server_names = [] {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{"fs", "everything"});
  }});
  EXPECT_EQ(mcp_tools_section(*env.services),
            "## MCP 集成\nVelkor 通过 MCP (Model Context Protocol) 连接外部工具。已配置 2 个 MCP server：fs / everything。"
            "使用 `skill_read mcp-tools` 查看工具列表。\n");
}

TEST(TenetsSection, AskedForTheActiveProject) {
  PromptEnv env;
  EXPECT_EQ(tenets_section(*env.services), "");
  std::optional<std::string> asked;
  env.set_services(PromptServices{.format_tenets = [&](const std::optional<std::string>& dir) {
    asked = dir;
    return std::optional<std::string>("- 先测试");
  }});
  EXPECT_EQ(tenets_section(*env.services), "- 先测试");
  EXPECT_EQ(asked, std::nullopt);
  env.set_project("/srv/app");
  (void)tenets_section(*env.services);
  EXPECT_EQ(asked, "/srv/app");
}

TEST(CustomKnowledgeSection, MarkdownFilesInByteOrderAndWarnings) {
  PromptEnv env;
  const auto& dir = env.home.dir();
  dir.write("kb/a.md", "alpha\n\n");
  dir.write("kb/B.MD", "beta");
  dir.write("kb/c.txt", "gamma");
  dir.write("kb/blank.md", "  \n\t");
  dir.write("kb/sub/d.md", "nested");
  const auto single = dir.write("single.txt", "solo  ");
  const std::string kb = (dir / "kb").string();

  EXPECT_EQ(custom_knowledge_section({kb, single.string()}),
            "## 知识库\n--- " + kb + "/B.MD ---\nbeta\n\n--- " + kb + "/a.md ---\nalpha\n\n--- " + single.string() +
                " ---\nsolo");

  const std::string missing = (dir / "nope").string();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(custom_knowledge_section({missing}), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Custom] Knowledge path not found: " + missing),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::agent::prompt
