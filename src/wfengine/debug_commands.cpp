/*
 * Turns the two debug commands into work on a debug session. debug_run validates the request,
 * takes the execution lease, prepares a session and hands the run to a host thread, so the caller
 * gets the run id while the run goes on. WindowDebugHost supplies the engine side of this, and its
 * execute is called back from that thread. Both commands share one session table, through which
 * wf_debug_control finds the run.
 */
#include "wfengine/debug_commands.hpp"

#include <mutex>

#include "core/automation_gate.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "wfengine/engine_runs.hpp"
#include "wfengine/written_answer.hpp"
#include "workflow/answers.hpp"

namespace velkor::wfengine {

namespace {

// The request as the window sends it; the command reads it (object or array form).
struct DebugRequestArg {
  static constexpr std::string_view kCommandTypeName = "DebugRequest";
  Json value;
  // Stores the JSON as it came, so that read_debug_request judges its shape and words the error.
  friend void from_json(const Json& j, DebugRequestArg& a) { a.value = j; }
};

struct DebugRunArgs {
  DebugRequestArg request;
  static constexpr auto kArgs = std::tuple{command_arg("request", &DebugRunArgs::request)};
};

struct DebugControlArgs {
  std::string workflowId;
  std::string runId;
  std::string action;
  static constexpr auto kArgs =
      std::tuple{command_arg("workflowId", &DebugControlArgs::workflowId),
                 command_arg("runId", &DebugControlArgs::runId), command_arg("action", &DebugControlArgs::action)};
};

using RunStarted = Written<workflow::DebugRunStarted, "WfDebugRunStarted">;

// A bad request or a busy host is turned away before the lease is taken. From then on the lease is
// a local object, so an early return gives it up.
std::expected<RunStarted, std::string> debug_run(DebugRunHost& host,
                                                 const std::shared_ptr<workflow::DebugSessions>& sessions,
                                                 const Json& raw) {
  auto request = workflow::read_debug_request(raw);
  if (!request) return std::unexpected(request.error());
  // Asked before the lease, so an active run is answered with the busy text and not with the
  // gate's refusal.
  if (host.busy()) return std::unexpected(std::string(kBusyText));
  auto lease = host.acquire_lease();
  if (!lease) return std::unexpected(lease.error());
  // Must precede the option reads below: the session is prepared with the tool schemas the host
  // holds at that moment.
  host.refresh_runtime();
  workflow::DebugPrepareOptions options;
  options.tool_definitions = host.tool_definitions();
  options.config = host.config_source();
  options.knowledge_root = host.knowledge_root();
  auto session = workflow::prepare_debug(*request, host.store(), *sessions, options);
  if (!session) return std::unexpected(session.error());  // the lease goes back here
  const std::string run_id = (*session)->run_id();
  // The host joins its jobs before it goes away, so the job holds it by address: a shared reference
  // released last on the job's own thread would make the host join itself.
  host.launch([host = &host, sessions, session = *session, lease = std::move(*lease)]() mutable {
    auto result = workflow::run_debug(session, *sessions,
                                      [&](workflow::RunRequest r) { return host->execute(std::move(r)); },
                                      workflow::RunRequest{});
    // The command has answered long before this point, so the log is where this function leaves a
    // failure.
    if (!result) VLOG_INFO("[workflow] debug run {} ended: {}", session->run_id(), result.error().to_string());
    // Gives the lease up as soon as the run is over, without waiting for the job object to be
    // destroyed.
    lease.reset();
  });
  return RunStarted{{run_id}};
}

// acquire_lease and execute run on different threads, the command's and the job's; mutex_ guards
// the owner name that passes between them.
class WindowDebugHost final : public DebugRunHost {
 public:
  explicit WindowDebugHost(WindowRunDeps deps) : deps_(std::move(deps)) {}

  bool busy() override {
    return deps_.engine->active_run_info().has_value() || deps_.signals.execution_stage() != kStageIdle;
  }
  std::expected<std::shared_ptr<void>, std::string> acquire_lease() override {
    auto lease = acquire_execution_body_with_owner(deps_.gate, "wf_debug_run");
    if (!lease) return std::unexpected(lease.error());
    // The job is stored in a std::function, which needs copyable captures. Shared ownership
    // provides that, and the lease ends with the last holder.
    auto held = std::make_shared<std::pair<AutomationLease, std::string>>(std::move(*lease));
    {
      std::lock_guard lock(mutex_);
      owner_ = held->second;
    }
    // The void pointer keeps the original deleter, so the pair and the lease in it are destroyed
    // properly.
    return std::shared_ptr<void>(held);
  }
  void refresh_runtime() override {
    if (deps_.bind) deps_.bind(*deps_.engine);
  }
  const workflow::WorkflowStore& store() override { return deps_.engine->store(); }
  std::optional<std::vector<ToolDefinition>> tool_definitions() override {
    if (auto tools = deps_.engine->tools()) return tools->get_schemas();
    return std::nullopt;
  }
  std::shared_ptr<const config::ConfigSource> config_source() override { return deps_.engine->options().config; }
  std::filesystem::path knowledge_root() override { return deps_.engine->options().knowledge_root; }
  workflow::RunControl& run_control() override { return deps_.engine->executor().control(); }
  Result<std::string> execute(workflow::RunRequest request) override {
    ExecuteRequest run;
    run.workflow_id = request.workflow_id;
    // Null inputs leave the engine request's own default in place, as an empty run id does below.
    if (!request.inputs.is_null()) run.inputs = request.inputs;
    std::optional<std::string> owner;
    {
      // The name is copied and the lock dropped before the run starts; holding it would block
      // acquire_lease for as long as the run lasts.
      std::lock_guard lock(mutex_);
      owner = owner_;
    }
    // The tools run under the owner name that came with the lease, which ties their calls to the
    // run that holds it.
    run.tools = registry_tool_runner(deps_.app_tools, owner, deps_.engine->options().unattended_rules);
    run.tool_definitions = std::move(request.tool_definitions);
    run.source = RunSource::Ui;
    run.fresh = request.fresh;
    if (!request.run_id.empty()) run.run_id = request.run_id;
    run.store = request.store;
    run.trace = std::move(request.trace);
    run.debug = std::move(request.debug);
    return deps_.engine->execute_workflow(std::move(run));
  }
  void launch(std::function<void()> job) override { deps_.tasks->start(std::move(job)); }

 private:
  const WindowRunDeps deps_;
  std::mutex mutex_;
  std::optional<std::string> owner_;
};

}  // namespace

std::shared_ptr<DebugRunHost> window_debug_host(const WindowRunDeps& deps) {
  return std::make_shared<WindowDebugHost>(deps);
}

void register_debug_commands(CommandRegistry& registry, std::shared_ptr<DebugRunHost> host,
                             std::shared_ptr<workflow::DebugSessions> sessions) {
  // Both handlers keep shared references, so host and sessions live at least as long as the
  // registered commands.
  registry.add_typed<DebugRunArgs>("wf_debug_run", [host, sessions](DebugRunArgs a) {
    return debug_run(*host, sessions, a.request.value);
  });
  registry.add_typed<DebugControlArgs>(
      "wf_debug_control", [host, sessions](DebugControlArgs a) -> std::expected<void, std::string> {
        return sessions->control(a.workflowId, a.runId, a.action, host->run_control());
      });
}

}  // namespace velkor::wfengine
