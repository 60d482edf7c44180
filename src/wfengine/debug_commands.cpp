#include "wfengine/debug_commands.hpp"

#include "utils/log.hpp"
#include "wfengine/written_answer.hpp"
#include "workflow/answers.hpp"

namespace velkor::wfengine {

namespace {

// The request as the window sends it; the command reads it (object or array form).
struct DebugRequestArg {
  static constexpr std::string_view kCommandTypeName = "DebugRequest";
  Json value;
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

std::expected<RunStarted, std::string> debug_run(DebugRunHost& host,
                                                 const std::shared_ptr<workflow::DebugSessions>& sessions,
                                                 const Json& raw) {
  auto request = workflow::read_debug_request(raw);
  if (!request) return std::unexpected(request.error());
  if (host.busy()) return std::unexpected(std::string(kBusyText));
  auto lease = host.acquire_lease();
  if (!lease) return std::unexpected(lease.error());
  host.refresh_runtime();
  workflow::DebugPrepareOptions options;
  options.tool_definitions = host.tool_definitions();
  options.config = host.config_source();
  auto session = workflow::prepare_debug(*request, host.store(), *sessions, options);
  if (!session) return std::unexpected(session.error());  // the lease goes back here
  const std::string run_id = (*session)->run_id();
  // The host joins its jobs before it goes away, so the job holds it by address: a shared reference
  // released last on the job's own thread would make the host join itself.
  host.launch([host = &host, sessions, session = *session, lease = std::move(*lease)]() mutable {
    auto result = workflow::run_debug(session, *sessions,
                                      [&](workflow::RunRequest r) { return host->execute(std::move(r)); },
                                      workflow::RunRequest{});
    if (!result) VLOG_INFO("[workflow] debug run {} ended: {}", session->run_id(), result.error().to_string());
    lease.reset();
  });
  return RunStarted{{run_id}};
}

}  // namespace

void register_debug_commands(CommandRegistry& registry, std::shared_ptr<DebugRunHost> host,
                             std::shared_ptr<workflow::DebugSessions> sessions) {
  registry.add_typed<DebugRunArgs>("wf_debug_run", [host, sessions](DebugRunArgs a) {
    return debug_run(*host, sessions, a.request.value);
  });
  registry.add_typed<DebugControlArgs>(
      "wf_debug_control", [host, sessions](DebugControlArgs a) -> std::expected<void, std::string> {
        return sessions->control(a.workflowId, a.runId, a.action, host->run_control());
      });
}

}  // namespace velkor::wfengine
