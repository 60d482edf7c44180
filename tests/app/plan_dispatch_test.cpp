// A plan the leader writes with planner_create reaches the sub-agent it dispatches with that plan's path:
// the sub-task's first request, read at the loopback model server, carries the plan's goal, its
// understanding and the one direction the task belongs to, wherever the plan root is, and the window's task
// list names the plan and the direction.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_run_fixture.hpp"
#include "app/run/run_service.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using app::testing::tool_read_in;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockReply;
using velkor::testing::ReceivedRequest;
using velkor::testing::WireProtocol;

class PlanDispatch : public ApplicationRun {
 protected:
  void push(const velkor::testing::MockAnswer& a) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(a)));
  }
};

TEST_F(PlanDispatch, TheSubAgentReadsThePlanTheLeaderWrote) {
  const struct {
    const char* name;
    std::optional<std::string> plan_env;  // VELKOR_PLAN_DIR (none: unset)
  } cases[] = {
      {"the data folder's tasks", std::nullopt},
      {"VELKOR_PLAN_DIR", (home.root() / "plan-root").string()},
      {"a relative VELKOR_PLAN_DIR, below the working directory", "plan-root"},
      {"an empty VELKOR_PLAN_DIR, the working directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.env().set("VELKOR_PLAN_DIR", c.plan_env);
    start_composed();
    const std::filesystem::path root = !c.plan_env          ? state->services().folder->data() / "tasks"
                                       : c.plan_env->empty() ? std::filesystem::current_path()
                                                             : std::filesystem::absolute(*c.plan_env);
    const std::size_t before = server.request_count();

    const Json plan = {{"topic", std::string("迁移-") + c.name},
                       {"requirement", "旧库的数据全部进入新库"},
                       {"context", "旧库只读，新库已建好"},
                       {"tasks", Json::array({Json{{"name", "导出"}, {"understanding", "先导出旧库"}},
                                              Json{{"name", "导入"}, {"understanding", "按批导入，每批五千行"}}})}};
    push(tool_answer({call("p1", "planner_create", plan.dump())}));
    // The model dispatches with the path the tool told it.
    std::string written;
    server.push_made(WireProtocol::ChatCompletions, [&written](const ReceivedRequest& request) {
      const Json result = tool_read_in(request, "p1");
      if (result.value("success", false)) written = Json::parse(result["output"].get<std::string>())["plan_path"].get<std::string>();
      const Json dispatch = {{"brief", "把数据导入新库"}, {"plan_path", written}, {"task_no", 2}};
      return MockReply::sse(velkor::testing::chat_completions_sse(tool_answer({call("d1", "task_dispatch", dispatch.dump())})));
    });
    push(text_answer("子任务完成"));
    push(text_answer("好的"));

    auto answer = runs->submit({.message = "迁移数据库", .send_id = std::string("s-") + c.name, .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->reply.success) << answer->reply.message;
    ASSERT_FALSE(written.empty()) << "planner_create did not succeed";
    EXPECT_EQ(std::filesystem::path(written).parent_path(), root / "velkor" / "plans");
    ASSERT_TRUE(std::filesystem::is_regular_file(written));

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), before + 3);
    const std::string sub_task = Json::parse(requests[before + 2].body).dump();
    for (const char* part : {"计划文档（分层注入）", "旧库的数据全部进入新库", "旧库只读，新库已建好", "按批导入，每批五千行",
                             "计划文档执行提醒"}) {
      EXPECT_NE(sub_task.find(part), std::string::npos) << "the sub-task is not given: " << part;
    }
    EXPECT_EQ(sub_task.find("先导出旧库"), std::string::npos) << "only the task's own direction is given";

    // The window's task list names the plan and the direction the run came from.
    const Json origin = {{"plan_path", written}, {"task_no", 2}};
    bool listed = false;
    for (const Json& event : events()) {
      if (event.value("type", "") != "task_runs") continue;
      for (const Json& run : event["runs"]) listed = listed || run["origin"] == origin;
    }
    EXPECT_TRUE(listed) << "no task run came from direction 2 of " << written;
  }
}

}  // namespace
}  // namespace velkor::app
