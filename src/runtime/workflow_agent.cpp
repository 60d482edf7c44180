// The workflow agent's state and setters, its prompt prefix with the conversation's snapshot of it, the
// texts it adds to the conversation (context warnings, the workflow memory snapshot, tenet updates) and
// the memory entry of each turn. The loop is in workflow_loop.cpp.

#include "runtime/workflow_agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "agent/context_window.hpp"
#include "agent/prompts_exec.hpp"
#include "agent/system_prompt.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_source.hpp"
#include "core/project.hpp"
#include "llm/client.hpp"
#include "store/memory.hpp"
#include "store/session.hpp"
#include "store/time_text.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace {

// Stands in when services_.prompts is null. The function-local static lives until the program
// ends, so the reference handed out never dangles.
const agent::PromptServices& no_prompt_services() {
  static const agent::PromptServices kNone{};
  return kNone;
}

}  // namespace

// A null guards or security_guard is replaced by a default here, so later code dereferences both
// without a check. Their initialisers read services_, not the parameter, which has been moved from
// by then; that works because the header declares services_ before guards_ and security_guard_.
// Members are initialised in declaration order, so keep that order.
WorkflowAgent::WorkflowAgent(std::shared_ptr<llm::ApiClient> llm, tools::ToolRegistry tools, std::shared_ptr<agent::EventEmitter> emitter,
                             double refine_threshold, std::shared_ptr<std::atomic<bool>> pause_flag, std::string model_name,
                             std::string user_label, std::string assistant_name, ToolPermissions permission_flags,
                             WorkflowAgentServices services)
    : llm_(std::move(llm)),
      tools_(std::move(tools)),
      session_(session::Session::create()),
      emitter_(std::move(emitter)),
      pause_flag_(std::move(pause_flag)),
      model_name_(std::move(model_name)),
      user_label_(std::move(user_label)),
      assistant_name_(std::move(assistant_name)),
      refine_threshold_(refine_threshold),
      permission_flags_(permission_flags),
      services_(std::move(services)),
      guards_(services_.guards ? services_.guards : std::make_shared<ToolCallGuards>()),
      security_guard_(services_.security_guard ? services_.security_guard : std::make_shared<AllowAllGuard>()),
      sensitive_(std::make_shared<SensitiveInputs>()) {
  // A clock that reads before 1970 gives a negative value; clamping to 0 keeps the cast to
  // unsigned from wrapping to a huge time. The start of each turn sets this field again.
  turn_meta_.started_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(*services_.clock), 0));
  run_started_ = services_.clock->now();
  // Reads the members, since the model_name and llm parameters have been moved from at this point.
  supports_vision_ = resolve_supports_vision(model_name_, provider_name());
}

WorkflowAgent::~WorkflowAgent() = default;
WorkflowAgent::WorkflowAgent(WorkflowAgent&&) noexcept = default;
WorkflowAgent& WorkflowAgent::operator=(WorkflowAgent&&) noexcept = default;

// Without an emitter the event is dropped, so callers need no check of their own.
void WorkflowAgent::emit(const agent::VelkorEvent& event) const {
  if (emitter_) emitter_->emit(event);
}

// Empty when there is no client; resolve_supports_vision then asks by model alone.
std::string WorkflowAgent::provider_name() const { return llm_ ? std::string(llm_->provider_name()) : std::string(); }

bool WorkflowAgent::enhanced_mode() const { return tools_.enhanced_mode(); }

// ---- setters ----

void WorkflowAgent::set_llm(std::shared_ptr<llm::ApiClient> client, std::string model) {
  // Must come before the two moves below, which empty client and model.
  supports_vision_ = resolve_supports_vision(model, client ? client->provider_name() : std::string_view());
  llm_ = std::move(client);
  model_name_ = std::move(model);
  drop_prompt_prefix_cache();
  // Dropping the cache alone would leave the conversation's copy of the old prefix behind. Any
  // later client change has to clear both, or leave both as they are.
  session_.prompt_snapshot.reset();
}

void WorkflowAgent::use_client(std::shared_ptr<llm::ApiClient> client, std::string model) {
  // A null client keeps the one in use, unlike set_llm, which would store the null.
  if (!client) return;
  if (model != model_name_ || client->provider_name() != provider_name()) {
    // Logged before the moves, while both the old and the new names can still be read.
    VLOG_INFO("[WORKFLOW] model changed {}/{} → {}/{}, swapping llm (session preserved)", provider_name(), model_name_,
              client->provider_name(), model);
    set_llm(std::move(client), std::move(model));
    return;
  }
  // Same provider and same model: only the connection object changes, and the cached prompt, tool
  // list and snapshot stay valid.
  llm_ = std::move(client);
}

void WorkflowAgent::use_config(std::shared_ptr<const config::ConfigSource> config) {
  // Stored first, because resolve_supports_vision reads services_.config.
  services_.config = std::move(config);
  const bool sees = resolve_supports_vision(model_name_, provider_name());
  // The prompt is built from the vision answer, so it is rebuilt only when that answer flips. A
  // new configuration that gives the same answer keeps the prefix.
  if (sees != supports_vision_) {
    supports_vision_ = sees;
    drop_prompt_prefix_cache();
    session_.prompt_snapshot.reset();
  }
}

void WorkflowAgent::set_names(std::string user_label, std::string assistant_name) {
  // The prompt text contains both names. prepare_session_prompt_snapshot does not compare names,
  // so a snapshot left here would bring back a prompt with the old ones.
  if (user_label != user_label_ || assistant_name != assistant_name_) {
    drop_prompt_prefix_cache();
    session_.prompt_snapshot.reset();
  }
  user_label_ = std::move(user_label);
  assistant_name_ = std::move(assistant_name);
}

void WorkflowAgent::set_enhanced_mode(bool on) {
  // Setting the mode it already has must not cost the cached prefix.
  if (tools_.enhanced_mode() == on) return;
  tools_.set_enhanced_mode(on);
  // The snapshot stays: prepare_session_prompt_snapshot compares its tool list with the registry's
  // current schemas and discards it if they differ.
  drop_prompt_prefix_cache();
}

// Brings a kept agent up to date for the next message. The emitter is replaced even by null,
// whereas a null engine leaves the earlier one in place.
void WorkflowAgent::sync_before_run(std::shared_ptr<agent::EventEmitter> emitter, std::string_view user_label,
                                    std::string_view assistant_name, ToolPermissions permissions, std::shared_ptr<WorkflowEngine> engine) {
  emitter_ = std::move(emitter);
  set_names(std::string(user_label), std::string(assistant_name));
  permission_flags_ = permissions;
  if (engine) engine_ = std::move(engine);
}

// ---- model configuration ----

bool WorkflowAgent::resolve_supports_vision(std::string_view model, std::string_view provider) const {
  // An injected function decides alone; the model configuration is not consulted then.
  if (services_.supports_vision) return services_.supports_vision(model, provider);
  const auto snapshot = config::snapshot_of(services_.config);
  const auto& registry = snapshot->registry;
  // With no registry to ask, the model counts as one that takes no images.
  if (!registry) return false;
  std::optional<std::string> segment;
  if (!provider.empty()) segment = std::string(provider);
  return config::resolve_capability(*registry, segment, model, false, &config::ModelEntry::supports_vision);
}

// The model that reads images for the current one, in order of precedence: the injected function,
// the main model itself, a separately bound model, none. The result goes into the prompt and into
// the snapshot, where a change of it makes the prefix stale.
std::optional<std::string> WorkflowAgent::current_vision_model() const {
  if (services_.vision_model) return services_.vision_model(model_name_);
  const config::VisionStrategy strategy = config::resolve_vision_strategy(services_.config);
  if (std::holds_alternative<config::VisionMain>(strategy)) return model_name_;
  if (const auto* bound = std::get_if<config::VisionCapability>(&strategy)) return bound->model;
  return std::nullopt;
}

std::optional<std::string> WorkflowAgent::project_dir() const {
  return services_.project_dir ? services_.project_dir() : std::nullopt;
}

std::string WorkflowAgent::tenets_text() const {
  return agent::prompt::tenets_section(services_.prompts ? *services_.prompts : no_prompt_services());
}

// ---- prompt prefix ----

std::string WorkflowAgent::build_system_prompt() {
  // The first build wins until drop_prompt_prefix_cache runs, so whatever changes an input of the
  // prompt has to drop the cache.
  if (cached_prompt_) return *cached_prompt_;
  std::string tool_text;
  // A tool list that cannot be turned into JSON leaves tool_text empty; the prompt is still built
  // and the turn goes on.
  try {
    Json list = tools_.get_schemas();
    tool_text = list.dump();
  } catch (const std::exception& e) {
    VLOG_WARN("[WorkflowAgent] tool list not serialisable: {}", e.what());
  }
  const std::optional<std::string> vision_model = current_vision_model();
  const std::string provider = provider_name();
  const bool vision = resolve_supports_vision(model_name_, provider);
  cached_prompt_ = agent::prompt::build_workagent_prompt(services_.prompts ? *services_.prompts : no_prompt_services(), model_name_, provider,
                                                         vision, tool_text, user_label_, assistant_name_, vision_model);
  return *cached_prompt_;
}

// Clears prompt and tool list together, since they form one prefix. The session's snapshot is
// untouched, so it can still restore them at the next turn's start; callers whose change the
// snapshot comparison does not cover reset it as well.
void WorkflowAgent::drop_prompt_prefix_cache() {
  cached_prompt_.reset();
  cached_tools_.reset();
}

void WorkflowAgent::capture_session_prompt_snapshot() {
  // Does nothing once a snapshot exists, so the repeated calls from model retries and later
  // iterations keep the first one. Both halves must be cached: the loop fills the tool list and
  // builds the prompt before it calls this.
  if (session_.prompt_snapshot || !cached_prompt_ || !cached_tools_) return;
  session::PromptSnapshot snapshot;
  snapshot.system_prompt = *cached_prompt_;
  snapshot.tools = *cached_tools_;
  snapshot.provider = provider_name();
  snapshot.model = model_name_;
  snapshot.mode = "workflow";
  // The baseline that inject_tenet_update compares the current tenets with.
  snapshot.tenets = tenets_text();
  snapshot.project = project_dir();
  snapshot.vision_model = current_vision_model();
  snapshot.vision = resolve_supports_vision(model_name_, snapshot.provider);
  session_.prompt_snapshot = std::move(snapshot);
  VLOG_INFO("[PromptSnapshot] captured workflow prompt prefix");
}

// Runs at the start of a turn and decides whether the conversation goes on with the prefix it was
// started with. A match copies the stored prompt and tools into the cache, so build_system_prompt
// returns the same text again; a mismatch clears everything, and the first model call of the turn
// captures a new snapshot.
void WorkflowAgent::prepare_session_prompt_snapshot() {
  if (!session_.prompt_snapshot) return;
  const session::PromptSnapshot& s = *session_.prompt_snapshot;
  const std::string provider = provider_name();
  // Tenets are left out of the comparison on purpose of the flow: a change in them keeps the
  // prefix and is announced by inject_tenet_update, which runs next. Anything else the prompt
  // depends on must be compared here or reset the snapshot where it changes, as set_names does.
  const bool matches = s.provider == provider && s.model == model_name_ && s.mode == "workflow" && s.project == project_dir() &&
                       s.vision == resolve_supports_vision(model_name_, provider) && s.vision_model == current_vision_model() &&
                       s.tools == tools_.get_schemas();
  if (matches) {
    cached_prompt_ = s.system_prompt;
    cached_tools_ = s.tools;
    VLOG_INFO("[PromptSnapshot] restored workflow prompt prefix");
    return;
  }
  drop_prompt_prefix_cache();
  // Ends the life of the object `s` refers to; do not read `s` after this.
  session_.prompt_snapshot.reset();
}

void WorkflowAgent::invalidate_prompt_cache_for_project(const std::optional<std::string>& dir) {
  drop_prompt_prefix_cache();
  // A snapshot taken for the same project survives, and the next prepare_session_prompt_snapshot
  // can restore the prefix from it.
  if (session_.prompt_snapshot && session_.prompt_snapshot->project != dir) session_.prompt_snapshot.reset();
}

// ---- injections ----

bool WorkflowAgent::inject_context_warning() {
  struct Level {
    double at;
    std::uint64_t level;
    agent::ReminderPriority priority;
  };
  // Highest first, so the first row reached is the strongest that applies. A jump from 50 % to 90
  // % announces level 3 only and skips 1 and 2.
  static constexpr Level kLevels[] = {{0.95, 4, agent::ReminderPriority::Critical},
                                      {0.88, 3, agent::ReminderPriority::Critical},
                                      {0.75, 2, agent::ReminderPriority::High},
                                      {0.60, 1, agent::ReminderPriority::Normal}};
  const std::uint64_t tokens = session_.estimate_token_usage();
  const std::uint64_t window =
      agent::try_get_context_window_for(model_name_, std::optional<std::string_view>(provider_name()), services_.config)
          .value_or(kDefaultContextWindow);
  // The lower bound of 1 avoids a division by zero. With 100000 tokens in a window of 128000 the
  // ratio is 0.78125, which shows as 78 % and selects level 2.
  const double ratio = static_cast<double>(tokens) / static_cast<double>(std::max<std::uint64_t>(window, 1));
  // Clamped before the cast, because converting a double outside the target's range is undefined.
  const auto pct = static_cast<std::uint64_t>(std::clamp(ratio * 100.0, 0.0, 4294967295.0));
  for (const Level& l : kLevels) {
    if (ratio < l.at) continue;
    // Each level is announced once per turn, and the level never goes down until the next turn
    // resets it, even if the usage falls.
    if (context_warning_level_ >= l.level) return false;
    context_warning_level_ = l.level;
    std::string text;
    switch (l.level) {
      case 1:
        text = fmt::format("上下文使用量已达 {}%（{}/{}）。Workflow 模式无自动压缩，需主动控制上下文用量。如已收集足够信息请停止探索输出结果。", pct,
                           tokens, window);
        break;
      case 2: text = fmt::format("上下文使用量已达 {}%（{}/{}）。请尽快输出结果，避免后续截断。", pct, tokens, window); break;
      case 3: text = fmt::format("上下文使用量已达 {}%（{}/{}），即将达到上限。必须立即输出最终结果。", pct, tokens, window); break;
      default: text = fmt::format("上下文已达上限（{}/{}），工具调用将被关闭，立即产出回复。", tokens, window); break;
    }
    reminders_.enqueue(std::move(text), 2, l.priority, true);
    // True lets the loop make one more request after the last warning. In the next iteration this
    // function returns false with the level still at 4, and the loop ends the run at its limit.
    return l.level == 4;
  }
  return false;
}

void WorkflowAgent::inject_memory_snapshot() {
  // The turn's start calls this before it adds the user's message; called later, it would find the
  // conversation no longer empty and add nothing.
  if (!session_.messages.empty() || services_.data_dir.empty()) return;
  const std::filesystem::path path = services_.data_dir / "workflow-memory.md";
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable journal is no error: the conversation starts without it.
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  // Only a real read error stops here. An empty file sets the fail bit of `content`, not the bad
  // bit of `in`.
  if (in.bad()) return;
  const std::string tail = std::string(text::trim(memory_journal_tail(content.str(), kJournalSnapshotBudget)));
  if (tail.empty()) return;
  session_.push_user_internal(fmt::format(
      "=== 历史工作流记忆（来自 workflow-memory.md，追加式日志，最新即所读）===\n{}\n\n当前 session id：{}\n记忆快照文件：read {}（追加式日志，tail "
      "即最新）\n> 更新用 workflow_memory_update；跨会话检索用 memory_search / memory_recent",
      tail, session_.id, path.string()));
  VLOG_INFO("[WORKFLOW-MEMORY] Injected workflow-memory.md snapshot");
}

bool WorkflowAgent::inject_tenet_update() {
  // Without a snapshot there is no announced list to compare with.
  if (!session_.prompt_snapshot) return false;
  const std::string current = tenets_text();
  // A reference into the snapshot, so the assignment at the end moves the baseline. The stored
  // system prompt is not edited: the prefix stays the same and the change travels as a message.
  std::string& announced = session_.prompt_snapshot->tenets;
  if (current == announced) return false;
  const std::string text =
      std::string_view(text::trim(current)).empty()
          ? std::string("## 用户原则更新\n此前注入的用户原则清单已全部失效；当前没有生效中的用户原则。")
          : "## 用户原则更新（即时生效；此前系统提示中的原则清单作废，以下为当前完整清单）\n" + current;
  session_.push_user_internal(text);
  // Has to precede the assignment, or both sizes would be the new one. They are byte counts.
  VLOG_INFO("[PromptSnapshot] injected workflow tenet update ({} -> {} chars)", announced.size(), current.size());
  announced = current;
  return true;
}

// ---- turn memory ----

void WorkflowAgent::store_turn_memory(std::string_view user_text, std::string_view answer, bool success) {
  // A turn with neither user text nor a tool call leaves no trace; either one is enough.
  if (user_text.empty() && turn_tools_.empty()) return;
  if (!services_.database) return;
  store::Database& db = *services_.database;
  const std::string turn = std::to_string(session_.turn_count);
  memory::MemoryEntry entry = memory::MemoryEntry::create(memory::build_entry_id(memory::AgentType::Workagent, session_.id, turn, 0),
                                                          session_.id, turn, memory::AgentType::Workagent, memory::MemoryKind::TaskTrace);
  entry.intent = memory::truncate(user_text, 200);
  // The summary falls back in steps: the answer, then the tools called, then a fixed phrase.
  if (!answer.empty()) {
    entry.summary = memory::truncate(answer, 300);
  } else if (!turn_tools_.empty()) {
    std::string names;
    for (std::size_t i = 0; i < turn_tools_.size(); ++i) names += (i ? ", " : "") + turn_tools_[i];
    // turn_tools_ holds each name once, so the number counts distinct tools: three calls to `a`
    // and one to `b` give "Called 2 tool(s): a, b".
    entry.summary = memory::truncate(fmt::format("Called {} tool(s): {}", turn_tools_.size(), names), 300);
  } else {
    entry.summary = "no tools executed";
  }
  entry.user_message = memory::truncate(user_text, 2000);
  entry.assistant_message = memory::truncate(answer, 2000);
  entry.tools_used = turn_tools_;
  entry.success = success;
  // Keeps the newest steps. The comparison comes before the subtraction because the sizes are
  // unsigned; three steps over the limit give first = 3, which skips the three oldest.
  const std::size_t first = turn_steps_.size() > memory::kKeptSteps ? turn_steps_.size() - memory::kKeptSteps : 0;
  entry.execution_steps.assign(turn_steps_.begin() + static_cast<std::ptrdiff_t>(first), turn_steps_.end());
  entry.goal_type = "workflow_turn";
  std::vector<std::string> tags{"workflow_turn", success ? "success" : "failure"};
  for (auto& t : memory::tool_category_tags(turn_tools_)) tags.push_back(std::move(t));
  entry.tags = memory::normalize_tags(tags);
  if (Status stored = store::insert_entry(db, entry); !stored) {
    VLOG_WARN("[WORKFLOW-MEMORY] Failed to store turn entry: {}", stored.error().to_string());
    // The session row is left alone too, so its message count does not include a turn whose entry
    // was not stored.
    return;
  }
  VLOG_INFO("[WORKFLOW-MEMORY] Stored turn turn={} session={} tools={} success={}", turn, std::string(take_chars(session_.id, 8)),
            turn_tools_.size(), success);

  const std::string now = store::rfc3339_utc(services_.clock->wall_now());
  // The row is written whole below, so the parent, depth, creation time and summary of an existing
  // one are read first and carried over.
  std::optional<store::SessionRow> existing;
  if (auto row = store::get_session(db, session_.id); row) existing = std::move(*row);
  store::SessionRow row;
  row.id = session_.id;
  row.parent_id = existing ? existing->parent_id : std::nullopt;
  row.depth = existing ? existing->depth : 0;
  row.created_at = existing ? existing->created_at : now;
  row.updated_at = now;
  row.message_count = existing ? existing->message_count + 1 : 1;
  row.token_count = 0;
  // The row's summary is the conversation's title in the session list, which the list derives (masking
  // what looks like a key) or the user gives: a turn counts itself here but does not rename the conversation.
  row.summary = existing ? existing->summary : std::string();
  // A session row that cannot be written only loses the shelf's counters; the entry is stored.
  (void)store::upsert_session(db, row);
}

}  // namespace velkor::runtime
