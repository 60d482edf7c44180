#include "runtime/workflow_step_runner.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stop_token>

#include "tools/registry.hpp"

namespace velkor::runtime {

WorkflowToolRunner gated_step_runner(std::shared_ptr<const tools::ToolRegistry> tools, StepGate gate) {
  struct State {
    State(const tools::ToolRegistry& registry, StepGate g)
        : gate(std::move(g)),
          categories_list(registry.all_tool_categories()),
          policy(PermissionPolicy(gate.switches).with_categories(categories_list)),
          categories(categories_list) {}
    StepGate gate;
    std::vector<std::pair<std::string, ToolCategory>> categories_list;
    PermissionPolicy policy;
    agent::ToolCategories categories;
    std::mutex mutex;  // the refusal streak and notices, and one approval prompt at a time
    std::uint32_t denials = 0;
    std::vector<std::string> notices;
  };
  auto state = std::make_shared<State>(*tools, std::move(gate));
  if (!state->gate.rules) state->gate.rules = std::make_shared<AllowAllGuard>();
  if (!state->gate.hooks) state->gate.hooks = std::make_shared<ToolCallGuards>();
  if (!state->gate.sensitive) state->gate.sensitive = std::make_shared<SensitiveInputs>();
  return WorkflowToolRunner::showing([state, tools = std::move(tools)](const std::string& tool, const Json& arguments,
                                                                       const Json& shown, std::stop_token step_stop)
                                         -> std::expected<std::string, std::string> {
    const StepGate& g = state->gate;
    // The call stops with the agent's run and with the workflow step (its run cancelled or timed out).
    const RunCtx call = g.run.child();
    const std::stop_callback step_stopped(step_stop, [call] { call.request_stop(); });
    {
      std::lock_guard lock(state->mutex);
      const agent::SecurityGate security{.signals = g.signals,
                                         .conversation_id = g.conversation_id,
                                         .policy = state->policy,
                                         .categories = state->categories,
                                         .switches = g.switches,
                                         .guard = *g.rules,
                                         .stop = call.stop_token(),
                                         .emitter = g.emitter.get(),
                                         .clock = *g.clock};
      if (auto refusal = agent::check_tool_security(security, tool, arguments, state->denials, state->notices)) {
        return std::unexpected(refusal->error.value_or(fmt::format("tool '{}' was refused by the security check", tool)));
      }
    }
    if (!g.hooks->pre_tool_call(tool, arguments)) return std::unexpected(fmt::format("Hook vetoed: {}", tool));
    const Json revealed = g.sensitive->reveal(arguments);
    tools::ToolRun run = tools::ToolRun::of(call);
    run.conversation = g.conversation_id;
    // What the tool lists and reports of the step (a command in the background-task list) shows the
    // placeholders, also of answers the run's inputs templated into the step, and the run's own secrets
    // (the environment values it filled in) masked as the run shows them.
    const Json& seen = shown.is_null() ? revealed : shown;
    if (!g.sensitive->empty()) {
      run.shown_arguments = g.sensitive->conceal_values(seen);
    } else if (!shown.is_null() && shown != revealed) {
      run.shown_arguments = shown;
    }
    tools::ToolOutcome outcome = tools->execute(tool, revealed, run);
    if (!outcome) return std::unexpected(g.sensitive->conceal(std::move(outcome.error())));
    ToolResult result = std::move(*outcome);
    g.sensitive->conceal_result(result);
    // The hook scripts read the result as the model does.
    g.hooks->post_tool_call(tool, arguments, result);
    // Handed over as the window's runs hand it: a failure's exit code goes with its text, which the step's
    // allowed codes read, and a failure without words still says it failed.
    return std::move(result).into_exec_result();
  });
}

}  // namespace velkor::runtime
