/*
 * Checks the status board, the status.json kept in an agent's folder under the hand-off root. The
 * tests cover its exact bytes and replacement, its time format, marking an error, refusing a
 * second task while one is under way, and the reset at startup. They work on a real temporary tree
 * and mostly check by reading the board back, so the write and read functions are tested against
 * each other as well as against fixed text.
 */
#include "handoff/status.hpp"

#include <gtest/gtest.h>

#include "handoff/agent_dir.hpp"
#include "handoff_fixture.hpp"

namespace velkor::handoff {
namespace {
namespace fs = std::filesystem;
using testing::HandoffTree;

TEST(StatusWriter, PrettyBytesAtomicReplaceAndItsFailure) {
  HandoffTree tree;
  fs::create_directories(tree.root() / "coder");
  Json record = fresh_status("coder");
  // A fixed time makes the written bytes comparable. It also lets the second write below be
  // checked as giving the same file.
  record["updated_at"] = "2025-03-01T14:05:09.123+08:00";
  ASSERT_TRUE(write_status_at(tree.root(), "coder", record));
  const std::string first = tree.read(tree.root() / "coder/status.json");
  EXPECT_EQ(first,
            "{\n  \"agent\": \"coder\",\n  \"state\": \"idle\",\n  \"task_id\": \"\",\n  \"last_event\": null,\n"
            "  \"updated_at\": \"2025-03-01T14:05:09.123+08:00\"\n}");
  ASSERT_TRUE(write_status_at(tree.root(), "coder", record));
  EXPECT_EQ(tree.read(tree.root() / "coder/status.json"), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root() / "coder"), fs::directory_iterator()), 1) << "no temporary file left";

  // A folder with something inside it stands where status.json should go, so the replacement must
  // fail. The count of one entry afterwards shows that the failed write left no temporary file
  // beside it.
  fs::create_directories(tree.root() / "dir/status.json/inside");
  auto failed = write_status_at(tree.root(), "dir", record);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("落盘 status.json 失败: ")) << failed.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.root() / "dir"), fs::directory_iterator()), 1);

  tree.dir.write(tree.root().lexically_relative(tree.dir.path()) / "broken/status.json", "{not json");
  EXPECT_FALSE(read_status_at(tree.root(), "broken"));
  tree.dir.write(tree.root().lexically_relative(tree.dir.path()) / "array/status.json", "[]");
  // Reading checks that the text is JSON, not that it is an object: "[]" comes back as an array,
  // so callers have to cope with other shapes.
  EXPECT_EQ(read_status_at(tree.root(), "array"), Json::array());
}

TEST(StatusTimes, ReadByPythonsIsoParserWithTheLocalOffset) {
  const std::string now = status_time_now();
  // The shortest accepted form has 25 characters, as in 2025-03-01T14:05:09+08:00. Its offset
  // takes the last six, which is why the sign is looked for at size() - 6.
  ASSERT_GE(now.size(), 25u) << now;
  EXPECT_NE(now.back(), 'Z');
  EXPECT_EQ(now[now.size() - 6] == '+' || now[now.size() - 6] == '-', true) << now;
  const auto [rc, out] = testing::run_program(
      "python3", {"-c", "import sys, datetime; t = datetime.datetime.fromisoformat(sys.argv[1]); print(t.utcoffset() is not None)", now});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "True\n");
}

TEST(ErrorMarking, KeepsTheBoardsTaskAndCreatesWhatIsMissing) {
  HandoffTree tree;
  // There is no folder or board yet. The task id is trimmed, and since the new board names no
  // task, "t1" becomes its task_id as well as its error_task_id.
  mark_agent_error_at(tree.root(), "coder", " t1 ", "window not found");
  auto board = read_status_at(tree.root(), "coder");
  ASSERT_TRUE(board);
  EXPECT_EQ((*board)["state"], "error");
  EXPECT_EQ((*board)["task_id"], "t1");
  EXPECT_EQ((*board)["error_reason"], "window not found");
  EXPECT_EQ((*board)["error_task_id"], "t1");
  EXPECT_EQ((*board)["error_at"], (*board)["updated_at"]);
  EXPECT_TRUE((*board)["last_event"].is_null());

  // A blank task id makes error_task_id null but leaves the board's own task in place.
  mark_agent_error_at(tree.root(), "coder", "  ", "again");
  board = read_status_at(tree.root(), "coder");
  EXPECT_EQ((*board)["task_id"], "t1");
  EXPECT_TRUE((*board)["error_task_id"].is_null());
  mark_agent_error_at(tree.root(), "coder", "t2", "other");
  board = read_status_at(tree.root(), "coder");
  EXPECT_EQ((*board)["task_id"], "t1");
  EXPECT_EQ((*board)["error_task_id"], "t2");

  // A name with a slash would reach into a nested folder. The call reports nothing back, so the
  // test looks for the folder that must not appear.
  mark_agent_error_at(tree.root(), "a/b", "t", "r");
  EXPECT_FALSE(fs::exists(tree.root() / "a"));
}

TEST(InFlight, RefusesOnlyAnotherTaskStillDispatchedOrInProgress) {
  const auto board = [](std::string state, Json task) {
    Json r = Json::object();
    r["state"] = std::move(state);
    r["task_id"] = std::move(task);
    return std::optional<Json>(r);
  };
  // The state is trimmed before it is compared, and the message shows it trimmed.
  auto refused = in_flight_block_reason(board(" in_progress ", "t1"), "t2");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("agent 有在途任务未到终态（task_id=t1，state=in_progress）——拒绝派发 t2，")) << *refused;
  EXPECT_NE(refused->find("用原 task_id「t1」重新派发刷新看板"), std::string::npos);
  EXPECT_TRUE(in_flight_block_reason(board("dispatched", "t1"), "t2"));
  // None of these block: the same task sent again, a board whose task id is blank, a state outside
  // the two in-flight ones, no board, or a board that is not an object.
  for (const auto& [record, task] : std::vector<std::pair<std::optional<Json>, std::string>>{
           {board("in_progress", "t1"), "t1"},
           {board("in_progress", "   "), "t2"},
           {board("done", "t1"), "t2"},
           {board("blocked", "t1"), "t2"},
           {board("error", "t1"), "t2"},
           {board("idle", "t1"), "t2"},
           {std::nullopt, "t2"},
           {Json::array(), "t2"}}) {
    EXPECT_FALSE(in_flight_block_reason(record, task)) << (record ? record->dump() : "none") << " " << task;
  }
}

TEST(BoardReset, EveryExistingBoardBackToIdle) {
  HandoffTree tree;
  EXPECT_EQ(reset_all_statuses_at_startup(tree.root()), 0u) << "no root yet";
  for (const char* agent : {"a", "b", "c"}) ASSERT_TRUE(init_agent_at(tree.root(), agent, "d"));
  mark_agent_error_at(tree.root(), "a", "t1", "r");
  Json done = *read_status_at(tree.root(), "b");
  done["state"] = "done";
  done["workspace"] = "/w";
  ASSERT_TRUE(write_status_at(tree.root(), "b", done));
  // Agent "c" keeps its folder but loses its board. The reset must neither count it nor create
  // one, so it answers 2 for three folders.
  fs::remove(tree.root() / "c/status.json");
  tree.dir.write(tree.root().lexically_relative(tree.dir.path()) / "file.txt", "x");

  EXPECT_EQ(reset_all_statuses_at_startup(tree.root()), 2u);
  for (const char* agent : {"a", "b"}) {
    Json expected = fresh_status(agent);
    Json got = *read_status_at(tree.root(), agent);
    ASSERT_TRUE(got.contains("updated_at"));
    // The reset stamps its own time, which cannot be predicted, so that field is checked for
    // presence and dropped before the comparison.
    got.erase("updated_at");
    EXPECT_EQ(got, expected) << agent;
  }
  EXPECT_FALSE(fs::exists(tree.root() / "c/status.json"));

  EXPECT_TRUE(clear_runtime_state_at(tree.root(), "a"));
  EXPECT_FALSE(fs::exists(tree.root() / "a/status.json"));
  EXPECT_TRUE(fs::exists(tree.root() / "a/read.md"));
  // Clearing an agent that has no folder succeeds, since there is nothing to remove; an empty name
  // is an error.
  EXPECT_TRUE(clear_runtime_state_at(tree.root(), "nobody"));
  EXPECT_EQ(clear_runtime_state_at(tree.root(), "").error(), "agent 名不能为空");
}

}  // namespace
}  // namespace velkor::handoff
