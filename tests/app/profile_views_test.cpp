// The runs' tool registries are views of the agent profiles the application composes once: leader turns,
// new sessions and the workflow-design agent compose nothing after their profile's first use, and what is
// published after a profile was composed (an MCP server's tools) reaches the next run's model.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_run_fixture.hpp"
#include "tools/added_tools.hpp"

namespace velkor::app::testing {
namespace {

TEST_F(ApplicationRun, RunsTakeViewsOfTheProfilesTheApplicationComposedOnce) {
  compose_runs();
  const auto& application = state->services().tool_registry;
  EXPECT_EQ(application->profiles_composed(), 0u) << "nothing is composed before a run asks";

  struct Turn {
    std::string mode;
    bool new_session;
    std::size_t composed;  // profiles composed once the turn has run
  };
  const std::vector<Turn> turns = {
      {"", true, 2},         // the leader's and its execution sub-agent's
      {"", false, 2},        // the same conversation again
      {"", true, 2},         // a new one
      {"workflow", true, 3}, // the workflow-design agent's
      {"workflow", true, 3},
      {"", true, 3},
  };
  std::vector<std::vector<std::string>> offered;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      // Published after the leader's profile was composed: every later run offers it.
      state->services().tools->added_tools->publish(
          "mcp::notes", {tools::ToolDef{.name = "mcp::notes::list",
                                        .description = "lists the notes",
                                        .parameters = Json{{"type", "object"}},
                                        .category = ToolCategory::General,
                                        .handler = [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                          return tools::success_result("no notes");
                                        }}});
    }
    const std::size_t before = server.request_count();
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好"))));
    auto answer = runs->submit({.message = "第 " + std::to_string(i) + " 轮",
                                .mode = turns[i].mode.empty() ? std::nullopt : std::optional(turns[i].mode),
                                .send_id = "profile-" + std::to_string(i),
                                .new_session = turns[i].new_session});
    ASSERT_TRUE(answer) << answer.error().text;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    offered.push_back(offered_tools(requests.back().body));
    EXPECT_EQ(application->profiles_composed(), turns[i].composed);
  }
  EXPECT_FALSE(offers(offered[0], "mcp_notes_list"));
  for (std::size_t i = 1; i < offered.size(); ++i) {
    EXPECT_TRUE(offers(offered[i], "mcp_notes_list")) << i;
    EXPECT_TRUE(offers(offered[i], "Read")) << i;
  }
  // Each run offers its own profile's tools.
  EXPECT_TRUE(offers(offered[0], "task_dispatch"));
  EXPECT_FALSE(offers(offered[3], "task_dispatch"));
}

}  // namespace
}  // namespace velkor::app::testing
