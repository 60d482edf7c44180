#pragma once
// The leader runtime of one conversation: the leader agent (its session, prompt caches, tools and model),
// the runtime's settings and mode, the event sink, and the pool of execution sub-agents its task
// dispatches use. Message submission builds it once with RuntimeBuilder, changes it between runs with
// the setters and runs each user turn with run() (or continues an interrupted one with resume()).
//
//   auto rt = RuntimeBuilder().llm(client).tools(std::move(registry)).emitter(sink).build();
//   Result<AgentOutput> out = rt->run("整理下载目录", std::nullopt, app_cancel_flag.begin_run(owner));
//
// run() and resume() block the calling thread (the run's own thread) until the turn ends; the run is
// stopped through its context's stop source (every wait takes its token: pause, approvals, user input,
// retry back-off, tools, sub-tasks, workflow steps and the model call), and every tool call carries the
// context's execution owner, on whichever thread it runs. They need exclusive access to the runtime; the setters
// are for the time between runs. A run ends with an AgentOutput for every ending (success false for
// failures the user reads), and with an error only where the conversation cannot go on: model
// configuration unreadable at set-up, the seventh security refusal, an unusable workflow-tool call, or a
// task dispatch without execution model or tools.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/events.hpp"
#include "agent/pause.hpp"
#include "core/run_inbox.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "runtime/agent_output.hpp"
#include "runtime/guards.hpp"
#include "runtime/mode.hpp"
#include "runtime/sensitive_inputs.hpp"
#include "runtime/snapshot_writer.hpp"
#include "runtime/workflow_tools.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::config {
class ConfigSource;
struct ModelRegistry;
}
namespace velkor::store {
class Database;
}

namespace velkor::runtime {

class SubTaskRunner;

// Whether the model hears sound: its client's wire protocol carries audio and the configuration says the
// model takes it (false without a configuration).
bool hears_audio(const llm::ApiClient* client, const config::ModelRegistry* registry, const agent::AgentConfig& config);
struct LeaderTurn;

// Answers the user's tool-permission switches as they are now.
using PermissionRead = std::function<ToolPermissions()>;

struct RuntimeConfig {
  agent::AgentConfig agent = agent::AgentConfig::defaults();
  // The switches the application's permission settings write, read before every call (empty: the
  // agent's own switches stay).
  PermissionRead tool_permissions = [] {
    return ToolPermissions{.file_access = true, .web_search = true, .system_automation = false};
  };
  double refine_threshold = 0.5;
  Mode mode = Mode::Leader;
};

// One annotation as the turn text injection reads it.
struct AnnotationHint {
  std::string keyword;
  std::vector<std::string> keywords;
  std::string description;
};

// What the runtime reaches of the rest of the program. Every member has a working default, so tests and
// the plugin chat build a runtime from a client and tools alone.
struct RuntimeServices {
  SharedSignals signals;
  // The appended instructions and the notices the loop takes at each step.
  RunInbox inbox;
  const Clock* clock = &system_clock();
  // Hooks, output filter, injection scan (null: the ToolCallGuards defaults).
  std::shared_ptr<ToolCallGuards> guards;
  // Static path and command rules (null: AllowAllGuard).
  std::shared_ptr<const agent::SecurityGuard> security_guard;
  // Session snapshots, lessons for sub-tasks and learned sub-task traces (null: none of them).
  std::shared_ptr<store::Database> database;
  std::shared_ptr<WorkflowEngine> workflow_engine;
  // The annotation list, read at every run (null: none).
  std::function<std::vector<AnnotationHint>()> annotations;
  // The hand-off doorbell: the prompt section of the reports queued since the last call, or nothing.
  std::function<std::optional<std::string>()> drain_doorbell;
  // The current custom agent id, which memory writes and searches and the prompt snapshot read: set when
  // the mode's card is applied, cleared outside the custom mode (null: not kept here).
  std::shared_ptr<Locked<std::optional<std::string>>> current_custom_agent;
  // Where plan documents live (the planner tools' plan root, asked at each dispatch); a task dispatch reads
  // a plan only from under it (null or empty: none is read).
  std::function<std::filesystem::path()> plan_root;
  // The model configuration in use (vision, context windows); null: none.
  std::shared_ptr<const config::ConfigSource> config;
};

// The two events with which a turn is announced.
struct RuntimeEvent {
  struct UserMessage {
    std::string content;
    std::string source;
    std::vector<std::string> images;
  };
  struct Started {
    std::string goal;
    std::string source;
    Mode mode = Mode::Leader;
    // The conversation the turn belongs to: what the window rates a turn under.
    std::optional<std::string> session_id;
  };
  std::variant<UserMessage, Started> value;

  agent::VelkorEvent to_velkor_event(const Clock& clock = system_clock()) const;
};

class Runtime {
 public:
  ~Runtime();
  Runtime(Runtime&&) = delete;
  Runtime(const Runtime&) = delete;

  [[nodiscard]] Result<AgentOutput> run(std::string task, std::optional<std::vector<std::string>> images, const RunCtx& run);
  [[nodiscard]] Result<AgentOutput> resume(std::string task, const RunCtx& run);

  // ---- between runs ----
  void set_mode(Mode mode);
  void apply_custom_card_state(const std::optional<agent::CustomAgentCard>& card);
  // Another card made active in the custom mode, between runs or (from the loop) in the middle of a turn:
  // its whitelist and id applied, and the system prompt built again for the next model request.
  void switch_custom_card(const agent::CustomAgentCard& card);
  [[nodiscard]] Status switch_model(std::string_view provider, std::string_view model);
  // The configuration later switches build their clients from (the file may have gained segments since
  // this runtime was built).
  void set_client_factory(llm::ClientFactory factory);
  void queue_model_notice(std::string_view provider, std::string_view model);
  // A kept conversation talks to the model through the run's client and factory: the address or key of its
  // model may have changed in the configuration since this runtime was built.
  void use_client(std::shared_ptr<llm::ApiClient> client, llm::ClientFactory factory);
  // The conversation was held by a runtime on that model: the next request tells the model it changed.
  void note_model_moved_from(std::string_view provider, std::string_view model);
  // The model configuration the next turns read (vision, audio, context windows): a run's own reading.
  void use_config(std::shared_ptr<const config::ConfigSource> config);
  // The share of a large window at which the refine after a turn is forced: a run's own reading, since
  // the user may have moved it while this runtime was kept.
  void use_refine_threshold(double threshold);
  void set_context(std::string soul, std::optional<agent::RelationConfig> relation);
  void set_session(session::Session session);
  void set_source(std::string source) { source_ = std::move(source); }
  void set_task_runs(std::shared_ptr<agent::TaskRunRegistry> runs) { agent_.task_runs = std::move(runs); }
  // The execution sub-agent's tools and model client; without them a task dispatch ends the run.
  void set_exec_resources(tools::ToolRegistry tools, std::shared_ptr<llm::ApiClient> client);
  void restore_emitter(std::shared_ptr<agent::EventEmitter> emitter) { emitter_ = std::move(emitter); }
  // A turn that is not the agent's own work (a refine) leaves the doorbell's reports queued for the next
  // one: taken out here, put back with restore_doorbell.
  std::function<std::optional<std::string>()> hold_doorbell() { return std::exchange(services_.drain_doorbell, nullptr); }
  void restore_doorbell(std::function<std::optional<std::string>()> drain) { services_.drain_doorbell = std::move(drain); }
  void emit(const RuntimeEvent& event) const;
  std::string exec_model() const;
  void drop_prompt_prefix_cache() { agent_.drop_prompt_prefix_cache(); }
  [[nodiscard]] std::expected<void, std::string> save_refine_entry(std::string_view summary, std::string_view source) const {
    return agent_.save_refine_entry(summary, source);
  }

  // ---- reading ----
  Mode mode() const { return config_.mode; }
  const RuntimeConfig& config() const { return config_; }
  const session::Session& session() const { return agent_.session; }
  agent::ReactAgent& agent() { return agent_; }
  const std::shared_ptr<agent::EventEmitter>& emitter() const { return emitter_; }
  const RuntimeServices& services() const { return services_; }
  // `text` with every sensitive answer given in this conversation replaced by its placeholder.
  std::string conceal_sensitive(std::string text) const { return sensitive_->conceal(std::move(text)); }
  const std::set<std::string>& injected_annotations() const { return injected_annotations_; }
  // How many execution sub-agents wait in the pool for further tasks of the current turn.
  std::size_t pooled_runners() const { return exec_pool_.size(); }

  // A server that named when it takes requests again (a Retry-After longer than a call waits), and the
  // error it answered with, told again to a turn that comes before then.
  struct RefusedUntil {
    std::int64_t unix_s = 0;
    std::string error;
  };

 private:
  friend class RuntimeBuilder;
  friend struct LeaderTurn;
  Runtime(RuntimeConfig config, std::shared_ptr<llm::ApiClient> llm, agent::ReactAgent agent,
          std::shared_ptr<agent::EventEmitter> emitter, RuntimeServices services);

  // What the model takes and which model reads its pictures, from services_.config.
  void resolve_model_facts();
  Result<AgentOutput> react_loop(const std::string& task, const std::optional<std::vector<std::string>>& images,
                                 const RunCtx& run, bool resume);
  void flush_session_snapshot();

  RuntimeConfig config_;
  std::shared_ptr<llm::ApiClient> llm_;
  agent::ReactAgent agent_;
  std::shared_ptr<agent::EventEmitter> emitter_;
  PermissionRead tool_permissions_;
  std::set<std::string> injected_annotations_;
  std::string source_ = "desktop";
  RuntimeServices services_;
  std::shared_ptr<ToolCallGuards> guards_;
  std::shared_ptr<const agent::SecurityGuard> security_guard_;
  agent::VisionBannerLatch vision_banner_;
  // Pool key -> execution sub-agent waiting for the next task of the same turn.
  std::map<std::string, std::unique_ptr<SubTaskRunner>> exec_pool_;
  // Shared with the steps of a workflow run while the loop waits for it.
  std::shared_ptr<SensitiveInputs> sensitive_ = std::make_shared<SensitiveInputs>();
  agent::TurnMeta turn_meta_;
  SnapshotWriter snapshot_writer_;
  std::uint32_t security_denials_ = 0;
  // Until then the model is not asked, in this turn or a later one (see RefusedUntil).
  std::optional<RefusedUntil> refused_until_;
  bool large_context_noted_ = false;
  std::uint64_t last_noted_context_ = 0;
};

class RuntimeBuilder {
 public:
  RuntimeBuilder() = default;
  RuntimeBuilder llm(std::shared_ptr<llm::ApiClient> client) &&;
  RuntimeBuilder tools(tools::ToolRegistry registry) &&;
  RuntimeBuilder config(RuntimeConfig config) &&;
  RuntimeBuilder emitter(std::shared_ptr<agent::EventEmitter> emitter) &&;
  RuntimeBuilder pause_flag(std::shared_ptr<std::atomic<bool>> flag) &&;
  RuntimeBuilder client_factory(llm::ClientFactory factory) &&;
  RuntimeBuilder services(RuntimeServices services) &&;
  // "RuntimeBuilder: llm is required" before "RuntimeBuilder: tools is required".
  [[nodiscard]] std::expected<std::unique_ptr<Runtime>, std::string> build() &&;

 private:
  RuntimeConfig config_;
  std::shared_ptr<llm::ApiClient> llm_;
  std::optional<tools::ToolRegistry> tools_;
  std::shared_ptr<agent::EventEmitter> emitter_;
  std::shared_ptr<std::atomic<bool>> pause_flag_;
  std::optional<llm::ClientFactory> client_factory_;
  RuntimeServices services_;
};

}  // namespace velkor::runtime
