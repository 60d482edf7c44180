/*
 * Binds two read-only trace commands to the trace reader. Each lambda passes its typed arguments
 * on, hands a reader's error to the caller unchanged, and moves a success into a Written wrapper,
 * whose to_json produces the JSON of the answer.
 */
#include "wfengine/trace_commands.hpp"

#include "wfengine/written_answer.hpp"
#include "workflow/trace.hpp"

namespace velkor::wfengine {

namespace {

struct TraceListArgs {
  std::string workflowId;
  bool debug = false;
  static constexpr auto kArgs =
      std::tuple{command_arg("workflowId", &TraceListArgs::workflowId), command_arg("debug", &TraceListArgs::debug)};
};

struct TraceReadArgs {
  std::string workflowId;
  std::string runId;
  bool debug = false;
  std::uint64_t invocationId = 0;
  static constexpr auto kArgs =
      std::tuple{command_arg("workflowId", &TraceReadArgs::workflowId), command_arg("runId", &TraceReadArgs::runId),
                 command_arg("debug", &TraceReadArgs::debug),
                 command_arg("invocationId", &TraceReadArgs::invocationId)};
};

using TraceRun = Written<workflow::trace::RunTrace, "WfTraceRun">;
using TraceInvocation = Written<workflow::trace::InvocationTrace, "WfTraceInvocation">;

}  // namespace

// Each lambda holds its own copy of `trace_root`, so the registered commands do not depend on this
// call's parameter after it returns.
void register_trace_commands(CommandRegistry& registry, TraceRootFn trace_root) {
  registry.add_typed<TraceListArgs>(
      "wf_trace_list", [trace_root](TraceListArgs a) -> std::expected<std::vector<TraceRun>, std::string> {
        auto runs = workflow::trace::list(trace_root(), a.workflowId, a.debug);
        if (!runs) return std::unexpected(runs.error());
        std::vector<TraceRun> out;
        // The records are moved out of `runs`, which is not read again, and keep the order the
        // reader gave them. An empty list is a normal answer, not an error.
        for (auto& run : *runs) out.push_back({std::move(run)});
        return out;
      });
  registry.add_typed<TraceReadArgs>(
      "wf_trace_read", [trace_root](TraceReadArgs a) -> std::expected<TraceInvocation, std::string> {
        auto inv = workflow::trace::read(trace_root(), a.workflowId, a.runId, a.debug, a.invocationId);
        if (!inv) return std::unexpected(inv.error());
        return TraceInvocation{std::move(*inv)};
      });
}

}  // namespace velkor::wfengine
