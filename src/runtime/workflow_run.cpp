// The leader's two workflow tools, handled by the loop itself against the runtime's workflow engine.

#include <fmt/format.h>

#include "runtime/leader_turn.hpp"
#include "runtime/workflow_step_runner.hpp"
#include "utils/log.hpp"

namespace velkor::runtime {

// Serves both tools: `runs` false validates the workflow and returns a report, true executes it
// inline and returns its summary. A missing id, a null engine or an unknown workflow comes back as
// an error value.
Result<ToolResult> LeaderTurn::run_workflow_tool(const ToolCall& call, bool runs) {
  const Json& args = call.arguments;
  const auto id_it = args.is_object() ? args.find("id") : args.end();
  // Arguments that are not an object give end() above, so they fail here with the same message as
  // an absent or non-string id.
  if (id_it == args.end() || !id_it->is_string()) {
    return std::unexpected(VelkorError::agent(runs ? "workflow_run: missing id" : "workflow_validate: missing id"));
  }
  const std::string id = id_it->get<std::string>();
  WorkflowEngine* engine = rt.services_.workflow_engine.get();
  if (engine == nullptr) return std::unexpected(VelkorError::agent("workflow_engine not injected"));
  // A failed refresh is only logged; the call goes on with what the engine already holds.
  if (Status refreshed = engine->refresh(); !refreshed) {
    VLOG_WARN("{} 热刷新失败: {}", call.name, refreshed.error().to_string());
  }
  auto& agent = rt.agent_;

  if (!runs) {
    auto report = engine->validate(id, agent.tools.get_schemas());
    if (!report) {
      // A definition on disk that does not read is named with what is wrong in it, not as missing.
      return std::unexpected(VelkorError::agent(engine->load_error(id).value_or(fmt::format("Workflow '{}' not found", id))));
    }
    const Json answer = {{"passed", report->passed}, {"errors", report->errors}, {"warnings", report->warnings}};
    // The call succeeds even when the workflow does not pass: the verdict is in the output, so
    // passed=false with its errors still reaches the model as an ordinary result.
    return ToolResult{.success = true, .output = answer.dump(), .error = std::nullopt, .exit_code = 0};
  }

  // Stays empty unless "inputs" is an object; a string or array there is dropped without an error
  // and the run starts as if none were given.
  std::optional<Json> inputs;
  if (auto it = args.find("inputs"); it != args.end() && it->is_object()) inputs = *it;
  auto resolved = resolve_workflow_id(id, engine->list_ids());
  if (!resolved) return std::unexpected(VelkorError::agent(resolved.error()));

  // The engine and the step runner share this one clone, so the tools a step is checked against
  // are the tools it is run with.
  auto lent_tools = std::make_shared<const tools::ToolRegistry>(agent.tools.clone());
  engine->lend(rt.llm_, lent_tools, agent.client_factory ? &*agent.client_factory : nullptr);
  // Read once per run: the gate keeps its own copy and builds its policy from it, so a switch
  // flipped midway does not affect the remaining steps.
  const ToolPermissions switches = rt.tool_permissions_
                                      ? rt.tool_permissions_()
                                      : ToolPermissions{.file_access = agent.config.file_access,
                                                        .web_search = agent.config.web_search,
                                                        .system_automation = agent.config.system_automation};
  // The clock goes in as a plain pointer, so it must stay alive while steps run. Each step takes a
  // child of this turn's run, which is how stopping the turn reaches it.
  WorkflowToolRunner runner = gated_step_runner(lent_tools, StepGate{.signals = rt.services_.signals,
                                                                     .conversation_id = agent.session.id,
                                                                     .switches = switches,
                                                                     .rules = rt.security_guard_,
                                                                     .hooks = rt.guards_,
                                                                     .sensitive = rt.sensitive_,
                                                                     .emitter = rt.emitter_,
                                                                     .run = this->run,
                                                                     .clock = &clock});
  Result<std::string> summary = engine->execute(*resolved, std::move(inputs), {}, std::move(runner), emitter(), rt.config_.mode);
  // Asked only after execute returns, so a stop made during the run is seen when the result is
  // built.
  const bool user_stopped = engine->take_user_cancelled();
  return workflow_run_result(std::move(summary), user_stopped, pending_notices, emitter(), [&](std::string text) {
    // The text is scanned under the leader's own call name and arguments, not those of a single
    // step.
    return rt.guards_->scan_external(call.name, call.arguments, true, std::move(text));
  });
}

}  // namespace velkor::runtime
