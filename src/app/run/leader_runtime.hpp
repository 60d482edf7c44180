#pragma once
// The leader runtime as the application builds and reuses it: the real tool-call guards (hook scripts,
// output filter, injection scan), the static security rules, the store, the hand-off doorbell and the
// application's run signals; then one user turn driven through it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "agent/relation.hpp"
#include "hooks/hook_runner.hpp"
#include "llm/client_factory.hpp"
#include "runtime/runtime.hpp"
#include "app/llama_config.hpp"
#include "app/ui_records.hpp"
#include "core/texts.hpp"
#include "session/session_text.hpp"

namespace velkor::llm {
class ApiClient;
}
namespace velkor::config {
class ConfigSource;
}

namespace velkor::app::run {

// The hook scripts, filter and scan the application puts around every tool call.
class ShellToolCallGuards final : public runtime::ToolCallGuards {
 public:
  // `project_root`: what counts as inside the project for the scan of files read from outside it;
  // `project_dir`: the project folder the file tools join relative paths to (read at each call).
  ShellToolCallGuards(hooks::HookConfig hooks, std::filesystem::path project_root,
                      std::function<std::string()> project_dir);
  bool pre_tool_call(std::string_view tool, const Json& arguments) override;
  void post_tool_call(std::string_view tool, const Json& arguments, const ToolResult& result) override;
  void session_start(std::string_view session_id, std::string_view task) override;
  void session_end(std::string_view session_id, bool success, std::string_view summary) override;
  std::string filter_output(std::string_view tool, std::string text) override;
  std::string clean_external(std::string_view tool, const Json& arguments, bool outside_content,
                             std::string text) override;
  std::string scan_external(std::string_view tool, const Json& arguments, bool outside_content,
                            std::string text) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What every leader runtime of the application shares.
struct RuntimeKit {
  runtime::RuntimeServices services;
  std::function<tools::ToolRegistry()> leader_tools;
  std::function<tools::ToolRegistry()> exec_tools;
  std::function<tools::ToolRegistry()> workflow_tools;
  // The user's tool-permission switches as they are now; empty: the runtime's defaults.
  runtime::PermissionRead permissions;
  std::shared_ptr<std::atomic<bool>> pause_flag;
  CancelFlag cancel;
  std::shared_ptr<agent::TaskRunRegistry> task_runs;
  // Handed to every agent the kit builds (null: prompts without tenets, skills or custom agents).
  std::shared_ptr<const agent::PromptServices> prompts;
  // Called when a turn opens a new conversation on an empty session, or makes one from the sender's
  // history (the shelf records its birth).
  std::function<void(const session::Session&)> register_session_birth;
};

// `factory` is the model configuration the runtime builds its clients from, `config` the one it reads
// (vision, context windows): both the run's own reading.
// A runtime the builder refuses answers the builder's words (Detail).
[[nodiscard]] std::expected<std::unique_ptr<runtime::Runtime>, CodedError> build_runtime(
    const RuntimeKit& kit, std::shared_ptr<llm::ApiClient> client, const LlamaConfig& settings,
    double refine_threshold, std::shared_ptr<agent::EventEmitter> emitter, llm::ClientFactory factory,
    std::shared_ptr<const config::ConfigSource> config);

struct LeaderRunRequest {
  llm::ClientFactory factory;
  // The model configuration of the run's plan, which the runtime reads for the whole turn.
  std::shared_ptr<const config::ConfigSource> config;
  std::shared_ptr<runtime::Runtime> existing;
  std::optional<session::SessionText> backup;
  std::shared_ptr<llm::ApiClient> leader_client;
  std::shared_ptr<llm::ApiClient> exec_client;
  LlamaConfig settings;
  std::string message;
  // The message as the user sent it (`message` may carry its references' contents).
  std::string sent;
  std::optional<std::vector<std::string>> images;
  // The conversation as the sender shows it, oldest first: the turn goes on from it when there is no
  // conversation to go on with (no runtime, no backup).
  std::optional<std::vector<HistoryMessage>> history;
  std::optional<agent::RelationConfig> relation;
  std::string source = "desktop";
  std::shared_ptr<agent::EventEmitter> emitter;
  double refine_threshold = 0.5;
  bool resume = false;
  bool new_session = false;
  std::optional<runtime::Mode> mode;
  // The owner key of the execution lease the turn runs under.
  std::optional<std::string> execution_owner;
};

struct LeaderRunFailure {
  // The runtime's error as it tells it (Detail), or why no runtime could be built.
  CodedError error;
  // Whether any tool ran in the failed turn: its effects are real, so the turn must not silently run again.
  bool tools_ran = false;
  // The failed turn's conversation, to resume it from when the user retries.
  std::optional<std::string> session_json;
  // Whether another try can help, judged on the error value where the run failed. A runtime that could not
  // be built is not: another try builds it from the same inputs.
  bool retryable = false;
};

struct LeaderRunSuccess {
  runtime::AgentOutput output;
  std::shared_ptr<runtime::Runtime> runtime;
};

// Reuses `existing` while its provider, model, reasoning effort and execution model still match, else
// builds a new runtime (keeping the old conversation); restores the conversation from the backup or the
// history when the runtime has none; runs or resumes the turn on the calling thread.
[[nodiscard]] std::expected<LeaderRunSuccess, LeaderRunFailure> run_leader_turn(const RuntimeKit& kit,
                                                                                LeaderRunRequest request);

}  // namespace velkor::app::run
