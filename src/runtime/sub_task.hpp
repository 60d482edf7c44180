#pragma once
// One execution sub-agent: the agent that carries out a task the leader hands off with task_dispatch. It
// owns its conversation, its tools (the execution profile), its model client, reminders and protection
// guard and the per-task bookkeeping; run_free (sub_task_loop.cpp) runs its loop to an outcome. The task
// dispatch creates runners and keeps the ones that succeeded in the runtime's pool for further tasks of
// the same leader turn.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/goal_types.hpp"
#include "agent/reminders.hpp"
#include "agent/turn_meta.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "runtime/guards.hpp"
#include "runtime/protection.hpp"
#include "runtime/sensitive_inputs.hpp"
#include "session/session.hpp"
#include "tools/registry.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::config {
class ConfigSource;
}
namespace velkor::store {
class Database;
}

namespace velkor::runtime {

// What a sub-agent shares with the leader that dispatched it: the leader's live permission switches,
// hooks and filters, static rules, run signals, approvals (kept per leader conversation), sensitive
// answers and database.
struct SubTaskContext {
  SharedSignals signals;
  RunInbox inbox;  // the leader's: the sub-agent takes the instructions appended meanwhile
  const Clock* clock = &system_clock();
  std::function<ToolPermissions()> permissions;
  ToolCallGuards* guards = nullptr;
  const agent::SecurityGuard* security_guard = nullptr;
  std::string conversation_id;
  const SensitiveInputs* sensitive = nullptr;
  store::Database* database = nullptr;
};

struct SubTaskOutcome {
  bool success = false;
  std::string output;
  std::vector<agent::ExecutionStep> steps;  // the tool calls of this task
};

class SubTaskRunner {
 public:
  // `config` is the model configuration in use (null: none).
  static std::unique_ptr<SubTaskRunner> new_free(std::shared_ptr<llm::ApiClient> client, tools::ToolRegistry tools,
                                                 std::string system_prompt, std::string task, const Clock& clock,
                                                 const std::shared_ptr<const config::ConfigSource>& config);

  // Readies a pooled runner for the next task of the same leader turn.
  void prepare_for_next_task(std::string task, const Clock& clock = system_clock());
  void set_pause_flag(std::shared_ptr<std::atomic<bool>> flag) { pause_flag = std::move(flag); }
  void set_event_emitter(std::shared_ptr<agent::EventEmitter> sink) { emitter = std::move(sink); }
  void emit(const agent::VelkorEvent& event) const {
    if (emitter) emitter->emit(event);
  }
  // The content of the first tool result for the call id from message `from` on, in conversation order. A
  // later call under the same id ends the search: a provider may number every reply's calls from the same
  // id (call_0), and the results after such a call are that call's.
  std::optional<std::string> find_tool_result(std::string_view call_id, std::size_t from = 0) const;

  // Runs the loop on the runner's session until it ends or `run` is stopped; its tool calls carry the run's
  // owner. An error only for a failed model call.
  [[nodiscard]] Result<SubTaskOutcome> run_free(const RunCtx& run, const SubTaskContext& context);

  std::shared_ptr<llm::ApiClient> client;
  tools::ToolRegistry tools;
  session::Session session;
  // Where media the model cannot take inline are saved (the leader's folder); null: none.
  std::shared_ptr<session::MediaFolder> media;
  std::shared_ptr<agent::EventEmitter> emitter;
  agent::ReminderQueue reminders;
  std::string system_prompt;
  std::string task;
  std::shared_ptr<std::atomic<bool>> pause_flag;
  ProtectionGuard guard;
  std::vector<std::string> pending_notices;
  // The instructions the user appended that this task took, in order: they were said in the leader's
  // conversation, which keeps them once the task is over.
  std::vector<std::string> appended;
  std::optional<std::string> cached_system_prompt;
  std::optional<std::vector<ToolDefinition>> cached_tools;
  std::vector<std::string> turn_replies;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_turn_id;
  agent::TurnMeta turn_meta;
  Clock::Steady::time_point task_started_at{};
  // Where the current task's messages start in the session: learning records only this task's steps.
  std::size_t task_first_message = 0;
  std::uint64_t max_iterations = 1000;
  std::uint64_t context_window = 128000;
  std::uint64_t iteration_warning_level = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t security_denials = 0;
  bool is_subtask = false;
  bool from_task = false;
  bool user_terminated = false;
  bool supports_vision = false;
  bool needs_compress = false;
  std::optional<agent::GoalType> goal_type;

 private:
  SubTaskRunner() = default;
};

// Records what a finished sub-task did as a task-trace memory entry: one step per tool call of this task,
// with the run's real outcome. Nothing without a database or without a tool call.
void learn_from_sub_task(const SubTaskRunner& runner, const std::string& result_text, bool success, store::Database* database);

}  // namespace velkor::runtime
