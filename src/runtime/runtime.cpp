// The runtime shell: building, the setters used between runs, the turn-start events, run and resume.

#include "runtime/runtime.hpp"

#include "config/capability_resolution.hpp"
#include "config/config_source.hpp"
#include "runtime/annotation_lead.hpp"
#include "runtime/sub_task.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace ev = agent::events;

agent::VelkorEvent RuntimeEvent::to_velkor_event(const Clock& clock) const {
  // Started is the only other alternative, so the std::get below cannot miss; a third event kind
  // would need its own branch here, or that get would throw.
  if (const auto* m = std::get_if<UserMessage>(&value)) return ev::UserMessageReceived{m->content, m->source, m->images};
  const auto& s = std::get<Started>(value);
  // The clock's signed milliseconds are raised to 0 before the unsigned cast: a reading of -5
  // becomes 0 instead of wrapping to a huge timestamp.
  return ev::ExecutionStarted{.step_index = 0,
                              .goal = s.goal,
                              .tools = {},
                              .source = s.source,
                              .mode = std::string(mode_name(s.mode)),
                              .session_id = s.session_id,
                              .turn_id = std::nullopt,
                              .started_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0))};
}

// Members initialize in the header's declaration order, not this list's. tool_permissions_ reads
// config_ and both guards read services_, so those two must stay declared ahead of their readers;
// the parameters they came from are already moved out by then.
Runtime::Runtime(RuntimeConfig config, std::shared_ptr<llm::ApiClient> llm, agent::ReactAgent agent,
                 std::shared_ptr<agent::EventEmitter> emitter, RuntimeServices services)
    : config_(std::move(config)),
      llm_(std::move(llm)),
      agent_(std::move(agent)),
      emitter_(std::move(emitter)),
      tool_permissions_(config_.tool_permissions),
      services_(std::move(services)),
      guards_(services_.guards ? services_.guards : std::make_shared<ToolCallGuards>()),
      security_guard_(services_.security_guard ? services_.security_guard : std::make_shared<AllowAllGuard>()) {}

// Defaulted here and not in the header, where SubTaskRunner is only forward-declared: destroying
// the pool's unique_ptrs needs the complete type.
Runtime::~Runtime() = default;

void Runtime::emit(const RuntimeEvent& event) const {
  // Without an emitter the event is dropped. The clock is dereferenced unchecked, so whoever fills
  // the services must keep it non-null.
  if (emitter_) emitter_->emit(event.to_velkor_event(*services_.clock));
}

void Runtime::set_mode(Mode mode) {
  // The active card is read below: a switch noted before this point is in what is applied here. Taken
  // before the read, so that one noted after it still reaches the loop.
  (void)services_.inbox.take_custom_card_switch();
  const Mode old = config_.mode;
  config_.mode = mode;
  // Only a real change costs the prompt cache; the card state below is applied again even when the
  // mode stays the same.
  if (mode != old) agent_.invalidate_prompt_cache();
  std::optional<agent::CustomAgentCard> card;
  if (mode == Mode::Custom && agent_.prompt_services && agent_.prompt_services->active_custom_agent) {
    card = agent_.prompt_services->active_custom_agent();
  }
  // Outside the custom mode `card` is still empty here, which clears both the whitelist and the
  // published agent id.
  apply_custom_card_state(card);
  if (mode == Mode::Custom) {
    VLOG_INFO("[MODE] Entering Custom mode");
  } else if (old == Mode::Custom) {
    // Leaving Custom for Workflow lands here, so that move logs the exit alone and not the entry
    // into Workflow.
    VLOG_INFO("[MODE] Exiting Custom mode");
  } else if (mode == Mode::Workflow && old == Mode::Leader) {
    VLOG_INFO("[MODE] Entering Workflow mode");
  } else if (mode == Mode::Leader && old == Mode::Workflow) {
    VLOG_INFO("[MODE] Exiting Workflow mode, WorkflowAgent session preserved");
  }
}

void Runtime::apply_custom_card_state(const std::optional<agent::CustomAgentCard>& card) {
  // Reset first, so a card that names no tools does not inherit the whitelist of the card before
  // it.
  agent_.tool_whitelist.reset();
  if (card && card->tools) agent_.tool_whitelist = card->tools;
  if (services_.current_custom_agent) {
    // A cell that a failing holder poisoned keeps the id it had.
    if (auto cell = services_.current_custom_agent->lock_checked()) {
      **cell = card ? std::optional<std::string>(card->id) : std::nullopt;
    }
  }
}

void Runtime::switch_custom_card(const agent::CustomAgentCard& card) {
  apply_custom_card_state(card);
  // Dropped unconditionally, unlike in set_mode: the mode stays Custom while the card changes, so
  // comparing modes would not notice it.
  agent_.invalidate_prompt_cache();
  VLOG_INFO("[CUSTOM] Active card switched to '{}' (applied live)", card.name);
}

Status Runtime::switch_model(std::string_view provider, std::string_view model) {
  auto client = agent_.switch_model_for(provider, model);
  // On failure llm_ keeps the client it had; it moves only once the agent has handed back a new
  // one.
  if (!client) return std::unexpected(client.error());
  llm_ = *client;
  return {};
}

void Runtime::set_client_factory(llm::ClientFactory factory) { agent_.client_factory = std::move(factory); }

void Runtime::queue_model_notice(std::string_view provider, std::string_view model) { agent_.queue_model_notice(provider, model); }

void Runtime::use_client(std::shared_ptr<llm::ApiClient> client, llm::ClientFactory factory) {
  // A null client leaves the factory untouched too, so client and factory are replaced together or
  // not at all.
  if (!client) return;
  // The agent takes its copy before the move below; in the other order it would be left with a
  // null client.
  agent_.client = client;
  llm_ = std::move(client);
  agent_.client_factory = std::move(factory);
}

void Runtime::note_model_moved_from(std::string_view provider, std::string_view model) {
  // The announced pair is set to the old model, while the notice names the one the agent is
  // configured with now.
  agent_.announced_model = agent::ModelPair{std::string(provider), std::string(model)};
  agent_.queue_model_notice(agent_.config.provider, agent_.config.model);
}

void Runtime::set_context(std::string soul, std::optional<agent::RelationConfig> relation) {
  agent_.set_leader_context(agent::LeaderContext{std::move(soul), std::move(relation)});
}

void Runtime::set_session(session::Session session) {
  agent_.session = std::move(session);
  // The steps and the cached prefix belong to the conversation just replaced, so both go with it.
  agent_.execution_steps.clear();
  agent_.drop_prompt_prefix_cache();
}

void Runtime::set_exec_resources(tools::ToolRegistry tools, std::shared_ptr<llm::ApiClient> client) {
  agent_.set_exec_resources(std::move(tools), std::move(client), emitter_);
}

std::string Runtime::exec_model() const { return agent_.exec_client ? std::string(agent_.exec_client->model_name()) : std::string(); }

namespace {

// `lower_task` must arrive lower-cased; only the keyword is lowered here. An empty keyword is
// found in every task.
bool matches(const std::string& lower_task, std::string_view keyword) {
  const std::string lower = text::to_lower(keyword);
  if (lower_task.find(lower) != std::string::npos) return true;
  // The reverse test lets a short task hit a longer keyword: "git" matches "GitHub", "gi" does
  // not. The size is in bytes, so a single three-byte UTF-8 character passes.
  return lower_task.size() >= 3 && lower.find(lower_task) != std::string::npos;
}

}  // namespace

Result<AgentOutput> Runtime::run(std::string task, std::optional<std::vector<std::string>> images, const RunCtx& run) {
  agent_.execution_steps.clear();
  // More than a log line: its argument moves the session to the next turn, so it cannot be dropped
  // as mere tracing.
  VLOG_INFO("[TURN] Advance to {}", agent_.session.advance_turn());
  VLOG_INFO("[Runtime] 开始注入标注...");
  const std::string lower_task = text::to_lower(task);
  std::vector<AnnotationHint> annotations = services_.annotations ? services_.annotations() : std::vector<AnnotationHint>{};
  VLOG_INFO("[Runtime] 标注加载完成，共 {} 条", annotations.size());
  std::vector<std::string> lines;
  for (const auto& a : annotations) {
    // Each keyword is injected at most once in this runtime's life. Of two entries sharing a
    // keyword, the first to hit shuts out the other; one that misses is tried again next turn.
    if (injected_annotations_.contains(a.keyword)) continue;
    bool hit = matches(lower_task, a.keyword);
    for (std::size_t i = 0; !hit && i < a.keywords.size(); ++i) hit = matches(lower_task, a.keywords[i]);
    if (!hit) continue;
    injected_annotations_.insert(a.keyword);
    lines.push_back(annotation_line(a.keyword, a.description));
  }
  const std::string turn_text = with_annotation_lead(lines, task);
  // The event carries the text with its annotation lines, as the model gets it. The images are
  // copied, since the loop still needs them.
  emit(RuntimeEvent{RuntimeEvent::UserMessage{turn_text, source_, images.value_or(std::vector<std::string>{})}});
  emit(RuntimeEvent{RuntimeEvent::Started{std::string(take_chars(turn_text, 120)), source_, config_.mode, agent_.session.id}});
  // What the user wrote is theirs: the log tells its size, never its words.
  VLOG_INFO("[Runtime] mode={}, input: {} chars", mode_name(config_.mode), char_count(turn_text));
  // A new turn starts with an empty pool: runners are reused only within the turn that made them.
  exec_pool_.clear();
  return react_loop(turn_text, images, run, false);
}

Result<AgentOutput> Runtime::resume(std::string task, const RunCtx& run) {
  // The mode only earns a warning; the loop runs regardless.
  if (config_.mode == Mode::Workflow) VLOG_WARN("[RESUME] resume called in Workflow mode, continuing with react loop");
  VLOG_INFO("[RESUME] Resume turn {} at breakpoint ({} msgs)", agent_.session.current_turn_id(), agent_.session.messages.size());
  // Only the start is announced: the turn number, the annotations, the recorded steps and the
  // pooled runners stay as the interrupted run left them.
  emit(RuntimeEvent{RuntimeEvent::Started{std::string(take_chars(task, 120)), source_, config_.mode, agent_.session.id}});
  return react_loop(task, std::nullopt, run, true);
}

// ---- builder ----

RuntimeBuilder RuntimeBuilder::llm(std::shared_ptr<llm::ApiClient> client) && {
  llm_ = std::move(client);
  // Each setter moves the whole builder into its result, so a named builder needs std::move and
  // the returned value must be kept.
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::tools(tools::ToolRegistry registry) && {
  tools_ = std::move(registry);
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::config(RuntimeConfig config) && {
  config_ = std::move(config);
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::emitter(std::shared_ptr<agent::EventEmitter> emitter) && {
  emitter_ = std::move(emitter);
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::pause_flag(std::shared_ptr<std::atomic<bool>> flag) && {
  pause_flag_ = std::move(flag);
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::client_factory(llm::ClientFactory factory) && {
  client_factory_ = std::move(factory);
  return std::move(*this);
}
RuntimeBuilder RuntimeBuilder::services(RuntimeServices services) && {
  services_ = std::move(services);
  return std::move(*this);
}

bool hears_audio(const llm::ApiClient* client, const config::ModelRegistry* registry, const agent::AgentConfig& config) {
  // The null tests come before the uses they protect; a missing client or registry answers false.
  return client != nullptr && client->takes_audio_input() && registry != nullptr &&
         config::resolve_capability(*registry, config.provider, config.model, false, &config::ModelEntry::supports_audio);
}

std::expected<std::unique_ptr<Runtime>, std::string> RuntimeBuilder::build() && {
  if (!llm_) return std::unexpected("RuntimeBuilder: llm is required");
  if (!tools_) return std::unexpected("RuntimeBuilder: tools is required");
  // Reads config_.agent, so it has to precede the move of config_ below. llm_ is passed unmoved
  // both times, leaving agent and runtime on one client.
  agent::ReactAgent agent(config_.agent, llm_, std::move(*tools_));
  if (pause_flag_) agent.pause_flag = pause_flag_;
  // The constructor is private and open to this builder as a friend; std::make_unique could not
  // call it.
  auto runtime = std::unique_ptr<Runtime>(new Runtime(std::move(config_), llm_, std::move(agent), std::move(emitter_), std::move(services_)));
  runtime->resolve_model_facts();
  if (client_factory_) runtime->agent_.client_factory = std::move(*client_factory_);
  return runtime;
}

void Runtime::resolve_model_facts() {
  agent::ReactAgent& a = agent_;
  // Cleared first because this runs again on every use_config: a strategy matching neither branch
  // must not keep the previous vision model.
  a.config.vision_model.reset();
  const config::VisionStrategy vision = config::resolve_vision_strategy(services_.config);
  if (const auto* bound = std::get_if<config::VisionCapability>(&vision)) {
    a.config.vision_model = bound->model;
  } else if (std::holds_alternative<config::VisionMain>(vision)) {
    // The main model reads the pictures itself, so it is named as its own vision model.
    a.config.vision_model = a.config.model;
  }
  a.config.supports_vision = false;
  // Held in a local so the registry referenced below outlives both lookups.
  const auto settings = config::snapshot_of(services_.config);
  if (const auto& registry = settings->registry) {
    a.config.supports_vision = config::resolve_capability(*registry, a.config.provider, a.config.model, false,
                                                          &config::ModelEntry::supports_vision);
  }
  a.config.supports_audio = hears_audio(a.client.get(), settings->registry ? &*settings->registry : nullptr, a.config);
}

void Runtime::use_config(std::shared_ptr<const config::ConfigSource> config) {
  // Stored before resolving, which reads the configuration from services_.
  services_.config = std::move(config);
  resolve_model_facts();
}

void Runtime::use_refine_threshold(double threshold) {
  config_.refine_threshold = threshold;
  config_.agent.force_threshold = threshold;
  // The agent works from its own config, built from config_.agent, so changing config_ alone would
  // not reach it.
  agent_.config.force_threshold = threshold;
}

}  // namespace velkor::runtime
