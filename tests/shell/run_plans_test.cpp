// Every way the program calls a model takes the model the models page binds to its role, as the settings
// were when it began: the real application over a configuration file, the real run service, workflow
// engine and debug command, and the loopback model server. Between a run's first request and its end the
// file is rewritten to bind another model and the settings are published again (as the file watcher does);
// the run's later requests, its picture warning and its refine window stay those of the model it began
// with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "app/application.hpp"
#include "app/model_settings/llm.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "app/workflows.hpp"
#include "core/command_registry.hpp"
#include "fake_window_shell.hpp"
#include "app/emitter.hpp"
#include "runtime/runtime_fixture.hpp"
#include "src/commands.hpp"
#include "src/commands/run_commands.hpp"
#include "store/db.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/registry.hpp"
#include "utils/fs.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/store.hpp"
#include "run_test_support.hpp"

namespace velkor::shell::run_plans_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::MockUsage;
using velkor::testing::WireProtocol;
using velkor::testing::wait_until;

// The configured models: one sees pictures, one does not, and the one the settings are switched to
// mid-run has the other's sight and a window of its own.
struct Model {
  // The id is both the name requests carry in their "model" field and the value a role is bound to
  // under [agent_models].
  const char* id;
  bool vision;
  // Written to the file as context_window; the refine_prompt event is expected to report this
  // number back.
  std::uint64_t window;
};
// The two models differ in sight and in window, so a value taken from the wrong one shows up in
// the warning, in the refine window or in the requested name.
constexpr Model kSeeing{"seeing", true, 64000};
constexpr Model kBlind{"blind", false, 32000};

// Sent with each chat message so that the run has to decide whether its model can see;
// image_warning is judged by that decision.
constexpr std::string_view kPicture =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Two chat steps make two model requests: the settings move while the first is being answered, and
// the second shows which model the run kept.
constexpr std::string_view kFlow = R"({
  "id": "plan-flow", "name": "Plan flow", "status": "Draft",
  "steps": [
    {"id": "first", "name": "First", "do": {"chat": "say one", "with": {"tools": ["Read"]}}},
    {"id": "second", "name": "Second", "do": {"chat": "say two", "with": {"tools": ["Read"]}}}
  ]
})";

// One application serves every pass of the test, so requests and window events pile up across
// passes. Helpers and cases therefore compare against a count taken at the start of the pass. The
// move is triggered from inside a model reply, which places it between a run's first and second
// request without any sleeping.
class RunPlans : public ::testing::Test {
 protected:
  RunPlans() {
    // Proxy variables inherited from the machine could send the loopback model requests elsewhere,
    // so they are cleared before any client exists.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    EXPECT_TRUE(create_data_dirs(file.parent_path()));
    // The file has to exist before the services are created over it. This first binding is a
    // placeholder, as the test rewrites it for every pass.
    write("leader", kBlind, kSeeing);
    Services services = Services::create(config::ConfigLocation(file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    state = std::make_unique<Application>(std::move(services));
    app::run::RunOptions o;
    // The leader gets one harmless tool that returns at once. Calling it forces the run into a
    // second model request, which is the one made after the settings moved.
    o.leader_tools = [] {
      tools::ToolRegistry r;
      r.register_tool(tools::ToolDef{.name = "note",
                                     .description = "takes a note",
                                     .parameters = Json{{"type", "object"}, {"properties", Json::object()}},
                                     .category = ToolCategory::General,
                                     .handler = [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
                                       return ToolResult{.success = true, .output = "noted", .error = std::nullopt, .exit_code = 0};
                                     }});
      return r;
    };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    // The run service is replaced before the commands are registered below, because registration
    // is handed state->runs() and must get the replacement.
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    // Window events end up in the fake shell, where events_of looks for them.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(shell, state->event_sources().event_seq), shell.get());
    auto wf = workflow::read_workflow(kFlow);
    EXPECT_TRUE(wf) << wf.error().to_string();
    // EXPECT does not leave the constructor on failure, so the result is tested again before it is
    // dereferenced.
    if (wf) {
      EXPECT_TRUE(engine().store().save(*wf));
    }
    register_application_commands(registry, state->services(), state->model(), state->signals(), state->inbox(),
                                  state->agents(), state->runs(), state->automation(), state->workflows(),
                                  state->phone(), state->conversations(), state->approvals(), state->hidden_agents());
  }
  // Runs and workflows are stopped while the model server, the shell and the flags that reply
  // hooks touch are still alive; members are destroyed only after this body.
  ~RunPlans() override {
    state->runs()->stop();
    state->workflows().stop();
  }

  // The configuration with `role` bound to `bound`, else every role to the other model; the model the
  // settings move to mid-run sees what `bound` does not and has another window.
  void write(std::string_view role, const Model& bound, const Model& other) {
    // Builds one [[providers.models]] table, which TOML attaches to the provider written last, so
    // the provider's header must come before it.
    const auto model = [](const Model& m, std::string_view id) {
      return fmt::format("[[providers.models]]\nid = \"{}\"\nsupports_vision = {}\ncontext_window = {}\n\n", id, m.vision,
                         m.window);
    };
    // The top-level default names the other model, so a role that fell back to the default would
    // not pass for one that was bound.
    std::string text = fmt::format("model = \"{}\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\n"
                                   "api_key = \"k\"\nbase_url = \"{}\"\n\n",
                                   other.id, server.base_url());
    text += model(kSeeing, kSeeing.id) + model(kBlind, kBlind.id);
    // With kSeeing bound the moved model is blind, with kBlind bound it sees; its window of
    // 1000000 matches neither.
    text += model(Model{"moved", !bound.vision, 1000000}, "moved");
    text += "[agent_models]\n";
    for (std::string_view r : {"leader", "workflow", "exec", "custom"}) {
      // For write("leader", kBlind, kSeeing) this gives leader = "blind" and "seeing" for
      // workflow, exec and custom.
      const char* id = r == role ? bound.id : other.id;
      text += fmt::format("{} = \"{}\"\n{}_provider = \"local\"\n", r, id, r);
    }
    EXPECT_TRUE(write_file_atomic(file, text));
  }
  // Binds every role to the moved model and publishes the settings, as the watcher does on a change.
  void move_settings() {
    // Kept to prove below that publishing produced a newer generation, and that the move was not
    // silently ignored.
    const auto before = state->services().settings->current()->generation;
    // The new file lists the moved model alone. A run that looked its model up again would no
    // longer find the one it started with.
    std::string text = fmt::format("model = \"moved\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\n"
                                   "api_key = \"k\"\nbase_url = \"{}\"\n\n[[providers.models]]\nid = \"moved\"\n"
                                   "supports_vision = {}\ncontext_window = 1000000\n\n[agent_models]\n",
                                   server.base_url(), moved_vision);
    for (std::string_view r : {"leader", "workflow", "exec", "custom"}) text += fmt::format("{} = \"moved\"\n{}_provider = \"local\"\n", r, r);
    EXPECT_TRUE(write_file_atomic(file, text));
    state->services().settings->republish();
    EXPECT_GT(state->services().settings->current()->generation, before);
    // Set last, so a true flag means the new settings were already published.
    moved = true;
  }
  void publish() { state->services().settings->republish(); }

  // A reply whose first piece is written only after the settings moved: the run has made its first
  // request and is waiting for the answer.
  MockReply moving(const MockAnswer& answer) {
    MockReply reply = MockReply::sse(velkor::testing::chat_completions_sse(answer));
    // The hook runs while the server is answering, before anything of the reply is sent, so the
    // run cannot make its next request until the settings have moved. The flag keeps the move to
    // one per pass.
    reply.before_piece = [this](std::size_t piece) {
      if (piece == 0 && !moved) move_settings();
    };
    return reply;
  }
  void push(MockReply reply) { server.push(WireProtocol::ChatCompletions, std::move(reply)); }

  // Lists the models of the chat requests from index `from` on, in order of arrival. Bodies that
  // do not parse or have no "messages" are skipped, and a chat request without a model gives an
  // empty string, which fails the comparison.
  std::vector<std::string> models_asked(std::size_t from) const {
    std::vector<std::string> out;
    const auto requests = server.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const Json body = Json::parse(requests[i].body, nullptr, false);
      if (body.is_object() && body.contains("messages")) out.push_back(body.value("model", ""));
    }
    return out;
  }
  // Returns the matching events since the fixture was built, not just those of the current pass,
  // so callers compare sizes before and after.
  std::vector<Json> events_of(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->emits()) {
      if (name != "velkor-event") continue;
      Json e = Json::parse(payload)["event"];
      if (e["type"] == type) out.push_back(std::move(e));
    }
    return out;
  }
  std::string effective_model(std::string_view mode) {
    auto answer = app::llm_config::get_effective_model(
        model_settings_deps(state->services(), state->model(), state->agents(), state->runs()), mode);
    // An error comes back in angle brackets, so it cannot equal a model id and its text appears in
    // the failed comparison.
    return answer ? *answer : "<" + answer.error().to_string() + ">";
  }
  wfengine::WorkflowEngine& engine() { return *state->workflows().engine(); }
  // The tool runner and the definitions are empty because the scripted answers are plain text and
  // call no tool. The source is what sets a scheduled run apart from one started on the page.
  wfengine::ExecuteRequest flow_run(wfengine::RunSource source) {
    wfengine::ExecuteRequest request;
    request.workflow_id = "plan-flow";
    request.tools = wfengine::registry_tool_runner(std::make_shared<const tools::ToolRegistry>(), std::nullopt);
    request.tool_definitions = std::vector<ToolDefinition>{};
    request.source = source;
    return request;
  }

  velkor::testing::TempHome home;
  // Initialised from home, so it has to stay declared after it.
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  // Declared before state so that it outlives the application that sends it requests.
  MockModelServer server;
  std::shared_ptr<testing::FakeWindowShell> shell = std::make_shared<testing::FakeWindowShell>();
  EventHub::Subscription windows_listen;
  std::unique_ptr<Application> state;
  CommandRegistry registry;
  // Atomic because the reply hook sets it while the server answers, and the test's own thread
  // reads it afterwards.
  std::atomic<bool> moved{false};
  // The sight move_settings writes for the moved model. It is set before a run starts, and is the
  // opposite of the bound model's.
  bool moved_vision = false;
};

// The entry points under test; each one selects a case in the switch below.
enum class Way { Leader, Custom, WorkflowPage, Schedule, DebugRun, PluginRun, ScopedEdit };

struct Row {
  const char* name;
  Way way;
  // The [agent_models] key bound for the row; the other roles get the other model, so reading the
  // wrong role gives the wrong id.
  const char* role;
  const char* mode;  // the mode get_effective_model is asked for
};

constexpr Row kRows[] = {
    {"leader", Way::Leader, "leader", "leader"},
    {"custom", Way::Custom, "custom", "custom"},
    {"workflow page", Way::WorkflowPage, "workflow", "workflow"},
    {"schedule", Way::Schedule, "workflow", "workflow"},
    {"debug run", Way::DebugRun, "workflow", "workflow"},
    {"plugin run", Way::PluginRun, "workflow", "workflow"},
    {"scoped edit", Way::ScopedEdit, "workflow", "workflow"},
};

// Seven ways times two models make fourteen passes over the same application. A failing ASSERT
// ends the whole test, so later passes do not run on a half-finished one.
TEST_F(RunPlans, EveryWayAModelIsCalledGoesByTheModelBoundWhenItBegan) {
  for (const Row& row : kRows) {
    for (const Model& bound : {kSeeing, kBlind}) {
      const Model& other = bound.vision ? kBlind : kSeeing;
      SCOPED_TRACE(fmt::format("{} bound to {}", row.name, bound.id));
      write(row.role, bound, other);
      publish();
      moved_vision = !bound.vision;
      // Cleared before the replies are queued; left true from the previous pass, it would make the
      // hook skip the move.
      moved = false;
      EXPECT_EQ(effective_model(row.mode), bound.id) << "the models page names the model the run takes";
      // Everything from this index on belongs to the current pass.
      const std::size_t at = server.request_count();

      switch (row.way) {
        case Way::Leader:
        case Way::Custom: {
          // Counted before the run, since earlier passes have left refine prompts of their own.
          const auto prompts = events_of("refine_prompt").size();
          push(moving(tool_answer({call("n1", "note", "{}")})));
          MockAnswer last = text_answer("好了");
          // 60000 tokens are about 94 percent of the seeing model's 64000 and more than the blind
          // model's 32000, but only 6 percent of the moved model's 1000000. The reported use is
          // thus high for either starting model and low for the moved one.
          last.usage = MockUsage{.prompt_tokens = 60000, .completion_tokens = 10};
          push(MockReply::sse(velkor::testing::chat_completions_sse(last)));
          auto done = shell::run::window_answer(state->runs()->submit({.message = "看看这张图",
                                                                 .images = std::vector<std::string>{std::string(kPicture)},
                                                                 .mode = row.way == Way::Custom ? "custom" : "leader",
                                                                 .new_session = true}));
          ASSERT_TRUE(done) << done.error();
          EXPECT_TRUE(done->success) << done->message;
          EXPECT_TRUE(moved) << "the settings moved while the run went on";
          EXPECT_EQ(models_asked(at), (std::vector<std::string>{bound.id, bound.id}));
          // Seeing gives no warning and blind gives one. The moved model has the opposite sight,
          // so consulting it would flip the result in both passes.
          EXPECT_EQ(done->image_warning.has_value(), !bound.vision) << "the warning is the starting model's";
          const auto refine = events_of("refine_prompt");
          ASSERT_GT(refine.size(), prompts) << "the conversation fills the model's window";
          EXPECT_EQ(refine.back()["context_window"], bound.window) << "the refine measures the starting model's window";
          break;
        }
        case Way::Schedule: {
          // A scheduled run has nobody to answer, and a chat step may ask: it is refused before any model
          // is called.
          auto ran = engine().execute_workflow(flow_run(wfengine::RunSource::Schedule));
          ASSERT_FALSE(ran);
          EXPECT_NE(ran.error().to_string().find("定时运行未执行"), std::string::npos) << ran.error().to_string();
          // No reply was queued for this case and the settings do not move, so nothing is left
          // over for the next pass.
          EXPECT_EQ(models_asked(at), std::vector<std::string>{});
          break;
        }
        case Way::WorkflowPage:
        case Way::PluginRun: {
          // Answers the first step and moves the settings; the plain reply after it answers the
          // second step.
          push(moving(text_answer("一")));
          push(MockReply::sse(velkor::testing::chat_completions_sse(text_answer("二"))));
          if (row.way == Way::PluginRun) {
            // A plugin run takes over an execution lease its caller already holds, so the lease is
            // acquired here and moved in.
            auto lease = acquire_execution_body_with_owner(state->automation().gate(), "plugin-run:test");
            ASSERT_TRUE(lease) << lease.error();
            auto outcome = wfengine::run_plugin_workflow(engine(), std::move(*lease), "plan-flow", std::nullopt,
                                                         std::vector<ToolDefinition>{}, std::make_shared<const tools::ToolRegistry>());
            // Two layers are checked: an empty outer result is reported as a timeout, an inner one
            // holds the workflow's own error.
            ASSERT_TRUE(outcome.result && *outcome.result) << (outcome.result ? outcome.result->error().to_string() : "timed out");
          } else {
            auto ran = engine().execute_workflow(flow_run(wfengine::RunSource::Ui));
            ASSERT_TRUE(ran) << ran.error().to_string();
          }
          EXPECT_TRUE(moved) << "the settings moved while the run went on";
          EXPECT_EQ(models_asked(at), (std::vector<std::string>{bound.id, bound.id}));
          break;
        }
        case Way::DebugRun: {
          push(moving(text_answer("一")));
          push(MockReply::sse(velkor::testing::chat_completions_sse(text_answer("二"))));
          auto flow = workflow::read_workflow(kFlow);
          ASSERT_TRUE(flow);
          Json steps = Json::array();
          // The debug command takes the steps in its request, so the parsed flow is turned back
          // into JSON for it.
          for (const auto& step : flow->steps) steps.push_back(workflow::to_value(step));
          // Running through "second" covers both steps, which gives the two requests the check
          // needs.
          auto started = registry.invoke("wf_debug_run", Json{{"request", {{"workflow_id", "plan-flow"},
                                                                            {"steps", steps},
                                                                            {"selected_step_id", "second"},
                                                                            {"mode", "through"}}}});
          ASSERT_TRUE(started) << started.error();
          // The command returns once the run has started, so the test waits for both requests to
          // arrive before it cancels.
          ASSERT_TRUE(server.wait_for_requests(at + 2, 30s));
          // The run holds after the step it was run through; the user ends it there.
          const std::string run_id = started->value("run_id", "");
          (void)registry.invoke("wf_debug_control", Json{{"workflowId", "plan-flow"}, {"runId", run_id}, {"action", "cancel"}});
          // The run must be gone before the next pass begins, or it would still be active when
          // another one is started.
          ASSERT_TRUE(wait_until([&] { return !engine().active_run_info().has_value(); }, 30s));
          EXPECT_TRUE(moved) << "the settings moved while the run went on";
          EXPECT_EQ(models_asked(at), (std::vector<std::string>{bound.id, bound.id}));
          break;
        }
        case Way::ScopedEdit: {
          // Only the choice of model is examined here: no request is sent, so no reply is queued
          // and the settings stay put.
          auto models = engine().resolve_models();
          ASSERT_TRUE(models) << models.error();
          ASSERT_TRUE(models->client);
          EXPECT_EQ(models->client->model_name(), bound.id) << "the edit talks to the workflow role's model";
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor::shell::run_plans_test
