// A workflow with a password input, run by the workflow-design agent as the window runs it: the user types
// the password into a request for sensitive input (or into the message), the designer hands it to
// workflow_run, and the step that signs in gets it. Nothing the run stores, logs or tells the windows holds
// it in the clear, whether or not the workflow declares the input sensitive.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pending_requests.hpp"
#include "app/app_run_fixture.hpp"
#include "app/tool_profiles.hpp"
#include "app/schedules.hpp"
#include "app/workflows.hpp"
#include "core/command_registry.hpp"
#include "support/log_capture.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/schedule_commands.hpp"
#include "wfengine/schedule_service.hpp"
#include "workflow/json_read.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

namespace velkor::app::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "Tr0ub4dor-7781";

// The sign-in workflow: a password (declared sensitive or not), handed to the step as the input's
// reference and as the top-level variable alike.
std::string sign_in_workflow(bool declared_sensitive) {
  return fmt::format(R"J({{"id":"sign-in","name":"Sign in","status":"Draft",
  "inputs":[{{"name":"password","type":"string","required":true,"sensitive":{}}},
            {{"name":"user","type":"string","required":true}}],
  "steps":[{{"id":"login","name":"login","do":{{"tool":"sign_in",
            "with":{{"user":"{{{{inputs.user}}}}","password":"{{{{inputs.password}}}}","again":"{{{{password}}}}"}}}}}}]}})J",
                     declared_sensitive);
}

struct SecretCase {
  const char* name;
  bool declared_sensitive;  // the workflow marks its password input sensitive
  bool typed_in_message;    // the user typed the password to the designer, who passes it on as it stands
  const char* user;         // ann signs in; bob is refused with an error that repeats the password
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class SignInRun : public ApplicationRun {
 protected:
  // The test's sign-in tool: keeps what it was handed and answers with the password.
  tools::ToolDef sign_in_tool() {
    return tools::ToolDef{
        .name = "sign_in",
        .description = "signs the user in",
        .parameters = Json{{"type", "object"},
                           {"properties",
                            {{"user", {{"type", "string"}}}, {"password", {{"type", "string"}}}, {"again", {{"type", "string"}}}}}},
        .category = ToolCategory::General,
        .handler = [this](const Json& arguments, const tools::ToolCtx&) -> tools::ToolOutcome {
          {
            std::lock_guard lock(mutex);
            handed.push_back(arguments);
          }
          const std::string password = arguments.value("password", std::string());
          if (arguments.value("user", std::string()) == "bob") return ToolResult::failure("wrong password " + password + " for bob");
          return ToolResult{.success = true, .output = "signed in with " + password, .error = std::nullopt, .exit_code = 0};
        }};
  }

  // The designer's tools as the application composes them, with the test's sign-in tool; the user
  // approves every prompt.
  void start(bool declared_sensitive) {
    run::RunOptions options;
    options.emitter = [this] {
      return std::make_shared<ApprovingUser>(
          state->signals(), std::make_shared<CompoundEmitter>(CompoundEmitter::create(front_end, state->event_sources())));
    };
    options.workflow_tools = [this] {
      std::optional<tools::ToolRegistry> composed = profile_view(*state->services().tool_registry, ToolProfile::WorkAgent);
      tools::ToolRegistry registry = composed ? std::move(*composed) : tools::ToolRegistry();
      registry.register_tool(sign_in_tool());
      return registry;
    };
    start_with(std::move(options));
    auto wf = workflow::read_workflow(std::string_view(sign_in_workflow(declared_sensitive)));
    ASSERT_TRUE(wf) << wf.error().to_string();
    ASSERT_TRUE(state->workflows().engine()->store().save(*wf));
  }

  std::future<run::Submitted> submit(std::string message) {
    return std::async(std::launch::async, [this, message = std::move(message)] {
      return runs->submit({.message = message, .mode = "workflow", .send_id = "w1", .new_session = true});
    });
  }

  // The files under `folder` that hold `text`, relative to the test's home.
  std::vector<std::string> files_holding(const fs::path& folder, std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && velkor::testing::read_file(entry.path()).find(text) != std::string::npos) {
        out.push_back(fs::relative(entry.path(), home.root()).string());
      }
    }
    return out;
  }

  // The user's answer to the designer's request for a sensitive password, on a turn still running: what
  // the designer's conversation reads for it.
  std::string ask_password(std::optional<std::future<run::Submitted>>& turn, std::string message, std::string& action) {
    push_chat(tool_answer({call("u1", "request_user_input", R"({"title":"密码","prompt":"请输入登录密码","sensitive":true})")}));
    turn = submit(std::move(message));
    EXPECT_TRUE(wait_until([&] {
      for (const Json& e : events()) {
        if (e["type"] == "user_input_request") action = e["action_id"];
      }
      return !action.empty();
    }));
    return fmt::format("[[sensitive-input:{}]]", action);
  }

  std::mutex mutex;
  std::vector<Json> handed;
};

class WorkflowSecrets : public SignInRun, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(WorkflowSecrets, ReachTheStepAndNothingTheRunStoresLogsOrShows) {
  const SecretCase& c = GetParam();
  velkor::testing::LogCapture logs;
  start(c.declared_sensitive);
  std::string message = "做一个登录的工作流并跑一次";
  std::string password_input(kPassword);
  std::optional<std::future<run::Submitted>> turn;
  std::string action;
  if (c.typed_in_message) {
    message += fmt::format("，密码是 {}", kPassword);
  } else {
    // The designer hands on what the user's answer reads as in its conversation.
    password_input = ask_password(turn, message, action);
    ASSERT_FALSE(action.empty());
  }
  const Json inputs{{"password", password_input}, {"user", c.user}};
  push_chat(tool_answer({call("r1", "workflow_run", Json{{"id", "sign-in"}, {"inputs", inputs}}.dump())}));
  push_chat(text_answer("好了"));
  if (turn) {
    ASSERT_TRUE(agent::user_input::submit(state->signals(), action, std::string(kPassword)));
  } else {
    turn = submit(message);
  }
  auto answered = turn->get();
  ASSERT_TRUE(answered) << answered.error().text;

  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(handed.empty()) << "the step ran";
    EXPECT_EQ(handed[0], (Json{{"user", c.user}, {"password", kPassword}, {"again", kPassword}}));
  }
  auto& store = state->workflows().engine()->store();
  const auto stored = store.get("sign-in");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->run_history.size(), 1u);
  const workflow::RunRecord& record = stored->run_history[0];
  EXPECT_EQ(record.status.kind == workflow::RunStatus::Kind::Success, std::string_view(c.user) == "ann");
  EXPECT_EQ(Json(record.variables_snapshot), (Json{{"inputs", {{"user", c.user}}}, {"user", c.user}}));

  // The workflow's file, its run records and its trace; the whole data folder when the conversation
  // never held the password either.
  const fs::path looked_at = c.typed_in_message ? store.root() : home.root();
  EXPECT_EQ(files_holding(looked_at, kPassword), std::vector<std::string>{});
  EXPECT_GE(files_holding(store.root(), fmt::format("\"{}\"", c.user)).size(), 2u) << "the run left its record and trace";
  std::size_t shown = 0;
  for (const auto& [name, payload] : front_end->emits()) {
    const bool of_the_run = name == "workflow-event" || payload.find("\"hud_update\"") != std::string::npos;
    shown += of_the_run ? 1 : 0;
    if (of_the_run || !c.typed_in_message) {
      EXPECT_EQ(payload.find(kPassword), std::string::npos) << name << " " << payload;
    }
  }
  EXPECT_GT(shown, 4u) << "the windows were told of the run";
  bool logged_inputs = false;
  for (const auto& [level, line] : logs.events()) {
    logged_inputs = logged_inputs || line.starts_with("[executor] inputs.");
    if (!c.typed_in_message) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << level << " " << line;
    }
  }
  EXPECT_TRUE(logged_inputs) << "the run logged its inputs";
  if (!c.typed_in_message) {
    for (const auto& request : server.requests()) EXPECT_EQ(request.body.find(kPassword), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WorkflowSecrets,
                         ::testing::Values(SecretCase{"asked", true, false, "ann"}, SecretCase{"typed", true, true, "ann"},
                                           SecretCase{"asked_undeclared", false, false, "ann"},
                                           SecretCase{"asked_undeclared_refused", false, false, "bob"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The designer schedules the sign-in with the password the user typed into a request for sensitive input,
// and the user agrees to the schedule. Whether or not the workflow marks the input sensitive, the
// schedules file holds it sealed, and the window's schedule dialog names it without its value; the
// schedule's runs still get the password.
class ScheduledSecrets : public SignInRun, public ::testing::WithParamInterface<bool> {};

TEST_P(ScheduledSecrets, StaySealedInTheScheduleAndOutOfTheWindow) {
  const bool declared_sensitive = GetParam();
  velkor::testing::LogCapture logs;
  start(declared_sensitive);
  // The user at the window agrees to the schedule the designer proposes.
  front_end->on_emit([this](const std::string& payload) {
    const Json sent = Json::parse(payload);
    const Json event = sent.is_object() ? sent.value("event", Json()) : Json();
    if (!event.is_object() || event.value("type", "") != "security_check") return;
    if (event.value("params", "").find("next_runs") == std::string::npos) return;
    (void)state->approvals().answer_security(event.value("action_id", ""), SecurityChoice::ApproveOnce, "schedule_cron");
  });
  std::optional<std::future<run::Submitted>> turn;
  std::string action;
  const std::string password_input = ask_password(turn, "每天九点用我的密码登录一次", action);
  ASSERT_FALSE(action.empty());
  const Json add{{"action", "add"}, {"workflow_id", "sign-in"}, {"cron", "0 9 * * *"}, {"timezone", "UTC"},
                 {"inputs", {{"password", password_input}, {"user", "ann"}}}};
  push_chat(tool_answer({call("s1", "schedule_cron", add.dump())}));
  push_chat(tool_answer({call("s2", "schedule_cron", R"({"action":"list"})")}));
  push_chat(text_answer("已添加"));
  ASSERT_TRUE(agent::user_input::submit(state->signals(), action, std::string(kPassword)));
  auto answered = turn->get();
  front_end->on_emit(nullptr);
  ASSERT_TRUE(answered) << answered.error().text;

  wfengine::ScheduleService& schedules = state->workflows().schedules()->service();
  ASSERT_EQ(schedules.scheduler().list_schedules().size(), 1u) << "the schedule was not added";
  const Json file = Json::parse(velkor::testing::read_file(schedules.scheduler().schedules_file()));
  const Json stored = file["schedules"]["sign-in"]["inputs"];
  EXPECT_EQ(stored["user"], "ann");
  ASSERT_TRUE(stored["password"].is_string()) << stored.dump();
  EXPECT_TRUE(stored["password"].get<std::string>().starts_with("enc:v2:")) << stored.dump();
  EXPECT_EQ(files_holding(home.root(), kPassword), std::vector<std::string>{});

  // The window's schedule dialog names the password without its value.
  CommandRegistry page;
  wfengine::register_schedule_commands(page, schedules);
  auto shown = page.invoke("wf_schedule_get", Json{{"id", "sign-in"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["inputs"], (Json{{"user", "ann"}}));
  EXPECT_EQ((*shown)["sensitive_inputs"], Json::array({"password"}));
  for (const auto& [name, payload] : front_end->emits()) EXPECT_EQ(payload.find(kPassword), std::string::npos) << name << " " << payload;
  for (const auto& [level, line] : logs.events()) EXPECT_EQ(line.find(kPassword), std::string::npos) << level << " " << line;
  for (const auto& request : server.requests()) EXPECT_EQ(request.body.find(kPassword), std::string::npos);

  // What the schedule's timer hands each run: the password itself.
  const auto wf = state->workflows().engine()->store().get("sign-in");
  ASSERT_TRUE(wf);
  auto carried = schedules.scheduler().get_decoded_inputs("sign-in", wf->inputs);
  ASSERT_TRUE(carried && *carried) << (carried ? "no binding" : carried.error().to_string());
  EXPECT_EQ(**carried, (Json{{"password", kPassword}, {"user", "ann"}}));
}

INSTANTIATE_TEST_SUITE_P(Answers, ScheduledSecrets, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "declared" : "undeclared"); });

}  // namespace
}  // namespace velkor::app::testing
