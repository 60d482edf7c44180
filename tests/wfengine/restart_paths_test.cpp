// What one start of the program writes and the next start reads back: workflow definitions (every field
// and every step kind), their list rows, the run records of a real run, its trace, the schedules and the
// schedule history. Each test drives the window's commands against a real engine with the real step
// dispatcher and real tools over one folder, stops everything, starts it again on the same folder and
// reads each field back through the commands and the store. One row per field: a field dropped or
// changed on any side of a crossing names itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/gate.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "tools/tool_def.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "vault/vault.hpp"
#include "wfengine/debug_commands.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/schedule_commands.hpp"
#include "wfengine/schedule_service.hpp"
#include "wfengine/schedule_tool.hpp"
#include "wfengine/scoped_edit.hpp"
#include "wfengine/trace_commands.hpp"
#include "wfengine/workflow_commands.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/scheduler.hpp"
#include "workflow/store.hpp"

#include "../workflow/event_waits.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using workflow::Workflow;

tools::ToolDef tool(std::string name, std::function<tools::ToolOutcome(const Json&)> handler) {
  return tools::ToolDef{.name = std::move(name),
                        .description = "d",
                        .parameters = Json{{"type", "object"}},
                        .category = ToolCategory::General,
                        .handler = [handler = std::move(handler)](const Json& args, const tools::ToolCtx&) {
                          return handler(args);
                        },
                        .depends = {}};
}

// The program's workflow side over one home folder: engine, store, scheduler, the window's commands.
// Destroying it and making another over the same folder is a restart.
class Program {
 public:
  // `schedule_clock` is the clock the schedules fire by (the system clock when null).
  Program(const fs::path& root, std::shared_ptr<const tools::ToolRegistry> tools, const Clock* schedule_clock = nullptr)
      : root_(root), tools_(std::move(tools)) {
    engine_ = std::make_shared<WorkflowEngine>(
        EngineOptions{.workflows_root = root / "plugin" / "workflows"},
        [](WorkflowEngine&) { return std::make_unique<workflow::StepDispatcher>(); });
    EXPECT_TRUE(engine_->initialize());
    const WindowRunDeps window{.engine = engine_,
                               .signals = signals_,
                               .gate = gate_,
                               .app_tools = tools_,
                               .tasks = tasks_,
                               .bind = [this](WorkflowEngine& e) { inject_workflow_runtime(e, *tools_); }};
    register_workflow_commands(commands_, window);
    register_debug_commands(commands_, window_debug_host(window), engine_->debug_sessions());
    register_trace_commands(commands_, [engine = engine_] { return engine->store().root(); });
    const Clock& clock = schedule_clock != nullptr ? *schedule_clock : system_clock();
    scheduler_ = std::make_unique<workflow::SchedulerEngine>(root / "data", clock, vault_);
    service_ = std::make_shared<ScheduleService>(
        *scheduler_, engine_->store(), schedule_run_entry(engine_, tools_),
        ScheduleService::Options{.gate = gate_, .events = &engine_->events(), .clock = schedule_clock});
    engine_->set_schedule_removal(engine_side(service_));
    register_schedule_commands(commands_, *service_);
    // As the start-up does: the schedules file is read back once the service is wired.
    service_->start_restore();
    service_->wait_restored();
  }
  ~Program() {
    tasks_->stop(*engine_);
    service_.reset();
    scheduler_.reset();
  }

  Json call(const std::string& name, const Json& args) {
    auto out = commands_.invoke(name, args);
    EXPECT_TRUE(out) << name << ": " << out.error();
    return out ? *out : Json();
  }
  // The text a refused call answers ("(answered)" when it was not refused).
  std::string refusal(const std::string& name, const Json& args) {
    auto out = commands_.invoke(name, args);
    return out ? std::string("(answered)") : out.error();
  }
  // Runs a stored workflow from the window and waits (bounded) for its end.
  workflow::event::RunCompleted run(const std::string& id, const Json& inputs,
                                    std::vector<workflow::WorkflowEvent>* events = nullptr) {
    auto sub = engine_->events().subscribe();
    EXPECT_EQ(call("wf_run", {{"id", id}, {"inputs", inputs}, {"fresh", true}}), Json("started"));
    std::optional<workflow::event::RunCompleted> done;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until) {
      auto r = sub.recv(std::chrono::seconds(1));
      if (!r.event) continue;
      if (events != nullptr) events->push_back(*r.event);
      if (auto* e = std::get_if<workflow::event::RunCompleted>(&*r.event)) done = *e;
    }
    tasks_->join_all();
    EXPECT_TRUE(done) << "the run of " << id << " never ended";
    return done.value_or(workflow::event::RunCompleted{});
  }

  WorkflowEngine& engine() { return *engine_; }
  ScheduleService& schedules() { return *service_; }
  workflow::SchedulerEngine& scheduler() { return *scheduler_; }
  AutomationGate& gate() { return *gate_; }
  RunTasks& tasks() { return *tasks_; }

 private:
  fs::path root_;
  std::shared_ptr<const tools::ToolRegistry> tools_;
  SharedSignals signals_;
  std::shared_ptr<AutomationGate> gate_ = AutomationGate::create();
  std::shared_ptr<RunTasks> tasks_ = std::make_shared<RunTasks>();
  vault::SecretVault vault_{root_ / "keys" / "vault.key"};
  std::shared_ptr<WorkflowEngine> engine_;
  CommandRegistry commands_;
  std::unique_ptr<workflow::SchedulerEngine> scheduler_;
  std::shared_ptr<ScheduleService> service_;
};

// Collects the bus's events into `events` until one of kind E arrives (bounded); that event, or none.
template <class E>
std::optional<E> collect_until(workflow::EventBus::Subscription& sub, std::vector<workflow::WorkflowEvent>& events) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto r = sub.recv(std::chrono::seconds(1));
    if (!r.event) continue;
    events.push_back(*r.event);
    if (auto* e = std::get_if<E>(&*r.event)) return *e;
  }
  return std::nullopt;
}

class RestartPaths : public ::testing::Test {
 protected:
  RestartPaths() {
    tools::ToolRegistry registry;
    registry.register_tool(tool("echo", [](const Json& args) { return tools::success_result(dump_compact(args)); }));
    // Answers the length of its text, so a test sees the value a step got where the run masks the value.
    registry.register_tool(tool("measure", [](const Json& args) {
      return tools::success_result(std::to_string(args.value("text", std::string()).size()));
    }));
    // Fails its first call, then answers.
    registry.register_tool(tool("flaky", [calls = std::make_shared<std::atomic<int>>(0)](const Json&) -> tools::ToolOutcome {
      if (calls->fetch_add(1) == 0) return std::unexpected(std::string("busy, try again"));
      return tools::success_result("second try");
    }));
    registry.register_tool(tool("boom", [](const Json&) {
      ToolResult r;
      r.success = false;
      r.error = "boom failed";
      r.exit_code = 3;
      return tools::ToolOutcome(r);
    }));
    tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
    program = std::make_unique<Program>(home.root(), tools);
  }

  void restart(const Clock* schedule_clock = nullptr) {
    program.reset();
    program = std::make_unique<Program>(home.root(), tools, schedule_clock);
  }

  // Waits (bounded) until the schedules' clock has been slept on `n` times. Each wait of a schedule's timer
  // is one sleep of its clock: the timer waits for its time, and after a firing for the next one.
  bool timer_waits(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (schedule_clock.sleeps() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return schedule_clock.sleeps() >= n;
  }

  // A schedule restored at "0 9 * * *" UTC fires as Sunday 09:00 comes (21 hours after the clock's start):
  // the run's end, with the workflow events until then in `events`; none when it never fired.
  std::optional<workflow::event::RunCompleted> restored_schedule_fires(std::vector<workflow::WorkflowEvent>& events) {
    if (!timer_waits(2)) {
      ADD_FAILURE() << "the restored schedule has no timer";
      return std::nullopt;
    }
    auto sub = program->engine().events().subscribe();
    schedule_clock.advance(std::chrono::hours(21));
    auto completed = collect_until<workflow::event::RunCompleted>(sub, events);
    if (!completed) ADD_FAILURE() << "the restored schedule never fired";
    if (!timer_waits(3)) ADD_FAILURE() << "the firing never ended";
    return completed;
  }

  velkor::testing::TempHome home;
  std::shared_ptr<const tools::ToolRegistry> tools;
  // What the schedules of a test fire by when it asks for it (restart(&schedule_clock)); a Saturday noon.
  velkor::testing::FakeClock schedule_clock{std::chrono::sys_days{std::chrono::March / 7 / 2026} + std::chrono::hours(12)};
  std::unique_ptr<Program> program;
};

// ---- helpers over the records ---------------------------------------------------------------------

std::string stamp(const std::optional<workflow::Timestamp>& t) { return t ? workflow::format_timestamp(*t) : "none"; }

std::string kind_text(workflow::InputKind k) {
  static const char* const names[] = {"string", "number", "boolean", "path", "json", "enum"};
  return names[static_cast<int>(k)];
}

std::string status_text(const workflow::RunStatus& s) {
  static const char* const names[] = {"Running", "Success", "Error", "Cancelled", "Paused"};
  std::string out = names[static_cast<int>(s.kind)];
  return s.kind == workflow::RunStatus::Kind::Error ? out + ":" + s.message : out;
}
std::string status_text(const workflow::StepRunStatus& s) {
  static const char* const names[] = {"Running", "Success", "Skipped", "Error"};
  std::string out = names[static_cast<int>(s.kind)];
  return s.kind == workflow::StepRunStatus::Kind::Error ? out + ":" + s.message : out;
}

template <class A>
const A& act(const Workflow& wf, std::size_t step) {
  return std::get<A>(wf.steps.at(step).action);
}

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

Json map_json(const std::map<std::string, Json>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// ---- workflow definitions ------------------------------------------------------------------------

// Every field of a workflow and of each step kind set to something other than its default, as the
// window sends it.
const char* const kEveryField = R"json({
  "id": "every-field",
  "name": "日报 \"全\" 字段",
  "created_at": "2024-03-01T08:00:00.123456789+08:00",
  "status": "Ready",
  "steps": [
    {"id": "tool", "name": "取页", "description": "抓取\n两行", "capture": "page", "timeout_secs": 30,
     "on_error": {"retry": {"max": 3, "backoff_ms": 250, "backoff_multiplier": 1.5}},
     "do": {"tool": "echo", "with": {"url": "{{inputs.url}}", "n": 1.5, "big": 18446744073709551615, "neg": -7, "list": [1, "x", null], "z": {"b": 1, "a": 2}}}},
    {"id": "seq", "name": "seq", "on_error": "skip", "do": {"seq": [{"id": "inner", "name": "inner", "do": {"sleep": 0.25}}]}},
    {"id": "loop", "name": "loop", "on_error": {"allow_codes": {"codes": [1, -2]}},
     "do": {"loop": {"for_each": {"items": {"var": "page"}, "as": "it"}, "repeat": 4, "until": {"not_empty": {"var": "it"}}, "max": 7,
                     "do": [{"id": "brk", "name": "brk", "do": {"break": false}}, {"id": "cont", "name": "cont", "do": {"continue": false}}]}}},
    {"id": "if", "name": "if", "do": {"if": {"condition": {"gt": [{"var": "n"}, "5"]},
                                             "then": [{"id": "then1", "name": "then1", "do": {"sleep": 1}}],
                                             "else": [{"id": "else1", "name": "else1", "do": {"sleep": 2}}]}}},
    {"id": "call", "name": "call", "do": {"call": "helper", "with": {"inputs": {"a": "{{page}}"}, "outputs": {"r": "from_helper"}}}},
    {"id": "wait", "name": "wait", "do": {"wait": "确认 {{page}}", "auto": [{"id": "auto1", "name": "auto1", "do": {"sleep": 1}}]}},
    {"id": "chat", "name": "chat", "do": {"chat": "总结", "with": {"agent_id": "a1", "screenshot": true, "max_steps": 5, "tools": ["echo"],
      "knowledge": [], "model": "m-1", "model_display": "M one", "temperature": 0.7, "max_tokens": 100,
      "system_prompt": "sp", "persona": "pe", "goal": "g", "constraints": ["c1"], "requirements": ["r1", "r2"], "max_iterations": 9}}},
    {"id": "script", "name": "script", "do": {"script": {"runtime": "python", "code": "print(1)\nprint(2)", "cwd": "/tmp"}}},
    {"id": "assert", "name": "assert", "do": {"assert": {"condition": {"equals": [{"var": "page"}, "ok"]}, "message": "需要 ok"}}},
    {"id": "mcp", "name": "mcp", "do": {"mcp": {"server": "files", "tool": "read", "with": {"path": "a"}}}},
    {"id": "custom", "name": "custom", "do": {"odd": [1, {"b": 2}], "also": "x"}}
  ],
  "doc": "文档",
  "schedule": {"cron": "0 9 * * 1", "timezone": "Europe/Berlin", "enabled": false, "label": "周一", "interval_minutes": 30},
  "run_history": [
    {"run_id": "r-1", "started_at": "2024-03-01T09:00:00.250+01:00", "finished_at": "2024-03-01T08:00:01Z",
     "status": {"Error": "boom"}, "error": "boom",
     "steps": [{"step_id": "tool", "started_at": "2024-03-01T08:00:00.000001Z", "finished_at": "2024-03-01T08:00:00.5Z",
                "status": "Skipped", "output_summary": "摘要"}],
     "variables_snapshot": {"a": [1, {"b": null}], "s": "v"}}
  ],
  "timeout_secs": 600,
  "inputs": [
    {"name": "url", "type": "enum", "required": true, "default": "http://h", "description": "地址", "options": ["http://h", "http://k"]},
    {"name": "token", "type": "path", "sensitive": true}
  ],
  "dry_run": true
})json";

struct FieldRow {
  const char* pointer;  // into the sent document; also where the window's list answer holds it
  std::function<Json(const Workflow&)> held;  // the field as the restarted store holds it
  std::optional<Json> expected = std::nullopt;  // when the sent text is not what comes back
};

std::vector<FieldRow> definition_rows() {
  using namespace workflow;
  return {
      {"/id", [](const Workflow& w) { return Json(w.id); }},
      {"/name", [](const Workflow& w) { return Json(w.name); }},
      {"/created_at", [](const Workflow& w) { return Json(stamp(w.created_at)); }, Json("2024-03-01T00:00:00.123456789Z")},
      {"/status", [](const Workflow& w) { return Json(std::string(to_text(w.status))); }},
      {"/doc", [](const Workflow& w) { return opt(w.doc); }},
      {"/schedule/cron", [](const Workflow& w) { return Json(w.schedule->cron); }},
      {"/schedule/timezone", [](const Workflow& w) { return Json(w.schedule->timezone); }},
      {"/schedule/enabled", [](const Workflow& w) { return Json(w.schedule->enabled); }},
      {"/schedule/label", [](const Workflow& w) { return opt(w.schedule->label); }},
      {"/schedule/interval_minutes", [](const Workflow& w) { return opt(w.schedule->interval_minutes); }},
      {"/timeout_secs", [](const Workflow& w) { return opt(w.timeout_secs); }},
      {"/dry_run", [](const Workflow& w) { return Json(w.dry_run); }},
      {"/inputs/0/name", [](const Workflow& w) { return Json(w.inputs.at(0).name); }},
      {"/inputs/0/type", [](const Workflow& w) { return Json(kind_text(w.inputs.at(0).type)); }},
      {"/inputs/0/required", [](const Workflow& w) { return Json(w.inputs.at(0).required); }},
      {"/inputs/0/default", [](const Workflow& w) { return opt(w.inputs.at(0).default_value); }},
      {"/inputs/0/description", [](const Workflow& w) { return opt(w.inputs.at(0).description); }},
      {"/inputs/0/options", [](const Workflow& w) { return opt(w.inputs.at(0).options); }},
      {"/inputs/1/type", [](const Workflow& w) { return Json(kind_text(w.inputs.at(1).type)); }},
      {"/inputs/1/sensitive", [](const Workflow& w) { return Json(w.inputs.at(1).sensitive); }},
      // The run history the window sent.
      {"/run_history/0/run_id", [](const Workflow& w) { return Json(w.run_history.at(0).run_id); }},
      {"/run_history/0/started_at", [](const Workflow& w) { return Json(stamp(w.run_history.at(0).started_at)); },
       Json("2024-03-01T08:00:00.250Z")},
      {"/run_history/0/finished_at", [](const Workflow& w) { return Json(stamp(w.run_history.at(0).finished_at)); }},
      {"/run_history/0/status", [](const Workflow& w) { return Json(status_text(w.run_history.at(0).status)); },
       Json("Error:boom")},
      {"/run_history/0/error", [](const Workflow& w) { return opt(w.run_history.at(0).error); }},
      {"/run_history/0/steps/0/step_id", [](const Workflow& w) { return Json(w.run_history.at(0).steps.at(0).step_id); }},
      {"/run_history/0/steps/0/started_at",
       [](const Workflow& w) { return Json(stamp(w.run_history.at(0).steps.at(0).started_at)); }},
      {"/run_history/0/steps/0/finished_at",
       [](const Workflow& w) { return Json(stamp(w.run_history.at(0).steps.at(0).finished_at)); },
       Json("2024-03-01T08:00:00.500Z")},
      {"/run_history/0/steps/0/status", [](const Workflow& w) { return Json(status_text(w.run_history.at(0).steps.at(0).status)); }},
      {"/run_history/0/steps/0/output_summary", [](const Workflow& w) { return opt(w.run_history.at(0).steps.at(0).output_summary); }},
      {"/run_history/0/variables_snapshot", [](const Workflow& w) { return map_json(w.run_history.at(0).variables_snapshot); }},
      // A step's own fields, and the tool action.
      {"/steps/0/id", [](const Workflow& w) { return Json(w.steps.at(0).id); }},
      {"/steps/0/name", [](const Workflow& w) { return Json(w.steps.at(0).name); }},
      {"/steps/0/description", [](const Workflow& w) { return Json(w.steps.at(0).description); }},
      {"/steps/0/capture", [](const Workflow& w) { return opt(w.steps.at(0).capture); }},
      {"/steps/0/timeout_secs", [](const Workflow& w) { return opt(w.steps.at(0).timeout_secs); }},
      {"/steps/0/on_error/retry/max", [](const Workflow& w) { return Json(w.steps.at(0).on_error.max); }},
      {"/steps/0/on_error/retry/backoff_ms", [](const Workflow& w) { return Json(w.steps.at(0).on_error.backoff_ms); }},
      {"/steps/0/on_error/retry/backoff_multiplier",
       [](const Workflow& w) { return Json(w.steps.at(0).on_error.backoff_multiplier); }},
      {"/steps/0/do/tool", [](const Workflow& w) { return Json(act<action::Tool>(w, 0).tool); }},
      {"/steps/0/do/with", [](const Workflow& w) { return act<action::Tool>(w, 0).with; }},
      // seq
      {"/steps/1/on_error", [](const Workflow& w) { return Json(w.steps.at(1).on_error.kind == OnError::Kind::Skip ? "skip" : "?"); }},
      {"/steps/1/do/seq/0/id", [](const Workflow& w) { return Json(act<action::Seq>(w, 1).steps.at(0).id); }},
      {"/steps/1/do/seq/0/do/sleep",
       [](const Workflow& w) { return Json(std::get<action::Sleep>(act<action::Seq>(w, 1).steps.at(0).action).seconds); }},
      // loop
      {"/steps/2/on_error/allow_codes/codes", [](const Workflow& w) { return Json(w.steps.at(2).on_error.codes); }},
      {"/steps/2/do/loop/for_each/items",
       [](const Workflow& w) { return Json{{"var", act<action::Loop>(w, 2).def.for_each->items.text}}; }},
      {"/steps/2/do/loop/for_each/as", [](const Workflow& w) { return Json(act<action::Loop>(w, 2).def.for_each->as); }},
      {"/steps/2/do/loop/repeat", [](const Workflow& w) { return opt(act<action::Loop>(w, 2).def.repeat); }},
      {"/steps/2/do/loop/until", [](const Workflow& w) { return Json(to_text(*act<action::Loop>(w, 2).def.until)); },
       Json("NotEmpty { not_empty: Var { var: \"it\" } }")},
      {"/steps/2/do/loop/max", [](const Workflow& w) { return Json(act<action::Loop>(w, 2).def.max); }},
      {"/steps/2/do/loop/do/0/do/break",
       [](const Workflow& w) { return Json(std::get<action::Break>(act<action::Loop>(w, 2).def.body.at(0).action).value); }},
      {"/steps/2/do/loop/do/1/do/continue",
       [](const Workflow& w) { return Json(std::get<action::Continue>(act<action::Loop>(w, 2).def.body.at(1).action).value); }},
      // if
      {"/steps/3/do/if/condition", [](const Workflow& w) { return Json(to_text(act<action::If>(w, 3).def.condition)); },
       Json("Gt { gt: [Var { var: \"n\" }, Lit(\"5\")] }")},
      {"/steps/3/do/if/then/0/id", [](const Workflow& w) { return Json(act<action::If>(w, 3).def.then_steps.at(0).id); }},
      {"/steps/3/do/if/else/0/id", [](const Workflow& w) { return Json(act<action::If>(w, 3).def.else_steps.at(0).id); }},
      // call
      {"/steps/4/do/call", [](const Workflow& w) { return Json(act<action::Call>(w, 4).workflow_id); }},
      {"/steps/4/do/with", [](const Workflow& w) { return act<action::Call>(w, 4).with; }},
      // wait
      {"/steps/5/do/wait", [](const Workflow& w) { return Json(act<action::Wait>(w, 5).prompt); }},
      {"/steps/5/do/auto/0/id", [](const Workflow& w) { return Json(act<action::Wait>(w, 5).auto_steps.at(0).id); }},
      // chat, every option
      {"/steps/6/do/chat", [](const Workflow& w) { return Json(act<action::Chat>(w, 6).message); }},
      {"/steps/6/do/with/agent_id", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.agent_id); }},
      {"/steps/6/do/with/screenshot", [](const Workflow& w) { return Json(act<action::Chat>(w, 6).with.screenshot); }},
      {"/steps/6/do/with/max_steps", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.max_steps); }},
      {"/steps/6/do/with/tools", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.tools); }},
      {"/steps/6/do/with/knowledge", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.knowledge); }},
      {"/steps/6/do/with/model", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.model); }},
      {"/steps/6/do/with/model_display", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.model_display); }},
      {"/steps/6/do/with/temperature", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.temperature); }},
      {"/steps/6/do/with/max_tokens", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.max_tokens); }},
      {"/steps/6/do/with/system_prompt", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.system_prompt); }},
      {"/steps/6/do/with/persona", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.persona); }},
      {"/steps/6/do/with/goal", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.goal); }},
      {"/steps/6/do/with/constraints", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.constraints); }},
      {"/steps/6/do/with/requirements", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.requirements); }},
      {"/steps/6/do/with/max_iterations", [](const Workflow& w) { return opt(act<action::Chat>(w, 6).with.max_iterations); }},
      // script, assert, mcp, custom
      {"/steps/7/do/script/runtime", [](const Workflow& w) { return Json(act<action::Script>(w, 7).def.runtime); }},
      {"/steps/7/do/script/code", [](const Workflow& w) { return Json(act<action::Script>(w, 7).def.code); }},
      {"/steps/7/do/script/cwd", [](const Workflow& w) { return opt(act<action::Script>(w, 7).def.cwd); }},
      {"/steps/8/do/assert/condition",
       [](const Workflow& w) { return Json(to_text(act<action::Assert>(w, 8).def.condition)); },
       Json("Equals { equals: [Var { var: \"page\" }, Lit(\"ok\")] }")},
      {"/steps/8/do/assert/message", [](const Workflow& w) { return opt(act<action::Assert>(w, 8).def.message); }},
      {"/steps/9/do/mcp/server", [](const Workflow& w) { return Json(act<action::Mcp>(w, 9).def.server); }},
      {"/steps/9/do/mcp/tool", [](const Workflow& w) { return Json(act<action::Mcp>(w, 9).def.tool); }},
      {"/steps/9/do/mcp/with", [](const Workflow& w) { return act<action::Mcp>(w, 9).def.with; }},
      {"/steps/10/do", [](const Workflow& w) { return act<action::Custom>(w, 10).value; }},
  };
}

TEST_F(RestartPaths, EveryFieldOfAWorkflowSavedFromTheWindowComesBackAfterARestart) {
  const Json helper = {{"id", "helper"}, {"name", "Helper"}, {"status", "Draft"},
                       {"steps", Json::parse(R"([{"id":"h","name":"h","do":{"sleep":1}}])")}};
  ASSERT_EQ(program->call("wf_save", {{"workflow", helper}})["saved"], true);
  const Json sent = Json::parse(kEveryField);
  const Json saved = program->call("wf_save", {{"workflow", sent}});
  ASSERT_EQ(saved["saved"], true) << saved.dump();
  const auto before = program->engine().store().get("every-field");
  ASSERT_TRUE(before);

  restart();

  const auto held = program->engine().store().get("every-field");
  ASSERT_TRUE(held) << "the saved definition did not load after the restart";
  Json listed;
  const Json answer = program->call("wf_list", Json::object());
  for (const Json& wf : answer["workflows"]) {
    if (wf["id"] == "every-field") listed = wf;
  }
  ASSERT_TRUE(listed.is_object());
  for (const auto& row : definition_rows()) {
    SCOPED_TRACE(row.pointer);
    const Json::json_pointer at(row.pointer);
    const Json expected = row.expected ? *row.expected : sent.at(at);
    EXPECT_EQ(row.held(*held), expected) << "held by the store after the restart";
    if (!row.expected) {
      EXPECT_EQ(listed.contains(at) ? listed.at(at) : Json("(missing)"), expected) << "in the window's list";
    }
  }
  // The save stamped the time of the edit; it too survives.
  EXPECT_EQ(held->updated_at, before->updated_at);
  EXPECT_TRUE(held->updated_at.has_value());
  EXPECT_EQ(listed["created_at"], "2024-03-01T00:00:00.123456789Z");
  EXPECT_EQ(*held, *before);

  // The list file's row of the workflow, read back by the next start.
  const auto rows = program->engine().store().list();
  const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "every-field"; });
  ASSERT_NE(row, rows.end());
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> summary = {
      {"name", {row->name, held->name}},
      {"status", {std::string(to_text(row->status)), "Ready"}},
      {"created_at", {stamp(row->created_at), "2024-03-01T00:00:00.123456789Z"}},
      {"updated_at", {stamp(row->updated_at), stamp(before->updated_at)}},
      {"step_count", {std::to_string(row->step_count), "11"}},
      {"last_run", {stamp(row->last_run), "2024-03-01T08:00:01Z"}},
      {"last_status", {row->last_status ? status_text(*row->last_status) : "none", "Error:boom"}},
  };
  for (const auto& [field, values] : summary) EXPECT_EQ(values.first, values.second) << "list row field " << field;
}

// ---- a run: its record, its events and its trace ---------------------------------------------------

const char* const kRuns = R"json({
  "id": "runs", "name": "跑一遍", "status": "Ready",
  "inputs": [{"name": "q", "type": "string", "required": true},
             {"name": "mode", "type": "enum", "options": ["fast", "slow"], "default": "fast"},
             {"name": "token", "type": "string", "required": true, "sensitive": true}],
  "steps": [
    {"id": "fetch", "name": "取", "capture": "page", "do": {"tool": "echo", "with": {"q": "{{inputs.q}}", "tok": "{{token}}"}}},
    {"id": "flaky", "name": "重试", "on_error": {"retry": {"max": 1, "backoff_ms": 1}}, "do": {"tool": "flaky", "with": {}}},
    {"id": "check", "name": "核对", "do": {"assert": {"condition": {"not_empty": {"var": "page"}}}}},
    {"id": "group", "name": "组", "do": {"seq": [{"id": "inner", "name": "内", "do": {"tool": "echo", "with": {"i": 1}}}]}},
    {"id": "branch", "name": "分支", "do": {"if": {"condition": {"equals": [{"var": "mode"}, "fast"]},
                                                   "then": [{"id": "fast", "name": "快", "do": {"sleep": 0.01}}]}}},
    {"id": "loop", "name": "循环", "do": {"loop": {"repeat": 2, "do": [{"id": "body", "name": "体", "do": {"tool": "echo", "with": {"i": "{{_index}}"}}}]}}},
    {"id": "sub", "name": "子", "do": {"call": "helper2", "with": {"inputs": {"a": "{{inputs.q}}"}}}},
    {"id": "note", "name": "记", "do": {"wait": "", "auto": [{"id": "auto1", "name": "自", "do": {"tool": "echo", "with": {"auto": true}}}]}},
    {"id": "bad", "name": "坏", "on_error": "skip", "do": {"tool": "boom", "with": {}}},
    {"id": "guard", "name": "守", "on_error": "skip", "do": {"assert": {"condition": {"equals": [{"var": "mode"}, "slow"]}, "message": "模式不对"}}},
    {"id": "odd", "name": "怪", "on_error": "skip", "do": {"odd": 1}}
  ]
})json";

const char* const kHelper2 = R"json({
  "id": "helper2", "name": "帮手", "status": "Ready", "inputs": [{"name": "a", "type": "string"}],
  "steps": [{"id": "h", "name": "h", "do": {"tool": "echo", "with": {"a": "{{a}}"}}}]
})json";

std::string event_status(const workflow::WorkflowEvent& e) {
  if (const auto* c = std::get_if<workflow::event::StepRunCompleted>(&e)) return status_text(c->status);
  return "";
}

TEST_F(RestartPaths, ARunsRecordEventsAndTraceReadBackStepByStepAfterARestart) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  const Json saved = program->call("wf_save", {{"workflow", Json::parse(kRuns)}});
  ASSERT_EQ(saved["saved"], true) << saved.dump();
  std::vector<workflow::WorkflowEvent> events;
  const auto completed = program->run("runs", {{"q", "hello"}, {"token", "tok-SECRET-1"}}, &events);
  const auto before = program->engine().store().get("runs");
  ASSERT_TRUE(before && !before->run_history.empty());

  restart();

  const auto after = program->engine().store().get("runs");
  ASSERT_TRUE(after && !after->run_history.empty());
  const workflow::RunRecord& run = after->run_history.front();
  EXPECT_EQ(run, before->run_history.front());

  // The run as a whole: the event, the record and the trace agree.
  EXPECT_EQ(completed.run_id, run.run_id);
  EXPECT_EQ(status_text(completed.status), "Error:some steps skipped");
  EXPECT_EQ(status_text(run.status), "Error:some steps skipped");
  EXPECT_FALSE(run.error.has_value());
  EXPECT_TRUE(run.finished_at.has_value());
  ASSERT_TRUE(std::holds_alternative<workflow::event::RunStarted>(events.front()));
  EXPECT_EQ(std::get<workflow::event::RunStarted>(events.front()).run_id, run.run_id);

  const Json traces = program->call("wf_trace_list", {{"workflowId", "runs"}, {"debug", false}});
  ASSERT_EQ(traces.size(), 1u);
  const Json& trace = traces[0];
  EXPECT_EQ(trace["run_id"], run.run_id);
  EXPECT_EQ(trace["status"], "completed_with_skips");
  EXPECT_EQ(trace["started_at"].get<std::string>().substr(0, 10), workflow::format_timestamp(run.started_at).substr(0, 10));

  // Each step: its record (in the order the steps ended), its completion event and its trace invocation.
  struct StepRow {
    std::string path;      // the record's step id
    std::string status;    // record status
    std::string summary;   // record output summary ("-" for none)
    std::string event;     // status of its step_run_completed
    std::string parent;    // the step id of the invocation it ran in
    Json inputs;           // as the trace recorded them
    std::string outcome;   // the trace's output, or "error: " and its error
    std::size_t attempts;  // tool attempts the trace recorded
    Json verification;     // null for none
  };
  const std::string skipped_bad = "Agent error: Tool 'boom' (坏): __EXIT_CODE:3__ boom failed (skipped)";
  const std::vector<StepRow> rows = {
      {"fetch", "Success", R"(tool_completed:{"q":"hello","tok":[redacted]})", "Success", "runs",
       {{"q", "hello"}, {"tok", "[redacted]"}}, R"(tool_completed:{"q":"hello","tok":[redacted]})", 1, nullptr},
      {"flaky", "Success", "tool_completed:second try", "Success", "runs", Json::object(), "tool_completed:second try", 2,
       nullptr},
      {"check", "Success", "assert_passed", "Success", "runs", Json::parse(R"({"assert":{"condition":{"not_empty":{"var":"page"}}}})"),
       "assert_passed", 0, {{"kind", "assert"}, {"passed", true}}},
      {"group/inner", "Success", R"(tool_completed:{"i":1})", "Success", "group", {{"i", 1}}, R"(tool_completed:{"i":1})", 1,
       nullptr},
      {"group", "Success", "seq_completed", "Success", "runs", Json::object(), "seq_completed", 0, nullptr},
      {"branch/fast", "Success", "slept 0.01s", "Success", "branch", {{"sleep", 0.01}}, "slept 0.01s", 0, nullptr},
      {"branch", "Success", "if_completed", "Success", "runs",
       {{"condition", Json::parse(R"({"equals":[{"var":"mode"},"fast"]})")}}, "if_completed", 0, nullptr},
      {"loop#0/body", "Success", R"(tool_completed:{"i":0})", "Success", "loop", {{"i", 0}}, R"(tool_completed:{"i":0})",
       1, nullptr},
      {"loop#1/body", "Success", R"(tool_completed:{"i":1})", "Success", "loop", {{"i", 1}}, R"(tool_completed:{"i":1})",
       1, nullptr},
      {"loop", "Success", "loop_completed", "Success", "runs",
       {{"for_each", nullptr}, {"repeat", 2}, {"until", nullptr}, {"max", 100}}, "loop_completed", 0, nullptr},
      {"sub/subcall-helper2/h", "Success", R"(tool_completed:{"a":"hello"})", "Success", "subcall-helper2",
       {{"a", "hello"}}, R"(tool_completed:{"a":"hello"})", 1, nullptr},
      {"sub/subcall-helper2", "Success", "seq_completed", "Success", "sub", Json::object(), "seq_completed", 0, nullptr},
      {"sub", "Success", "seq_completed", "Success", "runs", {{"inputs", {{"a", "hello"}}}}, "seq_completed", 0, nullptr},
      {"note/auto1", "Success", R"(tool_completed:{"auto":true})", "Success", "note", {{"auto", true}},
       R"(tool_completed:{"auto":true})", 1, nullptr},
      {"note", "Success", "wait_completed", "Success", "runs", {{"message", ""}}, "wait_completed", 0, nullptr},
      {"bad", "Skipped", "-", "Error:" + skipped_bad, "runs", Json::object(), "error: " + skipped_bad, 1, nullptr},
      {"guard", "Skipped", "-", "Error:Agent error: 模式不对", "runs",
       Json::parse(R"({"assert":{"condition":{"equals":[{"var":"mode"},"slow"]},"message":"模式不对"}})"),
       "error: Agent error: 模式不对", 0, {{"kind", "assert"}, {"passed", false}}},
      {"odd", "Skipped", "-", "Error:Agent error: custom step kind not yet supported", "runs", Json{{"odd", 1}},
       "error: Agent error: custom step kind not yet supported", 0, nullptr},
      {"runs", "Success", "seq_completed", "Success", "", Json::object(), "seq_completed", 0, nullptr},
  };
  ASSERT_EQ(run.steps.size(), rows.size());

  std::vector<std::string> completions;  // "step_id status", in order
  for (const auto& e : events) {
    if (const auto* c = std::get_if<workflow::event::StepRunCompleted>(&e)) completions.push_back(c->step_id + " " + event_status(e));
  }
  ASSERT_EQ(completions.size(), rows.size());

  // The trace's invocations by their id, and the step id of each.
  std::map<std::uint64_t, std::string> step_of;
  for (const Json& inv : trace["invocations"]) step_of[inv["id"].get<std::uint64_t>()] = inv["step_id"].get<std::string>();
  ASSERT_EQ(step_of.size(), rows.size());
  std::vector<Json> invocations;
  for (const auto& [id, step] : step_of) {
    invocations.push_back(program->call("wf_trace_read", {{"workflowId", "runs"}, {"runId", run.run_id}, {"debug", false},
                                                          {"invocationId", id}}));
  }
  std::map<std::string, std::size_t> seen;  // a step that ran twice is matched by its turn
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StepRow& row = rows[i];
    SCOPED_TRACE(row.path);
    const workflow::StepRunRecord& rec = run.steps[i];
    EXPECT_EQ(rec.step_id, row.path);
    EXPECT_EQ(status_text(rec.status), row.status);
    EXPECT_EQ(rec.output_summary.value_or("-"), row.summary);
    EXPECT_LE(rec.started_at, *rec.finished_at);
    const std::string own = row.path.substr(row.path.rfind('/') + 1);
    EXPECT_EQ(completions[i], own + " " + row.event);

    std::size_t turn = seen[own]++;
    const Json* inv = nullptr;
    for (const Json& candidate : invocations) {
      if (candidate["step_id"] == own && turn-- == 0) {
        inv = &candidate;
        break;
      }
    }
    ASSERT_NE(inv, nullptr) << "no trace invocation";
    const Json& parent_id = (*inv)["parent_id"];
    EXPECT_EQ(parent_id.is_null() ? std::string() : step_of.at(parent_id.get<std::uint64_t>()), row.parent);
    EXPECT_EQ((*inv)["status"], row.status == "Success" ? "success" : "error");
    EXPECT_EQ((*inv)["inputs"], row.inputs);
    const std::string outcome =
        (*inv)["output"].is_string() ? (*inv)["output"].get<std::string>() : "error: " + (*inv)["error"].get<std::string>();
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ((*inv)["attempts"].size(), row.attempts);
    EXPECT_EQ((*inv)["verification"], row.verification);
    EXPECT_EQ((*inv)["workflow_id"], own == "h" || own == "subcall-helper2" ? "helper2" : "runs");
  }
  // The retried tool's first attempt failed and was announced.
  const auto flaky = std::find_if(invocations.begin(), invocations.end(), [](const Json& i) { return i["step_id"] == "flaky"; });
  ASSERT_NE(flaky, invocations.end());
  const Json flaky_attempts = (*flaky)["attempts"];
  ASSERT_EQ(flaky_attempts.size(), 2u);
  EXPECT_EQ(flaky_attempts[0]["error"], "busy, try again");
  EXPECT_EQ(flaky_attempts[1]["output"], "second try");
  const bool retried = std::any_of(events.begin(), events.end(), [](const auto& e) {
    const auto* r = std::get_if<workflow::event::StepRunRetry>(&e);
    return r != nullptr && r->step_id == "flaky" && r->attempt == 1;
  });
  EXPECT_TRUE(retried);

  // What the run left in its variables: no sensitive input, no copy of its value.
  const Json snapshot = map_json(run.variables_snapshot);
  EXPECT_EQ(snapshot["inputs"], (Json{{"q", "hello"}, {"mode", "fast"}}));
  EXPECT_FALSE(snapshot.contains("token"));
  EXPECT_EQ(snapshot["page"], (Json{{"q", "hello"}, {"tok", "[敏感值]"}}));
  EXPECT_EQ(snapshot["_index"], 1);
  EXPECT_EQ(snapshot["q"], "hello");
  EXPECT_EQ(snapshot["mode"], "fast");
  const std::string file = velkor::testing::read_file(home.root() / "plugin" / "workflows" / "runs" / "workflow.json");
  EXPECT_EQ(file.find("tok-SECRET-1"), std::string::npos);
}

// ---- schedules and the schedule history -----------------------------------------------------------

TEST_F(RestartPaths, AScheduleAndItsFiringsHistoryReadBackAfterARestart) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kRuns)}})["saved"], true);
  const Json config = {{"cron", "0 9 * * 1"}, {"timezone", "Asia/Tokyo"}, {"enabled", false}, {"label", "周一"},
                       {"interval_minutes", 45}};
  const Json inputs = {{"q", "hello"}, {"token", "tok-SECRET-1"}, {"mode", "slow"}};
  EXPECT_EQ(program->call("wf_schedule_set", {{"id", "runs"}, {"config", config}, {"inputs", inputs},
                                              {"preserveSensitive", Json::array()}}),
            Json());
  // One firing, as the schedule's timer makes it, through the engine's own entry.
  program->schedules().fire("runs", inputs);
  const auto fired = program->scheduler().history().list();
  ASSERT_EQ(fired.size(), 1u);

  restart();

  const Json got = program->call("wf_schedule_get", {{"id", "runs"}});
  for (const auto& key : {"cron", "timezone", "enabled", "label", "interval_minutes"}) {
    EXPECT_EQ(got["config"][key], config[key]) << "schedule field " << key;
  }
  EXPECT_EQ(got["inputs"], (Json{{"q", "hello"}, {"mode", "slow"}}));
  EXPECT_EQ(got["sensitive_inputs"], Json::array({"token"}));
  EXPECT_EQ(got["eligible"], true);
  const auto wf = program->engine().store().get("runs");
  ASSERT_TRUE(wf && wf->schedule);
  EXPECT_EQ(wf->schedule->timezone, "Asia/Tokyo");
  EXPECT_EQ(wf->schedule->interval_minutes, 45u);
  EXPECT_EQ(wf->schedule->label, "周一");
  EXPECT_FALSE(wf->schedule->enabled);
  // The sealed value opens again in the next start, and never lay in the file in clear.
  EXPECT_EQ(program->scheduler().get_decoded_inputs("runs", wf->inputs).value(), std::optional<Json>(inputs));
  EXPECT_EQ(velkor::testing::read_file(home.root() / "data" / "schedules.json").find("tok-SECRET-1"), std::string::npos);

  // The firing's record, field by field, as the history page lists it and as it opens one.
  const Json page = program->call("wf_schedule_history_list", Json::object());
  ASSERT_EQ(page["runs"].size(), 1u) << page.dump();
  const Json listed = page["runs"][0];
  const workflow::ScheduleRunRecord& kept = fired.front();
  const workflow::RunRecord& engine_run = wf->run_history.front();
  EXPECT_EQ(listed["run_id"], kept.run_id);
  EXPECT_NE(kept.run_id, engine_run.run_id) << "the history keeps its own id for the firing";
  EXPECT_EQ(listed["workflow_id"], "runs");
  EXPECT_EQ(listed["workflow_title"], "跑一遍");
  EXPECT_EQ(listed["started_at"], workflow::format_timestamp(engine_run.started_at));
  EXPECT_EQ(listed["finished_at"], workflow::format_timestamp(*engine_run.finished_at));
  EXPECT_EQ(listed["status"], Json({{"Error", "some steps skipped"}}));
  EXPECT_EQ(listed["error"], nullptr);
  ASSERT_EQ(listed["steps"].size(), engine_run.steps.size());
  for (std::size_t i = 0; i < engine_run.steps.size(); ++i) {
    const auto& step = engine_run.steps[i];
    SCOPED_TRACE(step.step_id);
    EXPECT_EQ(listed["steps"][i]["step_id"], step.step_id);
    EXPECT_EQ(listed["steps"][i]["started_at"], workflow::format_timestamp(step.started_at));
    EXPECT_EQ(listed["steps"][i]["finished_at"], workflow::format_timestamp(*step.finished_at));
    EXPECT_EQ(listed["steps"][i].value("output_summary", "-"), step.output_summary.value_or("-"));
  }
  const std::vector<std::pair<std::string, std::string>> statuses = {
      {"branch", "Success"}, {"guard", "Success"}, {"bad", "Skipped"}, {"odd", "Skipped"}};
  for (const auto& [id, status] : statuses) {
    const auto at = std::find_if(listed["steps"].begin(), listed["steps"].end(), [&](const Json& s) { return s["step_id"] == id; });
    ASSERT_NE(at, listed["steps"].end()) << id;
    EXPECT_EQ((*at)["status"], status) << id;
  }
  // Step names by id, the nested ones and the called workflow's root included.
  const Json names = listed["step_names"];
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"fetch", "取"}, {"inner", "内"}, {"body", "体"}, {"auto1", "自"}, {"odd", "怪"}}) {
    EXPECT_EQ(names.value(id, "(missing)"), name) << id;
  }
  EXPECT_EQ(program->call("wf_schedule_history_get", {{"runId", kept.run_id}}), listed);
  EXPECT_EQ(velkor::testing::read_file(home.root() / "data" / "schedule_runs.json").find("tok-SECRET-1"), std::string::npos);
}


// Bringing the schedules back at a start edits no workflow: a scheduled workflow's definition file and the
// time the window shows it was last edited read after the restart as they did before.
TEST_F(RestartPaths, AScheduledWorkflowReadsAsItWasLastEditedAfterARestart) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kRuns)}})["saved"], true);
  // Disabled, so that no timer waits on the system clock meanwhile; the restore sets it again all the same.
  const Json config = {{"cron", "0 9 * * 1"}, {"timezone", "UTC"}, {"enabled", false}, {"label", "周一"}};
  ASSERT_EQ(program->call("wf_schedule_set", {{"id", "runs"}, {"config", config},
                                              {"inputs", {{"q", "hello"}, {"token", "tok-SECRET-5"}}},
                                              {"preserveSensitive", Json::array()}}),
            Json());
  const auto listed = [&] {
    const Json answer = program->call("wf_list", Json::object());
    for (const Json& wf : answer["workflows"]) {
      if (wf["id"] == "runs") return wf;
    }
    return Json();
  };
  const fs::path file = home.root() / "plugin" / "workflows" / "runs" / "workflow.json";
  const Json shown = listed();
  ASSERT_TRUE(shown.contains("updated_at")) << shown.dump();
  const std::string definition = velkor::testing::read_file(file);

  restart();

  ASSERT_EQ(program->call("wf_schedule_get", {{"id", "runs"}})["config"]["label"], "周一") << "the schedule did not come back";
  const Json after = listed();
  EXPECT_EQ(after["updated_at"], shown["updated_at"]) << "the window shows the start as an edit";
  EXPECT_EQ(after["schedule"], shown["schedule"]);
  EXPECT_TRUE(velkor::testing::read_file(file) == definition) << "the start wrote the definition again";
}

// A schedule the start cannot set again (its inputs no longer fit the workflow, or a step now waits for a
// person) is no longer listed as bound, while the workflow keeps its own copy and the dialog its settings.
TEST_F(RestartPaths, AScheduleTheStartCannotRestoreIsNotListedAsBound) {
  struct Case {
    std::string why;
    std::function<void(Json&)> edit;  // of the saved workflow, as the window saves it
  };
  const std::vector<Case> cases = {
      {"an input it stores is no longer declared", [](Json& wf) { wf["inputs"] = Json::array(); }},
      {"a step now waits for a person",
       [](Json& wf) { wf["steps"].push_back({{"id", "ok"}, {"name", "确认"}, {"do", {{"wait", "确认无误？"}}}}); }},
  };
  const auto listed = [&](const std::string& id) {
    const Json answer = program->call("wf_list", Json::object());
    Json row;
    for (const Json& wf : answer["workflows"]) {
      if (wf["id"] == id) row = wf;
    }
    const auto& bound = answer["scheduled"];
    return std::pair{row, std::find(bound.begin(), bound.end(), Json(id)) != bound.end()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
    // Disabled, so that no timer waits on the system clock; bound all the same.
    const Json config = {{"cron", "0 9 * * 1"}, {"timezone", "UTC"}, {"enabled", false}, {"label", "周一"}};
    ASSERT_EQ(program->call("wf_schedule_set", {{"id", "helper2"}, {"config", config}, {"inputs", {{"a", "x"}}},
                                                {"preserveSensitive", Json::array()}}),
              Json());
    auto [row, bound] = listed("helper2");
    ASSERT_TRUE(bound);
    c.edit(row);
    ASSERT_EQ(program->call("wf_save", {{"workflow", row}})["saved"], true);

    restart();

    const auto [after, still_bound] = listed("helper2");
    EXPECT_FALSE(still_bound) << "the list claims a schedule nothing fires";
    EXPECT_EQ(after["schedule"], row["schedule"]) << "the workflow lost its own copy";
    EXPECT_EQ(program->call("wf_schedule_get", {{"id", "helper2"}})["config"]["label"], "周一");
    EXPECT_FALSE(program->scheduler().get_schedule("helper2").has_value());
    program->call("wf_schedule_remove", {{"id", "helper2"}});
  }
}

// A scheduled run that fails, through the engine's own entry: the log tells it once, and the history
// keeps the engine's record of it.
TEST_F(RestartPaths, AFailedScheduledRunIsLoggedOnceAndRecorded) {
  const Json fails = {{"id", "fails"}, {"name", "会失败"}, {"status", "Draft"},
                      {"steps", Json::parse(R"([{"id":"b","name":"坏","do":{"tool":"boom","with":{}}}])")}};
  ASSERT_EQ(program->call("wf_save", {{"workflow", fails}})["saved"], true);
  velkor::testing::LogCapture logs;
  program->schedules().fire("fails", Json::object());

  std::vector<std::string> told;
  for (const auto& m : logs.messages("ERROR")) {
    if (m.starts_with("[Scheduler] Cron-triggered workflow fails failed: ")) told.push_back(m);
  }
  EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  const auto history = program->scheduler().history().list();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.front().status.kind, workflow::RunStatus::Kind::Error);
  const auto& steps = history.front().steps;
  const auto bad = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.step_id == "b"; });
  ASSERT_NE(bad, steps.end());
  EXPECT_EQ(bad->status.kind, workflow::StepRunStatus::Kind::Error);
}

// One step of the canvas's own code, run by one of the page scripts beside this test on `input`.
Json canvas_page(const fs::path& folder, const std::string& script, const std::string& mode, const Json& input);

// A schedule saved from the window fires after a restart: the next start reads the schedules file, opens
// the sealed input again and fires at the stored time, and the real engine runs the workflow; the firing's
// history record, the run's record and its trace all say what the schedule asked for.
TEST_F(RestartPaths, AScheduleSavedFromTheWindowFiresAfterARestart) {
  schedule_clock.hold_sleepers();
  restart(&schedule_clock);
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kRuns)}})["saved"], true);
  const Json config = {{"cron", "0 9 * * *"}, {"timezone", "UTC"}, {"enabled", true}, {"label", "每天"}};
  const Json inputs = {{"q", "hello"}, {"token", "tok-SECRET-3"}, {"mode", "slow"}};
  EXPECT_EQ(program->call("wf_schedule_set", {{"id", "runs"}, {"config", config}, {"inputs", inputs},
                                              {"preserveSensitive", Json::array()}}),
            Json());
  ASSERT_TRUE(timer_waits(1));
  EXPECT_TRUE(program->scheduler().history().list().empty()) << "nothing fires before its time";

  restart(&schedule_clock);
  ASSERT_EQ(program->scheduler().list_schedules().size(), 1u) << "the schedule did not come back";
  std::vector<workflow::WorkflowEvent> events;
  const auto completed = restored_schedule_fires(events);
  ASSERT_TRUE(completed);
  const auto history = program->scheduler().history().list();
  ASSERT_EQ(history.size(), 1u);
  const auto wf = program->engine().store().get("runs");
  ASSERT_TRUE(wf && !wf->run_history.empty());
  const workflow::RunRecord& run = wf->run_history.front();
  EXPECT_EQ(run.run_id, completed->run_id);

  const workflow::ScheduleRunRecord& fired = history.front();
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows = {
      {"workflow_id", {fired.workflow_id, "runs"}},
      {"workflow_title", {fired.workflow_title, "跑一遍"}},
      {"started_at", {workflow::format_timestamp(fired.started_at), workflow::format_timestamp(run.started_at)}},
      {"finished_at", {fired.finished_at ? workflow::format_timestamp(*fired.finished_at) : "none",
                       run.finished_at ? workflow::format_timestamp(*run.finished_at) : "(run unfinished)"}},
      {"status", {status_text(fired.status), "Error:some steps skipped"}},
      {"error", {fired.error.value_or("none"), "none"}},
      {"steps", {std::to_string(fired.steps.size()), std::to_string(run.steps.size())}},
      {"run status", {status_text(run.status), "Error:some steps skipped"}},
  };
  for (const auto& [field, values] : rows) EXPECT_EQ(values.first, values.second) << field;
  // The inputs the schedule stored, the sealed one opened and masked wherever the run shows it.
  const Json snapshot = map_json(run.variables_snapshot);
  EXPECT_EQ(snapshot["inputs"], (Json{{"q", "hello"}, {"mode", "slow"}}));
  EXPECT_FALSE(snapshot.contains("token"));
  const auto fetch = std::find_if(run.steps.begin(), run.steps.end(), [](const auto& r) { return r.step_id == "fetch"; });
  ASSERT_NE(fetch, run.steps.end());
  EXPECT_EQ(fetch->output_summary.value_or(""), R"(tool_completed:{"q":"hello","tok":[redacted]})");
  const Json traces = program->call("wf_trace_list", {{"workflowId", "runs"}, {"debug", false}});
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0]["run_id"], run.run_id);
  EXPECT_EQ(traces[0]["status"], "completed_with_skips");
  const fs::path trace_dir = home.root() / "plugin" / "workflows" / ".editor-runs" / "runs" / "normal" / run.run_id;
  for (const auto& entry : fs::directory_iterator(trace_dir)) {
    EXPECT_EQ(velkor::testing::read_file(entry.path()).find("tok-SECRET-3"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(velkor::testing::read_file(home.root() / "data" / "schedules.json").find("tok-SECRET-3"), std::string::npos);
  restart();
}

// The sign-in a designer schedules with the password the user typed into a request for sensitive input;
// the workflow does not mark the input sensitive.
const char* const kSignIn = R"json({
  "id": "sign-in", "name": "登录", "status": "Ready",
  "inputs": [{"name": "password", "type": "string", "required": true},
             {"name": "user", "type": "string", "required": true}],
  "steps": [
    {"id": "login", "name": "登", "do": {"tool": "echo", "with": {"user": "{{inputs.user}}", "password": "{{inputs.password}}"}}},
    {"id": "length", "name": "长", "do": {"tool": "measure", "with": {"text": "{{password}}"}}}
  ]
})json";

class YesToEverySchedule final : public ScheduleConfirmer {
 public:
  bool confirm(const ScheduleProposal&, const ScheduleCall&) override { return true; }
};

// schedule_cron as the registry hands it a call of the designer's: the password in the arguments, its
// placeholder in the arguments the model wrote. The schedules file keeps it sealed, the window's dialog
// names it only, and after a restart the firing's run signs in with it while the run's record, trace and
// the schedule's history keep it as a sensitive input.
TEST_F(RestartPaths, AScheduledSensitiveAnswerReachesItsRunsAndNothingKeepsItInClear) {
  constexpr std::string_view kPassword = "Tr0ub4dor-7781";
  schedule_clock.hold_sleepers();
  restart(&schedule_clock);
  auto wf = workflow::read_workflow(std::string_view(kSignIn));
  ASSERT_TRUE(wf) << wf.error().to_string();
  ASSERT_TRUE(program->engine().store().save(*wf));
  const Json add{{"action", "add"}, {"workflow_id", "sign-in"}, {"cron", "0 9 * * *"}, {"timezone", "UTC"},
                 {"inputs", {{"password", kPassword}, {"user", "ann"}}}};
  Json written = add;
  written["inputs"]["password"] = "[[sensitive-input:a1]]";
  YesToEverySchedule yes;
  auto added = handle_schedule_tool(program->schedules(), &yes, add, ScheduleCall{.shown_arguments = written});
  ASSERT_TRUE(added && added->success) << (added ? added->error.value_or("") : added.error());

  const auto holds_password = [&](const fs::path& file) {
    return velkor::testing::read_file(file).find(kPassword) != std::string::npos;
  };
  const fs::path schedules_file = home.root() / "data" / "schedules.json";
  EXPECT_FALSE(holds_password(schedules_file));
  ASSERT_TRUE(timer_waits(1));

  restart(&schedule_clock);
  EXPECT_FALSE(holds_password(schedules_file)) << "the restore wrote the password in clear";
  const Json got = program->call("wf_schedule_get", {{"id", "sign-in"}});
  EXPECT_EQ(got["inputs"], (Json{{"user", "ann"}}));
  EXPECT_EQ(got["sensitive_inputs"], Json::array({"password"}));
  std::vector<workflow::WorkflowEvent> events;
  const auto completed = restored_schedule_fires(events);
  ASSERT_TRUE(completed);

  const auto stored = program->engine().store().get("sign-in");
  ASSERT_TRUE(stored && !stored->run_history.empty());
  const workflow::RunRecord& run = stored->run_history.front();
  EXPECT_EQ(status_text(run.status), "Success");
  EXPECT_EQ(map_json(run.variables_snapshot)["inputs"], (Json{{"user", "ann"}}));
  std::map<std::string, std::string> outputs;
  for (const auto& step : run.steps) outputs[step.step_id] = step.output_summary.value_or("");
  EXPECT_EQ(outputs["length"], "tool_completed:" + std::to_string(kPassword.size())) << "the step got another value";
  EXPECT_EQ(outputs["login"].find(kPassword), std::string::npos) << outputs["login"];
  const fs::path trace_dir = home.root() / "plugin" / "workflows" / ".editor-runs" / "sign-in" / "normal" / run.run_id;
  ASSERT_TRUE(fs::is_directory(trace_dir));
  for (const auto& entry : fs::directory_iterator(trace_dir)) EXPECT_FALSE(holds_password(entry.path())) << entry.path();
  for (const auto& file : {home.root() / "plugin" / "workflows" / "sign-in" / "workflow.json",
                           home.root() / "data" / "schedule_runs.json", schedules_file}) {
    EXPECT_FALSE(holds_password(file)) << file;
  }
  for (const auto& e : events) EXPECT_EQ(dump_compact(workflow::to_value(e)).find(kPassword), std::string::npos);
  restart();
}

// The same schedule with an empty answer: it hides nothing, so the firing's run keeps every empty text its
// steps answer as they answered it.
TEST_F(RestartPaths, AScheduledEmptySensitiveAnswerMasksNothingInItsRunsRecord) {
  schedule_clock.hold_sleepers();
  restart(&schedule_clock);
  auto wf = workflow::read_workflow(std::string_view(kSignIn));
  ASSERT_TRUE(wf) << wf.error().to_string();
  wf->steps[0].action = workflow::action::Tool{"echo", Json{{"user", "{{inputs.user}}"}, {"note", ""}}};
  ASSERT_TRUE(program->engine().store().save(*wf));
  const Json add{{"action", "add"}, {"workflow_id", "sign-in"}, {"cron", "0 9 * * *"}, {"timezone", "UTC"},
                 {"inputs", {{"password", ""}, {"user", "ann"}}}};
  Json written = add;
  written["inputs"]["password"] = "[[sensitive-input:a1]]";
  YesToEverySchedule yes;
  auto added = handle_schedule_tool(program->schedules(), &yes, add, ScheduleCall{.shown_arguments = written});
  ASSERT_TRUE(added && added->success) << (added ? added->error.value_or("") : added.error());
  ASSERT_TRUE(timer_waits(1));
  restart(&schedule_clock);
  ASSERT_EQ(program->call("wf_schedule_get", {{"id", "sign-in"}})["sensitive_inputs"], Json::array({"password"}));
  std::vector<workflow::WorkflowEvent> events;
  ASSERT_TRUE(restored_schedule_fires(events));

  const auto stored = program->engine().store().get("sign-in");
  ASSERT_TRUE(stored && !stored->run_history.empty());
  const workflow::RunRecord& run = stored->run_history.front();
  EXPECT_EQ(status_text(run.status), "Success");
  std::map<std::string, std::string> outputs;
  for (const auto& step : run.steps) outputs[step.step_id] = step.output_summary.value_or("");
  EXPECT_EQ(outputs["login"], R"(tool_completed:{"user":"ann","note":""})");
  EXPECT_EQ(outputs["length"], "tool_completed:0");
  EXPECT_EQ(map_json(run.variables_snapshot)["inputs"], (Json{{"user", "ann"}})) << "the answer is kept out still";
  // The schedule's history keeps the firing's steps as the run's record has them.
  const auto history = program->scheduler().history().list();
  ASSERT_EQ(history.size(), 1u);
  std::map<std::string, std::string> listed;
  for (const auto& step : history.front().steps) listed[step.step_id] = step.output_summary.value_or("");
  EXPECT_EQ(listed, outputs);
  restart();
}

// ---- a secret the input checks refuse ---------------------------------------------------------------

constexpr std::string_view kSecretCode = "Tr0ub4dor-7781";

// A vault opened by one of the codes it lists; the code is declared sensitive, or held as the user's answer
// to a request for sensitive input.
std::string vault_workflow(bool sensitive, const std::string& options) {
  return R"json({"id": "vault", "name": "开", "status": "Ready",
    "inputs": [{"name": "code", "type": "enum", "required": true, "sensitive": )json" +
         std::string(sensitive ? "true" : "false") + R"json(, "options": )json" + options + R"json(}],
    "steps": [{"id": "open", "name": "开", "do": {"tool": "echo", "with": {"code": "{{inputs.code}}"}}}]})json";
}

// The files under the home that hold the secret code, but for the copies the store keeps of the vault's
// earlier definitions, which list it among the codes the vault took then.
std::vector<std::string> files_holding_code(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("workflow.") && name != "workflow.json") continue;
    if (entry.is_regular_file() && velkor::testing::read_file(entry.path()).find(kSecretCode) != std::string::npos)
      out.push_back(fs::relative(entry.path(), home).string());
  }
  return out;
}

// The window's run and the schedule dialog refuse a sensitive code that is not among the listed ones by
// the input's name and the codes it takes; the code itself reaches neither the window, the log nor a file.
TEST_F(RestartPaths, TheWindowsRefusalOfASecretCodeNamesItMasked) {
  velkor::testing::LogCapture logs;
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(vault_workflow(true, R"(["alpha", "beta"])"))}})["saved"], true);
  const std::string refused = "Agent error: 输入 'code': 值 '[敏感值]' 不在档位列表 [alpha, beta]";
  const Json inputs = {{"code", kSecretCode}};
  EXPECT_EQ(program->refusal("wf_run", {{"id", "vault"}, {"inputs", inputs}, {"fresh", true}}), refused);
  const Json config = {{"cron", "0 9 * * *"}, {"timezone", "UTC"}, {"enabled", false}};
  EXPECT_EQ(program->refusal("wf_schedule_set", {{"id", "vault"}, {"config", config}, {"inputs", inputs},
                                                 {"preserveSensitive", Json::array()}}),
            refused);
  EXPECT_EQ(logs.matching(std::string(kSecretCode)), std::vector<std::string>{});
  EXPECT_EQ(files_holding_code(home.root()), std::vector<std::string>{});
}

// A schedule stores a code the vault then stops listing: its firing is refused, and the next start cannot
// set it again. The refusal names the code masked in the history row the window lists, in the log and in
// every file, whether the workflow declares the code sensitive or the user gave it as a sensitive answer.
class ScheduledSecretRefusal : public RestartPaths, public ::testing::WithParamInterface<bool> {};

TEST_P(ScheduledSecretRefusal, NamesTheCodeMaskedInTheHistoryTheLogAndTheFiles) {
  const bool declared_sensitive = GetParam();
  velkor::testing::LogCapture logs;
  schedule_clock.hold_sleepers();
  restart(&schedule_clock);
  const std::string listing = R"([")" + std::string(kSecretCode) + R"(", "beta"])";
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(vault_workflow(declared_sensitive, listing))}})["saved"], true);
  const Json inputs = {{"code", kSecretCode}};
  if (declared_sensitive) {
    const Json config = {{"cron", "0 9 * * *"}, {"timezone", "UTC"}, {"enabled", true}};
    ASSERT_EQ(program->call("wf_schedule_set", {{"id", "vault"}, {"config", config}, {"inputs", inputs},
                                                {"preserveSensitive", Json::array()}}),
              Json());
  } else {
    const Json add{{"action", "add"}, {"workflow_id", "vault"}, {"cron", "0 9 * * *"}, {"timezone", "UTC"}, {"inputs", inputs}};
    Json written = add;
    written["inputs"]["code"] = "[[sensitive-input:a1]]";
    YesToEverySchedule yes;
    // A held answer that is not among the codes is refused to the model as to the window.
    Json wrong = add;
    wrong["inputs"]["code"] = std::string(kSecretCode) + "-x";
    auto refused = handle_schedule_tool(program->schedules(), &yes, wrong, ScheduleCall{.shown_arguments = written});
    ASSERT_TRUE(refused && !refused->success);
    EXPECT_EQ(refused->error.value_or(""), "Agent error: 输入 'code': 值 '[敏感值]' 不在档位列表 [" + std::string(kSecretCode) + ", beta]");
    auto added = handle_schedule_tool(program->schedules(), &yes, add, ScheduleCall{.shown_arguments = written});
    ASSERT_TRUE(added && added->success) << (added ? added->error.value_or("") : added.error());
  }
  ASSERT_TRUE(timer_waits(1));
  // The vault is given new codes; the schedule's timer still carries the old one.
  auto wf = program->engine().store().get("vault");
  ASSERT_TRUE(wf);
  wf->inputs[0].options = std::vector<std::string>{"beta", "gamma"};
  ASSERT_TRUE(program->engine().store().save(*wf));

  schedule_clock.advance(std::chrono::hours(21));
  ASSERT_TRUE(timer_waits(2)) << "the firing never ended";
  const std::string refused = "Agent error: 输入 'code': 值 '[敏感值]' 不在档位列表 [beta, gamma]";
  const Json page = program->call("wf_schedule_history_list", Json::object());
  ASSERT_EQ(page["runs"].size(), 1u) << page.dump();
  EXPECT_EQ(page["runs"][0]["error"], refused);
  EXPECT_EQ(page["runs"][0]["status"], Json({{"Error", refused}}));
  EXPECT_EQ(logs.matching(refused).size(), 1u) << "the refused firing is logged";

  restart(&schedule_clock);
  EXPECT_FALSE(program->scheduler().get_schedule("vault").has_value()) << "the start set the refused schedule again";
  EXPECT_EQ(logs.matching(std::string(kSecretCode)), std::vector<std::string>{});
  EXPECT_EQ(files_holding_code(home.root()), std::vector<std::string>{});
  restart();
}

INSTANTIATE_TEST_SUITE_P(Codes, ScheduledSecretRefusal, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "declared" : "held"); });

// ---- a debug run: its steps, its events and its trace ---------------------------------------------

const char* const kDebugged = R"json({
  "id": "dbg", "name": "调试", "status": "Ready",
  "inputs": [{"name": "q", "type": "string", "required": true},
             {"name": "token", "type": "string", "required": true, "sensitive": true}],
  "steps": [
    {"id": "s1", "name": "取", "capture": "page", "do": {"tool": "echo", "with": {"q": "{{inputs.q}}", "tok": "{{token}}", "v": "{{v}}"}}},
    {"id": "group", "name": "组", "do": {"seq": [{"id": "inner", "name": "内", "do": {"tool": "echo", "with": {"i": 1}}}]}},
    {"id": "after", "name": "后", "do": {"tool": "echo", "with": {"after": true}}}
  ]
})json";

// A debug run from the editor up to a step: the steps it ran reach its events and its trace, field by
// field; while it waits at its target nothing else starts, and the window's stop ends it as a cancelled
// debug run. After a restart the trace reads back the same, and the stored workflow never saw the run.
TEST_F(RestartPaths, ADebugRunsStepsReachItsEventsAndTraceAndTheWindowsStopEndsIt) {
  const Json wf = Json::parse(kDebugged);
  ASSERT_EQ(program->call("wf_save", {{"workflow", wf}})["saved"], true);
  auto sub = program->engine().events().subscribe();
  // The editor holds a changed last step: the run uses the editor's steps, not the stored ones.
  Json steps = wf["steps"];
  steps[2]["do"]["with"] = {{"after", "edited"}};
  const Json request = {{"workflow_id", "dbg"}, {"steps", steps}, {"selected_step_id", "group"}, {"mode", "through"},
                        {"variables", {{"v", 7}}}, {"runtime_inputs", {{"q", "hello"}, {"token", "tok-SECRET-2"}}}};
  const Json started = program->call("wf_debug_run", {{"request", request}});
  ASSERT_TRUE(started.contains("run_id")) << started.dump();
  const std::string run_id = started["run_id"];

  // The run's events up to the pause after its target.
  std::vector<workflow::WorkflowEvent> events;
  ASSERT_TRUE(collect_until<workflow::event::StepRunPaused>(sub, events)) << "the debug run never paused at its target";

  // Held at its target, it holds the system: the window's gate, another debug run, a run and the lease.
  EXPECT_EQ(program->call("wf_gate_status", Json::object()),
            (Json{{"locked", true}, {"reason", "workflow"}, {"owner", "ui"}, {"workflow_id", "dbg"}}));
  EXPECT_EQ(program->refusal("wf_debug_run", {{"request", request}}), kBusyText);
  EXPECT_EQ(program->refusal("wf_run", {{"id", "dbg"}, {"inputs", {{"q", "x"}, {"token", "y"}}}}), kBusyText);
  EXPECT_FALSE(program->gate().try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "probe"));
  const Json running = program->call("wf_trace_list", {{"workflowId", "dbg"}, {"debug", true}});
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["run_id"], run_id);
  EXPECT_EQ(running[0]["status"], "paused");
  // As the canvas's trace list shows it: every status in the page's words.
  const Json shown = canvas_page(home.root(), "canvas_runs_page.mjs", "traces", {{"traces", running}});
  ASSERT_TRUE(shown.is_array() && shown.size() == 1u) << shown.dump();
  EXPECT_EQ(shown[0]["run"], "已暂停");
  ASSERT_FALSE(shown[0]["steps"].empty());
  for (const Json& step : shown[0]["steps"]) {
    const std::string text = step.get<std::string>();
    EXPECT_TRUE(text == "成功" || text == "执行中") << text;
  }
  EXPECT_EQ(running[0]["source"]["mode"], "through");
  EXPECT_EQ(running[0]["source"]["selected_step_id"], "group");

  // The window's stop, as the workflow page's stop button sends it.
  EXPECT_EQ(program->call("wf_stop", {{"id", "dbg"}}), Json("ok"));
  const auto completed = collect_until<workflow::event::RunCompleted>(sub, events);
  program->tasks().join_all();
  ASSERT_TRUE(completed) << "the stopped debug run never ended";
  EXPECT_EQ(program->refusal("wf_debug_control", {{"workflowId", "dbg"}, {"runId", run_id}, {"action", "resume"}}),
            "debug_session_not_active");
  EXPECT_TRUE(program->gate().try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, "probe"))
      << "the lease is free once the debug run has ended";

  // The events the canvas follows the run by: its id is the one the command answered, from start to end.
  ASSERT_TRUE(std::holds_alternative<workflow::event::RunStarted>(events.front()));
  EXPECT_EQ(std::get<workflow::event::RunStarted>(events.front()).run_id, run_id);
  EXPECT_EQ(completed->run_id, run_id);
  EXPECT_EQ(status_text(completed->status), "Cancelled");
  std::vector<std::string> steps_seen;  // "started|completed <step> <status>" in order
  for (const auto& e : events) {
    if (const auto* b = std::get_if<workflow::event::StepRunStarted>(&e)) steps_seen.push_back("started " + b->step_id);
    if (const auto* c = std::get_if<workflow::event::StepRunCompleted>(&e))
      steps_seen.push_back("completed " + c->step_id + " " + status_text(c->status));
    if (const auto* p = std::get_if<workflow::event::StepRunPaused>(&e)) steps_seen.push_back("paused " + p->step_id + " " + p->reason);
  }
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"started dbg", "started s1", "completed s1 Success", "started group",
                                                  "started inner", "completed inner Success", "completed group Success",
                                                  "paused group debug_after_step",
                                                  "completed dbg Error:Agent error: debug_cancelled"}));

  // The trace, as the canvas lists and opens it, before and after a restart.
  const auto read_trace = [&] {
    const Json listed = program->call("wf_trace_list", {{"workflowId", "dbg"}, {"debug", true}});
    std::vector<Json> invocations;
    if (listed.size() == 1) {
      for (const Json& inv : listed[0]["invocations"]) {
        invocations.push_back(program->call(
            "wf_trace_read", {{"workflowId", "dbg"}, {"runId", run_id}, {"debug", true}, {"invocationId", inv["id"]}}));
      }
    }
    return std::pair{listed, invocations};
  };
  const auto [ended, invocations] = read_trace();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["run_id"], run_id);
  EXPECT_EQ(ended[0]["status"], "cancelled");
  EXPECT_EQ(ended[0]["error"], "Agent error: debug_cancelled") << "the stop reached the debug run as its own cancel";
  EXPECT_TRUE(ended[0]["finished_at"].is_string());
  struct InvocationRow {
    std::string step;
    std::string parent;
    std::string status;
    Json inputs;
    Json output;  // null for none
    Json error;   // null for none
  };
  const std::vector<InvocationRow> rows = {
      {"dbg", "", "error", Json::object(), nullptr, "Agent error: debug_cancelled"},
      {"s1", "dbg", "success", {{"q", "hello"}, {"tok", "[redacted]"}, {"v", 7}},
       R"(tool_completed:{"q":"hello","tok":[redacted],"v":7})", nullptr},
      {"group", "dbg", "success", Json::object(), "seq_completed", nullptr},
      {"inner", "group", "success", {{"i", 1}}, R"(tool_completed:{"i":1})", nullptr},
  };
  ASSERT_EQ(invocations.size(), rows.size());
  std::map<std::uint64_t, std::string> step_of;
  for (const Json& inv : invocations) step_of[inv["id"].get<std::uint64_t>()] = inv["step_id"];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].step);
    const Json& inv = invocations[i];
    EXPECT_EQ(inv["step_id"], rows[i].step);
    EXPECT_EQ(inv["parent_id"].is_null() ? std::string() : step_of[inv["parent_id"].get<std::uint64_t>()], rows[i].parent);
    EXPECT_EQ(inv["status"], rows[i].status);
    EXPECT_EQ(inv["inputs"], rows[i].inputs);
    EXPECT_EQ(inv["output"], rows[i].output);
    EXPECT_EQ(inv["error"], rows[i].error);
    EXPECT_EQ(inv["workflow_id"], "dbg");
  }
  // The editor's steps ran, not the stored ones; the variables the editor gave were there.
  EXPECT_EQ(invocations[0]["definition"]["do"]["seq"][2]["do"]["with"], (Json{{"after", "edited"}}));
  EXPECT_EQ(invocations[1]["variables_before"]["v"], 7);
  EXPECT_EQ(invocations[1]["variables_before"]["token"], "[redacted]");

  const auto stored = program->engine().store().get("dbg");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->run_history.empty()) << "a debug run leaves the stored workflow as it was";
  EXPECT_EQ(stored->steps.at(2), workflow::read_workflow(wf)->steps.at(2));

  restart();
  const auto [again, again_invocations] = read_trace();
  EXPECT_EQ(again, ended);
  EXPECT_EQ(again_invocations, invocations);
  EXPECT_TRUE(program->call("wf_trace_list", {{"workflowId", "dbg"}, {"debug", false}}).empty());
  const std::string index = velkor::testing::read_file(home.root() / "plugin" / "workflows" / ".editor-runs" / "dbg" /
                                                        "debug" / run_id / "index.json");
  EXPECT_EQ(index.find("tok-SECRET-2"), std::string::npos);
}


// A debugged step names a plain variable, in a tool's parameters or in a loop's until condition. The
// editor's request without a test value for it fails the step with the message asking for one (the tool
// never runs); with the value the step runs with it filled in. A run of the stored workflow is not held to
// it: the placeholder of a longer text stays as written, and the loop ends at its bound.
TEST_F(RestartPaths, ADebuggedStepAsksForTheTestValueItLacks) {
  const Json wf = Json::parse(R"json({"id": "needs", "name": "缺值", "status": "Ready",
    "steps": [{"id": "s1", "name": "取", "do": {"tool": "echo", "with": {"n": "v{{ wn }}"}}},
              {"id": "l1", "name": "等完", "do": {"loop": {"until": {"not_empty": {"var": "done"}}, "max": 2,
                                                        "do": [{"id": "b1", "name": "歇", "do": {"sleep": 0.01}}]}}}]})json");
  ASSERT_EQ(program->call("wf_save", {{"workflow", wf}})["saved"], true);
  struct Case {
    std::string step;  // the debugged step
    Json variables;    // the editor's test values; null: none given
    std::string status;
    Json output;
    Json error;
  };
  const std::vector<Case> cases = {
      {"s1", nullptr, "error", nullptr,
       "Agent error: missing_test_variable: /do/with/n: wn; supply a value or choose execution data"},
      {"s1", Json{{"wn", 123}}, "success", R"(tool_completed:{"n":"v123"})", nullptr},
      {"l1", nullptr, "error", nullptr,
       "Agent error: missing_test_variable: /do/loop/until/not_empty/var: done; supply a value or choose execution data"},
      {"l1", Json{{"done", "yes"}}, "success", "loop_until_met", nullptr},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.variables.dump());
    Json request = {{"workflow_id", "needs"}, {"steps", wf["steps"]}, {"selected_step_id", c.step}, {"mode", "node"}};
    if (!c.variables.is_null()) request["variables"] = c.variables;
    const Json started = program->call("wf_debug_run", {{"request", request}});
    ASSERT_TRUE(started.contains("run_id")) << started.dump();
    program->tasks().join_all();
    const std::string run_id = started["run_id"];
    seen.insert(run_id);
    Json listed;
    for (const Json& run : program->call("wf_trace_list", {{"workflowId", "needs"}, {"debug", true}})) {
      if (run["run_id"] == run_id) listed = run;
    }
    ASSERT_TRUE(listed.is_object()) << "the debug run is not in the trace list";
    EXPECT_EQ(listed["status"], c.status);
    Json invocation_id;
    for (const Json& inv : listed["invocations"]) {
      if (inv["step_id"] == c.step) invocation_id = inv["id"];
    }
    const Json step = program->call(
        "wf_trace_read", {{"workflowId", "needs"}, {"runId", run_id}, {"debug", true}, {"invocationId", invocation_id}});
    EXPECT_EQ(step["step_id"], c.step);
    EXPECT_EQ(step["status"], c.status);
    EXPECT_EQ(step["output"], c.output);
    EXPECT_EQ(step["error"], c.error);
  }
  EXPECT_EQ(seen.size(), cases.size());

  const auto done = program->run("needs", Json::object());
  EXPECT_EQ(status_text(done.status), "Success");
  const auto stored = program->engine().store().get("needs");
  ASSERT_TRUE(stored && !stored->run_history.empty());
  const auto& records = stored->run_history[0].steps;
  const auto s1 = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.step_id.ends_with("s1"); });
  ASSERT_NE(s1, records.end());
  EXPECT_EQ(s1->output_summary, R"(tool_completed:{"n":"v{{ wn }}"})");
}

// ---- a scoped edit: proposed by the model, applied by the canvas, saved -----------------------------

const char* const kEdited = R"json({
  "id": "edit", "name": "改一改", "status": "Ready", "inputs": [{"name": "city", "type": "string"}],
  "steps": [
    {"id": "fetch", "name": "取", "capture": "page", "do": {"tool": "echo", "with": {"city": "{{inputs.city}}"}}},
    {"id": "each", "name": "每个", "on_error": "skip",
     "do": {"loop": {"repeat": 2, "do": [{"id": "body", "name": "体", "do": {"tool": "echo", "with": {"i": "{{_index}}"}}}]}}},
    {"id": "tail", "name": "尾", "do": {"sleep": 1}}
  ]
})json";

// One step of the canvas's own code, run by one of the page scripts beside this test on `input`.
Json canvas_page(const fs::path& folder, const std::string& script, const std::string& mode, const Json& input) {
  const fs::path in = folder / ("canvas-" + mode + ".json");
  EXPECT_TRUE(write_file_atomic(in, input.dump()));
  const fs::path source = velkor::testing::source_dir();
  EXPECT_TRUE(fs::exists(source / "frontend" / "node_modules" / "vite")) << "run npm ci in frontend/";
  auto ran = run_capture(SpawnOptions{.program = "node",
                                      .args = {(source / "tests" / "wfengine" / script).string(),
                                               (source / "frontend").string(), mode, in.string()},
                                      .cwd = folder,
                                      .out = Stdio::Pipe,
                                      .err = Stdio::Pipe},
                         std::chrono::minutes(2));
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().to_string());
  if (!ran || !ran->status.success()) return Json();
  auto parsed = parse_json(ran->out);
  EXPECT_TRUE(parsed) << ran->out;
  return parsed ? *parsed : Json();
}

// One step of the canvas's own scoped-edit code (tests/wfengine/scoped_edit_page.mjs).
Json canvas_step(const fs::path& folder, const std::string& mode, const Json& input) {
  return canvas_page(folder, "scoped_edit_page.mjs", mode, input);
}

// A workflow the designing agent wrote by hand (its definition and its row in the list file, without
// times, as its instructions have it) beside one saved from the window, listed after the next start: the
// saved one's row shows its age, the other's shows none rather than a date it does not have.
TEST_F(RestartPaths, TheWorkflowListShowsNoAgeForAWorkflowWithoutTimes) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  const fs::path root = home.root() / "plugin" / "workflows";
  fs::create_directories(root / "by-hand");
  ASSERT_TRUE(write_file_atomic(root / "by-hand" / "workflow.json",
                                R"({"id": "by-hand", "name": "手写", "status": "Draft", "steps": []})"));
  auto index = parse_json(read_file_bytes(root / "index.json").value());
  ASSERT_TRUE(index && index->is_array());
  index->push_back({{"id", "by-hand"}, {"name", "手写"}, {"status", "Draft"}, {"step_count", 0}});
  ASSERT_TRUE(write_file_atomic(root / "index.json", index->dump(2)));

  restart();
  const Json answer = program->call("wf_list", Json::object());
  ASSERT_EQ(answer["workflows"].size(), 2u) << answer.dump();
  const Json* saved = nullptr;
  for (const Json& w : answer["workflows"]) {
    if (w["id"] == "helper2") saved = &w;
    if (w["id"] == "by-hand") {
      EXPECT_FALSE(w.contains("updated_at")) << w.dump();
    }
  }
  ASSERT_NE(saved, nullptr);
  const auto updated = workflow::parse_timestamp((*saved)["updated_at"].get<std::string>());
  ASSERT_TRUE(updated);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (*updated + std::chrono::hours(2)).time_since_epoch()).count();

  const Json rows = canvas_page(home.root(), "workflow_list_page.mjs", "ages", {{"answer", answer}, {"now_ms", now_ms}});
  ASSERT_TRUE(rows.is_array() && rows.size() == 2u) << rows.dump();
  for (const Json& row : rows) {
    EXPECT_EQ(row["age"], Json(row["id"] == "helper2" ? "2 小时前" : "")) << row.dump();
  }
}

// The canvas builds a scoped-edit request from the workflow the window listed, the real command asks the
// model, the canvas checks and applies the proposal and saves the document; after a restart the stored
// workflow holds the proposed steps, their children kept from the tree, everything else as it was.
TEST_F(RestartPaths, AScopedEditTheCanvasAppliesIsStoredAsTheModelProposedIt) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kEdited)}})["saved"], true);
  Json listed;
  const Json all = program->call("wf_list", Json::object());
  for (const Json& wf : all["workflows"]) {
    if (wf["id"] == "edit") listed = wf;
  }
  ASSERT_TRUE(listed.is_object());
  const Json built = canvas_step(home.root(), "request",
                                 {{"workflow", listed}, {"selected", {"fetch", "each"}}, {"instruction", "取得更新鲜，循环三次"},
                                  {"request_id", "req-9"}});
  ASSERT_EQ(built["ok"], true) << built.dump();

  // The model bound to the workflow role, on loopback; its answer names a wrong id for the first step and
  // sends the loop with its children list empty, as the request asks.
  velkor::testing::MockModelServer model;
  const std::string config = "model = \"m1\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
                             "base_url = \"" + model.base_url() + "\"\n\n[[providers.models]]\nid = \"m1\"\n";
  velkor::testing::MockAnswer proposal;
  proposal.text = {R"({"summary":"更新鲜，三次","updates":[)"
                   R"({"step_id":"fetch","step":{"id":"wrong","name":"取新","capture":"page","timeout_secs":20,"do":{"tool":"echo","with":{"city":"{{inputs.city}}","fresh":true}}}},)"
                   R"({"step_id":"each","step":{"id":"each","name":"每个","on_error":"skip","do":{"loop":{"repeat":3,"do":[]}}}}]})"};
  model.push(velkor::testing::WireProtocol::ChatCompletions,
             velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(proposal)));
  CommandRegistry editor;
  scoped_edit::register_scoped_edit_commands(
      editor, scoped_edit::ScopedEditDeps{
                  .workflow_client = [config]() -> std::expected<std::shared_ptr<const llm::ApiClient>, std::string> {
                    auto client = llm::ClientFactory::from_text(config).create_client_for("local", "m1");
                    if (!client) return std::unexpected(client.error().to_string());
                    return std::shared_ptr<const llm::ApiClient>(*client);
                  },
                  .tool_definitions = [this] { return tools->get_schemas(); },
                  .emit = [](std::string_view, const Json&) {}});
  auto answer = editor.invoke("wf_propose_scoped_edit", {{"request", built["request"]}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["base_revision"], built["request"]["base_revision"]);

  const Json applied = canvas_step(home.root(), "apply", {{"workflow", listed}, {"request", built["request"]}, {"answer", *answer}});
  ASSERT_EQ(applied["check"], (Json{{"ok", true}})) << applied.dump();
  const Json saved = program->call("wf_save", {{"workflow", applied["document"]}});
  ASSERT_EQ(saved["saved"], true) << saved.dump();

  restart();
  const auto stored = program->engine().store().get("edit");
  ASSERT_TRUE(stored);
  const Json doc = workflow::to_value(*stored);
  const Json sent = Json::parse(kEdited);
  struct Row {
    const char* pointer;
    Json expected;
  };
  const std::vector<Row> rows = {
      {"/steps/0/id", "fetch"},
      {"/steps/0/name", "取新"},
      {"/steps/0/timeout_secs", 20},
      {"/steps/0/capture", "page"},
      {"/steps/0/do/with", {{"city", "{{inputs.city}}"}, {"fresh", true}}},
      {"/steps/1/id", "each"},
      {"/steps/1/on_error", "skip"},
      {"/steps/1/do/loop/repeat", 3},
      {"/steps/1/do/loop/do", sent["steps"][1]["do"]["loop"]["do"]},
      {"/steps/2", sent["steps"][2]},
      {"/inputs/0/name", "city"},
      {"/name", "改一改"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pointer);
    const Json::json_pointer at(row.pointer);
    ASSERT_TRUE(doc.contains(at)) << doc.dump();
    const Json held = doc.at(at);
    // The store writes a step's defaults out in full; compare what was sent.
    if (held.is_object() && row.expected.is_object()) {
      for (const auto& [k, v] : row.expected.items()) EXPECT_EQ(held.value(k, Json()), v) << k;
    } else if (held.is_array() && row.expected.is_array()) {
      ASSERT_EQ(held.size(), row.expected.size());
      for (std::size_t i = 0; i < held.size(); ++i) {
        for (const auto& [k, v] : row.expected[i].items()) EXPECT_EQ(held[i].value(k, Json()), v) << i << " " << k;
      }
    } else {
      EXPECT_EQ(held, row.expected);
    }
  }
  EXPECT_EQ(stored->steps.size(), 3u);
}

// ---- the native check: from the command to the canvas's problem list ------------------------------

// The window's check of a workflow with several findings of one kind on one step and several without a
// step: the command's report carries each finding with its place, in the order the page reads them
// (the step checks' errors, their warnings, then the call checks), and the canvas's own problem list,
// given that report, shows every one of them once, on its step and field, with the validator's text.
TEST_F(RestartPaths, EveryFindingOfTheNativeCheckReachesTheCanvasProblemList) {
  const Json wf = Json::parse(R"json({"id": "checked", "name": "查验", "status": "Draft",
    "inputs": [{"name": "unused1"}, {"name": "unused2"}],
    "steps": [
      {"id": "m", "name": "服务", "do": {"mcp": {"server": "", "tool": ""}}},
      {"id": "d", "name": "一", "do": {"tool": "echo", "with": {"q": "{{inputs.zeta}}"}}},
      {"id": "d", "name": "二", "do": {"tool": "echo", "with": {"q": "{{inputs.alpha}}"}}},
      {"id": "c", "name": "子", "do": {"call": "nowhere", "with": {}}}
    ]})json");
  const Json report = program->call("wf_validate", {{"workflow", wf}});
  struct Row {
    std::string severity;
    Json step_id;
    Json field_path;
    std::string code;
    std::string category;
    std::string detail;
    Json subject;  // null: the finding has none
  };
  const std::vector<Row> rows = {
      {"error", "m", "/do/mcp/server", "required", "missing", "Mcp step '服务': server 不能为空", nullptr},
      {"error", "m", "/do/mcp/tool", "required", "missing", "Mcp step '服务': tool 不能为空", nullptr},
      {"error", "d", "/id", "step_id", "structure", "重复的步骤 ID: 'd'", nullptr},
      {"error", nullptr, "/inputs", "input_reference", "variable", "未声明的输入引用 {{inputs.alpha}}（请在 workflow.inputs 声明）", "alpha"},
      {"error", nullptr, "/inputs", "input_reference", "variable", "未声明的输入引用 {{inputs.zeta}}（请在 workflow.inputs 声明）", "zeta"},
      {"warning", nullptr, "/inputs", "unused_input", "variable", "输入 unused1 已声明但未被任何步骤引用", "unused1"},
      {"warning", nullptr, "/inputs", "unused_input", "variable", "输入 unused2 已声明但未被任何步骤引用", "unused2"},
      {"error", "c", "/do/call", "call_target", "invalid", "Call step '子': 目标工作流 'nowhere' 不存在", nullptr},
  };
  EXPECT_EQ(report["passed"], false);
  Json errors = Json::array(), warnings = Json::array();
  for (const Row& r : rows) (r.severity == "error" ? errors : warnings).push_back(r.detail);
  EXPECT_EQ(report["errors"], errors);
  EXPECT_EQ(report["warnings"], warnings);
  ASSERT_EQ(report["diagnostics"].size(), rows.size()) << report.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.detail);
    Json expected = {{"code", r.code},         {"severity", r.severity}, {"category", r.category},
                     {"step_id", r.step_id},   {"field_path", r.field_path}, {"detail", r.detail}};
    if (!r.subject.is_null()) expected["subject"] = r.subject;
    EXPECT_EQ(report["diagnostics"][i], expected);
  }

  // The canvas's problem list from the same report: each finding once, where the report puts it.
  const Json problems = canvas_page(home.root(), "canvas_checks_page.mjs", "problems", {{"workflow", wf}, {"report", report}});
  ASSERT_TRUE(problems.is_array()) << problems.dump();
  std::vector<Json> native;
  for (const Json& p : problems) {
    if (p.value("native", false)) native.push_back(p);
  }
  ASSERT_EQ(native.size(), rows.size()) << problems.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.detail);
    const Json& p = native[i];
    EXPECT_EQ(p["code"], r.code);
    EXPECT_EQ(p["severity"], r.severity);
    EXPECT_EQ(p.value("stepId", Json(nullptr)), r.step_id);
    // The inspector names its fields by dotted paths: the pointer "/do/mcp/server" is the field "do.mcp.server".
    Json field = nullptr;
    if (!r.field_path.is_null()) {
      std::string dotted = r.field_path.get<std::string>().substr(1);
      std::replace(dotted.begin(), dotted.end(), '/', '.');
      field = dotted;
    }
    EXPECT_EQ(p.value("field", Json(nullptr)), field);
    EXPECT_EQ(p["shown"], r.detail);
  }
}

// A scheduled run opened from its history on the canvas: every step it ran shows its status on its own
// node, those inside containers, loops and called workflows as much as the top-level ones, each named as
// the canvas names it.
TEST_F(RestartPaths, AScheduledRunsRecordShowsOnTheCanvasStepByStep) {
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHelper2)}})["saved"], true);
  ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kRuns)}})["saved"], true);
  const Json inputs = {{"q", "hello"}, {"token", "tok-SECRET-4"}, {"mode", "fast"}};
  EXPECT_EQ(program->call("wf_schedule_set", {{"id", "runs"},
                                              {"config", {{"cron", "0 9 * * 1"}, {"timezone", "UTC"}, {"enabled", false}}},
                                              {"inputs", inputs},
                                              {"preserveSensitive", Json::array()}}),
            Json());
  program->schedules().fire("runs", inputs);
  const auto fired = program->scheduler().history().list();
  ASSERT_EQ(fired.size(), 1u);
  const Json record = program->call("wf_schedule_history_get", {{"runId", fired.front().run_id}});
  ASSERT_TRUE(record.contains("steps")) << record.dump();

  const Json shown = canvas_page(home.root(), "canvas_runs_page.mjs", "replay", {{"record", record}});
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"fetch", "completed"}, {"group", "completed"}, {"inner", "completed"}, {"fast", "completed"},
      {"loop", "completed"},  {"body", "completed"},  {"sub", "completed"},   {"h", "completed"},
      {"auto1", "completed"}, {"bad", "skipped"},     {"odd", "skipped"}};
  for (const auto& [id, state] : nodes) EXPECT_EQ(shown["statuses"].value(id, "(none)"), state) << id;
  for (const auto& [id, state] : shown["statuses"].items()) {
    EXPECT_EQ(id.find_first_of("/#"), std::string::npos) << "a status on no node of the canvas: " << id;
  }
  const Json& log = shown["log"];
  for (const char* line : {"完成 · 内", "完成 · 体", "完成 · 自", "完成 · 快"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), Json(line)), log.end()) << line << " in " << log.dump();
  }
}

// ---- a run the program died with ------------------------------------------------------------------

const char* const kHeld = R"json({
  "id": "held", "name": "停住", "status": "Ready", "run_history": [], "inputs": [],
  "steps": [
    {"id": "s1", "name": "一", "do": {"tool": "hold", "with": {}}},
    {"id": "s2", "name": "二", "do": {"tool": "echo", "with": {"n": 2}}},
    {"id": "s3", "name": "三", "do": {"tool": "hold_again", "with": {}}}
  ]
})json";

// A workflow whose first and last tools wait for the test. The run is started and paused from the window
// while its first step works, so it stands paused before its second step; the folder copied then is what
// a program killed during that pause (a crash, a logout, a power cut: no stop of its own ran) leaves for
// its next start.
class DiedWithARun : public RestartPaths {
 protected:
  DiedWithARun() {
    tools::ToolRegistry registry;
    registry.register_tool(tool("echo", [](const Json& args) { return tools::success_result(dump_compact(args)); }));
    // Answers the length of its text, so a test sees the value a step got where the run masks the value.
    registry.register_tool(tool("measure", [](const Json& args) {
      return tools::success_result(std::to_string(args.value("text", std::string()).size()));
    }));
    registry.register_tool(tool("hold", [this](const Json&) -> tools::ToolOutcome {
      ++held;
      if (!first.wait()) return std::unexpected(std::string("never released"));
      return tools::success_result("first done");
    }));
    registry.register_tool(tool("hold_again", [this](const Json&) -> tools::ToolOutcome {
      if (!last.wait()) return std::unexpected(std::string("never released"));
      return tools::success_result("last done");
    }));
    tools = std::make_shared<const tools::ToolRegistry>(std::move(registry));
    restart();
  }
  ~DiedWithARun() override { program.reset(); }

  // Runs "held" from the window and pauses it from the window during its first step; returns once the run
  // stands paused.
  void run_and_pause() {
    ASSERT_EQ(program->call("wf_save", {{"workflow", Json::parse(kHeld)}})["saved"], true);
    auto sub = program->engine().events().subscribe();
    ASSERT_EQ(program->call("wf_run", {{"id", "held"}, {"inputs", Json::object()}, {"fresh", true}}), Json("started"));
    ASSERT_TRUE(first.wait_arrived());
    EXPECT_EQ(program->call("wf_pause", {{"id", "held"}}), Json());
    first.release();
    std::vector<workflow::WorkflowEvent> events;
    const auto paused = collect_until<workflow::event::StepRunPaused>(sub, events);
    ASSERT_TRUE(paused) << "the run never paused";
    EXPECT_EQ(paused->step_id, "s2");
    // The trace tells the pause just after the event.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (trace_status() != "paused" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(trace_status(), "paused");
  }

  // The newest run record of a workflow as wf_list answers it: what the canvas reads to label its run button.
  static Json last_run_of(Program& p, const std::string& id) {
    const Json listed = p.call("wf_list", Json::object());
    for (const Json& wf : listed["workflows"]) {
      if (wf["id"] == id) return wf["run_history"].empty() ? Json() : wf["run_history"][0];
    }
    return Json();
  }

  std::string trace_status() {
    const Json traces = program->call("wf_trace_list", {{"workflowId", "held"}, {"debug", false}});
    return traces.size() == 1 ? traces[0].value("status", "") : "(" + std::to_string(traces.size()) + " traces)";
  }

  // The folder as it stands now, started on by a new program: the running one is left as it is, as if
  // it had died this moment.
  std::unique_ptr<Program> start_on_a_copy() {
    std::error_code ec;
    fs::copy(home.root(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return std::make_unique<Program>(copy.path(), tools);
  }

  velkor::testing::Gate first;
  velkor::testing::Gate last;
  std::atomic<int> held{0};
  velkor::testing::TempDir copy;
};

// The trace of a run the program died with read "已暂停" (or "执行中") on the canvas for ever: nothing
// ever finished it. The next start ends it as interrupted, with the step that was under way.
TEST_F(DiedWithARun, ItsTraceReadsInterruptedAfterTheNextStart) {
  run_and_pause();
  const Json paused = program->call("wf_trace_list", {{"workflowId", "held"}, {"debug", false}});
  const std::string run_id = paused[0]["run_id"];

  auto next = start_on_a_copy();
  program.reset();  // the one that "died": its own stop is no part of what the copy holds

  const Json traces = next->call("wf_trace_list", {{"workflowId", "held"}, {"debug", false}});
  ASSERT_EQ(traces.size(), 1u);
  const Json& run = traces[0];
  EXPECT_EQ(run["run_id"], run_id);
  EXPECT_EQ(run["status"], "interrupted");
  EXPECT_TRUE(run["finished_at"].is_string()) << run.dump();
  // The root sequence was open (interrupted now), its first step had ended.
  std::map<std::string, std::string> statuses;
  for (const Json& row : run["invocations"]) {
    statuses[row["step_id"].get<std::string>()] = row["status"].get<std::string>();
    const Json inv = next->call("wf_trace_read",
                                {{"workflowId", "held"}, {"runId", run_id}, {"debug", false}, {"invocationId", row["id"]}});
    EXPECT_EQ(inv["status"], row["status"]) << row.dump();
    EXPECT_EQ(inv["finished_at"], row["finished_at"]) << row.dump();
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"held", "interrupted"}, {"s1", "success"}}));
  EXPECT_EQ(run["invocations"][0]["finished_at"], run["finished_at"]);

  const Json shown = canvas_page(copy.path(), "canvas_runs_page.mjs", "traces", {{"traces", traces}});
  ASSERT_TRUE(shown.is_array() && shown.size() == 1u) << shown.dump();
  EXPECT_EQ(shown[0]["run"], "已中断");
  EXPECT_EQ(shown[0]["steps"], (Json{"已中断", "成功"}));

  // A later start has nothing left to end and leaves the trace as it is.
  next.reset();
  next = std::make_unique<Program>(copy.path(), tools);
  EXPECT_EQ(next->call("wf_trace_list", {{"workflowId", "held"}, {"debug", false}}), traces);
}

// A paused run's record said "Running" until the run ended: the canvas, whose run button reads "续跑" only
// for a last run that is paused, offered "运行", and after a death during the pause the next start took
// the run for one cut off while running. The record reads "Paused" while the run stands, with the step it
// had done, goes back to "Running" when it is resumed, and a run the program died with during its pause
// is resumed by the canvas's "续跑" from where it stood.
TEST_F(DiedWithARun, APausedRunIsStoredPausedAndResumesAfterTheNextStart) {
  run_and_pause();
  const auto last_run = [](Program& p) { return last_run_of(p, "held"); };
  // What the canvas reads to label its run button.
  const Json paused = last_run(*program);
  EXPECT_EQ(paused["status"], "Paused") << paused.dump();
  ASSERT_EQ(paused["steps"].size(), 1u) << paused.dump();
  EXPECT_EQ(paused["steps"][0]["step_id"], "s1");
  EXPECT_EQ(paused["steps"][0]["status"], "Success");
  const std::string paused_run = paused["run_id"];

  auto next = start_on_a_copy();

  // Resumed where it runs: the record is running again while its last step works, and ends as a success.
  {
    auto sub = program->engine().events().subscribe();
    EXPECT_EQ(program->call("wf_resume", {{"id", "held"}}), Json());
    ASSERT_TRUE(last.wait_arrived());
    EXPECT_EQ(last_run(*program)["status"], "Running");
    last.release();
    std::vector<workflow::WorkflowEvent> events;
    const auto done = collect_until<workflow::event::RunCompleted>(sub, events);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.kind, workflow::RunStatus::Kind::Success);
    program->tasks().join_all();
  }
  program.reset();

  // The copy, as the program that died left it: the run stays paused, not taken for one cut off running.
  EXPECT_EQ(last_run(*next)["status"], "Paused");
  EXPECT_EQ(last_run(*next)["run_id"], paused_run);
  // "续跑": the canvas runs a last run that did not fail with fresh false.
  auto sub = next->engine().events().subscribe();
  EXPECT_EQ(next->call("wf_run", {{"id", "held"}, {"inputs", Json::object()}, {"fresh", false}}), Json("started"));
  std::vector<workflow::WorkflowEvent> events;
  const auto done = collect_until<workflow::event::RunCompleted>(sub, events);
  ASSERT_TRUE(done);
  next->tasks().join_all();
  EXPECT_EQ(done->status.kind, workflow::RunStatus::Kind::Success);
  std::vector<std::string> started;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<workflow::event::StepRunStarted>(&e)) started.push_back(s->step_id);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"held", "s2", "s3"}));
  EXPECT_EQ(held.load(), 1) << "the step done before the pause ran again";
  const Json resumed = last_run(*next);
  EXPECT_NE(resumed["run_id"], paused_run);
  std::vector<std::string> steps;
  for (const Json& step : resumed["steps"]) steps.push_back(step["step_id"].get<std::string>() + " " + step["status"].dump());
  EXPECT_EQ(steps, (std::vector<std::string>{"s1 \"Success\"", "s2 \"Success\"", "s3 \"Success\"", "held \"Success\""}));
}

// A wait step's prompt pauses the run as a pause from the window does, and its record says so too.
TEST_F(DiedWithARun, AWaitStepsPromptStoresTheRunPaused) {
  const Json wf = {{"id", "asks"}, {"name", "问"}, {"status", "Ready"}, {"run_history", Json::array()}, {"inputs", Json::array()},
                   {"steps", Json::parse(R"([{"id": "s1", "name": "一", "do": {"tool": "echo", "with": {"n": 1}}},
                                              {"id": "ask", "name": "问", "do": {"wait": "看一眼再继续"}},
                                              {"id": "s3", "name": "三", "do": {"tool": "echo", "with": {"n": 3}}}])")}};
  ASSERT_EQ(program->call("wf_save", {{"workflow", wf}})["saved"], true);
  auto sub = program->engine().events().subscribe();
  ASSERT_EQ(program->call("wf_run", {{"id", "asks"}, {"inputs", Json::object()}, {"fresh", true}}), Json("started"));
  std::vector<workflow::WorkflowEvent> events;
  const auto paused = collect_until<workflow::event::StepRunPaused>(sub, events);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->reason, "看一眼再继续");
  const Json waiting = last_run_of(*program, "asks");
  EXPECT_EQ(waiting["status"], "Paused") << waiting.dump();
  ASSERT_EQ(waiting["steps"].size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting["steps"][0]["step_id"], "s1");

  EXPECT_EQ(program->call("wf_resume", {{"id", "asks"}}), Json());
  const auto done = collect_until<workflow::event::RunCompleted>(sub, events);
  ASSERT_TRUE(done);
  program->tasks().join_all();
  EXPECT_EQ(done->status.kind, workflow::RunStatus::Kind::Success);
  EXPECT_EQ(last_run_of(*program, "asks")["status"], "Success");
}

}  // namespace
}  // namespace velkor::wfengine
