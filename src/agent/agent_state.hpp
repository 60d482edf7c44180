#pragma once
// The state a leader runtime carries from run to run: its settings, the conversation, the leader's
// identity, the prompt caches and the pending model notice, hooks, permission policy, tool registries,
// model clients and shared handles to the task-run ledger, the pause switch and the workflow engine.
//
// The agent has no lock of its own: it is reached only through its runtime, which guards it. Its
// operations are split by concern: agent_state.cpp (construction, model switch, leader context),
// request_builder.cpp (requests, cross-session context, diagnostics) and prompt_cache.cpp (prompt
// composition, caches and the session's prompt snapshot).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_config.hpp"
#include "agent/prompts_services.hpp"
#include "agent/reminders.hpp"
#include "agent/tool_routing.hpp"
#include "core/model_types.hpp"
#include "core/tool_permissions.hpp"
#include "core/tool_types.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "tools/registry.hpp"
#include "session/session.hpp"
#include "store/memory_entry.hpp"
#include "utils/json.hpp"

namespace velkor::workflow {
class WorkflowEngine;
}
namespace velkor::store {
class Database;
}

namespace velkor::agent {

class EventEmitter;
class TaskRunRegistry;

// One executed tool call of a run.
struct ExecutionStep {
  enum class Status : std::uint8_t { Completed, Failed };
  std::string tool;
  std::optional<std::string> goal_type;
  std::optional<std::string> reasoning;
  std::optional<ToolResult> result;
  Json arguments;
  std::chrono::system_clock::time_point recorded_at{};
  Status status = Status::Completed;
};

// A (provider, model) pair as announced to the conversation.
struct ModelPair {
  std::string provider;
  std::string model;
  bool operator==(const ModelPair&) const = default;
};

// Runtime mode labels as the prompt snapshot records them.
inline constexpr std::string_view kModeLeader = "leader";
inline constexpr std::string_view kModeWorkflow = "workflow";
inline constexpr std::string_view kModeCustom = "custom";

class ReactAgent {
 public:
  // A fresh agent: empty session, caches and context; the permission policy and the tool categories the
  // gate's switches read, both from the one list of categories the registry declares; hooks only when a
  // hook script is named.
  ReactAgent(AgentConfig config, std::shared_ptr<llm::ApiClient> client, tools::ToolRegistry tools);

  ReactAgent(ReactAgent&&) = default;
  ReactAgent& operator=(ReactAgent&&) = default;
  ReactAgent(const ReactAgent&) = delete;
  ReactAgent& operator=(const ReactAgent&) = delete;

  // ---- settings, model and identity (agent_state.cpp) ----

  // The execution sub-agent's tools, model client and event sink.
  void set_exec_resources(tools::ToolRegistry tools, std::shared_ptr<llm::ApiClient> client,
                          std::shared_ptr<EventEmitter> emitter);
  // Builds a client through the factory and makes it the agent's; settings change only on success.
  // Announces nothing: callers also queue the model notice.
  [[nodiscard]] Result<std::shared_ptr<llm::ApiClient>> switch_model_for(std::string_view provider, std::string_view model);
  // Marks the pair to be announced in the next request; switching back to the announced pair cancels it.
  void queue_model_notice(std::string_view provider, std::string_view model);
  // Takes the context and drops the prompt caches, unless a merged prompt is already cached: the identity
  // of a session whose prompt is built stays as it was.
  void set_leader_context(LeaderContext context);

  // ---- requests (request_builder.cpp) ----

  // The next model request: the session's messages (plus a pending model notice, sent once), the
  // session's tool definitions and the given system prompt.
  MessageRequest build_request(const std::string& system_prompt);
  // The call built from the last request succeeded: a model notice it carried counts as announced.
  void model_call_succeeded();
  // The memory block of the system prompt: the project journal's tail, distilled conversations and where
  // to find more. Nothing when there is nothing to tell (possible only without a session id).
  std::optional<std::string> load_cross_session_context(std::optional<std::string_view> session_id) const;
  // Diagnostic lines around a model call, written as "[EXEC] ..." at info level.
  void emit_pre_llm_diag(const ApiMessages& messages) const;
  void emit_post_llm_diag(std::uint32_t iteration, const std::vector<session::ContentBlock>& reply) const;
  void emit_exec(std::string_view text) const;

  // ---- prompt composition, caches and snapshot (prompt_cache.cpp) ----

  // The leader's system prompt for a run in `mode`: the cached merged prompt, else composed from the
  // cached or freshly built L0 and sections, then cached for the session.
  std::string compose_leader_prompt(std::string_view mode);
  // After a request was built: keeps the session's prompt and tools with the inputs they came from.
  void capture_session_prompt_snapshot(std::string_view mode);
  // At the start of a run: restores the session's prompt and tools when nothing that shaped them changed;
  // otherwise drops the caches and the snapshot. True when restored.
  bool prepare_session_prompt_snapshot(std::string_view mode);
  // Tells the model in a user message that the user tenets changed since the snapshot. True when added.
  bool inject_tenet_update();
  void drop_prompt_prefix_cache();
  void invalidate_prompt_cache();
  void invalidate_prompt_cache_for_project(const std::optional<std::string>& project_dir);

  // ---- refine record (refine.cpp) ----

  // Stores a refined summary of this agent's session as a leader memory entry.
  [[nodiscard]] std::expected<void, std::string> save_refine_entry(std::string_view refined, std::string_view source) const;

  // ---- state ----

  AgentConfig config;
  session::Session session;
  std::vector<ExecutionStep> execution_steps;
  LeaderContext leader_context;
  ReminderQueue reminders;

  std::optional<std::string> base_prompt_cache;
  std::optional<std::vector<std::string>> section_cache;
  std::optional<std::string> merged_prompt_cache;
  std::optional<std::vector<ToolDefinition>> tool_schema_cache;
  std::optional<std::vector<std::string>> tool_whitelist;

  ModelPair announced_model;
  std::optional<ModelPair> pending_model_notice;
  // The notice the last built request carried, announced once that call succeeds.
  std::optional<ModelPair> notice_in_flight;

  std::optional<HookConfig> hooks;
  std::optional<llm::ClientFactory> client_factory;
  PermissionPolicy permission_policy;
  // Built from the same declarations as the policy, so the policy and the switches never disagree about a
  // tool.
  ToolCategories tool_categories;
  tools::ToolRegistry tools;
  std::optional<tools::ToolRegistry> exec_tools;
  std::shared_ptr<llm::ApiClient> client;
  std::shared_ptr<llm::ApiClient> exec_client;
  std::shared_ptr<EventEmitter> exec_emitter;
  std::shared_ptr<TaskRunRegistry> task_runs;
  // What the prompt builders read from the rest of the program; null reads as "nothing there".
  std::shared_ptr<const PromptServices> prompt_services;
  std::shared_ptr<std::atomic<bool>> pause_flag;
  std::shared_ptr<workflow::WorkflowEngine> workflow_engine;

  // The database memory look-ups and refine records go to; when null every look-up fails (no_database()).
  store::Database* database = nullptr;

 private:
  // The tool definitions the session would be offered now (registry order, whitelist applied).
  std::vector<ToolDefinition> current_tool_definitions() const;
  const PromptServices& prompt_services_or_none() const;
  store::Database& memory_db() const;
};

}  // namespace velkor::agent
