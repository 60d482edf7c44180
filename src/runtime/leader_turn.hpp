#pragma once
// The state of one leader turn, from its set-up until it returns, and the steps of the loop that share it
// (react_loop.cpp: set-up, iteration head, model call, reply handling; tool_stage.cpp: admission,
// permission-checked execution and result handling). Internal to the runtime.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/goal_types.hpp"
#include "runtime/protection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tool_media.hpp"
#include "session/types.hpp"

namespace velkor::runtime {

// How a step of the loop ends: go on, end the run with an output, or end it with an error.
using TurnEnd = std::variant<std::monostate, AgentOutput, VelkorError>;

inline bool ended(const TurnEnd& end) { return !std::holds_alternative<std::monostate>(end); }

struct LeaderTurn {
  Runtime& rt;
  const RunCtx& run;
  std::string task;
  const Clock& clock;

  Clock::Steady::time_point started{};
  std::string system_prompt;
  ProtectionGuard guard;
  bool stop_requested = false;
  bool write_succeeded = false;
  bool wants_file_output = false;
  std::uint32_t empty_replies = 0;
  bool reasoning_followup_sent = false;
  std::atomic<bool> visible_text_streamed{false};
  bool warned70 = false;
  bool warned85 = false;
  Clock::Steady::time_point snapshot_timer{};
  std::uint64_t iterations = 0;
  std::uint64_t iteration_limit = 0;
  std::uint64_t iteration = 0;  // index of the current iteration
  std::vector<std::string> extra_tags;
  std::vector<std::string> pending_notices;
  // The warnings of repeated security refusals: system messages the conversation records after the batch's
  // results, since a message between a call and its result makes the provider refuse the request.
  std::vector<std::string> pending_warnings;
  // Instructions the user appended that a dispatched sub-task took: the conversation records them after
  // the batch's results.
  std::vector<std::string> sub_task_appends;
  // Pictures and sound clips the batch's tools returned, handed to the model after all of the batch's results.
  ToolMedia pending_media;
  std::optional<std::string> reply_reasoning;
  // The current call's result is the tool's own answer, not a refusal of the gate, a hook or the agent's
  // list: its failure text may carry outside text, as its output may.
  bool tool_answered = false;
  // The session-end script heard how the run ended: it hears each run once, however it ends.
  bool session_ended = false;

  // The context window of the agent's model. The model configuration is read once per turn, so an edit
  // is seen by the next turn, and again when the model or provider changes within the turn.
  std::uint64_t context_window();

  agent::EventEmitter* emitter() const { return rt.emitter_.get(); }
  agent::ReactAgent& agent() const { return rt.agent_; }
  RuntimeServices& services() const { return rt.services_; }
  agent::TurnMeta& turn_meta() const { return rt.turn_meta_; }
  ToolCallGuards& guards() const { return *rt.guards_; }
  const RuntimeConfig& config() const { return rt.config_; }
  std::optional<Runtime::RefusedUntil>& refused_until() const { return rt.refused_until_; }
  void flush_snapshot() const { rt.flush_session_snapshot(); }
  void emit(agent::VelkorEvent event) const {
    if (auto* e = emitter()) e->emit(event);
  }
  void exec_log(std::string_view text) const { rt.agent_.emit_exec(text); }
  void end_session(bool completed, std::string_view message) {
    if (std::exchange(session_ended, true)) return;
    guards().session_end(agent().session.id, completed, message);
  }
  std::vector<agent::ExecutionStep> steps() const { return rt.agent_.execution_steps; }

  // ---- tool_stage.cpp ----
  // Runs the reply's calls in order; ends the run on a forced stop, a cancellation or a loop-ending error.
  TurnEnd run_tool_batch(std::vector<ToolCall> calls);
  // The calls of run_tool_batch, up to the first that ends the run.
  TurnEnd run_calls(std::vector<ToolCall> calls);
  // The refusal of a call the active custom agent's tool list leaves out; none when it is listed or no
  // list applies.
  std::optional<ToolResult> off_the_card(const ToolCall& call) const;
  // The post-call hook scripts told of a call the loop carried out itself.
  void heard_by_hooks(const ToolCall& call, const ToolResult& result) const;
  // The permission-checked execution of one ordinary call.
  Result<ToolResult> execute_with_permission(const ToolCall& call);
  // Records the result of one executed call and appends it to the conversation.
  TurnEnd handle_result(const ToolCall& call, ToolResult result, Clock::Steady::time_point call_started,
                        std::optional<agent::GoalType> goal_type);
  // workflow_run.cpp: a call of the tool that runs a workflow (`runs`) or the one that validates it.
  Result<ToolResult> run_workflow_tool(const ToolCall& call, bool runs);
  // dispatch.cpp: hands a task_dispatch call to an execution sub-agent.
  struct DispatchOutcome {
    ToolResult result;
    agent::GoalType goal_type = agent::GoalType::FileOperation;
    std::vector<agent::ExecutionStep> steps;
  };
  Result<DispatchOutcome> dispatch_task(const ToolCall& call);
  void finish_batch();
  // The instructions the batch's sub-tasks took, written into the conversation.
  void keep_sub_task_appends();

  // What context_window() read, and for which model.
  struct WindowOf {
    std::string model;
    std::string provider;
    std::uint64_t window = 0;
  };
  std::optional<WindowOf> window_of;
};

// The ending of an interrupted run: "任务已被用户中断".
AgentOutput interrupted_output(std::vector<agent::ExecutionStep> steps, std::optional<std::string> session_json = std::nullopt);

inline constexpr std::string_view kInterruptedText = "任务已被用户中断";

}  // namespace velkor::runtime
