// The external-agent commands through the registry over a real hand-off folder: the exact bytes of what
// each answers.
#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "core/signals.hpp"
#include "src/commands/handoff_commands.hpp"
#include "support/answer_pins.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::agents {
namespace {

namespace fs = std::filesystem;

// Calls made in order on one folder; "{root}" stands for the test's folder, and the times of change (a
// deliverable's, a board's) read "{time}".
TEST(HandoffCommands, AnswersKeepTheirExactBytes) {
  velkor::testing::TempDir dir;
  auto places = std::make_shared<velkor::handoff::HandoffPlaces>();
  places->plugin_root = dir.path() / "data/plugins";
  places->data_dir = dir.path() / "data";
  places->config_dir = dir.path() / "config";
  velkor::handoff::HiddenAgents hidden;
  RunInbox inbox;
  CommandRegistry registry;
  register_handoff_commands(registry, places, hidden, inbox);
  const auto icon = dir.write("icon.png", "\x89PNG");
  std::filesystem::create_directories(places->plugin_root);

  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"agent_init", {{"agent", "coder"}, {"description", "writes code"}}, R"("{root}/data/handoff/coder")"},
      {"list_agent_statuses", Json::object(), R"([{"agent":"coder","state":"idle","task_id":"","last_event":null,"updated_at":"{time}","hidden":false}])"},
      {"list_agent_deliverables", {{"agent", "coder"}}, R"([{"path":"{root}/data/handoff/coder/briefs/t1-report.md","name":"t1-report.md","rel_path":"briefs/t1-report.md","kind":"report","size":6,"modified":"{time}"}])"},
      {"list_agent_deliverables", {{"agent", "nobody"}}, R"([])"},
      {"delete_agent_deliverable", {{"agent", "coder"}, {"relPath", "briefs/t1-report.md"}}, R"(null)"},
      {"upsert_external_agent", {{"agent", {{"key", "helper"}, {"display_name", "Helper"}, {"open", "helper-cli"}}}}, R"("created")"},
      {"upsert_external_agent", {{"agent", {{"key", "helper"}, {"display_name", "Helper 2"}, {"open", "helper-cli"}}}}, R"("updated")"},
      {"delete_external_agent", {{"key", "helper"}}, R"(true)"},
      {"delete_external_agent", {{"key", "helper"}}, R"(false)"},
      {"notify_ext_agent_removed", {{"agent", "coder"}}, R"(null)"},
      {"extract_agent_icon", {{"path", icon.string()}}, R"("data:image/png;base64,iVBORw==")"},
  };
  const std::string root = dir.path().string();
  bool reported = false;
  for (const auto& c : cases) {
    if (std::string_view(c.command) == "list_agent_deliverables" && !reported) {
      dir.write("data/handoff/coder/briefs/t1-report.md", "# done");
      reported = true;
    }
    auto r = registry.invoke(c.command, c.args);
    if (!r) {
      ADD_FAILURE() << c.command << ": " << r.error();
      continue;
    }
    if (r->is_array()) {
      for (auto& item : *r) {
        for (const char* key : {"modified", "updated_at"}) {
          if (item.is_object() && item.contains(key) && item[key].is_string()) item[key] = "{time}";
        }
      }
    }
    std::string got = r->dump();
    got = velkor::testing::replace_all(got, root, "{root}");
    EXPECT_EQ(got, c.want) << c.command << " " << c.args.dump();
  }
  // The removal hid the agent in the owner the commands were given and told the leader in the inbox;
  // the list shows the mark.
  EXPECT_TRUE(hidden.since("coder"));
  EXPECT_EQ(inbox.read()->notices.size(), 1u);
  auto listed = registry.invoke("list_agent_statuses", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["hidden"], true);
}

}  // namespace
}  // namespace velkor::shell::agents
