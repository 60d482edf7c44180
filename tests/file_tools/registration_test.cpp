#include <gtest/gtest.h>

#include <future>
#include <map>

#include "file_tools_fixture.hpp"
#include "support/wait_until.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::file_tools::testing {
namespace {

class Registration : public FileToolsTest {};

TEST_F(Registration, ReplacesThePendingHandlersAndRunsThroughTheRegistry) {
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  register_file_tools(registry, services_);
  for (const char* name : {"Read", "Write", "Append", "Edit", "Delete", "Rename", "Copy", "CreateDir", "RemoveDir",
                           "ListDir", "FilesInfo", "Glob", "Grep", "Diff", "system_shell"}) {
    const tools::ToolDef* def = registry.get(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->handler, tools::ToolHandler(tools::pending_handler)) << name;
    EXPECT_TRUE(def->parameters.contains("properties")) << name;
    EXPECT_EQ(def->category, std::string_view(name) == "system_shell" ? ToolCategory::SystemAutomation
                                                                        : ToolCategory::FileAccess)
        << name;
  }
  write("hello.txt", "hi\n");
  auto read = registry.execute("Read", Json{{"path", "hello.txt"}}, tools::ToolRun{});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->output, "hello.txt (lines 1-1 of 1)\n1 | hi");
  auto shell = registry.execute("system_shell", Json{{"command", "cat hello.txt"}}, tools::ToolRun{});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->output, "hi\n");
}

// Two runs each wait on a command of their own (a chat and a workflow, say); the one that is cancelled
// ends its command and is told so, while the other run's command goes on and its call still waits.
TEST_F(Registration, ACancelledRunEndsItsOwnCommandsAndLeavesAnotherRunsRunning) {
  auto shared = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  shared->ledger = services_.ledger;
  tools::ToolRegistry registry(shared);
  tools::register_base_tools(registry);
  register_file_tools(registry, services_);
  tools::BackgroundTaskRegistry& ledger = *services_.ledger;

  const StopSource first_stop;
  const StopSource second_stop;
  auto run = [&](const char* command, const StopSource& stop, const char* owner) {
    return std::async(std::launch::async, [&registry, command, token = stop.token(), owner] {
      return registry.execute("system_shell", Json{{"command", command}, {"background", false}},
                              tools::ToolRun{.stop = token, .execution_owner = owner});
    });
  };
  auto first = run("sleep 300 # first", first_stop, "chat:first");
  auto second = run("sleep 300 # second", second_stop, "workflow:second");
  // Whatever fails below, both runs are stopped before their calls are waited for.
  struct StopBoth {
    const StopSource& a;
    const StopSource& b;
    ~StopBoth() {
      a.request_stop();
      b.request_stop();
    }
  } stop_both{first_stop, second_stop};
  std::map<std::string, tools::BackgroundTask> running;
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    for (const auto& task : ledger.list()) running[task.command] = task;
    return running.size() == 2;
  })) << "both commands are in the ledger";
  const tools::BackgroundTask mine = running.at("sleep 300 # first");
  const tools::BackgroundTask other = running.at("sleep 300 # second");

  first_stop.request_stop();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto cancelled = first.get();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(cancelled->error && cancelled->error->starts_with("__CANCELLED__ ")) << cancelled->error.value_or("");
  const std::string& error = *cancelled->error;
  const Json notice = Json::parse(error.substr(14, error.find('\n') - 14));
  // The registry and the shell's own handler both answer the stop; when the handler ended the command
  // first, the registry finds it gone and its notice names no process. Any process it names is this run's.
  if (!notice.value("pid", Json(nullptr)).is_null()) {
    EXPECT_EQ(notice["pid"], mine.pid) << "the notice names the cancelled run's own command";
  }
  EXPECT_TRUE(velkor::testing::wait_until(
      [&] { return !tools::is_process_alive(tools::ProcessRef{mine.pid, mine.start_ticks}); }));

  EXPECT_TRUE(tools::is_process_alive(tools::ProcessRef{other.pid, other.start_ticks}))
      << "the other run's command runs on";
  const auto left = ledger.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other.id);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "its call still waits";

  second_stop.request_stop();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto ended = second.get();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->success);
  EXPECT_TRUE(velkor::testing::wait_until([&] { return ledger.list().empty(); }));
}

// A command still running when the registry's wait for the call ends (its time-out asked for as long as
// the registry waits, the schema's 1800 s against the registry's 1800 s, or longer) is answered by the shell
// as at its own time-out: the model is told the process, its task and the log file it goes on writing to, or
// that it was ended, and not only that the call took too long.
TEST_F(Registration, ACommandOutlastingTheRegistrysWaitIsAnsweredByTheShell) {
  using namespace std::chrono_literals;
  tools::ToolRegistry registry;
  tools::register_base_tools(registry);
  register_file_tools(registry, services_);
  registry.set_execution_timing({.timeout_override = 4s});
  tools::BackgroundTaskRegistry& ledger = *services_.ledger;

  struct Case {
    const char* name;
    Json arguments;
    bool kept;
    std::string said;
  };
  const Case cases[] = {
      {"as long as the registry waits", {{"command", "exec sleep 300"}, {"timeout", 4}}, true,
       "命令已超过等待上限 (4s)，**仍在后台继续运行**（未终止，（默认语义：超时不杀，进程转入后台））。\n进程 PID "},
      {"longer than the registry waits", {{"command", "exec sleep 300"}, {"timeout", 600}}, true,
       "命令已超过等待上限 (4s)，**仍在后台继续运行**（未终止，（timeout 600s 超过 300s 前台上限，已自动转后台））。\n进程 PID "},
      {"ended at its time-out", {{"command", "exec sleep 300"}, {"timeout", 4}, {"background", false}}, false,
       "命令已超过等待上限 (4s)，已终止（含子孙进程）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = registry.execute("system_shell", c.arguments, tools::ToolRun{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    ASSERT_TRUE(r->error);
    EXPECT_TRUE(r->error->starts_with(c.said)) << *r->error;
    const auto tasks = ledger.list();
    if (c.kept) {
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_TRUE(tasks[0].retain);
      ASSERT_TRUE(tasks[0].output_path);
      EXPECT_NE(r->error->find(std::to_string(tasks[0].pid) + "（任务 " + tasks[0].id + "）"), std::string::npos) << *r->error;
      EXPECT_NE(r->error->find("输出持续追加到：" + *tasks[0].output_path), std::string::npos) << *r->error;
      EXPECT_TRUE(tools::is_process_alive(tools::ProcessRef{tasks[0].pid, tasks[0].start_ticks}));
      ledger.kill_all();
      EXPECT_TRUE(velkor::testing::wait_until([&] { return ledger.list().empty(); }));
    } else {
      EXPECT_TRUE(tasks.empty());
    }
  }
}

}  // namespace
}  // namespace velkor::file_tools::testing
