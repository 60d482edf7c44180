/*
 * Exercises listing and deleting an agent's deliverables against a real folder tree built in a
 * temporary directory. Both tests write files below the agent's briefs and projects folders, call
 * the library with the tree's root and the agent's name, and then check the answer or what is left
 * on disk. Symbolic links appear in both, because listing follows them while deleting has to tell
 * a link from its target.
 */
#include "handoff/deliverables.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "handoff_fixture.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

// Gives a file a fixed time in whole seconds, so the expected order does not depend on how fast
// the test writes. The ASSERT ends this helper alone; the calling test runs on, marked as failed.
void set_mtime(const fs::path& p, std::time_t seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

TEST(Deliverables, ReportsAndArtifactsNewestFirst) {
  HandoffTree tree;
  const fs::path dir = tree.root() / "coder";
  const auto rel = [&](const std::string& r) { return fs::relative(dir / r, tree.dir.path()); };
  tree.dir.write(rel("briefs/T1-brief.md"), "brief");
  set_mtime(tree.dir.write(rel("briefs/T1-report.md"), "report"), 1'700'000'000);
  set_mtime(tree.dir.write(rel("briefs/-report.md"), "r"), 1'600'000'000);
  set_mtime(tree.dir.write(rel("projects/out/a.txt"), "abc"), 1'700'000'100);
  set_mtime(tree.dir.write(rel("projects/b.txt"), "b"), 1'600'000'000);  // ties with -report.md: rel_path decides
  // No time is set, so this file carries the current one and sorts first. It also marks the depth
  // limit: six folders below projects are walked, the seventh is not.
  tree.dir.write(rel("projects/1/2/3/4/5/6/deep.txt"), "listed");
  tree.dir.write(rel("projects/1/2/3/4/5/6/7/deeper.txt"), "not listed");
  set_mtime(tree.dir.write("elsewhere.txt", "outside file"), 1'500'000'000);
  fs::create_symlink(tree.dir / "elsewhere.txt", dir / "projects/link.txt");
  fs::create_symlink(tree.dir / "missing.txt", dir / "projects/dangling.txt");

  auto list = list_agent_deliverables(tree.root(), "coder");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> order;
  for (const auto& d : *list) order.push_back(d.rel_path);
  // The link comes last because it sorts by its target's time, 1'500'000'000; its own creation
  // time would have put it near the top. The brief and the dangling link are left out.
  EXPECT_EQ(order, (std::vector<std::string>{"projects/1/2/3/4/5/6/deep.txt", "projects/out/a.txt", "briefs/T1-report.md",
                                             "briefs/-report.md", "projects/b.txt", "projects/link.txt"}));
  const auto& report = (*list)[2];
  EXPECT_EQ(report.kind, "report");
  EXPECT_EQ(report.name, "T1-report.md");
  EXPECT_EQ(report.size, 6u);
  EXPECT_EQ((*list)[1].kind, "artifact");
  const auto& link = list->back();
  EXPECT_EQ(link.size, 12u) << "a link is listed with what it points to";
  const Json j = to_json(report);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "rel_path", "kind", "size", "modified"}));
  // 1'700'000'000 is 2023-11-14 22:13:20 UTC, so the prefix holds whether the local date is the
  // 14th or the 15th.
  EXPECT_TRUE(j["modified"].get<std::string>().starts_with("2023-11-1")) << j["modified"];

  auto none = list_agent_deliverables(tree.root(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Deliverables, DeleteStaysInsideTheAgentFolder) {
  HandoffTree tree;
  const fs::path dir = tree.root() / "coder";
  const auto rel = [&](const std::string& r) { return fs::relative(dir / r, tree.dir.path()); };
  tree.dir.write(rel("projects/a.txt"), "a");
  tree.dir.write(rel("projects/sub/b.txt"), "b");
  // Exists on disk, so its refusals below come from the path rules and not from a missing file.
  tree.dir.write(rel("read.md"), "manual");
  tree.dir.write("outside/secret.txt", "keep me");
  fs::create_symlink(tree.dir / "outside/secret.txt", dir / "projects/out-link");
  fs::create_symlink(dir / "projects/a.txt", dir / "projects/in-link");

  const std::string outside = "rel_path 必须位于 briefs/ 或 projects/ 下";
  const std::string dotdot = "rel_path 含非法路径组件";
  // The first component is judged as written: ./projects/a.txt is refused although it would
  // resolve inside. That check comes before the one for dot-dot, which is why ../status.json gets
  // the message about the folders.
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "rel_path 不能为空"},
           {"briefs/../../x", dotdot},
           {"projects/../read.md", dotdot},
           {"../status.json", outside},
           {"read.md", outside},
           {"./projects/a.txt", outside},
           {"/etc/passwd", outside},
           {"projects/out-link", "目标越出 agent 目录，已拒绝删除"},
           {"projects/sub", "目标不是文件"}}) {
    auto refused = delete_agent_deliverable(tree.root(), "coder", path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), expected) << path;
  }
  auto missing = delete_agent_deliverable(tree.root(), "coder", "projects/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("目标不存在或不可访问: ")) << missing.error();
  EXPECT_EQ(delete_agent_deliverable(tree.root(), "c/d", "projects/a.txt").error(), "agent 名只能包含字母、数字、下划线、连字符");

  // A link inside the folder is removed, not what it points to.
  ASSERT_TRUE(delete_agent_deliverable(tree.root(), "coder", "projects//in-link"));
  // symlink_status looks at the link itself. A plain exists follows it, and would also be false if
  // the target had been deleted and the link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "projects/in-link")));
  EXPECT_TRUE(fs::exists(dir / "projects/a.txt"));
  ASSERT_TRUE(delete_agent_deliverable(tree.root(), "coder", "projects/./sub/b.txt"));
  EXPECT_FALSE(fs::exists(dir / "projects/sub/b.txt"));
  EXPECT_EQ(tree.read(tree.dir / "outside/secret.txt"), "keep me");
}

}  // namespace
}  // namespace velkor::handoff
