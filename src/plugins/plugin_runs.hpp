#pragma once
// A plugin's agent chats and workflow runs. Each takes, in this order, its plugin's slot (one chat and one
// workflow run per plugin, refused at once), a permit of the plugin gate (two plugin jobs in the whole
// program, waited for in arrival order) and the execution lease (refused at once while another run holds
// it), a chat then the run stage the run service lends (refused at once while any run holds it), and gives
// them back in the reverse order on every path.
//
// A chat runs one isolated agent turn: a runtime of its own with the leader's model, the leader's tools
// without the shell, the file-writing, the desktop and the browser tools, its own stop switch and a
// conversation made only of the history the page passed. Its log events go to the log under the plugin's
// id; its security prompts and requests for input reach the main window as any run's do. At the time limit
// the chat's stop switch is raised and the turn is waited for, so no tool of it goes on unseen.
//
// A workflow run runs only a workflow the user granted to the plugin, asked once per plugin and workflow
// in the main window; the answer is kept in the plugin's registry entry.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "app/appearance.hpp"
#include "app/run_stage.hpp"
#include "core/automation_gate.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "runtime/runtime.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::llm {
class ApiClient;
}
namespace velkor::tools {
class ToolRegistry;
}
namespace velkor::wfengine {
class WorkflowEngine;
}

namespace velkor::plugins {

inline constexpr std::chrono::seconds kPluginRunLimitSeconds{300};
inline constexpr std::size_t kChatMaxMessageBytes = 32'768;
inline constexpr std::size_t kChatMaxHistoryEntries = 50;
inline constexpr std::size_t kChatMaxHistoryChars = 65'536;

// The two permits plugin jobs share; waiters are served in arrival order.
class PluginGate {
 public:
  explicit PluginGate(std::size_t permits = 2) : free_(permits) {}
  PluginGate(const PluginGate&) = delete;
  PluginGate& operator=(const PluginGate&) = delete;

  class Permit {
   public:
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class PluginGate;
    explicit Permit(PluginGate* gate) : gate_(gate) {}
    PluginGate* gate_;
  };

  // Whether a permit is free at this moment and nobody waits before us.
  bool free_now() const;
  Permit acquire();
  std::size_t waiting() const;

 private:
  void release();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A plugin's run of one kind marked as under way in the appearance; unmarked when dropped.
class PluginSlot {
 public:
  // PluginThemeLockPoisoned's words for an unreadable set; `busy` when the plugin already has a run of
  // that kind.
  static std::expected<PluginSlot, std::string> acquire(app::Appearance& runs, app::PluginRun kind,
                                                        const std::string& id, std::string_view busy);
  PluginSlot(PluginSlot&& o) noexcept : runs_(std::exchange(o.runs_, nullptr)), kind_(o.kind_), id_(std::move(o.id_)) {}
  PluginSlot& operator=(PluginSlot&&) = delete;
  ~PluginSlot();

 private:
  PluginSlot(app::Appearance* runs, app::PluginRun kind, std::string id) : runs_(runs), kind_(kind), id_(std::move(id)) {}
  app::Appearance* runs_;
  app::PluginRun kind_;
  std::string id_;
};

struct ChatModel {
  std::shared_ptr<llm::ApiClient> client;
  std::string provider;
  std::string model;
  // The model configuration the chat reads (vision, context windows), as it was when the chat began; null:
  // the chat services' own.
  std::shared_ptr<const config::ConfigSource> config;
};

struct HistoryEntry {
  std::string role;
  std::string content;
};

// The plugin chat's event sink: six kinds of events become log lines under the plugin's id; security
// prompts, their withdrawal and requests for input go to `prompts` (the main window); each tool call's
// start is reported to `tool_call` (the stage lease's reporter, which counts it with the run's); the rest
// is dropped.
class PluginChatEmitter final : public agent::EventEmitter {
 public:
  PluginChatEmitter(std::string plugin_id, std::shared_ptr<agent::EventEmitter> prompts,
                    std::function<void()> tool_call = {})
      : plugin_id_(std::move(plugin_id)), prompts_(std::move(prompts)), tool_call_(std::move(tool_call)) {}
  void emit(const agent::VelkorEvent& event) override;

 private:
  std::string plugin_id_;
  std::shared_ptr<agent::EventEmitter> prompts_;
  std::function<void()> tool_call_;
};

// What the plugin runs reach of the program. The referenced appearance outlives the deps.
struct PluginRunDeps {
  std::filesystem::path apps_root;
  // Where each plugin's chat and workflow run is marked under way.
  app::Appearance& runs;
  std::shared_ptr<PluginGate> gate;
  std::shared_ptr<AutomationGate> automation;
  SharedSignals signals;
  // The application's run inbox, whose notices and appended instructions a chat's loop takes.
  RunInbox inbox;
  // The run stage a chat holds while it works, lent by the run service; empty: every chat is refused as if
  // a run held it.
  app::StageClaim claim_stage;
  // Where security prompts and requests for input are shown (the main window); may answer null.
  std::function<std::shared_ptr<agent::EventEmitter>()> prompts;

  // ---- chat ----
  // The model bound to the leader, or the message why there is none.
  std::function<std::expected<ChatModel, std::string>()> chat_model;
  // The application's leader tools; the chat keeps the ones it may use.
  std::function<tools::ToolRegistry()> leader_tools;
  // The user's tool-permission switches as they are now, read before the chat and at each of its calls;
  // empty: the runtime's defaults.
  std::function<ToolPermissions()> permissions;
  runtime::RuntimeServices chat_services;
  std::chrono::milliseconds chat_limit = kPluginRunLimitSeconds;
  // How long a chat stopped at its limit is waited for before the wait goes on with a warning.
  std::chrono::milliseconds chat_settle{std::chrono::seconds(10)};
  // How long a tool a chat or a workflow run gave up (its time-out, the run's limit) is waited for before
  // the lease goes back with a warning.
  std::chrono::milliseconds tool_settle{std::chrono::seconds(10)};

  // ---- workflow runs ----
  std::shared_ptr<wfengine::WorkflowEngine> engine;
  // The application's tools, which a run's steps call.
  std::function<std::shared_ptr<const tools::ToolRegistry>()> app_tools;
  // Binds the engine to the workflow model and the tools before a run.
  std::function<void(wfengine::WorkflowEngine&)> bind;
  std::chrono::seconds workflow_limit = kPluginRunLimitSeconds;
  // How long the user has to answer a plugin's first request to run a workflow.
  std::chrono::milliseconds grant_wait{std::chrono::seconds(120)};
  // The program's shutdown switch (Application::closing()): a question still open as the program stops
  // goes unanswered at once.
  CancelFlag closing;
  const Clock* clock = &system_clock();
};

// The chat's tool selection: the leader's tools but the shell, the file-writing, the desktop and the
// browser tools, and the process tools; tools that need the automation switch stay off.
tools::ToolRegistry plugin_chat_tools(const tools::ToolRegistry& leader);

std::expected<void, std::string> validate_agent_chat_request(const std::filesystem::path& apps_root,
                                                             const std::string& id, const std::string& message);
std::expected<void, std::string> validate_agent_chat_history(const std::optional<std::vector<HistoryEntry>>& history);

// The reply, or the message of the step that refused or failed.
std::expected<std::string, std::string> plugin_agent_chat(const PluginRunDeps& deps, const std::string& id,
                                                          const std::string& message,
                                                          const std::optional<std::vector<HistoryEntry>>& history);

struct PluginWorkflowSummary {
  static constexpr std::string_view kCommandTypeName = "PluginWorkflowSummary";
  std::string id;
  std::string name;
  std::string status;
  std::uint64_t step_count = 0;
};
Json workflow_summary_to_json(const PluginWorkflowSummary& s);
void to_json(Json& j, const PluginWorkflowSummary& s);

// Every stored workflow; with a plugin id, only those the user granted to that plugin.
std::vector<PluginWorkflowSummary> plugin_workflow_list(const PluginRunDeps& deps, const std::optional<std::string>& plugin_id);

std::expected<void, std::string> validate_workflow_run_request(const std::filesystem::path& apps_root,
                                                               const std::string& plugin_id,
                                                               const std::string& workflow_id);

// How a plugin's workflow run ended: "completed", or "failed" with the run's error.
struct PluginWorkflowRunOutcome {
  static constexpr std::string_view kCommandTypeName = "PluginWorkflowRunOutcome";
  std::string status;
  std::optional<std::string> error;
};
// {"status": "completed"} or {"status": "failed", "error": text}.
void to_json(Json& j, const PluginWorkflowRunOutcome& o);

// How the run ended; a refusal or the time limit is the message.
std::expected<PluginWorkflowRunOutcome, std::string> plugin_workflow_run(const PluginRunDeps& deps,
                                                                         const std::string& plugin_id,
                                                                         const std::string& workflow_id);

}  // namespace velkor::plugins
