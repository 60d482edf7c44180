#pragma once
// The agent of the workflow mode: it talks with the user about workflows, writes them with the ordinary
// tools, validates and runs saved workflows inline, waits for the user's answers, warns the model as its
// context fills and stores each turn as a memory entry. The application keeps one per conversation and
// reuses it for every workflow-mode message, so the conversation, the prompt prefix and the counters
// survive from message to message.
//
//   WorkflowAgent agent(client, std::move(registry), emitter, 0.5, pause_flag, "mock-model", "用户", "Velkor",
//                       permissions, services);
//   agent.inject_memory_snapshot();
//   Result<AgentOutput> out = agent.run("做一个每天整理下载目录的工作流", std::nullopt, run);
//
// run() blocks the calling thread (the run's own thread) until the turn ends and needs exclusive use of
// the agent; the setters are for the time between runs. It ends with an AgentOutput for every ending the
// user reads and with an error only when the model call fails.
//
// Every tool call, including each tool step of a workflow run started here, passes the same security
// gate and hooks as the leader's calls. Answers to sensitive input requests stay in the agent: the model,
// the events and the turn memory see placeholders.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/reminders.hpp"
#include "agent/security_gate.hpp"
#include "agent/turn_meta.hpp"
#include "core/model_types.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "memory/entry_build.hpp"
#include "runtime/agent_output.hpp"
#include "runtime/guards.hpp"
#include "runtime/protection.hpp"
#include "runtime/sensitive_inputs.hpp"
#include "runtime/workflow_tools.hpp"
#include "session/session.hpp"
#include "tools/registry.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"

namespace velkor::agent {
class EventEmitter;
struct PromptServices;
}  // namespace velkor::agent
namespace velkor::llm {
class ApiClient;
}
namespace velkor::store {
class Database;
}
namespace velkor::config {
class ConfigSource;
}

namespace velkor::runtime {

// What the workflow agent reaches of the rest of the program. Every member has a working default.
struct WorkflowAgentServices {
  SharedSignals signals;
  // The appended instructions and the notices the loop takes at each step.
  RunInbox inbox;
  const Clock* clock = &system_clock();
  // Hooks, output filter, injection scan (null: the ToolCallGuards defaults).
  std::shared_ptr<ToolCallGuards> guards;
  // Static path and command rules (null: AllowAllGuard).
  std::shared_ptr<const agent::SecurityGuard> security_guard;
  // Where turn memory and the session rows go (null: not stored).
  std::shared_ptr<store::Database> database;
  // Tenets and the other prompt inputs (null: none).
  std::shared_ptr<const agent::PromptServices> prompts;
  // The data directory, home of the workflow memory journal `workflow-memory.md` (empty: no journal).
  std::filesystem::path data_dir;
  // The active project's directory (null: none).
  std::function<std::optional<std::string>()> project_dir;
  // Whether a model takes images, and the model that reads images for it (null: the model configuration
  // is loaded afresh on every question).
  std::function<bool(std::string_view model, std::string_view provider)> supports_vision;
  std::function<std::optional<std::string>(std::string_view model)> vision_model;
  // The model configuration in use (vision, context windows, workflow validation); null: the default
  // configuration, read on every question.
  std::shared_ptr<const config::ConfigSource> config;
};

inline constexpr std::uint64_t kWorkflowMaxIterations = 1000;
inline constexpr std::uint64_t kDefaultContextWindow = 128000;
inline constexpr std::size_t kJournalSnapshotBudget = 2000;
inline constexpr std::uint32_t kSecurityBreakerLimit = 7;

class WorkflowAgent {
 public:
  WorkflowAgent(std::shared_ptr<llm::ApiClient> llm, tools::ToolRegistry tools, std::shared_ptr<agent::EventEmitter> emitter,
                double refine_threshold, std::shared_ptr<std::atomic<bool>> pause_flag, std::string model_name, std::string user_label,
                std::string assistant_name, ToolPermissions permission_flags, WorkflowAgentServices services = {});
  ~WorkflowAgent();
  WorkflowAgent(WorkflowAgent&&) noexcept;
  WorkflowAgent& operator=(WorkflowAgent&&) noexcept;

  // ---- one turn ----
  [[nodiscard]] Result<AgentOutput> run(std::string message, std::optional<std::vector<std::string>> images, const RunCtx& run);

  // ---- between runs ----
  void set_llm(std::shared_ptr<llm::ApiClient> client, std::string model);
  // The client a run made from the settings it reads. The provider and the model it had keep the prompt
  // prefix, which names only those (a key or an address edited since reaches the next request); another
  // of either is set_llm.
  void use_client(std::shared_ptr<llm::ApiClient> client, std::string model);
  // The model configuration the next turns read (vision, context windows, validation): a run's own reading.
  void use_config(std::shared_ptr<const config::ConfigSource> config);
  // The share of a large window at which the refine is forced: a run's own reading, since the user may
  // have moved it while this agent was kept.
  void use_refine_threshold(double threshold) { refine_threshold_ = threshold; }
  void set_names(std::string user_label, std::string assistant_name);
  void set_source(std::string_view source) { source_ = std::string(source); }
  void set_emitter(std::shared_ptr<agent::EventEmitter> emitter) { emitter_ = std::move(emitter); }
  void set_workflow_engine(std::shared_ptr<WorkflowEngine> engine) { engine_ = std::move(engine); }
  void set_enhanced_mode(bool on);
  void sync_before_run(std::shared_ptr<agent::EventEmitter> emitter, std::string_view user_label, std::string_view assistant_name,
                       ToolPermissions permissions, std::shared_ptr<WorkflowEngine> engine);
  void set_skip_user_message(bool skip) { skip_user_message_ = skip; }
  void set_max_iterations(std::uint64_t n) { max_iterations_ = n; }
  // Swaps the agent's tools (the session refine runs with none) and answers the ones it had.
  tools::ToolRegistry exchange_tools(tools::ToolRegistry tools) { return std::exchange(tools_, std::move(tools)); }
  // `text` with every sensitive answer given in this conversation replaced by its placeholder.
  std::string conceal_sensitive(std::string text) const { return sensitive_->conceal(std::move(text)); }

  // ---- prompt prefix ----
  std::string build_system_prompt();
  void drop_prompt_prefix_cache();
  void capture_session_prompt_snapshot();
  void prepare_session_prompt_snapshot();
  void invalidate_prompt_cache_for_project(const std::optional<std::string>& project_dir);

  // ---- text the user did not type ----
  // True exactly when this call announced the 95 % level.
  bool inject_context_warning();
  // The newest part of the workflow memory journal, as the first message of an empty conversation.
  void inject_memory_snapshot();
  // Announces tenets changed since the prompt prefix was built. True when a message was added.
  bool inject_tenet_update();
  void store_turn_memory(std::string_view user_text, std::string_view answer, bool success);

  // ---- reading ----
  const session::Session& session() const { return session_; }
  session::Session& session() { return session_; }
  const std::string& source() const { return source_; }
  const std::string& model_name() const { return model_name_; }
  std::uint64_t max_iterations() const { return max_iterations_; }
  std::uint64_t context_warning_level() const { return context_warning_level_; }
  std::uint32_t security_failures() const { return security_failures_; }
  const std::optional<std::string>& cached_prompt() const { return cached_prompt_; }
  const std::optional<std::vector<ToolDefinition>>& cached_tools() const { return cached_tools_; }
  const std::optional<std::string>& last_output() const { return last_output_; }
  const std::vector<std::string>& turn_tools() const { return turn_tools_; }
  const std::vector<memory::PersistedStep>& turn_steps() const { return turn_steps_; }
  bool supports_vision() const { return supports_vision_; }
  bool enhanced_mode() const;
  agent::ReminderQueue& reminders() { return reminders_; }
  const WorkflowEngine* workflow_engine() const { return engine_.get(); }
  const std::shared_ptr<agent::EventEmitter>& emitter() const { return emitter_; }
  void emit(const agent::VelkorEvent& event) const;

 private:
  friend struct WorkflowTurn;

  bool resolve_supports_vision(std::string_view model, std::string_view provider) const;
  std::optional<std::string> current_vision_model() const;
  std::optional<std::string> project_dir() const;
  std::string provider_name() const;
  std::string tenets_text() const;

  std::shared_ptr<llm::ApiClient> llm_;
  tools::ToolRegistry tools_;
  session::Session session_;
  std::shared_ptr<agent::EventEmitter> emitter_;
  std::shared_ptr<std::atomic<bool>> pause_flag_;
  std::optional<std::string> cached_prompt_;
  std::optional<std::vector<ToolDefinition>> cached_tools_;
  std::optional<std::string> last_output_;
  std::vector<std::string> turn_tools_;
  std::vector<memory::PersistedStep> turn_steps_;
  agent::ReminderQueue reminders_;
  ProtectionGuard guard_;
  std::vector<std::string> pending_notices_;
  std::string model_name_;
  std::string user_label_;
  std::string assistant_name_;
  std::shared_ptr<WorkflowEngine> engine_;
  std::string source_ = "desktop";
  agent::TurnMeta turn_meta_;
  Clock::Steady::time_point run_started_{};
  std::uint64_t max_iterations_ = kWorkflowMaxIterations;
  std::uint64_t tool_call_count_ = 0;
  std::uint64_t context_warning_level_ = 0;
  double refine_threshold_ = 0.5;
  std::uint32_t security_failures_ = 0;
  std::uint32_t refine_count_ = 0;
  bool stop_requested_ = false;
  bool supports_vision_ = false;
  ToolPermissions permission_flags_;
  bool skip_user_message_ = false;
  WorkflowAgentServices services_;
  std::shared_ptr<ToolCallGuards> guards_;
  std::shared_ptr<const agent::SecurityGuard> security_guard_;
  // Shared with the steps of a workflow run while the loop waits for it.
  std::shared_ptr<SensitiveInputs> sensitive_;
};

}  // namespace velkor::runtime
