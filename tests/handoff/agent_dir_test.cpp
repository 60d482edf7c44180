/*
 * Checks the files behind a hand-off: where the root folder lies, which names may become part of a
 * path, what a new agent folder holds and how older roots are copied in. The folder tests work on
 * a temporary tree and compare file contents, so a changed template text shows up here just as
 * changed logic does. Creation and migration meet in the last test: a folder made by init_agent_at
 * counts as present, so migration skips the legacy folder of the same name.
 */
#include "handoff/agent_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "handoff/status.hpp"
#include "handoff_fixture.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

TEST(HandoffRoot, InsideTheDataFolderOrBesideThePluginRoot) {
  HandoffPlaces places;
  places.data_dir = "/d/data";
  places.plugin_root = "/d/data/plugin";
  EXPECT_EQ(handoff_root(places), fs::path("/d/data/handoff"));
  places.plugin_root = "/w/space/plugin";
  EXPECT_EQ(handoff_root(places), fs::path("/w/space/.velkor/handoff"));
  places.plugin_root = "/d/database/plugin";  // a prefix by text, not by components
  // Compared as strings, "/d/data" is a prefix of "/d/database/plugin" and the answer would be
  // /d/data/handoff. By components, "data" differs from "database", so the root goes beside the
  // plugin folder.
  EXPECT_EQ(handoff_root(places), fs::path("/d/database/.velkor/handoff"));
}

// The validators return a message for a bad name and nothing for a good one, hence EXPECT_FALSE on
// success. An agent name is a whole folder name, so refusing dots also rules out "..".
TEST(HandoffNames, AgentNamesAndTaskIds) {
  for (const char* ok : {"coder_1", "web-agent"}) EXPECT_FALSE(validate_agent(ok)) << ok;
  EXPECT_EQ(validate_agent(""), "agent 名不能为空");
  // "Ö" and "代理" are letters too, but letters here means ASCII letters.
  for (const char* bad : {"a.b", "a b", "Ö", "代理", "x/y"}) EXPECT_EQ(validate_agent(bad), "agent 名只能包含字母、数字、下划线、连字符") << bad;
  // "..." may pass because a task id becomes part of a file name, as in T-7-brief.md, and not a
  // path component by itself.
  for (const char* ok : {"T-1.2_a", "..."}) EXPECT_FALSE(validate_task_id(ok)) << ok;
  EXPECT_EQ(validate_task_id(""), "task_id 不能为空");
  EXPECT_EQ(validate_task_id("a/b"), "task_id 只能包含字母、数字、-、_、.");
}

TEST(AgentFolder, CreatedPieceByPieceAndNeverOverwritten) {
  HandoffTree tree;
  // The description itself contains the placeholder text. If the name were filled in after the
  // description, the manual would say "coder" there.
  auto dir = init_agent_at(tree.root(), "coder", "写代码的 {agent_name}");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tree.root() / "coder");
  for (const char* sub : {"briefs", "projects"}) EXPECT_TRUE(fs::is_directory(*dir / sub)) << sub;
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0700 leaves group and others without access.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a brief in it carries the doorbell token";

  const std::string manual = tree.read(*dir / "read.md");
  EXPECT_TRUE(manual.starts_with("# coder 对接协议\n")) << manual.substr(0, 80);
  EXPECT_NE(manual.find("\n写代码的 {agent_name}\n"), std::string::npos) << "the description is put in after the name";
  for (const char* heading : {"## 你的职责", "## 每轮工作流", "## 内部机制速查", "## 跨任务记忆要求（memory.md）", "## 禁止事项",
                              "上报返回 200 即送达；403=令牌错误、422/400=字段缺失，修正后重发一次。", "2026-08-27 | 结论…"}) {
    EXPECT_NE(manual.find(heading), std::string::npos) << heading;
  }
  EXPECT_EQ(tree.read(*dir / "memory.md"), "# coder 跨任务记忆\n\n");
  auto board = read_status_at(tree.root(), "coder");
  ASSERT_TRUE(board);
  EXPECT_EQ((*board)["state"], "idle");
  EXPECT_EQ((*board)["task_id"], "");
  EXPECT_TRUE((*board)["last_event"].is_null());
  EXPECT_TRUE((*board)["updated_at"].is_string());

  // A second initialisation with another description changes nothing; a board in "done" stays there.
  Json done = *board;
  // A rewritten board would go back to "idle". Comparing the whole file also catches a mere
  // refresh of updated_at.
  done["state"] = "done";
  ASSERT_TRUE(write_status_at(tree.root(), "coder", done));
  const std::string status_before = tree.read(*dir / "status.json");
  ASSERT_TRUE(init_agent_at(tree.root(), "coder", "another role"));
  EXPECT_EQ(tree.read(*dir / "read.md"), manual);
  EXPECT_EQ(tree.read(*dir / "status.json"), status_before);

  // Only what is missing comes back.
  fs::remove(*dir / "memory.md");
  ASSERT_TRUE(init_agent_at(tree.root(), "coder", "another role"));
  EXPECT_EQ(tree.read(*dir / "memory.md"), "# coder 跨任务记忆\n\n");
  EXPECT_EQ(tree.read(*dir / "read.md"), manual);

  auto refused = init_agent_at(tree.root(), "x/y", "d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "agent 名只能包含字母、数字、下划线、连字符");
  // A folder "x" would mean that directories were created before the name was checked.
  EXPECT_FALSE(fs::exists(tree.root() / "x"));
}

TEST(LegacyRoots, MergedByNameAndNeverChanged) {
  HandoffTree tree;
  const fs::path exe_dir = tree.dir / "bin";
  tree.places.executable = exe_dir / "velkor";
  tree.places.working_dir = exe_dir;  // the same candidate twice is looked at once
  const fs::path legacy = exe_dir / ".velkor" / "handoff";
  tree.dir.write("bin/.velkor/handoff/a/memory.md", "legacy a");
  tree.dir.write("bin/.velkor/handoff/b/briefs/t-brief.md", "brief b");
  tree.dir.write("bin/.velkor/handoff/b/deep/x/y.txt", "y");
  tree.dir.write("bin/.velkor/handoff/stray.txt", "a file at the top is not an agent");
  ASSERT_TRUE(init_agent_at(tree.root(), "a", "current"));

  // Both places lead to bin/.velkor/handoff. Looked at twice, the second pass would find the b
  // just copied and list it as skipped too.
  const auto report = migrate_legacy_handoff_roots(tree.places);
  EXPECT_EQ(report.copied, std::vector<std::string>{"b"});
  EXPECT_EQ(report.skipped, std::vector<std::string>{"a"});
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(tree.read(tree.root() / "b/briefs/t-brief.md"), "brief b");
  EXPECT_EQ(tree.read(tree.root() / "b/deep/x/y.txt"), "y");
  EXPECT_EQ(tree.read(tree.root() / "a/memory.md"), "# a 跨任务记忆\n\n") << "the legacy a is not merged into the current a";
  EXPECT_FALSE(fs::exists(tree.root() / "stray.txt"));
  EXPECT_EQ(tree.read(legacy / "a/memory.md"), "legacy a") << "legacy roots stay as they are";

  // The next start-up finds both present.
  const auto again = migrate_legacy_handoff_roots(tree.places);
  EXPECT_TRUE(again.copied.empty());
  // Now a and b are both in the current root, so the b copied by the first run is skipped like a.
  EXPECT_EQ(again.skipped.size(), 2u);

  // A legacy root equal to the current one is never copied onto itself.
  HandoffTree same;
  // The plugin root ws/plugin puts the current root at ws/.velkor/handoff, and the working folder
  // ws leads to the same path.
  same.places.plugin_root = same.dir / "ws" / "plugin";
  same.places.working_dir = same.dir / "ws";
  same.dir.write("ws/.velkor/handoff/c/memory.md", "c");
  const auto self = migrate_legacy_handoff_roots(same.places);
  // c is not even listed as skipped: the root is passed over as a whole, before its agents are
  // looked at.
  EXPECT_TRUE(self.copied.empty() && self.skipped.empty() && self.failed.empty());
}

}  // namespace
}  // namespace velkor::handoff
