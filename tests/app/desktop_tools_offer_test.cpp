// A real run through the application layer offers the model the pixel and window tools that start-up
// installed, and no semantic tool while no UI-tree backend exists.

#include <algorithm>

#include "app_run_fixture.hpp"

namespace velkor::app::testing {
namespace {

TEST_F(ApplicationRun, TheModelIsOfferedThePixelAndWindowTools) {
  // The application's own leader tools: the run options name none.
  run::RunOptions options;
  options.exec_tools = [] { return tools::ToolRegistry(); };
  options.plugin_root = home.root() / "plugin";
  windows_listen = windows_hear(*state, front_end);
  EXPECT_TRUE(state->replace_runs(std::move(options)));
  runs = state->runs();
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的"))));
  auto answer = runs->submit({.message = "截个图", .send_id = "d1"});
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_GE(server.requests().size(), 1u);

  const Json body = Json::parse(server.requests().at(0).body);
  std::vector<std::string> offered;
  for (const auto& tool : body.at("tools")) offered.push_back(tool.at("function").at("name").get<std::string>());
  const auto has = [&](std::string_view name) { return std::ranges::find(offered, name) != offered.end(); };
  for (const char* name : {"desktop_screenshot", "desktop_window_screenshot", "desktop_screen_size", "desktop_windows_list",
                           "desktop_window_info", "desktop_window_activate", "desktop_window_move", "desktop_window_resize",
                           "desktop_clipboard_write", "desktop_clipboard_clean", "desktop_mouse", "desktop_input"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  for (const char* name : {"desktop_semantic_observe", "desktop_targets_list", "desktop_agent_step"}) {
    EXPECT_FALSE(has(name)) << name;
  }
}

}  // namespace
}  // namespace velkor::app::testing
