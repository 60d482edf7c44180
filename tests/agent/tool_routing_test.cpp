#include "agent/tool_routing.hpp"

#include <gtest/gtest.h>

#include "tools/definitions/tool_declaration.hpp"

#include "recording_emitter.hpp"
#include "support/fake_clock.hpp"

namespace velkor::agent {
namespace {

// Stands in for the registry, the browser entry and the perception engines: answers a fixed outcome and
// records which entry was asked.
class FakeTools final : public ToolServices {
 public:
  ToolCallOutcome outcome = ToolResult{.success = true, .output = "ok", .error = std::nullopt, .exit_code = 0};
  std::uint32_t vision_category = 9;
  mutable std::vector<std::string> registry_calls;
  mutable Json last_arguments;

  ToolCallOutcome execute(std::string_view name, const Json& arguments) const override {
    registry_calls.emplace_back(name);
    last_arguments = arguments;
    return outcome;
  }
  // As the registry declares the application's family tools: by the family whose namespace the name is
  // in, and the vision tool's role as its family declares it.
  tools::ToolDeclaration declared(std::string_view name) const override {
    const auto family = tools::family_by_namespace(name);
    if (!family) return {};
    tools::ToolDeclaration d = tools::family_traits(*family);
    if (name == "desktop_vision") d.role = tools::LoopRole::Vision;
    return d;
  }
  std::uint32_t classify_vision_error_text(std::string_view) const override { return vision_category; }
  std::optional<std::string> vision_banner_message(std::uint32_t category) const override {
    if (category > 1) return std::nullopt;
    return "banner " + std::to_string(category);
  }
};

struct RouteCase {
  const char* tool;
  bool hud;
};

// Every call goes to the one tool entry, which routes it by the declaration (a browser tool to its family's
// entry); the loop only shows the progress of the automation tools.
TEST(ExecuteToolOnly, HandsEveryCallToTheToolEntryAndShowsProgressForAutomationTools) {
  const std::vector<RouteCase> cases = {
      {"browser_navigate", true},
      {"desktop_screenshot", true},
      {"browser", false},
      {"Read", false},
      {"desktop_", true},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.tool);
    FakeTools tools;
    VisionBannerLatch latch;
    velkor::testing::RecordingEmitter emitter;
    const Json args{{"url", "http://127.0.0.1/"}};
    const ToolResult result = execute_tool_only(tools, c.tool, args, {}, &emitter, latch);
    EXPECT_EQ(result, *tools.outcome);
    EXPECT_EQ(tools.last_arguments, args);
    EXPECT_EQ(tools.registry_calls, std::vector<std::string>{c.tool});
    const auto huds = emitter.of<events::HudUpdate>();
    ASSERT_EQ(huds.size(), c.hud ? 1u : 0u);
    if (c.hud) {
      EXPECT_EQ(huds[0].text, std::string(c.tool) + "…");
      EXPECT_EQ(emitter.json()[0].dump(), Json({{"type", "hud_update"}, {"text", std::string(c.tool) + "…"},
                                                {"phase", "running"}})
                                              .dump());
    }
  }
}

TEST(ExecuteToolOnly, RunsWithoutEmitter) {
  FakeTools tools;
  VisionBannerLatch latch;
  EXPECT_TRUE(execute_tool_only(tools, "browser_navigate", Json::object(), {}, nullptr, latch).success);
  EXPECT_EQ(tools.registry_calls, std::vector<std::string>{"browser_navigate"});
}

TEST(ExecuteToolOnly, ErrorTextBecomesFailedResultAndSinkStaysSilent) {
  FakeTools tools;
  VisionBannerLatch latch;
  tools.outcome = std::unexpected(std::string("未知工具「Nope」。请仅使用工具列表中已注册的工具名，不要编造工具名。"));
  int sink_calls = 0;
  const ToolResult result =
      execute_tool_only(tools, "Nope", Json::object(), [&](std::string, bool) { ++sink_calls; }, nullptr, latch);
  EXPECT_EQ(result, ToolResult::failure(tools.outcome.error()));
  EXPECT_EQ(sink_calls, 0);
}

TEST(ExecuteToolOnly, ReplaysOutputThenErrorLinesAfterTheCall) {
  FakeTools tools;
  VisionBannerLatch latch;
  tools.outcome = ToolResult{.success = false, .output = "one\r\ntwo\r\n", .error = "bad\n", .exit_code = 2};
  std::vector<std::pair<std::string, bool>> lines;
  execute_tool_only(tools, "system_shell", Json::object(),
                    [&](std::string line, bool is_stderr) { lines.emplace_back(std::move(line), is_stderr); }, nullptr,
                    latch);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"one", false}, {"two", false}, {"bad", true}}));

  lines.clear();
  tools.outcome = ToolResult{.success = true, .output = "a\n\nb\r", .error = "", .exit_code = 0};
  execute_tool_only(tools, "Read", Json::object(),
                    [&](std::string line, bool is_stderr) { lines.emplace_back(std::move(line), is_stderr); }, nullptr,
                    latch);
  // An inner empty line is a line; a carriage return not before a line feed is text; an empty error none.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"", false}, {"b\r", false}}));
}

TEST(OutputLineForwarder, PublishesEachLineForTheCall) {
  auto emitter = std::make_shared<velkor::testing::RecordingEmitter>();
  FakeTools tools;
  tools.outcome = ToolResult{.success = false, .output = "x", .error = "y", .exit_code = 1};
  VisionBannerLatch latch;
  execute_tool_only(tools, "Read", Json::object(), output_line_forwarder("call-7", emitter), nullptr, latch);
  const auto json = emitter->json();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].dump(), R"({"type":"tool_output_line","call_id":"call-7","line":"x","is_stderr":false})");
  EXPECT_EQ(json[1].dump(), R"({"type":"tool_output_line","call_id":"call-7","line":"y","is_stderr":true})");
}

TEST(VisionBanner, ShownOnceUntilTheVisionToolSucceeds) {
  VisionBannerLatch latch;
  FakeTools tools;
  velkor::testing::RecordingEmitter emitter;
  velkor::testing::FakeClock clock;
  auto run = [&](ToolResult r) {
    tools.outcome = std::move(r);
    execute_tool_only(tools, "desktop_vision", Json::object(), {}, &emitter, latch, clock);
  };
  tools.vision_category = kVisionAuthFailure;
  run(ToolResult::failure("401 unauthorized"));
  run(ToolResult::failure("401 unauthorized"));
  EXPECT_EQ(emitter.of<events::Warning>().size(), 1u);

  // Rate limiting neither shows a banner nor re-arms it.
  tools.vision_category = 2;
  run(ToolResult::failure("429"));
  tools.vision_category = kVisionBillingFailure;
  run(ToolResult::failure("余额不足"));
  EXPECT_EQ(emitter.of<events::Warning>().size(), 1u);

  run(ToolResult{.success = true, .output = "seen", .error = std::nullopt, .exit_code = std::nullopt});
  run(ToolResult::failure("余额不足"));
  const auto warnings = emitter.of<events::Warning>();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].code, "vision_auth_billing");
  EXPECT_EQ(warnings[1].message, "banner 1");
  EXPECT_EQ(emitter.json().back().dump(), R"({"type":"warning","code":"vision_auth_billing","message":"banner 1"})");
}

TEST(VisionBanner, OnlyForTheVisionToolAndOnlyWithAnEmitter) {
  VisionBannerLatch latch;
  FakeTools tools;
  tools.vision_category = kVisionAuthFailure;
  tools.outcome = ToolResult::failure("bad key");
  velkor::testing::RecordingEmitter emitter;
  velkor::testing::FakeClock clock;
  execute_tool_only(tools, "desktop_screenshot", Json::object(), {}, &emitter, latch, clock);
  execute_tool_only(tools, "desktop_vision", Json::object(), {}, nullptr, latch, clock);
  EXPECT_TRUE(emitter.of<events::Warning>().empty());
  EXPECT_FALSE(latch.shown());
}

TEST(ToolCategories, FollowTheRegistryDeclarations) {
  const std::vector<std::pair<std::string, ToolCategory>> declared = {
      {"Read", ToolCategory::FileAccess},       {"Grep", ToolCategory::FileAccess},
      {"Glob", ToolCategory::FileAccess},       {"Append", ToolCategory::FileAccess},
      {"web_search", ToolCategory::WebSearch},  {"leader::memory_update", ToolCategory::SystemAutomation},
      {"memory_recent", ToolCategory::General}, {"browser_click", ToolCategory::WebSearch},
      {"Read", ToolCategory::General},  // a later declaration replaces an earlier one
  };
  const ToolCategories categories(declared);
  const std::vector<std::pair<const char*, ToolCategory>> cases = {
      {"Grep", ToolCategory::FileAccess},
      {"Glob", ToolCategory::FileAccess},
      {"Append", ToolCategory::FileAccess},
      {"Read", ToolCategory::General},
      {"web_search", ToolCategory::WebSearch},
      {"browser_click", ToolCategory::WebSearch},
      {"leader::memory_update", ToolCategory::SystemAutomation},
      {"leader_memory_update", ToolCategory::SystemAutomation},
      {"memory_recent", ToolCategory::General},
      {"web_unknown", ToolCategory::General},
      {"grep", ToolCategory::General},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(categories.categorize_tool(name), expected) << name;
  }
  EXPECT_EQ(category_label(ToolCategory::FileAccess), "文件读写");
  EXPECT_EQ(category_label(ToolCategory::WebSearch), "网络搜索");
  EXPECT_EQ(category_label(ToolCategory::SystemAutomation), "系统命令与桌面");
  EXPECT_EQ(category_label(ToolCategory::General), std::nullopt);
}

TEST(ExtractActionId, TakesTheIdUpToSpaceOrCjkPunctuation) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"已发起请求 action_id=0f8e-12，请等待", "0f8e-12"},
      {"action_id=abc。下一步", "abc"},
      {"action_id=abc、def", "abc"},
      {"done action_id=x-1\nmore", "x-1"},
      {"action_id=a\u3000b", "a"},
      {"action_id=ünï", "ünï"},
      {"no id here", std::nullopt},
      {"action_id= spaced", std::nullopt},
      {"action_id=", std::nullopt},
      {"action_id= first, then action_id=second", "second"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(extract_action_id(text), expected) << text;
  }
}

}  // namespace
}  // namespace velkor::agent
