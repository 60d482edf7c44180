/*
 * Follows an agent's status board from hand-off to report. ensure_handoff_at writes the brief and
 * the board and returns the contract text; reports named "agent::task" then go through
 * update_agent_status_from_doorbell_at, which rewrites status.json, and the tests read the result
 * back from disk. If the board has a workspace, a "done" report also compares its HEAD with the
 * one recorded at hand-off. Hidden marks are kept in HiddenAgents, beside the boards, and are
 * weighed against the time of the board's last event, so a report must be on the board before it
 * can bring an agent back.
 */
#include "handoff/boards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handoff/contract.hpp"
#include "handoff/status.hpp"
#include "handoff_fixture.hpp"
#include "support/wait_until.hpp"
#include "utils/clock.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

// A board that cannot be read becomes a null Json. Indexing it gives null, so a comparison with a
// state fails as an expectation and no empty result is dereferenced.
Json board_of(const HandoffTree& tree, const char* agent) { return read_status_at(tree.root(), agent).value_or(Json()); }

// Starts from a board dispatched for t1 with no workspace, so reports run no audit. A failed
// ASSERT in SetUp keeps the test body from running.
struct DispatchedBoard : ::testing::Test {
  HandoffTree tree;
  void SetUp() override {
    ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "do it", std::nullopt));
    ASSERT_EQ(board_of(tree, "coder")["state"], "dispatched");
  }
};

TEST_F(DispatchedBoard, ReportsOfTheBoardsTaskMoveItsState) {
  // The return value is the workspace audit, if one was made. Empty therefore does not mean
  // refused: this report is recorded and "ready" moves the board to in_progress.
  EXPECT_FALSE(update_agent_status_from_doorbell_at(tree.root(), "coder::t1", "ready", "picked up", std::nullopt));
  Json board = board_of(tree, "coder");
  EXPECT_EQ(board["state"], "in_progress");
  ASSERT_TRUE(board["last_event"].is_object());
  EXPECT_EQ(board["last_event"]["status"], "ready");
  EXPECT_EQ(board["last_event"]["summary"], "picked up");
  EXPECT_TRUE(board["last_event"]["report_path"].is_null());
  EXPECT_TRUE(board["last_event"]["ts"].is_string());
  // The event carries its own task_id when the report is not about the board's task; here it would
  // repeat the board's t1.
  EXPECT_FALSE(board["last_event"].contains("task_id"));

  (void)update_agent_status_from_doorbell_at(tree.root(), "coder:: t1 ", "done", "ok", "/r.md");
  EXPECT_EQ(board_of(tree, "coder")["state"], "done") << "both task ids are trimmed";
  EXPECT_FALSE(board_of(tree, "coder").contains("head_check")) << "no workspace: no audit";
  (void)update_agent_status_from_doorbell_at(tree.root(), "coder::t1::x", "progress", "more", std::nullopt);
  // The state moved, so the task was read as t1: a third part of the id, here "::x", plays no role
  // in the match.
  EXPECT_EQ(board_of(tree, "coder")["state"], "in_progress") << "progress after done moves the board back";

  // A late report of another task is the last event only.
  (void)update_agent_status_from_doorbell_at(tree.root(), "coder::t0", "done", "old", std::nullopt);
  board = board_of(tree, "coder");
  // The report says "done" for t0 while the board is on t1. Taking over its state would end a task
  // that is still running.
  EXPECT_EQ(board["state"], "in_progress");
  EXPECT_EQ(board["task_id"], "t1");
  EXPECT_EQ(board["last_event"]["task_id"], "t0");
  (void)update_agent_status_from_doorbell_at(tree.root(), "coder", "done", "bare", std::nullopt);
  // A bare agent name has no task to match against t1, so the event is recorded with a null task
  // id and the state stays.
  EXPECT_TRUE(board_of(tree, "coder")["last_event"]["task_id"].is_null());
  EXPECT_EQ(board_of(tree, "coder")["state"], "in_progress");

  // Reports that change nothing on disk.
  const std::string before = tree.read(tree.root() / "coder/status.json");
  // In order: an unknown kind, an empty agent name, a name that is no valid folder name, and an
  // agent without a board.
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {"coder::t1", "paused"}, {"::t1", "done"}, {"co/der::t1", "done"}, {"nobody::t1", "done"}}) {
    EXPECT_FALSE(update_agent_status_from_doorbell_at(tree.root(), id, kind, "s", std::nullopt));
  }
  // Comparing the whole file shows that not even updated_at was touched.
  EXPECT_EQ(tree.read(tree.root() / "coder/status.json"), before);
  // Valid JSON, but no object. A report leaves such a board alone, whereas a new hand-off replaces
  // a broken one.
  write_file_atomic(tree.root() / "coder/status.json", "[]").value();
  EXPECT_FALSE(update_agent_status_from_doorbell_at(tree.root(), "coder::t1", "done", "s", std::nullopt));
  EXPECT_EQ(tree.read(tree.root() / "coder/status.json"), "[]");
}

// init_agent_at leaves task_id empty. With no task to protect, even a report under the bare agent
// name moves the state, unlike on a board that is on t1.
TEST(BoardWithoutTask, TakesAnyReport) {
  HandoffTree tree;
  ASSERT_TRUE(init_agent_at(tree.root(), "coder", "d"));
  (void)update_agent_status_from_doorbell_at(tree.root(), "coder", "done", "s", std::nullopt);
  EXPECT_EQ(board_of(tree, "coder")["state"], "done");
}

TEST(WorkspaceAudit, HeadMovedDuringTheTask) {
  HandoffTree tree;
  const fs::path repo = tree.dir / "repo";
  const std::string base = testing::make_repo(repo);
  // The blanks around the path are trimmed before it is stored and given to git; the board below
  // holds the bare path.
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t1", "brief", " " + repo.string() + " "));
  Json board = board_of(tree, "coder");
  EXPECT_EQ(board["workspace"], repo.string());
  EXPECT_EQ(board["base_head"], base);
  EXPECT_EQ(board["base_branch"], "main");

  // The agent commits although the contract forbids it.
  write_file_atomic(repo / "b.txt", "two\n").value();
  ASSERT_EQ(testing::run_program("git", {"-C", repo.string(), "add", "b.txt"}).first, 0);
  // The identity is passed on the command line so that the commit works on a machine without a git
  // configuration.
  ASSERT_EQ(testing::run_program("git", {"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                         "commit", "-q", "-m", "two"})
                .first,
            0);
  // The audit comes back to the caller and is also stored on the board as head_check. It is
  // "changed" because HEAD now names the second commit while base_head still names the first.
  auto audit = update_agent_status_from_doorbell_at(tree.root(), "coder::t1", "done", "ok", std::nullopt);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->changed);
  EXPECT_EQ(audit->base_head, base);
  EXPECT_NE(audit->head, base);
  board = board_of(tree, "coder");
  ASSERT_TRUE(board["head_check"].is_object());
  EXPECT_EQ(board["head_check"]["changed"], true);
  EXPECT_EQ(board["head_check"]["branch"], "main");
  std::vector<std::string> keys;
  for (const auto& [k, v] : board["head_check"].items()) keys.push_back(k);
  // The list is not alphabetical: Json keeps the order of insertion, and this pins the order in
  // which the fields appear in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "workspace", "base_head", "head", "branch", "ts"}));

  // A fresh hand-off drops the audit; a detached HEAD has the branch "HEAD"; a plain folder none.
  ASSERT_EQ(testing::run_program("git", {"-C", repo.string(), "checkout", "-q", "--detach"}).first, 0);
  // The new hand-off records the workspace afresh, so the audit of t1, made against the old base,
  // no longer applies.
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t2", "brief", repo.string()));
  board = board_of(tree, "coder");
  EXPECT_FALSE(board.contains("head_check"));
  EXPECT_EQ(board["base_branch"], "HEAD");
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t3", "brief", (tree.dir / "data").string()));
  board = board_of(tree, "coder");
  EXPECT_TRUE(board["base_head"].is_null());
  EXPECT_TRUE(board["base_branch"].is_null());
  // A blank workspace counts as none, and the fields that earlier hand-offs stored are removed
  // with it.
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "t4", "brief", "   "));
  for (const char* gone : {"workspace", "base_head", "base_branch", "head_check"}) EXPECT_FALSE(board_of(tree, "coder").contains(gone)) << gone;

  // A repository without commits has no HEAD.
  fs::create_directories(tree.dir / "empty");
  ASSERT_EQ(testing::run_program("git", {"-C", (tree.dir / "empty").string(), "init", "-q"}).first, 0);
  // After a bare init, HEAD points to a branch that has no commit yet, so there is nothing to
  // resolve.
  EXPECT_FALSE(git_head(tree.dir / "empty"));
}

// A git that hangs holds up only the report that asked for it: other writers of the same board go on.
TEST(WorkspaceAudit, HangingGitDoesNotStallOtherWriters) {
  HandoffTree tree;
  const fs::path bin = tree.dir / "bin";
  const fs::path started = tree.dir / "git-started";
  // The marker file tells the test that git is running. exec replaces the shell with sleep, so
  // ending the process ends the sleep and leaves no child behind.
  tree.dir.write("bin/git", "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  velkor::testing::ScopedEnv env;
  env.set("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  ASSERT_TRUE(init_agent_at(tree.root(), "coder", "d"));
  // The board is filled in by hand: ensure_handoff_at would itself ask the hanging git for the
  // base HEAD.
  Json board = board_of(tree, "coder");
  board["state"] = "dispatched";
  board["task_id"] = "t1";
  board["workspace"] = tree.dir.path().string();
  board["base_head"] = "abc";
  ASSERT_TRUE(write_status_at(tree.root(), "coder", board));

  // Atomic because the report thread sets it while this thread reads it.
  std::atomic<bool> reported{false};
  std::thread report([&] {
    (void)update_agent_status_from_doorbell_at(tree.root(), "coder::t1", "done", "ok", std::nullopt);
    reported = true;
  });
  // Without this wait the error could be written before the report reached git, and the test would
  // pass without any overlap.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)));
  mark_agent_error_at(tree.root(), "coder", "t1", "delivery failed");  // would wait for git under the lock
  EXPECT_FALSE(reported.load()) << "the report is still waiting for git";
  // The error is on disk while git still hangs, so the audit cannot be holding the lock that
  // guards the board.
  EXPECT_EQ(board_of(tree, "coder")["state"], "error");
  report.join();  // git is given up after its limit
  // The report is written last and its state wins over the error. With git given up there is no
  // HEAD to compare, hence no head_check.
  EXPECT_EQ(board_of(tree, "coder")["state"], "done");
  EXPECT_FALSE(board_of(tree, "coder").contains("head_check"));
}

TEST(HiddenAgents, ShownAgainByANewerReportAndListedWithTheirMark) {
  HandoffTree tree;
  HiddenAgents hidden;
  RunInbox inbox;
  // Created out of order, so the sorted list further down cannot come from the order of creation.
  for (const char* agent : {"b", "a", "c"}) ASSERT_TRUE(init_agent_at(tree.root(), agent, "d"));
  // c becomes a folder without a board, and "nameless" gets a board without an agent field. The
  // list keeps the second and leaves out the first.
  fs::remove(tree.root() / "c/status.json");
  fs::create_directories(tree.root() / "nameless");
  write_file_atomic(tree.root() / "nameless/status.json", "{\"state\":\"idle\"}").value();

  EXPECT_EQ(notify_ext_agent_removed(hidden, inbox, "", 1).error(), "agent 名不能为空");
  EXPECT_EQ(notify_ext_agent_removed(hidden, inbox, "a b", 1).error(), "agent 名只能包含字母、数字、下划线、连字符");
  EXPECT_TRUE(hidden.all().empty()) << "a refused name hides nothing";
  // The name is trimmed before it is stored and announced. The number is the moment of hiding in
  // milliseconds since the epoch.
  ASSERT_TRUE(notify_ext_agent_removed(hidden, inbox, "  a ", 1'000));
  EXPECT_EQ(hidden.all(), (HiddenAgents::Moments{{"a", 1'000}}));
  {
    auto read = inbox.read();
    // One notice after three calls: the two refused names posted nothing.
    ASSERT_EQ(read->notices.size(), 1u);
    EXPECT_EQ(read->notices.back(), "[外部 Agent 列表栏] 用户已把外部 Agent「a」移出：后续需用户显式指定才可调用，不要自动派发或重试它。");
  }
  const Json list = list_agent_statuses(tree.places, hidden);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].contains("agent")) << "a record without a name sorts first";
  EXPECT_EQ(list[0]["hidden"], false);
  EXPECT_EQ(list[1]["agent"], "a");
  EXPECT_EQ(list[1]["hidden"], true);
  EXPECT_EQ(list[2]["agent"], "b");
  EXPECT_EQ(list[2]["hidden"], false);

  // Hidden at 1 s after the epoch: any recorded report is newer.
  (void)update_agent_status_from_doorbell_at(tree.root(), "a", "progress", "s", std::nullopt);
  // The time is taken from the board's last_event, which is why the report is recorded first. The
  // id may carry a task; the agent part is what counts.
  revive_hidden_ext_agent_on_event(tree.root(), hidden, "a::t1");
  EXPECT_FALSE(hidden.since("a"));
  // Hidden after the report: stays hidden; a `ts` that is no time does not revive.
  ASSERT_TRUE(notify_ext_agent_removed(hidden, inbox, "a", static_cast<std::uint64_t>(now_unix_ms()) + 60'000));
  // The moment of hiding lies a minute ahead, so the report recorded above is older however fast
  // or slow the test runs.
  revive_hidden_ext_agent_on_event(tree.root(), hidden, "a");
  EXPECT_TRUE(hidden.since("a"));
  ASSERT_TRUE(notify_ext_agent_removed(hidden, inbox, "b", 1));
  Json b = board_of(tree, "b");
  // b was hidden at 1 ms, so a readable time would bring it back. It stays hidden because
  // "yesterday" cannot be parsed.
  b["last_event"] = Json{{"status", "done"}, {"ts", "yesterday"}};
  ASSERT_TRUE(write_status_at(tree.root(), "b", b));
  revive_hidden_ext_agent_on_event(tree.root(), hidden, "b");
  EXPECT_TRUE(hidden.since("b"));

  // A missing board and an invalid name give the same answer, so a caller needs no separate error
  // path.
  EXPECT_EQ(agent_status(tree.places, "c"), Json({{"state", "uninitialized"}}));
  EXPECT_EQ(agent_status(tree.places, "x/y"), Json({{"state", "uninitialized"}}));
  EXPECT_EQ(agent_status(tree.places, "b")["last_event"]["ts"], "yesterday");
  HandoffTree empty;
  EXPECT_EQ(list_agent_statuses(empty.places, hidden), Json::array());
}

TEST(HandoffPreparation, BriefBoardAndContract) {
  HandoffTree tree;
  tree.places.executable = "/opt/velkor/velkor";
  // 18771 is the port the contract also names when there is no doorbell. With it, the commands
  // below carry no --endpoint.
  tree.places.doorbell = [] { return agent::DoorbellInfo{.token = std::string(32, 'a'), .port = 18771, .bound = true}; };
  auto contract = ensure_handoff_at(tree.places, "coder", "T-7", "写一个网页", std::nullopt);
  ASSERT_TRUE(contract) << contract.error();
  const fs::path dir = tree.root() / "coder";
  EXPECT_EQ(tree.read(dir / "briefs/T-7-brief.md"), "写一个网页");
  // The agent was not initialised before. The hand-off creates its folder and, having no
  // description, writes that none is registered.
  EXPECT_NE(tree.read(dir / "read.md").find("\ncoder（职责描述未登记）\n"), std::string::npos);
  const Json board = board_of(tree, "coder");
  EXPECT_EQ(board["state"], "dispatched");
  EXPECT_EQ(board["task_id"], "T-7");
  EXPECT_TRUE(board["dispatched_at"].is_string());

  const std::string report = (dir / "briefs/T-7-report.md").string();
  // The token stands on one line of its own; the commands refer to it by a placeholder.
  // starts_with makes both the wording and the order of these lines binding.
  const std::string expected_lines[] = {
      "外部 Agent 交接契约（handoff contract）",
      "====================",
      "agent: coder",
      "task_id: T-7",
      "门铃端点 doorbell endpoint (回调 webhook): http://127.0.0.1:18771/handoff",
      "令牌 token: " + std::string(32, 'a'),
      "",
      "[2] 上报命令（上报 CLI 即桌面主程序自带的 task 子命令，无需另装任何工具；命令含绝对路径可整行复制执行；",
      "     事件 id 已拼好必须原样使用，门铃按其前缀归组更新状态栏）:",
      "  progress: VELKOR_HANDOFF_TOKEN=<令牌见上> \"/opt/velkor/velkor\" task progress --id coder::T-7 --summary \"开工确认：<一句话要点>\"",
      "  done:     VELKOR_HANDOFF_TOKEN=<令牌见上> \"/opt/velkor/velkor\" task done --id coder::T-7 --summary \"任务完成\" --report \"" + report + "\"",
      "  blocked:  VELKOR_HANDOFF_TOKEN=<令牌见上> \"/opt/velkor/velkor\" task blocked --id coder::T-7 --reason \"等待确认\"",
  };
  std::string head;
  for (const auto& l : expected_lines) head += l + "\n";
  EXPECT_TRUE(contract->starts_with(head)) << *contract;
  EXPECT_NE(contract->find("  产物落盘 artifacts: " + (dir / "projects").string() + "\n"), std::string::npos);
  EXPECT_TRUE(contract->ends_with("仅当本 brief 显式授权提交、并写明目标分支时才可执行。\n"));

  // A doorbell that had to take another port: the report lines name it, the token line is the same.
  tree.places.doorbell = [] { return agent::DoorbellInfo{.token = std::string(32, 'a'), .port = 40123, .bound = true}; };
  const std::string moved = build_contract(tree.places, "coder", "T-7", dir);
  EXPECT_NE(moved.find("门铃端点 doorbell endpoint (回调 webhook): http://127.0.0.1:40123/handoff\n令牌 token: " +
                       std::string(32, 'a') + "\n"),
            std::string::npos);
  // The loop variable is a std::string, so that the + below joins strings. Port 40123 must be
  // named in all three commands, or the program would report to its usual port.
  for (const std::string kind : {"progress --id", "done --id", "blocked --id"}) {
    EXPECT_NE(moved.find("task " + kind + " coder::T-7 --endpoint http://127.0.0.1:40123/handoff "), std::string::npos)
        << kind << "\n" << moved;
  }

  // Without a bound doorbell and without the program's path.
  tree.places.doorbell = nullptr;
  // Without a path the commands use the bare name "velkor", which the shell looks up in PATH.
  tree.places.executable.reset();
  const std::string fallback = build_contract(tree.places, "coder", "T-7", dir);
  EXPECT_NE(fallback.find("http://127.0.0.1:18771/handoff\n令牌 token: 门铃不可用（见 [4] 降级说明）\n"), std::string::npos);
  EXPECT_NE(fallback.find("  progress: VELKOR_HANDOFF_TOKEN=<令牌见上> \"velkor\" task progress"), std::string::npos);
  EXPECT_NE(fallback.find("上报只用本契约给出的 CLI（\"velkor\" task）"), std::string::npos);
  // With no doorbell the text ends in the fallback instruction, so the agent still learns how to
  // hand over its result.
  EXPECT_TRUE(fallback.ends_with("\n[4a] 降级说明: 门铃不可用时，将结果写入 report 文件并在回复末尾输出 handoff 标记，待 Leader 提取。\n"));

  // An error board loses its error fields; a broken board is started afresh; a bad task id writes nothing.
  mark_agent_error_at(tree.root(), "coder", "T-7", "r");
  // The same task id is handed off again: the brief may be repeated, and the failed attempt leaves
  // no error fields behind.
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "T-7", "again", std::nullopt));
  for (const char* gone : {"error_reason", "error_task_id", "error_at"}) EXPECT_FALSE(board_of(tree, "coder").contains(gone));
  write_file_atomic(dir / "status.json", "{broken").value();
  ASSERT_TRUE(ensure_handoff_at(tree.places, "coder", "T-8", "b", std::nullopt));
  // The agent field was lost with the broken file; its return shows that a complete board was
  // written and not just the new task's fields.
  EXPECT_EQ(board_of(tree, "coder")["agent"], "coder");
  EXPECT_EQ(board_of(tree, "coder")["state"], "dispatched");
  auto refused = ensure_handoff_at(tree.places, "coder", "a/b", "b", std::nullopt);
  EXPECT_EQ(refused.error(), "task_id 只能包含字母、数字、-、_、.");
  // With the id "a/b" the brief's path would be briefs/a/b-brief.md, so a folder "a" would show
  // that something was written before the check.
  EXPECT_FALSE(fs::exists(dir / "briefs/a"));
}

}  // namespace
}  // namespace velkor::handoff
