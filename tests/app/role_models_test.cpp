// The model each agent role was given on the models page is the one its requests carry: a run's main
// requests, the sub-task's and the workflow agent's, read at the loopback model server. A configuration with
// no role bindings (the first-run screen's) runs every role on its default model.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_run_fixture.hpp"
#include "app/model_settings/llm.hpp"
#include "app/run/run_service.hpp"
#include "app/schedules.hpp"
#include "app/workflows.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/mock_model_server.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockAnswer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

// Two models behind one loopback segment, each with an alias ("nick-a", "nick-b"), `main_model` the main
// model; `bindings` is the body of `[agent_models]` (none when empty).
std::string two_models(const velkor::testing::MockModelServer& server, const std::string& bindings,
                       const std::string& main_model = "model-a") {
  std::string text = "model = \"" + main_model + "\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\n"
                     "api_key = \"k\"\nbase_url = \"" + server.base_url() + "\"\n\n[[providers.models]]\nid = \"model-a\"\n"
                     "alias = [\"nick-a\"]\n\n[[providers.models]]\nid = \"model-b\"\nalias = [\"nick-b\"]\n";
  if (!bindings.empty()) text += "\n[agent_models]\n" + bindings + "\n";
  return text;
}

class RoleModels : public ApplicationRun {
 protected:
  // The application over `config`, its run service with the tools the application composes.
  void start_with(const std::string& config) {
    if (runs) runs->stop();
    runs.reset();
    state.reset();
    config_file = home.dir().write("models.toml", config);
    start_composed();
  }

  void push(const MockAnswer& a) {
    server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(a)));
  }

  // The `model` of every request the server received from `from` on.
  std::vector<std::string> models_requested(std::size_t from) const {
    std::vector<std::string> out;
    const auto requests = server.requests();
    for (std::size_t i = from; i < requests.size(); ++i) out.push_back(Json::parse(requests[i].body).value("model", ""));
    return out;
  }
};

TEST_F(RoleModels, EachRolesRequestsCarryTheModelItWasGiven) {
  enum class Script { Dispatch, Answer };
  struct Case {
    const char* name;
    std::string bindings;
    std::optional<std::string> mode;
    Script script;
    // In order: a dispatching leader's first call, the sub-task's call, the leader's answer.
    std::vector<std::string> want;
    std::string main_model = "model-a";
  };
  const std::vector<Case> cases = {
      {"exec bound: the sub-task talks to its own model", "exec = \"model-b\"\nexec_provider = \"local\"", std::nullopt,
       Script::Dispatch, {"model-a", "model-b", "model-a"}},
      {"custom bound, custom mode: the main requests", "custom = \"model-b\"\ncustom_provider = \"local\"", "custom",
       Script::Answer, {"model-b"}},
      {"custom bound, leader mode: the leader's model", "custom = \"model-b\"\ncustom_provider = \"local\"", "leader",
       Script::Answer, {"model-a"}},
      {"workflow bound, workflow mode: the workflow agent's", "workflow = \"model-b\"\nworkflow_provider = \"local\"",
       "workflow", Script::Answer, {"model-b"}},
      {"no role bindings: every role on the default model", "", std::nullopt, Script::Dispatch,
       {"model-a", "model-a", "model-a"}},
      {"no role bindings, workflow mode", "", "workflow", Script::Answer, {"model-a"}},
      // A model named by an alias of its entry is asked for by the entry's id.
      {"the main model by its alias", "", std::nullopt, Script::Dispatch, {"model-a", "model-a", "model-a"}, "nick-a"},
      {"the main model by its alias, workflow mode", "", "workflow", Script::Answer, {"model-a"}, "nick-a"},
      {"the leader bound by an alias", "leader = \"nick-b\"", std::nullopt, Script::Answer, {"model-b"}},
      {"exec bound by an alias with its segment", "exec = \"nick-b\"\nexec_provider = \"local\"", std::nullopt,
       Script::Dispatch, {"model-a", "model-b", "model-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(two_models(server, c.bindings, c.main_model));
    const std::size_t before = server.request_count();
    if (c.script == Script::Dispatch) {
      push(tool_answer({call("d1", "task_dispatch", R"({"brief":"数一下下载目录的文件","goal_type":"[Research_Query]"})")}));
      push(text_answer("子任务完成"));
    }
    push(text_answer("好的"));

    auto answer = runs->submit({.message = "开始", .mode = c.mode, .send_id = std::string("s-") + c.name, .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->reply.success) << answer->reply.message;
    EXPECT_EQ(models_requested(before), c.want);
  }
}

// A name that is one entry's id and another entry's alias is the alias's entry on every road to a request,
// as it is in every lookup of the model by its name: the main model, a role bound without its segment and a
// role bound with it. A segment that lacks the alias's entry still finds its own entry of that id.
TEST_F(RoleModels, ANameThatIsAnIdAndAnotherEntrysAliasIsTheAliassEntry) {
  const auto config = [&](const std::string& main_model, const std::string& bindings) {
    const auto segment = [&](const std::string& name, const std::string& models) {
      return "\n[[providers]]\nname = \"" + name + "\"\nprovider_type = \"custom\"\napi_key = \"k\"\nbase_url = \"" +
             server.base_url() + "\"\n" + models;
    };
    return "model = \"" + main_model + "\"\n" +
           segment("local", "[[providers.models]]\nid = \"model-a\"\n\n[[providers.models]]\nid = \"model-b\"\n"
                            "alias = [\"model-a\"]\n") +
           segment("other", "[[providers.models]]\nid = \"model-a\"\n") + "\n[agent_models]\n" + bindings + "\n";
  };
  struct Case {
    const char* name;
    std::string main_model;
    std::string bindings;
    bool dispatch;
    std::vector<std::string> want;  // a dispatching leader's call, the sub-task's, the leader's answer
  };
  const std::vector<Case> cases = {
      {"the main model", "model-a", "", false, {"model-b"}},
      {"the leader bound without its segment", "model-b", "leader = \"model-a\"", false, {"model-b"}},
      {"the sub-task bound with its segment", "model-b", "exec = \"model-a\"\nexec_provider = \"local\"", true,
       {"model-b", "model-b", "model-b"}},
      {"the sub-task bound to a segment without the alias's entry", "model-b",
       "exec = \"model-a\"\nexec_provider = \"other\"", true, {"model-b", "model-a", "model-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(config(c.main_model, c.bindings));
    const std::size_t before = server.request_count();
    if (c.dispatch) {
      push(tool_answer({call("d1", "task_dispatch", R"({"brief":"数一下下载目录的文件","goal_type":"[Research_Query]"})")}));
      push(text_answer("子任务完成"));
    }
    push(text_answer("好的"));
    auto answer = runs->submit({.message = "开始", .send_id = std::string("clash-") + c.name, .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->reply.success) << answer->reply.message;
    EXPECT_EQ(models_requested(before), c.want);
  }
}

// The workflow agent is kept from one message to the next with its conversation; the segment it talks
// through is the one the settings name when each message runs: an API key edited on the models page, or the
// same model bound through another segment, reaches its next request.
TEST_F(RoleModels, AKeptWorkflowAgentTalksThroughTheSegmentOfTheSettingsInForce) {
  const auto segment = [&](const std::string& name, const std::string& key) {
    return "\n[[providers]]\nname = \"" + name + "\"\nprovider_type = \"custom\"\napi_key = \"" + key + "\"\nbase_url = \"" +
           server.base_url() + "\"\n\n[[providers.models]]\nid = \"model-a\"\n";
  };
  const auto config = [&](const std::string& local_key, const std::string& workflow_provider) {
    return "model = \"model-a\"\n" + segment("local", local_key) + segment("other", "k-other") +
           "\n[agent_models]\nexec = \"model-a\"\nexec_provider = \"local\"\nworkflow = \"model-a\"\nworkflow_provider = \"" +
           workflow_provider + "\"\n";
  };
  const struct {
    const char* name;
    std::string then;
    const char* key_sent;
  } cases[] = {
      {"the segment's key edited", config("k-new", "local"), "Bearer k-new"},
      {"the same model bound through another segment", config("k", "other"), "Bearer k-other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(config("k", "local"));
    push(text_answer("第一条"));
    auto first = runs->submit({.message = "开始", .mode = "workflow", .send_id = std::string("a-") + c.name, .new_session = true});
    ASSERT_TRUE(first && first->reply.success) << (first ? first->reply.message : first.error().text);
    ASSERT_EQ(server.requests().back().header("Authorization").value_or(""), "Bearer k");

    home.dir().write("models.toml", c.then);
    state->services().settings->republish();
    const std::size_t before = server.request_count();
    push(text_answer("第二条"));
    auto second = runs->submit({.message = "继续", .mode = "workflow", .send_id = std::string("b-") + c.name});
    ASSERT_TRUE(second && second->reply.success) << (second ? second->reply.message : second.error().text);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("Authorization").value_or(""), c.key_sent);
    // The same conversation goes on.
    EXPECT_NE(requests.back().body.find("第一条"), std::string::npos);
  }
}

// The README's minimal configuration names a default model and nothing else: the model chip and the phone's
// model page show it as the model of every role.
TEST_F(RoleModels, TheMinimalConfigurationAnswersItsDefaultModelForEveryRole) {
  start_with(two_models(server, ""));
  const auto deps = model_settings_deps(state->services(), state->model(), state->agents(), state->runs());
  for (const char* mode : {"leader", "exec", "workflow", "custom"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(llm_config::get_effective_model(deps, mode).value_or("error"), "model-a");
    auto context = llm_config::get_provider_context(deps, mode);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->provider, "local");
    EXPECT_EQ(context->model, "model-a");
  }
}

// A role that names a model the configuration does not hold is refused by that name: the default model
// stands in only where no role names one.
TEST_F(RoleModels, ARoleNamingAMissingModelIsRefusedByName) {
  start_with(two_models(server, "exec = \"model-gone\"\nexec_provider = \"local\""));
  const auto deps = model_settings_deps(state->services(), state->model(), state->agents(), state->runs());
  const auto exec = llm_config::get_provider_context(deps, "exec");
  ASSERT_FALSE(exec);
  EXPECT_NE(exec.error().to_string().find("model-gone"), std::string::npos) << exec.error().to_string();
  EXPECT_EQ(llm_config::get_effective_model(deps, "leader").value_or("error"), "model-a");
}

// A workflow-design run offers schedule_cron; once the call passes (the switches workflow mode asks for are
// on), it reaches the program's scheduler, whose answer the model reads. An empty zone names no zone: the
// add is refused as for any unknown zone, before the user is asked, and nothing is scheduled.
TEST_F(RoleModels, ScheduleCronInAWorkflowRunReachesTheScheduler) {
  start_with(two_models(server, ""));
  ASSERT_TRUE(state->automation().set_permissions(
      ToolPermissions{.file_access = true, .web_search = true, .system_automation = true}));
  workflow::Workflow report;
  report.id = "report";
  report.name = "report";
  ASSERT_TRUE(state->workflows().engine()->store().save(report));
  const std::vector<std::pair<const char*, const char*>> calls = {
      {R"({"action":"list"})", "暂无定时调度任务"},
      {R"({"action":"add","workflow_id":"report","cron":"0 9 * * *","timezone":""})", "Invalid IANA timezone: ''"},
  };
  int n = 0;
  for (const auto& [arguments, answered] : calls) {
    SCOPED_TRACE(arguments);
    const std::size_t before = server.request_count();
    push(tool_answer({call("c1", "schedule_cron", arguments)}));
    push(text_answer("好的"));
    auto answer = runs->submit(
        {.message = "定时任务", .mode = "workflow", .send_id = "cron-" + std::to_string(++n), .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    std::string tool_result;
    const Json last = Json::parse(requests.back().body);
    for (const auto& m : last["messages"]) {
      if (m.value("role", "") == "tool") tool_result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    EXPECT_EQ(tool_result.find(tools::kScheduleUnavailable), std::string::npos) << tool_result;
    EXPECT_NE(tool_result.find(answered), std::string::npos) << tool_result;
  }
  EXPECT_TRUE(state->workflows().schedules()->service().scheduler().list_schedules().empty());
  EXPECT_FALSE(state->workflows().engine()->store().get("report")->schedule);
}

}  // namespace
}  // namespace velkor::app
