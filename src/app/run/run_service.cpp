#include "app/run/run_service.hpp"
#include "app/run/run_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <utility>

#include "agent/context_window.hpp"
#include "agent/events.hpp"
#include "agent/refine.hpp"
#include "agent/system_prompt.hpp"
#include "agent/error_classification.hpp"
#include "agent/pause.hpp"
#include "agent/task_runs.hpp"
#include "annotation/store.hpp"
#include "browser_tools/cookie_import.hpp"
#include "config/config_loader.hpp"
#include "config/config_source.hpp"
#include "core/append_queue.hpp"
#include "core/automation_gate.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "planner/plan_location.hpp"
#include "runtime/annotation_lead.hpp"
#include "runtime/reference_lead.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "security/guard.hpp"
#include "session/session.hpp"
#include "app/run/live_agents.hpp"
#include "app/run/run_plan.hpp"
#include "app/model_settings/model_plan.hpp"
#include "app/enhanced_mode.hpp"
#include "app/tool_profiles.hpp"
#include "app/emitter.hpp"
#include "app/interaction/refine.hpp"
#include "app/shelf/history.hpp"
#include "app/run/leader_runtime.hpp"
#include "app/run/persist_turn.hpp"
#include "app/settings_service.hpp"
#include "app/config_file_tree.hpp"
#include "app/model_settings/llm.hpp"
#include "store/db.hpp"
#include "store/unsaved_snapshots.hpp"
#include "tools/background_ledger.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app::run {

namespace ev = agent::events;

// The main model's settings and the clients of one run.
struct Clients {
  LlamaConfig settings;
  std::shared_ptr<llm::ApiClient> leader;
  std::shared_ptr<llm::ApiClient> exec;
};

namespace {

std::string normalize_mode(std::string_view mode) {
  if (mode == "workflow" || mode == "custom") return std::string(mode);
  return "leader";
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::uint64_t now_ms(const Clock& clock) { return static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0)); }

std::string send_id_text(const std::optional<std::string>& id) { return id.value_or("-"); }

// Keeps in the leader's conversation what the window showed and the model is not to read, timed by the
// clock its messages are; false when the slot holds no conversation.
bool show_in_leader_conversation(Locked<HeldAgents>& runtime, session::DisplayRecord::Kind kind, std::string text,
                                 std::uint64_t steps = 0) {
  auto ctx = runtime.lock();
  if (!ctx->leader_runtime || !ctx->leader_runtime->runtime) return false;
  ctx->leader_runtime->runtime->agent().session.record_for_display(kind, std::move(text), steps);
  return true;
}

// The conversation the window shows in `mode`: its agent's once anything was said in it, else the one
// handed over for the mode's next run (`handed`, taken with the mode being left so that a run of the next
// mode does not take it up).
std::optional<std::string> shown_conversation_id(const HeldAgents& held, std::string_view mode,
                                                 const std::optional<std::string>& handed) {
  const session::Session* live = nullptr;
  if (mode == "workflow") {
    if (held.workflow_agent && held.workflow_agent->agent) live = &held.workflow_agent->agent->session();
  } else if (held.leader_runtime && held.leader_runtime->runtime) {
    live = &held.leader_runtime->runtime->session();
  }
  if (live != nullptr && !live->messages.empty()) return live->id;
  if (!handed) return std::nullopt;
  auto parsed = session::Session::from_json_text(*handed);
  if (!parsed || parsed->messages.empty()) return std::nullopt;
  return parsed->id;
}

SubmitOutcome repeated_outcome() {
  return SubmitOutcome{.result = SubmitResult::Repeated, .reply = ProcessInputResponse{.success = true, .message = {}, .steps_count = 0}};
}

std::unexpected<SubmitError> refused(SubmitRefusal code, std::string text) {
  return std::unexpected(SubmitError{.code = code, .text = std::move(text)});
}

// The conversation's size after its last model call (the usage the model reported, else an estimate).
std::uint32_t context_tokens(const session::Session& s) {
  std::uint64_t tokens = s.api_input_tokens + s.api_output_tokens;
  if (tokens < s.api_input_tokens) tokens = UINT64_MAX;
  if (tokens == 0) tokens = s.estimate_token_usage();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens, UINT32_MAX));
}

llm::ClientFactory factory_of(const config::ModelRegistry& registry, const std::shared_ptr<const llm::OpencodeSession>& opencode) {
  llm::ClientFactory factory(registry);
  factory.set_opencode_session(opencode);
  return factory;
}

// The role whose model answers the user: the workflow agent's in workflow mode, the custom role's when the
// window asked for custom mode, else the leader's.
std::string_view main_role(bool workflow, const std::optional<std::string>& mode_text) {
  if (workflow) return "workflow";
  if (mode_text == "custom") return "custom";
  return "leader";
}

// The clients of the plan's answering role and of its execution sub-agent.
std::expected<Clients, CodedError> make_clients(const RunPlan& plan, const std::shared_ptr<const llm::OpencodeSession>& opencode) {
  const llm::ClientFactory factory = factory_of(plan.models.registry, opencode);
  const auto client_of = [&](const llm_config::RoleModel& role) -> std::expected<std::shared_ptr<llm::ApiClient>, CodedError> {
    auto client = factory.create_client_for(role.provider, role.model);
    if (!client) return std::unexpected(coded(TextCode::RunClientNotMade, role.provider, role.model, client.error().to_string()));
    return std::move(*client);
  };
  auto leader = client_of(plan.answering());
  if (!leader) return std::unexpected(std::move(leader.error()));
  auto exec = client_of(plan.models.role("exec"));
  if (!exec) return std::unexpected(std::move(exec.error()));
  return Clients{.settings = plan.settings(), .leader = std::move(*leader), .exec = std::move(*exec)};
}

// Counts each tool call a run starts into the run's count (the signals' tool calls) as it passes the call's
// start on: the loops only report their calls, the service keeps the count.
class CountedCalls final : public agent::EventEmitter {
 public:
  CountedCalls(std::shared_ptr<agent::EventEmitter> inner, SharedSignals signals)
      : inner_(std::move(inner)), signals_(std::move(signals)) {}
  void emit(const agent::VelkorEvent& event) override {
    if (std::holds_alternative<ev::ToolCallStart>(event)) (void)signals_.inc_execution_tool_calls();
    if (inner_) inner_->emit(event);
  }

 private:
  std::shared_ptr<agent::EventEmitter> inner_;
  SharedSignals signals_;
};

using EmitterFactory = std::function<std::shared_ptr<agent::EventEmitter>()>;

EmitterFactory counting_calls(EmitterFactory make, SharedSignals signals) {
  return [make = std::move(make), signals = std::move(signals)]() -> std::shared_ptr<agent::EventEmitter> {
    return std::make_shared<CountedCalls>(make(), signals);
  };
}

}  // namespace

FailureRoute route_failure(bool cancelled, bool retryable, bool tools_ran) {
  if (cancelled) return FailureRoute::GiveUp;
  if (retryable || tools_ran) return FailureRoute::OfferRetry;
  return FailureRoute::Recover;
}

// ---- guards of a run ----

// Ends a run's busy state: the stage returns to idle, and appended instructions the run did not take are
// handed to the service, which starts the next turn with them, in the round's mode (`mode`, as its message
// asked for it), once the round's lease is released.
class RunService::BusyGuard {
 public:
  BusyGuard(RunService& service, std::optional<std::string> mode) : service_(service), mode_(std::move(mode)) {}
  ~BusyGuard() {
    std::vector<std::string> left = service_.deps_.inbox.take_append_queue();
    // Before the stage reads idle: a chat switch may follow at once, and what was left belongs to this
    // conversation.
    service_.keep_taken_back();
    if (!left.empty()) service_.carry_appends(std::move(left), std::move(mode_));
    service_.deps_.signals.set_execution_stage(kStageIdle);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  RunService& service_;
  std::optional<std::string> mode_;
};

// Created first and ended last by every leader round: replays the hand-off wake-ups deferred meanwhile.
class RunService::WakeReplay {
 public:
  explicit WakeReplay(RunService& service) : service_(service) {}
  ~WakeReplay() { service_.replay_deferred_wakes(); }
  WakeReplay(const WakeReplay&) = delete;
  WakeReplay& operator=(const WakeReplay&) = delete;

 private:
  RunService& service_;
};

struct RunService::RunTask {
  std::string owner;
  bool new_session = false;
  // What the run goes by, made as it was accepted; a binding that did not resolve ends the run.
  std::expected<RunPlan, CodedError> plan = std::unexpected(coded(TextCode::RunConfigUnreadable));
  std::optional<std::string> send_id;
  std::string source;
  std::optional<std::string> mode_text;
  std::optional<runtime::Mode> mode;
  std::vector<ChatReference> references;
  std::string message;
  std::optional<agent::RelationConfig> relation;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<HistoryMessage>> history;
  std::shared_ptr<runtime::Runtime> runtime;
  std::uint32_t refine_prompts = 0;
  bool workflow = false;
  std::optional<WorkflowAgent> workflow_agent;

  std::shared_ptr<agent::EventEmitter> emitter;
  Clients clients;
  std::optional<session::SessionText> backup;
  Clock::Steady::time_point started{};
  // Stops this run when its entry stops waiting; dropped as the run ends, before the lease and the stage
  // are handed back, so it cannot reach the next run.
  std::unique_ptr<std::stop_callback<std::function<void()>>> entry_stop;
};

// ---- construction ----

RunService::RunService(RunDeps deps, RunOptions options)
    : deps_(std::move(deps)), options_(std::move(options)),
      state_(std::make_unique<State>(*options_.clock)),
      doorbell_(deps_.doorbell ? deps_.doorbell : std::make_shared<HandoffDoorbell>()) {
  if (!deps_.agents) deps_.agents = std::make_shared<LiveAgents>();
  if (!deps_.enhanced) deps_.enhanced = std::make_shared<enhanced::EnhancedModes>();
  const auto profile = [&](ToolProfile which) -> std::function<tools::ToolRegistry()> {
    if (!deps_.tool_profile) return {};
    return [make = deps_.tool_profile, which] { return make(which); };
  };
  if (!options_.leader_tools) options_.leader_tools = profile(ToolProfile::Leader);
  if (!options_.exec_tools) options_.exec_tools = profile(ToolProfile::Exec);
  if (!options_.workflow_tools) options_.workflow_tools = profile(ToolProfile::WorkAgent);
  const EventHub hub = options_.events.value_or(EventHub());
  if (!options_.emitter) options_.emitter = [hub] { return std::make_shared<EventHub>(hub); };
  if (!options_.window_emitter) options_.window_emitter = [hub] { return std::make_shared<HubSide>(hub, HubSide::Side::Windows); };
  options_.emitter = counting_calls(std::move(options_.emitter), deps_.signals);
  options_.window_emitter = counting_calls(std::move(options_.window_emitter), deps_.signals);
  if (!options_.plugin_root) options_.plugin_root = deps_.folder->plugin_root();

  lent_->handed_back = [this] { replay_deferred_wakes(); };

  kit_ = std::make_unique<RuntimeKit>();
  kit_->services.signals = deps_.signals;
  kit_->services.inbox = deps_.inbox;
  kit_->services.clock = options_.clock;
  // Relative paths are judged in the folder the file tools write them in.
  const auto project_dir = [settings = deps_.settings] {
    return settings ? settings->current()->preferences.project_dir : std::string();
  };
  kit_->services.guards = std::make_shared<ShellToolCallGuards>(options_.hooks, deps_.folder->project_root(), project_dir);
  kit_->services.security_guard = std::make_shared<security::SecurityGuard>(
      -1, security::WritePlaces::of(*deps_.folder, project_dir), browser_tools::user_cookie_sites);
  kit_->services.database = deps_.database;
  kit_->services.drain_doorbell = [bell = doorbell_] { return bell->drain_for_injection(); };
  // The plans the planner tools write are the ones a dispatch may hand its sub-agent.
  kit_->services.plan_root = [folder = deps_.folder] { return planner::plan_root(folder->project_root(), folder->data()); };
  kit_->services.workflow_engine = deps_.workflow_port;
  if (deps_.annotations) {
    kit_->services.annotations = [file = deps_.annotations] {
      std::vector<runtime::AnnotationHint> hints;
      for (auto& a : annotation::AnnotationStore(*file).list()) {
        hints.push_back({.keyword = std::move(a.keyword), .keywords = std::move(a.keywords), .description = std::move(a.description)});
      }
      return hints;
    };
  }
  kit_->prompts = deps_.prompts;
  // A runtime's registries carry the application's signals, cancel flag and gate, as the base one does,
  // and read the application's handles from its registry at each call.
  const auto wire = [signals = deps_.signals, cancel = deps_.cancel, gate_of = deps_.automation_gate,
                     application = std::weak_ptr<const tools::SharedToolRegistry>(deps_.application_tools)](
                        tools::ToolRegistry r, bool gate) {
    if (!application.expired()) r.view_of(application);
    r.set_signals(signals);
    r.set_cancel_flag(cancel);
    if (gate && gate_of) r.set_automation_gate(gate_of);
    return r;
  };
  kit_->leader_tools = [wire, make = options_.leader_tools] { return wire(make(), true); };
  kit_->exec_tools = [wire, make = options_.exec_tools] { return wire(make(), false); };
  kit_->workflow_tools = [wire, make = options_.workflow_tools] { return wire(make(), true); };
  kit_->permissions = deps_.tool_permissions;
  kit_->pause_flag = state_->pause_flag;
  kit_->cancel = deps_.cancel;
  kit_->task_runs = deps_.task_runs;
  kit_->register_session_birth = options_.shelf.register_session_birth;
  if (deps_.refine_runner) {
    deps_.refine_runner->install([this](shelf::AgentKind agent, std::string_view instruction,
                                         std::shared_ptr<agent::EventEmitter> sink, std::chrono::seconds limit) {
      return refine_turn(agent, instruction, std::move(sink), limit);
    });
  }
}

RunService::~RunService() { stop(); }

void RunService::stop() {
  if (deps_.refine_runner) deps_.refine_runner->install(nullptr);
  {
    std::lock_guard lock(lent_->mutex);
    lent_->handed_back = nullptr;
  }
  std::list<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    if (!stopping_) deps_.cancel.cancel();
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool RunService::spawn(std::function<void()> job) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) {
    VLOG_WARN("[RUN] the application is stopping; work not started");
    return false;
  }
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      std::erase(finished_, it->get_id());
      it->join();  // it has returned from its body; joining only collects it
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.emplace_back([this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      VLOG_ERROR("[RUN] background work failed: {}", e.what());
    } catch (...) {
      VLOG_ERROR("[RUN] background work failed");
    }
    std::lock_guard l(threads_mutex_);
    finished_.push_back(std::this_thread::get_id());
  });
  return true;
}

std::shared_ptr<agent::EventEmitter> RunService::emitter() const { return options_.emitter(); }

std::shared_ptr<const SettingsSnapshot> RunService::settings_reading() const { return deps_.settings->current(); }

Result<config::ModelRegistry> RunService::registry_of(const SettingsSnapshot& reading) const {
  return options_.load_registry ? options_.load_registry() : reading.config->registry;
}

std::expected<RunPlan, CodedError> RunService::plan_run(const SettingsSnapshot& reading, config::ModelRegistry registry,
                                                        std::string mode, std::string agent) const {
  std::vector<std::string> roles{agent};
  if (agent != "exec") roles.emplace_back("exec");
  auto models = llm_config::plan_models(reading, deps_.settings->config_source()->location(), std::move(registry), roles);
  if (!models) return std::unexpected(coded(TextCode::Detail, models.error().to_string()));
  if (options_.context_window) {
    for (auto& role : models->roles) role.context_window = options_.context_window(role.model, role.provider);
  }
  return RunPlan{.mode = std::move(mode), .agent = std::move(agent), .models = std::move(*models),
                 .refine_threshold = deps_.refine_threshold()};
}

bool RunService::llm_configured() const {
  const auto reading = settings_reading();
  auto registry = registry_of(*reading);
  if (!registry) return false;
  auto plan = plan_run(*reading, std::move(*registry), "leader", "leader");
  return plan && make_clients(*plan, deps_.opencode).has_value();
}

// ---- submission ----

Submitted RunService::submit(SubmitRequest r) {
  const bool has_images = r.images && !r.images->empty();
  const auto found = [this] { return stage(); };
  if (blank(r.message) && !has_images) {
    return std::unexpected(SubmitError{.code = SubmitRefusal::Empty, .text = render(TextCode::RunEmptyMessage), .found = found()});
  }
  // The identity the user saved stays the run's: a message without one (the phone, a hand-off) still
  // meets the user's names and persona, and the window's names alone leave the saved persona in place.
  if (deps_.keep_relation) r.relation = deps_.keep_relation(r.relation);
  std::string source = r.source.value_or("desktop");

  bool repeated = false;
  {
    auto session = state_->session.lock();
    const std::uint64_t completed = completed_at_ms();
    const auto since = static_cast<std::int64_t>(now_ms(*options_.clock)) - static_cast<std::int64_t>(completed);
    repeated = session->instruction == r.message && session->instruction_send_id == r.send_id && completed != 0 && since < 10000;
  }
  if (repeated) {
    SubmitOutcome out = repeated_outcome();
    out.text = r.message;
    out.images_dropped = has_images;
    out.found = found();
    if (out.found == RoundStage::Running) repair_mode_drift();
    return out;
  }

  const std::uint8_t stage = deps_.signals.execution_stage();
  if (stage == kStageFinalizing) {
    VLOG_INFO("[Append] 收尾期拒收追加指令（stage=finalizing）: len={} send_id={}", char_count(r.message), send_id_text(r.send_id));
    return std::unexpected(SubmitError{.code = SubmitRefusal::Finalizing, .text = "finalizing", .found = RoundStage::Finalizing});
  }
  if (stage == kStageRunning) return join_running(r, source, false);
  return start_run(std::move(r), std::move(source));
}

bool RunService::handed_conversation_fits(bool workflow) const {
  if (!options_.shelf.handed_conversation || !options_.shelf.stored_mode) return true;
  const std::optional<std::string> handed = options_.shelf.handed_conversation();
  if (!handed) return true;
  auto parsed = session::Session::from_json_text(*handed);
  if (!parsed) return true;
  const std::optional<std::string> stored = options_.shelf.stored_mode(parsed->id);
  if (!stored) return true;
  if ((normalize_mode(*stored) == "workflow") == workflow) return true;
  VLOG_INFO("[BACKUP] The conversation handed over is the {} mode's; this {} run leaves it there", normalize_mode(*stored),
            workflow ? "workflow" : "leader");
  return false;
}

void RunService::repair_mode_drift() {
  if (!options_.shelf.stored_mode) return;
  std::optional<session::SessionText> backup = state_->session.lock()->backup;
  if (!backup) return;
  auto parsed = session::Session::from_json_text(*backup);
  if (!parsed) return;
  auto stored = options_.shelf.stored_mode(parsed->id);
  if (!stored) return;
  const std::string current = *state_->current_mode.read();
  if (normalize_mode(current) == normalize_mode(*stored)) return;
  VLOG_WARN("[MODE] 执行中 mode 异常漂移 current={} session={}，以 session 绑定 mode 兜底刷新", current, *stored);
  *state_->current_mode.lock() = normalize_mode(*stored);
}

Submitted RunService::join_running(const SubmitRequest& r, const std::string& source, bool joined) {
  // The stage is lent to a refine or a plugin's chat: the message would reach that turn, not the leader.
  if (stage_lent()) return refused(SubmitRefusal::Busy, render(TextCode::RunAlreadyRunning));
  const bool has_images = r.images && !r.images->empty();
  // The window's answer is the same whether the round queued the message or not: it shows the message as
  // joining the round (the round's end marks one it never ran), and an answer without `appended` would end
  // the window's view of a round that goes on. The outcome's code tells the other entries what happened.
  SubmitOutcome out{.result = SubmitResult::NotAppended,
                    .reply = ProcessInputResponse{.success = true, .message = r.message, .appended = true, .steps_count = 0},
                    .text = r.message,
                    .images_dropped = has_images,
                    .joined = joined};
  // An appended instruction is text alone: the pictures and references sent with it reach no model, and the
  // window is told so rather than showing them as sent.
  if (has_images || (r.references && !r.references->empty())) out.reply.image_warning = render(TextCode::RunAppendedTextOnly);
  if (blank(r.message)) {
    out.not_appended = NotAppendedReason::ImagesOnly;
    return out;
  }
  repair_mode_drift();
  if (mobile_append::is_duplicate_of_last(state_->session.lock()->instruction, r.message)) {
    VLOG_INFO("[Dedup] 丢弃重复追加指令（与本轮主指令相同）: len={} send_id={}", char_count(r.message), send_id_text(r.send_id));
    out.not_appended = NotAppendedReason::DuplicateOfMain;
    return out;
  }
  // Accepted and told as one step: the loop cannot take the queue, and tell the windows so, in between.
  const auto announcing = deps_.inbox.hold_append_announcement();
  if (state_->pause_flag->load()) {
    // A pause opened without a recorded id still takes the text, under an id of its own.
    const std::string id = agent::get_pause_action_id(deps_.signals).value_or(new_uuid_v4());
    agent::set_pause_decision(deps_.signals, id, agent::PauseDecision::append(r.message));
    VLOG_INFO("[Append] paused round answered: action_id={} len={}", id, char_count(r.message));
    out.route = AppendRoute::PauseAnswer;
  } else {
    // Already queued with the same words: the queued one stands for it.
    (void)mobile_append::enqueue(deps_.inbox, r.message);
    out.route = AppendRoute::Queue;
  }
  emitter()->emit(agent::VelkorEvent{ev::MessageAccepted{r.send_id, source}});
  out.result = SubmitResult::Appended;
  return out;
}

Submitted RunService::start_run(SubmitRequest r, std::string source) {
  auto leased = acquire_execution_body_with_owner(deps_.automation_gate, "submit_user_message");
  if (!leased) return refused(SubmitRefusal::GateRefused, std::move(leased.error()));
  auto [lease, owner] = std::move(*leased);
  if (!deps_.signals.claim_running(*options_.clock)) {
    // Another run claimed the execution after the stage was read.
    if (!r.join_if_started_meanwhile || blank(r.message)) return refused(SubmitRefusal::Busy, render(TextCode::RunAlreadyRunning));
    VLOG_INFO("[RUN] the message lost its start to a run that began meanwhile; it joins that run");
    return join_running(r, source, true);
  }
  // From here every early answer hands the stage back.
  const auto back_to_idle = [this] { deps_.signals.set_execution_stage(kStageIdle); };

  {
    auto session = state_->session.lock();
    const auto since_start = elapsed_since_process_start();
    const auto since_end = elapsed_since_completion();
    const bool recent = (since_start >= 0 && since_start < 30) || (since_end >= 0 && since_end < 30);
    if (session->instruction == r.message && session->instruction_send_id == r.send_id && recent) {
      back_to_idle();
      return repeated_outcome();
    }
    session->instruction = r.message;
    session->instruction_send_id = r.send_id;
    session->instruction_images = r.images.value_or(std::vector<std::string>{});
    record_process_start();
  }
  deps_.cancel.reset();
  state_->pause_flag->store(false);
  // Only now, with the lease and the running stage held, can the entry's stop mean this run and no other.
  // A stop raised before this point runs the callback at once; the run then begins already stopped.
  std::unique_ptr<std::stop_callback<std::function<void()>>> entry_stop;
  if (r.stop.stop_possible()) {
    entry_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
        r.stop, std::function<void()>([this, from = source] {
          VLOG_INFO("[RUN] the {} entry stopped waiting for its run; stopping it", from);
          (void)interrupt();
        }));
  }
  const std::optional<runtime::Mode> mode = runtime::parse_optional_mode(r.mode);
  const std::string mode_name(mode ? runtime::mode_name(*mode) : "leader");
  const bool workflow = mode == runtime::Mode::Workflow;
  if (workflow && (!options_.workflow_engine || !options_.workflow_engine())) {
    back_to_idle();
    return refused(SubmitRefusal::WorkflowUnavailable, render(TextCode::RunWorkflowUnavailable));
  }

  // A conversation resumed or switched to before any agent held one is the one this run takes up, when the
  // run is of its mode's agent: a message for the other agent (a hand-off wake-up or a relayed task, which go
  // to the leader, while the window shows a workflow conversation) leaves it for its own mode's next run.
  if (options_.shelf.take_handed_conversation && handed_conversation_fits(workflow)) {
    if (auto handed = options_.shelf.take_handed_conversation()) {
      VLOG_INFO("[BACKUP] Taking up the conversation handed over by the shelf ({} bytes)", handed->size());
      state_->session.lock()->backup = session::SessionText(std::move(*handed));
    }
  }

  // The one reading of the settings this run goes by.
  const auto reading = settings_reading();
  auto registry = registry_of(*reading);
  if (!registry) {
    back_to_idle();
    return refused(SubmitRefusal::ConfigUnreadable, render(TextCode::RunConfigUnreadable, {registry.error().to_string()}));
  }
  emitter()->emit(agent::VelkorEvent{ev::SessionInfo{new_uuid_v4(), llm_config::effective_model(*reading->config_file, *registry, mode_name),
                                                      now_ms(*options_.clock) / 1000}});
  auto plan = plan_run(*reading, std::move(*registry), mode_name, std::string(main_role(workflow, r.mode)));

  bool new_session = true;
  if (workflow) {
    // The workflow conversation goes on in its agent, or in the one handed over for its next run.
    bool slot_empty = true;
    {
      auto ctx = deps_.agents->held().lock();
      slot_empty = !ctx->workflow_agent || !ctx->workflow_agent->agent;
    }
    new_session = r.new_session || (slot_empty && !state_->session.lock()->backup.has_value());
  } else if (!r.new_session) {
    bool mode_differs = false;
    if (r.mode && options_.shelf.stored_mode) {
      std::optional<std::string> id = current_session_id();
      if (id) {
        if (auto stored = options_.shelf.stored_mode(*id)) mode_differs = normalize_mode(*stored) != normalize_mode(mode_name);
      }
    }
    if (!mode_differs) {
      bool slot_empty = true;
      {
        auto ctx = deps_.agents->held().lock();
        slot_empty = !ctx->leader_runtime || !ctx->leader_runtime->runtime ||
                     ctx->leader_runtime->runtime->session().messages.empty();
      }
      const bool backup_absent = !state_->session.lock()->backup.has_value();
      // The conversation the sender shows (a window whose conversation is no longer held here) is the
      // one the message goes on with.
      const bool history_absent = !r.history || r.history->empty();
      if (slot_empty && backup_absent && history_absent) {
        VLOG_INFO("[MODE] 空态判据：无活动会话上下文（槽空/无且无 backup）→ 按新建会话处理");
      } else {
        new_session = false;
      }
    }
  }
  if (r.mode) *state_->current_mode.lock() = mode_name;

  if (new_session) {
    state_->session.lock()->backup.reset();
  } else {
    // The text as it stands, sharing what the conversation keeps of it: no copy of the history per turn.
    std::optional<session::SessionText> text;
    {
      auto ctx = deps_.agents->held().lock();
      if (workflow) {
        if (ctx->workflow_agent && ctx->workflow_agent->agent) text = ctx->workflow_agent->agent->session().text_form();
      } else if (ctx->leader_runtime && ctx->leader_runtime->runtime) {
        text = ctx->leader_runtime->runtime->session().text_form();
      }
    }
    if (text) {
      VLOG_INFO("[BACKUP] Session persisted to the backup ({} bytes)", text->size());
      state_->session.lock()->backup = std::move(*text);
    }
  }

  auto task = std::make_shared<RunTask>();
  {
    auto ctx = deps_.agents->held().lock();
    if (workflow) {
      // A new workflow conversation gets a new agent; the old one's conversation is filed on the shelf first,
      // where the user can go back to it, as a new leader conversation files the one before.
      if (new_session && options_.shelf.archive_active) options_.shelf.archive_active(*ctx, "workflow");
      if (!new_session && ctx->workflow_agent) task->workflow_agent = std::move(*ctx->workflow_agent);
      ctx->workflow_agent.reset();
    } else if (new_session) {
      std::string label = "leader";
      if (ctx->leader_runtime && ctx->leader_runtime->runtime && options_.shelf.stored_mode) {
        label = options_.shelf.stored_mode(ctx->leader_runtime->runtime->session().id).value_or("leader");
      }
      if (options_.shelf.archive_active) options_.shelf.archive_active(*ctx, label);
      // A new conversation gets a new runtime; the old one (already filed) goes.
      ctx->leader_runtime.reset();
    } else if (ctx->leader_runtime && ctx->leader_runtime->runtime) {
      task->runtime = std::exchange(ctx->leader_runtime->runtime, nullptr);
      task->refine_prompts = ctx->leader_runtime->refine_prompts;
      ctx->leader_runtime.reset();
      if (mode) {
        task->runtime->set_mode(*mode);
        VLOG_INFO("[MODE] Pre-applied mode from frontend: {}", *r.mode);
      }
    }
  }

  task->owner = owner;
  task->new_session = new_session;
  task->workflow = workflow;
  task->plan = std::move(plan);
  task->send_id = r.send_id;
  task->source = std::move(source);
  task->mode_text = r.mode;
  task->mode = mode;
  task->references = r.references.value_or(std::vector<ChatReference>{});
  task->message = std::move(r.message);
  task->relation = std::move(r.relation);
  task->images = std::move(r.images);
  task->history = std::move(r.history);
  task->entry_stop = std::move(entry_stop);

  auto promise = std::make_shared<std::promise<std::expected<ProcessInputResponse, CodedError>>>();
  auto answer = promise->get_future();
  auto shared_lease = std::make_shared<AutomationLease>(std::move(lease));
  const bool started = spawn([this, task, promise, shared_lease]() mutable {
    std::expected<ProcessInputResponse, CodedError> result;
    {
      WakeReplay replay(*this);
      AutomationLease lease = std::move(*shared_lease);
      BusyGuard busy(*this, task->mode_text);
      try {
        result = run_task(*task);
      } catch (const std::exception& e) {
        result = std::unexpected(coded(TextCode::RunPanicked, e.what()));
      } catch (...) {
        result = std::unexpected(coded(TextCode::RunPanickedUnknown));
      }
      task->entry_stop.reset();
      task->emitter.reset();
    }
    promise->set_value(std::move(result));
  });
  if (!started) {
    back_to_idle();
    return refused(SubmitRefusal::Stopping, render(TextCode::RunStoppingNotRun));
  }

  if (answer.wait_for(options_.answer_bound) != std::future_status::ready) {
    return refused(SubmitRefusal::AnswerTimedOut,
                   render(TextCode::RunAnswerTimedOut, {std::to_string(options_.answer_bound.count())}));
  }
  auto result = answer.get();
  if (!result) return refused(SubmitRefusal::RunFailed, result.error().text());
  if (result->success && task->send_id) state_->execution.lock()->remember_finished_send_id(*task->send_id);
  return SubmitOutcome{.result = SubmitResult::Ran, .reply = std::move(*result)};
}

// ---- the run task ----

std::expected<ProcessInputResponse, CodedError> RunService::run_task(RunTask& t) {
  t.emitter = emitter();
  if (t.new_session) t.emitter->emit(agent::VelkorEvent{ev::SessionChanged{""}});

  if (!t.plan) return std::unexpected(t.plan.error());
  const RunPlan& plan = *t.plan;
  auto clients = make_clients(plan, deps_.opencode);
  if (!clients) return std::unexpected(std::move(clients.error()));
  t.clients = std::move(*clients);
  t.emitter->emit(agent::VelkorEvent{ev::MessageAccepted{t.send_id, t.source}});

  t.backup = state_->session.lock()->backup;
  std::string effective = message_with_references(t.message, t.references, *options_.plugin_root);
  t.started = options_.clock->now();
  if (t.workflow) return run_workflow(t, std::move(effective));

  const auto request = [&](std::shared_ptr<runtime::Runtime> existing) {
    return LeaderRunRequest{.factory = factory_of(plan.models.registry, deps_.opencode),
                            .config = plan.models.config,
                            .existing = std::move(existing),
                            .backup = t.backup,
                            .leader_client = t.clients.leader,
                            .exec_client = t.clients.exec,
                            .settings = t.clients.settings,
                            .message = effective,
                            .sent = t.message,
                            .images = t.images,
                            .history = t.history,
                            .relation = t.relation,
                            .source = t.source,
                            .emitter = t.emitter,
                            .refine_threshold = plan.refine_threshold,
                            .resume = false,
                            .new_session = t.new_session,
                            .mode = t.mode,
                            .execution_owner = t.owner};
  };
  const auto keep = [this, &t](std::shared_ptr<runtime::Runtime> rt) {
    deps_.agents->held().lock()->leader_runtime = LeaderRuntime{std::move(rt), t.refine_prompts};
  };

  auto ran = run_leader_turn(*kit_, request(std::move(t.runtime)));
  if (ran) {
    if (t.mode) {
      ran->runtime->set_mode(*t.mode);
      VLOG_INFO("[MODE] Applied mode from frontend: {}", *t.mode_text);
    }
    VLOG_INFO("[RUNTIME] run succeeded, saving runtime to state (session: {} msgs, id={})",
              ran->runtime->session().messages.size(), ran->runtime->session().id);
    keep(std::move(ran->runtime));
    {
      auto session = state_->session.lock();
      session->instruction.clear();
      session->instruction_images.clear();
      session->backup.reset();
    }
    return complete(t, std::move(ran->output));
  }

  const LeaderRunFailure& failure = ran.error();
  const FailureRoute route = route_failure(deps_.cancel.is_cancelled(), failure.retryable, failure.tools_ran);
  if (route == FailureRoute::GiveUp) {
    VLOG_INFO("[AGENT] Err branch with cancel_flag=true, skipping agent rebuild");
    return std::unexpected(failure.error);
  }
  // Offering a retry keeps a conversation to resume: the failed turn's own, which holds the question, what
  // its tools did and what the user answered in it (a retry from before the turn would ask the model the
  // question again and have the tools act again); the backup taken before the turn when the turn left none.
  const auto offer_retry = [&](std::string text) {
    std::optional<std::string> resume_from = failure.session_json;
    if (!resume_from && t.backup) resume_from = t.backup->str();
    bool slot_empty = false;
    {
      auto ctx = deps_.agents->held().lock();
      slot_empty = !ctx->leader_runtime || !ctx->leader_runtime->runtime;
    }
    if (slot_empty) {
      if (auto built = build_runtime(*kit_, t.clients.leader, t.clients.settings, plan.refine_threshold, t.emitter,
                                     factory_of(plan.models.registry, deps_.opencode), plan.models.config)) {
        VLOG_INFO("[RETRY] Rebuilt fresh agent for retryable error");
        if (resume_from) {
          if (auto parsed = session::Session::from_json_text(*resume_from)) {
            (*built)->set_session(std::move(*parsed));
            VLOG_INFO("[RETRY] Restored session from backup");
          }
        }
        keep(std::shared_ptr<runtime::Runtime>(std::move(*built)));
      }
    }
    if (resume_from) {
      state_->execution.lock()->pending_retry = PendingRetry{*resume_from, t.clients.settings, t.message};
      VLOG_INFO("[RETRY] Saved retryable session to pending_retry");
    }
    return complete(t, runtime::AgentOutput{std::move(text), {}, resume_from, false});
  };
  if (route == FailureRoute::OfferRetry) {
    if (failure.tools_ran) VLOG_WARN("[RETRY] tools ran before the failure; offering a retry instead of a recovery run");
    return offer_retry(render(TextCode::RunRetryableAnswer, {failure.error.text()}));
  }
  auto recovered = run_leader_turn(*kit_, request(nullptr));
  if (!recovered) {
    return std::unexpected(coded(TextCode::RunRecoveryFailed, t.clients.settings.model, failure.error.text(),
                                 recovered.error().error.text()));
  }
  keep(std::move(recovered->runtime));
  return complete(t, std::move(recovered->output));
}

std::expected<ProcessInputResponse, CodedError> RunService::run_workflow(RunTask& t, std::string effective) {
  const auto name_or = [&](std::string agent::RelationConfig::*field, std::string_view fallback) {
    if (t.relation && !((*t.relation).*field).empty()) return (*t.relation).*field;
    return std::string(fallback);
  };
  const std::string user_label = name_or(&agent::RelationConfig::user_label, render(TextCode::UserLabel));
  const std::string assistant_name = name_or(&agent::RelationConfig::assistant_name, "Velkor");
  const std::shared_ptr<runtime::WorkflowEngine> engine = options_.workflow_engine();
  const RunPlan& plan = *t.plan;
  const std::string& model = t.clients.settings.model;
  const ToolPermissions permissions = deps_.tool_permissions ? deps_.tool_permissions() : ToolPermissions{};

  std::shared_ptr<runtime::WorkflowAgent> agent = t.workflow_agent ? t.workflow_agent->agent : nullptr;
  const std::uint32_t refine_prompts = t.workflow_agent ? t.workflow_agent->refine_prompts : 0;
  if (agent) agent->use_client(t.clients.leader, model);
  if (agent) agent->use_config(plan.models.config);
  if (agent) agent->use_refine_threshold(plan.refine_threshold);
  if (!agent) {
    runtime::WorkflowAgentServices services;
    services.signals = deps_.signals;
    services.inbox = deps_.inbox;
    services.clock = options_.clock;
    services.guards = kit_->services.guards;
    services.security_guard = kit_->services.security_guard;
    services.database = deps_.database;
    services.data_dir = deps_.folder->data();
    services.config = plan.models.config;
    // The designer's prompt reads the user's principles, skills and servers where the leader's does, and
    // keeps its prompt for the project those principles were chosen for.
    services.prompts = kit_->prompts;
    if (auto prompts = kit_->prompts) services.project_dir = [prompts] { return agent::prompt::active_project_dir(*prompts); };
    agent = std::make_shared<runtime::WorkflowAgent>(t.clients.leader, kit_->workflow_tools(), t.emitter, plan.refine_threshold,
                                                     state_->pause_flag, model, user_label, assistant_name, permissions,
                                                     std::move(services));
    agent->set_workflow_engine(engine);
    // A conversation going on without an agent (switched or resumed to, or the one the mode was left
    // with) is the new agent's.
    if (!t.new_session && t.backup) {
      if (auto parsed = session::Session::from_json_text(*t.backup); parsed && !parsed->messages.empty()) {
        VLOG_INFO("[WORKFLOW] Restored the conversation from the backup ({} msgs, id={})", parsed->messages.size(), parsed->id);
        agent->session() = std::move(*parsed);
        agent->drop_prompt_prefix_cache();
      }
    }
    if (t.new_session && options_.shelf.register_session_birth) options_.shelf.register_session_birth(agent->session());
    // The new agent's conversation takes the enhanced-mode choice made before it had an id, or the one of
    // the conversation it goes on with.
    deps_.enhanced->bind(agent->session().id,
                         t.new_session ? std::nullopt : enhanced::workflow_backup_session_id(enhanced_deps()));
  }
  const bool enhanced = deps_.enhanced->chosen_for(agent->session().id).value_or(false);
  agent->set_enhanced_mode(enhanced);
  agent->set_source(t.source);
  agent->sync_before_run(t.emitter, user_label, assistant_name, permissions, engine);
  agent->inject_memory_snapshot();

  Result<runtime::AgentOutput> ran = agent->run(effective, t.images, deps_.cancel.begin_run(t.owner));
  const auto keep = [&] { deps_.agents->held().lock()->workflow_agent = WorkflowAgent{agent, refine_prompts}; };
  if (!ran) {
    const std::string error = ran.error().to_string();
    keep();
    if (!deps_.cancel.is_cancelled()) {
      t.emitter->emit(agent::VelkorEvent{ev::DirectResponse{render(TextCode::RunWorkflowAgentFailed, {error})}});
    }
    return std::unexpected(coded(TextCode::Detail, error));
  }
  if (options_.shelf.persist_and_mirror) options_.shelf.persist_and_mirror("workflow", agent->session());
  keep();
  {
    auto session = state_->session.lock();
    session->instruction.clear();
    session->instruction_images.clear();
    session->backup.reset();
  }
  return complete(t, std::move(*ran));
}

ProcessInputResponse RunService::complete(RunTask& t, runtime::AgentOutput output) {
  deps_.signals.set_execution_stage(kStageFinalizing);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - t.started).count();
  VLOG_INFO("[RUNTIME] Post-run diagnostics (elapsed={}ms): msg={}, tools={}, outlen={}", elapsed, output.text.size(),
            output.steps.size(), char_count(output.text));
  if (!output.success && output.session_json && !output.session_json->empty()) {
    state_->execution.lock()->pending_retry = PendingRetry{*output.session_json, t.clients.settings, t.message};
    VLOG_INFO("[RETRY] Saved failed session to pending_retry for user retry");
  }
  std::string text = std::move(output.text);
  if (output.success && blank(text)) {
    text = render(TextCode::RunEmptyAnswer);
    VLOG_WARN("[EMPTY] Empty response with success=true, overridden with fallback message");
  }
  record_completion();
  // The window shows why the turn failed; a stop the user made is told by the conversation itself.
  if (!output.success && !t.workflow && !deps_.cancel.is_cancelled()) {
    show_in_leader_conversation(deps_.agents->held(), session::DisplayRecord::Kind::TurnError, text, output.steps.size());
  }
  if (options_.shelf.flush_active_mirror) options_.shelf.flush_active_mirror();
  if (!t.workflow) persist_leader_turn(t.message, text, output.success, output.steps);
  // A turn that is not on disk is no success: the program may end before the snapshot gets written.
  if (auto unsaved = unsaved_conversation_error(t.workflow)) {
    VLOG_ERROR("[Snapshot] 本轮对话未能保存: {}", *unsaved);
    output.success = false;
    text = render(TextCode::RunConversationUnsaved, {*unsaved}) + "\n\n" + text;
  }

  count_tokens_and_refine(t);

  // Told by the model the run began with, whatever the settings say now.
  std::optional<std::string> image_warning;
  if (t.images && !t.images->empty() && !t.plan->models.images_seen(t.plan->agent)) {
    image_warning = render(TextCode::RunImagesUnseen);
  }
  return ProcessInputResponse{.success = output.success,
                              .message = std::move(text),
                              .image_warning = std::move(image_warning),
                              .steps_count = output.steps.size()};
}

// The owner is out of its slot while it is measured, as during any run, and back in it afterwards.
void RunService::count_tokens_and_refine(RunTask& t) {
  if (t.workflow) {
    // The workflow agent checks its context against its model's window at the end of its own turn (and
    // counts its prompts there); a second check here would ask the user twice.
    std::optional<WorkflowAgent> owner;
    {
      auto ctx = deps_.agents->held().lock();
      owner = std::exchange(ctx->workflow_agent, std::nullopt);
    }
    if (!owner || !owner->agent) return;
    t.emitter->emit(agent::VelkorEvent{
        ev::TokenUsage{context_tokens(owner->agent->session()), 0, UINT32_MAX, "workflow", std::nullopt, std::nullopt}});
    deps_.agents->held().lock()->workflow_agent = std::move(owner);
    return;
  }
  std::optional<LeaderRuntime> owner;
  {
    auto ctx = deps_.agents->held().lock();
    owner = std::exchange(ctx->leader_runtime, std::nullopt);
  }
  if (!owner || !owner->runtime) return;
  runtime::Runtime& rt = *owner->runtime;
  const session::Session& s = rt.session();
  t.emitter->emit(agent::VelkorEvent{ev::TokenUsage{context_tokens(s), 0, UINT32_MAX, "main", std::nullopt, std::nullopt}});

  // The window of the model the run began with.
  const std::string& model = rt.agent().config.model;
  const std::string& provider = rt.agent().config.provider;
  std::optional<std::uint64_t> window = t.plan->answering().context_window;
  if (!window) {
    VLOG_WARN("[REFINE] 模型 {}/{} 无 context_window 元数据，回落到 128K 兜底。如需准确分档，请在模型设置中手动指定上下文窗口。", provider,
              model);
    window = agent::kDefaultContextWindow;
  }
  agent::maybe_refine_session(s, owner->refine_prompts, *window, rt.config().refine_threshold, rt.emitter().get());
  deps_.agents->held().lock()->leader_runtime = std::move(owner);
}

void RunService::persist_leader_turn(const std::string& message, const std::string& answer, bool success,
                                     const std::vector<agent::ExecutionStep>& steps) {
  std::optional<memory::MemoryEntry> entry;
  {
    auto ctx = deps_.agents->held().lock();
    if (!ctx->leader_runtime || !ctx->leader_runtime->runtime) return;
    entry = leader_turn_entry(ctx->leader_runtime->runtime->session(), message, answer, success, steps);
  }
  auto db = deps_.database;
  if (!db) return;
  spawn([db, entry = std::move(*entry)] { store_leader_turn(*db, entry); });
}

// ---- hand-off wake-ups ----

bool RunService::try_spawn_leader_round(std::string text) {
  if (deps_.signals.execution_stage() != kStageIdle) {
    defer_if_busy(text, render(TextCode::HandoffWakeLeaderBusy));
    return false;
  }
  // Every wake-up carries the same instruction: its own send id keeps the repeat check from taking it for
  // the wake-up before it (one whose round failed a moment ago, say).
  spawn([this, text = std::move(text)] {
    auto answer = submit(SubmitRequest{.message = text, .send_id = "handoff-" + new_uuid_v4(), .source = "handoff"});
    if (!answer && answer.error().code == SubmitRefusal::Finalizing) {
      defer_if_busy(text, render(TextCode::HandoffWakeFinalizing));
    } else if (!answer) {
      defer_if_busy(text, render(TextCode::HandoffWakeNotTaken, {answer.error().text}));
    } else {
      VLOG_INFO("[Handoff] done/blocked 自动唤醒已受理");
    }
  });
  return true;
}

void RunService::defer_if_busy(const std::string& text, const std::string& reason) {
  if (deps_.signals.execution_stage() == kStageIdle) {
    VLOG_WARN("[Handoff] {}：后端已回到空闲，不推迟（门铃事件留待下一个轮次边界注入）", reason);
    return;
  }
  bool added = false;
  std::size_t count = 0;
  {
    auto wakes = state_->deferred_wakes.lock();
    if (std::find(wakes->begin(), wakes->end(), text) == wakes->end()) {
      wakes->push_back(text);
      added = true;
    }
    count = wakes->size();
  }
  VLOG_WARN("[Handoff] {}：轮次结束点将重放（入队={}，待重放 {} 条）", reason, added, count);
}

void RunService::carry_appends(std::vector<std::string> left, std::optional<std::string> mode) {
  if (deps_.cancel.is_cancelled()) {
    // The user stopped the run: the instructions are not run behind their back, but they are told.
    VLOG_WARN("[Append] 任务已中断，{} 条追加指令未执行", left.size());
    std::string joined;
    for (const auto& text : left) joined += (joined.empty() ? "" : "\n") + text;
    emitter()->emit(agent::VelkorEvent{ev::Warning{"append_not_run", render(TextCode::RunAppendsNotRun, {joined}), std::nullopt, std::nullopt}});
    // The conversation keeps them as the window marks them, so a switch or a restart shows them so too.
    if (current_mode() == "workflow") return;
    bool kept = false;
    for (auto& text : left) {
      kept = show_in_leader_conversation(deps_.agents->held(), session::DisplayRecord::Kind::AppendNotRun, std::move(text));
    }
    if (kept && options_.shelf.flush_active_mirror) options_.shelf.flush_active_mirror();
    return;
  }
  VLOG_INFO("[Append] 轮次结束时仍有 {} 条追加指令，由下一轮执行", left.size());
  {
    auto carried = carried_appends_.lock();
    carried->texts.insert(carried->texts.end(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    carried->mode = std::move(mode);
  }
  // The queue is empty now and its instructions are the next turn's: the windows show them as taken, not
  // as waiting (and, once that turn ends, as left undone).
  emitter()->emit(agent::VelkorEvent{ev::AppendQueueUpdated{}});
}

void RunService::keep_taken_back() {
  std::vector<TakenBack> taken;
  taken.swap(*taken_back_.lock());
  if (taken.empty() || current_mode() == "workflow") return;
  {
    auto ctx = deps_.agents->held().lock();
    if (!ctx->leader_runtime || !ctx->leader_runtime->runtime) return;
    session::Session& s = ctx->leader_runtime->runtime->agent().session;
    // Shown where the user appended them: by the time taken back, among the round's messages, and after
    // the messages there were then, not those of the same millisecond that came after (the answer stored
    // just after the take-back).
    for (auto& t : taken) {
      const std::uint64_t after = std::min<std::uint64_t>(t.after, s.messages.size());
      s.display_records.push_back(session::DisplayRecord{session::DisplayRecord::Kind::AppendNotRun, std::move(t.text), 0, t.at, after});
    }
  }
  if (options_.shelf.flush_active_mirror) options_.shelf.flush_active_mirror();
}

void RunService::start_carried_appends() {
  CarriedAppends taken = std::exchange(*carried_appends_.lock(), CarriedAppends{});
  if (taken.texts.empty()) return;
  std::string joined;
  for (const auto& t : taken.texts) joined += (joined.empty() ? "" : "\n") + t;
  // The round's own agent takes them up: a workflow round's instructions go on with the workflow designer.
  spawn([this, joined = std::move(joined), mode = std::move(taken.mode)] {
    auto answer = submit(SubmitRequest{.message = joined, .mode = mode, .source = "desktop"});
    if (!answer) VLOG_WARN("[Append] 追加指令的下一轮未受理: {}", answer.error().text);
  });
}

void RunService::replay_deferred_wakes() {
  start_carried_appends();
  std::vector<std::string> taken;
  taken.swap(*state_->deferred_wakes.lock());
  if (taken.empty()) return;
  if (!doorbell_->has_pending_terminal()) {
    VLOG_INFO("[Handoff] 轮次结束：丢弃 {} 条推迟唤醒——门铃事件已被上一轮轮次边界注入消化", taken.size());
    return;
  }
  std::string joined;
  for (const auto& t : taken) joined += (joined.empty() ? "" : "\n") + t;
  VLOG_INFO("[Handoff] 轮次结束：重放推迟的完工唤醒（{} 条合并），补开一轮处理门铃事件", taken.size());
  try_spawn_leader_round(std::move(joined));
}

// ---- reading ----

bool RunService::is_busy() const { return deps_.signals.execution_stage() != kStageIdle; }

RoundStage RunService::stage() const {
  const std::uint8_t now = deps_.signals.execution_stage();
  return now == kStageFinalizing ? RoundStage::Finalizing : now == kStageRunning ? RoundStage::Running : RoundStage::Idle;
}

ExecutionSnapshot RunService::execution_state() const {
  const bool lent = stage_lent();  // before the signals' lock: a claim takes the two in this order
  auto s = deps_.signals.read();
  return ExecutionSnapshot{.stage = std::string(execution_stage_name(s->execution_stage)),
                           .seq = s->execution_stage_seq,
                           .busy = s->execution_stage != kStageIdle,
                           .append_accepting = s->execution_stage == kStageRunning && !lent,
                           .started_at_ms = s->execution_started_at_ms,
                           .tool_calls = s->execution_tool_calls};
}

std::string RunService::current_mode() const { return *state_->current_mode.read(); }

std::optional<std::string> RunService::unsaved_conversation_error(bool workflow) const {
  if (!deps_.database) return std::nullopt;
  std::optional<std::string> id;
  if (workflow) {
    auto ctx = deps_.agents->held().lock();
    if (ctx->workflow_agent && ctx->workflow_agent->agent) id = ctx->workflow_agent->agent->session().id;
  } else {
    id = current_session_id();
  }
  if (!id) return std::nullopt;
  return store::unsaved_snapshot_error(*deps_.database, *id);
}

std::optional<std::string> RunService::current_session_id() const {
  auto ctx = deps_.agents->held().lock();
  if (!ctx->leader_runtime || !ctx->leader_runtime->runtime) return std::nullopt;
  return ctx->leader_runtime->runtime->session().id;
}

std::expected<std::vector<HistoryMessage>, RunRefusal> RunService::chat_history() const {
  const std::string mode = current_mode();
  {
    auto ctx = deps_.agents->held().lock_checked();
    if (!ctx) return std::unexpected(RunRefusal{RunRefusalCode::Poisoned, render(TextCode::PoisonedLock)});
    // The workflow mode shows the workflow agent's conversation; every other mode the leader's.
    const session::Session* live = nullptr;
    if (mode == "workflow") {
      if ((*ctx)->workflow_agent && (*ctx)->workflow_agent->agent) live = &(*ctx)->workflow_agent->agent->session();
    } else if ((*ctx)->leader_runtime && (*ctx)->leader_runtime->runtime) {
      live = &(*ctx)->leader_runtime->runtime->session();
    }
    if (live != nullptr) {
      auto records = shelf::extract_history(*live);
      if (!records.empty()) {
        VLOG_INFO("[CHAT] get_chat_history returned {} messages from {} agent (current_mode={})", records.size(),
                  mode == "workflow" ? "workflow" : "leader", mode);
        return records;
      }
    }
  }
  const auto owned = [&](const session::Session& s) {
    if (!options_.shelf.stored_mode) return true;
    auto stored = options_.shelf.stored_mode(s.id);
    if (!stored || normalize_mode(*stored) == normalize_mode(mode)) return true;
    VLOG_WARN("[CHAT] backup 归属错位（stored={} expected={}），跳过回退防跨 mode 串会话", normalize_mode(*stored), normalize_mode(mode));
    return false;
  };
  // A conversation switched to or resumed while no agent held one: shown until a run takes it up.
  if (auto handed = options_.shelf.handed_conversation ? options_.shelf.handed_conversation() : std::nullopt) {
    if (auto parsed = session::Session::from_json_text(*handed); parsed && owned(*parsed)) {
      auto records = shelf::extract_history(*parsed);
      if (!records.empty()) {
        VLOG_INFO("[CHAT] get_chat_history returned {} messages from the conversation handed over (current_mode={})",
                  records.size(), mode);
        return records;
      }
    }
  }
  const std::uint8_t stage = deps_.signals.execution_stage();
  SessionState copy = *state_->session.lock();
  std::optional<session::Session> backup;
  if (copy.backup) {
    if (auto parsed = session::Session::from_json_text(*copy.backup)) backup = std::move(*parsed);
  }
  const bool own = !backup || owned(*backup);
  if (own && backup) {
    auto records = shelf::extract_history(*backup);
    if (!records.empty()) {
      records = shelf::append_last_turn_user(std::move(records), copy.instruction, copy.instruction_images);
      VLOG_INFO("[CHAT] get_chat_history returned {} messages from {} (current_mode={})", records.size(),
                stage == kStageIdle ? "switch backup" : "session_backup", mode);
      return records;
    }
  }
  if (own && !blank(copy.instruction)) {
    HistoryMessage only;
    only.role = "user";
    only.content = std::string(trim_white_space(copy.instruction));
    return std::vector<HistoryMessage>{std::move(only)};
  }
  VLOG_INFO("[CHAT] Agent session empty, returning empty for welcome screen");
  return std::vector<HistoryMessage>{};
}

// ---- pause protocol ----

std::string RunService::pause() {
  (void)open_pause(false);
  return "Task paused";
}

std::string RunService::open_pause(bool tell_phones) {
  std::string id = new_uuid_v4();
  agent::set_pause_action_id(deps_.signals, id);
  state_->pause_flag->store(true);
  const auto events = tell_phones ? options_.emitter() : options_.window_emitter();
  events->emit(agent::VelkorEvent{ev::ExecutionPaused{.action_id = id, .requested = true}});
  VLOG_INFO("[PAUSE] pause_flag set to true, action_id: {}", id);
  return id;
}

void RunService::continue_execution(const std::string& action_id) {
  agent::set_pause_decision(deps_.signals, action_id, agent::PauseDecision::resume());
  VLOG_INFO("[PAUSE] Continue execution: {}", action_id);
}

void RunService::terminate_execution(const std::string& action_id) {
  agent::set_pause_decision(deps_.signals, action_id, agent::PauseDecision::terminate());
  VLOG_INFO("[PAUSE] Terminate execution: {}", action_id);
}

std::string RunService::graceful_stop() {
  std::string id = new_uuid_v4();
  agent::set_pause_action_id(deps_.signals, id);
  agent::set_pause_decision(deps_.signals, id, agent::PauseDecision::terminate());
  state_->pause_flag->store(true);
  VLOG_INFO("[GRACEFUL-STOP] pause_flag + Terminate pre-set, action_id: {}", id);
  return id;
}

// ---- append queue ----

std::expected<std::string, CodedError> RunService::append_instruction(const std::string& action_id,
                                                                     const std::string& instruction) {
  const std::string trimmed(trim_white_space(instruction));
  if (trimmed.empty()) return std::unexpected(coded(TextCode::AppendEmpty));
  if (mobile_append::is_duplicate_of_last(state_->session.lock()->instruction, trimmed)) {
    VLOG_INFO("[APPEND] 丢弃与本轮主指令重复的追加: action_id={}", action_id);
    // Answering a pause, the round's own instruction adds nothing, and the run goes on as it would with
    // it appended: the window closes its pause panel on any answer, and a pause left without a decision
    // would hold the run, with nothing shown, until its time runs out. An answer already given stands.
    if (state_->pause_flag->load() && !agent::peek_pause_decision(deps_.signals, action_id)) {
      agent::set_pause_decision(deps_.signals, action_id, agent::PauseDecision::resume());
    }
    return "duplicate";
  }
  if (state_->pause_flag->load()) {
    agent::set_pause_decision(deps_.signals, action_id, agent::PauseDecision::append(trimmed));
  } else {
    if (deps_.signals.execution_stage() == kStageIdle || stage_lent()) return std::unexpected(coded(TextCode::AppendIdle));
    if (!mobile_append::enqueue(deps_.inbox, trimmed)) {
      VLOG_INFO("[APPEND] 丢弃重复追加（已在队列中）: action_id={}", action_id);
      return "duplicate";
    }
  }
  VLOG_INFO("[APPEND] instruction accepted: {}", action_id);
  return "appended";
}

std::vector<std::string> RunService::append_queue() const { return deps_.inbox.append_queue(); }

std::expected<std::vector<std::string>, CodedError> RunService::remove_append_queue_item(std::uint64_t index) {
  auto s = deps_.inbox.write();
  if (index >= s->append_queue.size()) return std::unexpected(coded(TextCode::AppendGone));
  taken_back_.lock()->push_back(TakenBack{s->append_queue[index], now_ms(*options_.clock), deps_.inbox.leader_messages()});
  s->append_queue.erase(s->append_queue.begin() + static_cast<std::ptrdiff_t>(index));
  return s->append_queue;
}

// ---- hard stops ----

std::string RunService::interrupt() {
  deps_.cancel.cancel();
  agent::clear_pause_action_id(deps_.signals);
  // The workflow run on the HUD is the user's too: the leader waiting on it would otherwise wait it out.
  std::string summary = render(TextCode::InterruptNoWorkflow);
  if (auto cancelled = deps_.workflow_port ? deps_.workflow_port->cancel_hud_owner() : std::nullopt) {
    summary = render(TextCode::InterruptWorkflowCancelled, {*cancelled});
    VLOG_INFO("[INTERRUPT] cancel_flag set + cancelled active workflow: {}", *cancelled);
  } else {
    VLOG_INFO("[INTERRUPT] cancel_flag set (no active workflow)");
  }
  auto& ledger = *deps_.tools->ledger;
  const tools::KillReport report = ledger.kill_foreground();
  for (const auto& f : report.failed) VLOG_ERROR("[INTERRUPT] 终止前台进程失败 {} (PID {}): {}", f.id, f.pid, f.error);
  std::string failure_note;
  if (!report.failed.empty()) failure_note = render(TextCode::InterruptNotKilled, {std::to_string(report.failed.size())});
  std::string retained_note;
  if (report.retained > 0) {
    std::string joined;
    for (const auto& task : ledger.list()) {
      if (!task.retain) continue;
      joined += fmt::format("{}{} (PID {})", joined.empty() ? "" : "; ", task.command, task.pid);
    }
    retained_note = render(TextCode::InterruptRetained, {std::to_string(report.retained), joined});
  }
  VLOG_INFO("[INTERRUPT] kill_foreground: killed={} already_gone={} retained={} failed={}", report.killed.size(),
            report.already_exited, report.retained, report.failed.size());
  return render(TextCode::Interrupted, {summary, std::to_string(report.killed.size()), std::to_string(report.already_exited),
                                        failure_note, retained_note});
}

std::expected<std::string, CodedError> RunService::force_reset() {
  const bool was_busy = is_busy();
  deps_.cancel.cancel();
  state_->pause_flag->store(false);
  agent::clear_pause_action_id(deps_.signals);
  const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(options_.force_reset_wait).count();
  if (was_busy) {
    VLOG_WARN("[FORCE-RESET] 已请求旧执行体退出，等待其真正收敛（≤{}s）", limit_s);
    if (!deps_.signals.wait_until_idle(options_.force_reset_wait, std::chrono::milliseconds(50), *options_.clock)) {
      const auto stage = execution_stage_name(deps_.signals.execution_stage());
      VLOG_ERROR("[FORCE-RESET] 旧执行体 {}s 内未退出（stage={}）：拒绝假解锁，保持占用态以免双跑", limit_s, stage);
      return std::unexpected(coded(TextCode::RunForceResetStuck, std::to_string(limit_s), stage));
    }
  }
  const std::size_t dropped = deps_.inbox.clear_append_queue();
  VLOG_WARN("[FORCE-RESET] 重置完成：was_busy={}, 清空残留追加 {} 条（旧执行体已退出）", was_busy, dropped);
  return fmt::format("forced reset (was busy: {})", was_busy);
}

// ---- mode ----

std::expected<void, RunRefusal> RunService::set_mode(const std::string& requested) {
  if (is_busy()) {
    VLOG_WARN("[MODE] 执行期拒绝切换模式: {}（stage 占用中）", requested);
    return std::unexpected(RunRefusal{RunRefusalCode::Busy, render(TextCode::RunModeBusy)});
  }
  // A text that names no mode is refused: taken as the leader it would drop the kept runtime of the mode
  // the user is in for a switch nobody asked for.
  const auto parsed = runtime::parse_mode(requested);
  if (!parsed) {
    VLOG_WARN("[MODE] Unknown mode refused: {:?}", std::string(take_chars(requested, 40)));
    return std::unexpected(
        RunRefusal{RunRefusalCode::UnknownMode, render(TextCode::RunModeUnknown, {take_chars(requested, 40)})});
  }
  const runtime::Mode mode = *parsed;
  const std::string name(runtime::mode_name(mode));
  if (normalize_mode(current_mode()) == name) {
    VLOG_INFO("[MODE] Switched to: {} (no-op, same mode)", name);
    return {};
  }
  {
    auto ctx = deps_.agents->held().lock_checked();
    if (!ctx) return std::unexpected(RunRefusal{RunRefusalCode::Poisoned, render(TextCode::PoisonedLock)});
    const std::string previous = normalize_mode(current_mode());
    // The conversation the window showed in the mode being left, to come back to when the user returns.
    std::optional<std::string> left = shown_conversation_id(
        **ctx, previous, options_.shelf.take_handed_conversation ? options_.shelf.take_handed_conversation() : std::nullopt);
    if (options_.shelf.archive_active) options_.shelf.archive_active(**ctx, previous);
    if (previous == "workflow") {
      (*ctx)->workflow_agent.reset();
      deps_.enhanced->leave_workflow();
    } else {
      (*ctx)->leader_runtime.reset();
    }
    {
      auto session = state_->session.lock();
      session->backup.reset();
      session->instruction.clear();
      session->instruction_send_id.reset();
      session->instruction_images.clear();
    }
    if (mode != runtime::Mode::Workflow && (*ctx)->leader_runtime && (*ctx)->leader_runtime->runtime) {
      (*ctx)->leader_runtime->runtime->set_mode(mode);
    }
    auto kept = state_->left_conversations.lock();
    if (left) {
      (*kept)[previous] = std::move(*left);
    } else {
      kept->erase(previous);
    }
    VLOG_INFO("[MODE] Switched to: {}", name);
  }
  // Each mode goes on with the conversation it was left with: the window shows it again and the mode's
  // next run takes it up. A mode never used, or left with nothing said, begins a new one.
  std::optional<std::string> back;
  if (auto kept = state_->left_conversations.lock(); kept->contains(name)) back = kept->at(name);
  if (back && options_.shelf.hand_over && !options_.shelf.hand_over(*back, name)) {
    VLOG_WARN("[MODE] the {} conversation {} is gone from the shelf; the mode begins a new one", name, *back);
    state_->left_conversations.lock()->erase(name);
  }
  *state_->current_mode.lock() = name;
  emitter()->emit(agent::VelkorEvent{ev::ModeChanged{name}});
  return {};
}

void RunService::refine_skip() {
  emitter()->emit(agent::VelkorEvent{ev::RefineSkipped{}});
  VLOG_INFO("[REFINE] RefineSkipped broadcast");
}

// ---- retry ----

namespace {

// The question a retry asks: the conversation's last message when it is the user's and went unanswered,
// else the last question taken out of what the model reads because the user asked something else.
std::optional<std::string> unanswered_question(const session::Session& s) {
  if (!s.messages.empty() && s.messages.back().role == session::MessageRole::User && !s.messages.back().internal) {
    return s.messages.back().text_content();
  }
  for (auto it = s.display_records.rbegin(); it != s.display_records.rend(); ++it) {
    if (it->kind == session::DisplayRecord::Kind::UnansweredQuestion) return it->text;
  }
  return std::nullopt;
}

// Whether two texts are one question as the user wrote it: a turn the model read carries the references' text
// and the annotations' lines in front of the words the retry knows it by.
bool same_question(std::string_view turn, std::string_view question) {
  return trim_white_space(runtime::message_as_written(turn)) == trim_white_space(runtime::message_as_written(question));
}

// Whether the conversation ends with the question unanswered: it is the last message, or only its own turn's
// work follows it (the model's tool calls, their results, the program's notes), which no answer closed.
bool ends_with_question(const session::Session& s, std::string_view question) {
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
    const bool calls = it->role == session::MessageRole::Assistant &&
                       std::any_of(it->content.begin(), it->content.end(),
                                   [](const session::ContentBlock& b) { return b.is<session::ContentBlock::ToolUse>(); });
    if (it->internal || calls || it->role == session::MessageRole::Tool || it->role == session::MessageRole::System) continue;
    return it->role == session::MessageRole::User && same_question(it->text_content(), question);
  }
  return false;
}

// A question asked again goes to the end of the conversation: its earlier, unanswered place is no longer shown,
// nor the failure shown after it (the window drops that bubble as the retry starts). The record of that place,
// which holds the question as its turn sent it.
std::optional<session::DisplayRecord> forget_unanswered(session::Session& s, std::string_view question) {
  for (auto it = s.display_records.rbegin(); it != s.display_records.rend(); ++it) {
    if (it->kind == session::DisplayRecord::Kind::UnansweredQuestion && same_question(it->text, question)) {
      session::DisplayRecord record = std::move(*it);
      auto next = s.display_records.erase(std::next(it).base());
      if (next != s.display_records.end() && next->kind == session::DisplayRecord::Kind::TurnError) s.display_records.erase(next);
      return record;
    }
  }
  return std::nullopt;
}

// A question resumed where it ends the conversation: the failures shown after it are the turns being
// retried, which the retry's own ending replaces.
void forget_failures_after_last(session::Session& s) {
  std::erase_if(s.display_records, [&](const session::DisplayRecord& r) {
    return r.kind == session::DisplayRecord::Kind::TurnError && r.after >= s.messages.size();
  });
}

}  // namespace

// A failed turn kept for a retry lives only as long as the program; after a restart (or a switch back)
// the conversation itself says which question went unanswered.
std::optional<PendingRetry> RunService::retry_from_conversation(const RunPlan& plan) {
  std::optional<std::string> text;
  {
    auto ctx = deps_.agents->held().lock();
    if (ctx->leader_runtime && ctx->leader_runtime->runtime) text = ctx->leader_runtime->runtime->session().to_json_text();
  }
  if (!text && options_.shelf.handed_conversation) text = options_.shelf.handed_conversation();
  if (!text) return std::nullopt;
  auto parsed = session::Session::from_json_text(*text);
  if (!parsed) return std::nullopt;
  auto question = unanswered_question(*parsed);
  if (!question) return std::nullopt;
  return PendingRetry{std::move(*text), plan.settings(), std::move(*question)};
}

bool RunService::retry_is_for_held_conversation(const PendingRetry& pending) const {
  std::optional<std::string> held;
  {
    auto ctx = deps_.agents->held().lock();
    if (ctx->leader_runtime && ctx->leader_runtime->runtime && !ctx->leader_runtime->runtime->session().messages.empty()) {
      held = ctx->leader_runtime->runtime->session().id;
    }
  }
  if (!held && options_.shelf.handed_conversation) {
    if (auto handed = options_.shelf.handed_conversation()) {
      if (auto parsed = session::Session::from_json_text(*handed)) held = parsed->id;
    }
  }
  if (!held) return true;
  auto kept = session::Session::from_json_text(pending.backup);
  return !kept || kept->id == *held;
}

std::expected<ProcessInputResponse, CodedError> RunService::retry() {
  std::optional<PendingRetry> pending;
  {
    auto exec = state_->execution.lock_checked();
    if (!exec) return std::unexpected(coded(TextCode::PoisonedLock));
    pending = std::exchange((*exec)->pending_retry, std::nullopt);
  }
  // The failed turn kept is its own conversation's: after a switch to another one (from the list, a phone,
  // a resume) 重试 there asks that conversation's failed question, not the other's in it.
  if (pending && !retry_is_for_held_conversation(*pending)) {
    VLOG_INFO("[RETRY] the kept failed turn is another conversation's; retrying the held one's own question");
    pending.reset();
  }
  // The one reading of the settings the retry goes by.
  const auto reading = settings_reading();
  auto registry = registry_of(*reading);
  const std::expected<RunPlan, CodedError> plan =
      registry ? plan_run(*reading, std::move(*registry), "leader", "leader")
               : std::unexpected(coded(TextCode::RunConfigUnreadable, registry.error().to_string()));
  if (!pending && plan) pending = retry_from_conversation(*plan);
  if (!pending) return std::unexpected(coded(TextCode::RunNoRetry));
  const auto put_back = [&] { state_->execution.lock()->pending_retry = *pending; };
  auto leased = acquire_execution_body_with_owner(deps_.automation_gate, "retry_agent");
  if (!leased) {
    put_back();
    return std::unexpected(coded(TextCode::Detail, std::move(leased.error())));
  }
  auto [lease_value, owner] = std::move(*leased);
  if (!deps_.signals.claim_running(*options_.clock)) {
    put_back();
    return std::unexpected(coded(TextCode::RunRetryBusy));
  }
  // Released in this order: the stage (with the instructions the turn did not take, as a run's end hands
  // them on), the lease, then the deferred wake-ups and those instructions' turn.
  WakeReplay replay(*this);
  AutomationLease lease = std::move(lease_value);
  // A retry is the leader runtime's turn: what it leaves goes on in the custom mode when that is the mode.
  BusyGuard busy(*this, current_mode() == "custom" ? std::optional<std::string>("custom") : std::nullopt);
  deps_.cancel.reset();

  return [&]() -> std::expected<ProcessInputResponse, CodedError> {
    auto events = options_.window_emitter();
    if (!plan) return std::unexpected(plan.error());
    llm::ClientFactory factory = factory_of(plan->models.registry, deps_.opencode);
    auto leader = factory.create_client_for(pending->config.provider, pending->config.model);
    if (!leader) leader = factory.create_main_client();
    if (!leader) return std::unexpected(coded(TextCode::RunLeaderClientNotMade, leader.error().to_string()));
    const llm_config::RoleModel& exec_role = plan->models.role("exec");
    auto exec = factory.create_client_for(exec_role.provider, exec_role.model);
    if (!exec) return std::unexpected(coded(TextCode::RunExecClientNotMade, exec_role.model, exec.error().to_string()));

    std::shared_ptr<runtime::Runtime> existing;
    std::uint32_t refine_prompts = 0;
    {
      auto ctx = deps_.agents->held().lock();
      if (ctx->leader_runtime) {
        existing = std::exchange(ctx->leader_runtime->runtime, nullptr);
        refine_prompts = ctx->leader_runtime->refine_prompts;
      }
      ctx->leader_runtime.reset();
    }
    if (!existing && options_.shelf.take_handed_conversation) (void)options_.shelf.take_handed_conversation();
    // The failed question still ends the conversation: the turn resumes there. Once the user asked something
    // else it is asked again, at the end.
    bool resume = true;
    std::optional<session::DisplayRecord> asked_again;
    const auto forget_failure = [&](session::Session& s) {
      resume = ends_with_question(s, pending->message);
      if (resume) {
        forget_failures_after_last(s);
      } else {
        asked_again = forget_unanswered(s, pending->message);
      }
    };
    if (existing) {
      forget_failure(existing->agent().session);
    } else if (auto kept = session::Session::from_json_text(pending->backup)) {
      forget_failure(*kept);
      pending->backup = kept->to_json_text();
    }
    // Asked again, the question goes to the model as its turn sent it: the references' text and the
    // pictures with the words (the annotations' lines the turn adds again where they still apply).
    std::string message = pending->message;
    std::optional<std::vector<std::string>> images;
    if (asked_again) {
      message = std::string(runtime::without_annotation_lead(asked_again->text));
      if (!asked_again->images.empty()) images = std::move(asked_again->images);
    }
    auto ran = run_leader_turn(*kit_, LeaderRunRequest{.factory = factory,
                                                       .config = plan->models.config,
                                                       .existing = std::move(existing),
                                                       .backup = session::SessionText(pending->backup),
                                                       .leader_client = *leader,
                                                       .exec_client = *exec,
                                                       .settings = pending->config,
                                                       .message = std::move(message),
                                                       .images = std::move(images),
                                                       .source = "desktop",
                                                       .emitter = events,
                                                       .refine_threshold = plan->refine_threshold,
                                                       .resume = resume,
                                                       .execution_owner = owner});
    deps_.signals.set_execution_stage(kStageFinalizing);
    if (!ran) {
      const std::string error = ran.error().error.text();
      VLOG_ERROR("Retry agent error: {}", error);
      events->emit(agent::VelkorEvent{ev::ExecutionError{0, error}});
      return std::unexpected(std::move(ran.error().error));
    }
    deps_.agents->held().lock()->leader_runtime = LeaderRuntime{std::move(ran->runtime), refine_prompts};
    std::string reply = ran->output.text;
    if (ran->output.success && blank(reply)) reply = render(TextCode::RunEmptyAnswer);
    // A turn that failed again is shown as a failure, as a sent message's is; the user's own stop is told by
    // the conversation itself.
    if (!ran->output.success && !deps_.cancel.is_cancelled()) {
      show_in_leader_conversation(deps_.agents->held(), session::DisplayRecord::Kind::TurnError, reply, ran->output.steps.size());
    }
    // As after every run: the stored conversation holds the resumed turn's answer, else a restart shows the
    // question unanswered again and offers to retry it, tools and all.
    if (options_.shelf.flush_active_mirror) options_.shelf.flush_active_mirror();
    persist_leader_turn(std::string(runtime::message_as_written(pending->message)), reply, ran->output.success, ran->output.steps);
    if (ran->output.session_json && !ran->output.session_json->empty()) {
      state_->execution.lock()->pending_retry = PendingRetry{*ran->output.session_json, pending->config, pending->message};
      VLOG_INFO("[RETRY] Re-saved session for further retry");
    }
    // The resumed turn told the windows how it ended (its answer's completion, a stop); a second completion
    // would show the task done twice, and a failure as a finished answer. A failure is the answer's to tell.
    return ProcessInputResponse{.success = ran->output.success, .message = std::move(reply), .steps_count = ran->output.steps.size()};
  }();
}

// ---- the stage lent to runs that are not the service's own ----

std::optional<StageLease> RunService::claim_stage() {
  const SharedSignals signals = deps_.signals;
  std::lock_guard lock(lent_->mutex);
  if (lent_->lent || !signals.claim_running(*options_.clock)) return std::nullopt;
  lent_->lent = true;
  return StageLease([signals, lent = lent_](StageLease::Step step) {
    if (step == StageLease::Step::Finalizing) {
      (void)signals.set_execution_stage(kStageFinalizing);
      return;
    }
    if (step == StageLease::Step::ToolCall) {
      // Under the lock, as the end: a call told after the lease ended is not counted into an idle stage.
      std::lock_guard lock(lent->mutex);
      if (lent->lent) (void)signals.inc_execution_tool_calls();
      return;
    }
    // Under the lock, as the claim: a reader sees the stage and the mark change together. The hand-back
    // runs under it too, so stop() cannot clear it while it runs (it only starts threads).
    std::lock_guard lock(lent->mutex);
    (void)signals.set_execution_stage(kStageIdle);
    lent->lent = false;
    if (lent->handed_back) lent->handed_back();
  });
}

bool RunService::stage_lent() const {
  std::lock_guard lock(lent_->mutex);
  return lent_->lent;
}

std::string_view submit_refusal_name(SubmitRefusal code) {
  switch (code) {
    case SubmitRefusal::Empty: return "empty";
    case SubmitRefusal::Finalizing: return "finalizing";
    case SubmitRefusal::Busy: return "busy";
    case SubmitRefusal::GateRefused: return "gate_refused";
    case SubmitRefusal::Stopping: return "stopping";
    case SubmitRefusal::WorkflowUnavailable: return "workflow_unavailable";
    case SubmitRefusal::ConfigUnreadable: return "config_unreadable";
    case SubmitRefusal::RunFailed: return "run_failed";
    case SubmitRefusal::AnswerTimedOut: return "answer_timed_out";
  }
  return "unknown";
}

enhanced::ModeDeps RunService::enhanced_deps() {
  // The service binds the switch and reads which conversation it refers to; whether the switch is
  // usable (the configuration file's key) is the commands' question, so no file is named here.
  return enhanced::ModeDeps{.config_file = {},
                            .settings = deps_.settings,
                            .modes = deps_.enhanced,
                            .mode = [this] { return mode(); },
                            .backed_up_conversation = [this] { return backed_up_conversation(); },
                            .agents = *deps_.agents,
                            .signals = deps_.signals,
                            .shelf = deps_.shelf};
}

}  // namespace velkor::app::run
