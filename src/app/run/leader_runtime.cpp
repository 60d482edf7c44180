/*
 * Builds or reuses the leader's runtime, drives one user turn through it, and supplies the guards
 * that wrap its tool calls. run_leader_turn first settles which runtime serves the turn, then
 * refreshes what may differ per turn, then makes sure a conversation is in place, and only then
 * runs or resumes. A success hands the runtime back to the caller; a failure carries the
 * conversation as JSON instead. The guards forward to hooks, an output filter and the content
 * scan, which share one Impl.
 */
#include "app/run/leader_runtime.hpp"

#include <fmt/format.h>

#include "agent/error_classification.hpp"
#include "agent/task_runs.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "security/injection.hpp"
#include "security/output_filter.hpp"
#include "session/session.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::run {

struct ShellToolCallGuards::Impl {
  Impl(hooks::HookConfig config, std::filesystem::path root, std::function<std::string()> dir)
      : hooks(std::move(config)), project_root(std::move(root)), project_dir(std::move(dir)) {}
  hooks::HookRunner hooks;
  security::ToolOutputFilter filter;
  std::filesystem::path project_root;
  std::function<std::string()> project_dir;

  // Read again at each call, so a project folder changed during a session counts from the next
  // tool call; without a reader the folder is empty.
  std::string folder() const { return project_dir ? project_dir() : std::string(); }
};

ShellToolCallGuards::ShellToolCallGuards(hooks::HookConfig hooks, std::filesystem::path project_root,
                                         std::function<std::string()> project_dir)
    : impl_(std::make_shared<Impl>(std::move(hooks), std::move(project_root), std::move(project_dir))) {}

// A warning is only logged and does not decide the outcome: a call can be allowed with a warning,
// and `allowed` alone is returned.
bool ShellToolCallGuards::pre_tool_call(std::string_view tool, const Json& arguments) {
  const auto decision = impl_->hooks.pre_tool_call(tool, arguments);
  if (decision.warning) VLOG_WARN("[HOOK] {}", *decision.warning);
  return decision.allowed;
}

void ShellToolCallGuards::post_tool_call(std::string_view tool, const Json& arguments, const ToolResult& result) {
  impl_->hooks.post_tool_call(tool, arguments, result);
}

void ShellToolCallGuards::session_start(std::string_view session_id, std::string_view task) {
  impl_->hooks.session_start(session_id, task);
}

void ShellToolCallGuards::session_end(std::string_view session_id, bool success, std::string_view summary) {
  impl_->hooks.session_end(session_id, success, summary);
}

std::string ShellToolCallGuards::filter_output(std::string_view tool, std::string text) {
  return impl_->filter.apply(tool, text);
}

// Only cleans the text, where scan_external passes it through the full external-output processing.
// Output that should_scan_tool does not select comes back unchanged.
std::string ShellToolCallGuards::clean_external(std::string_view tool, const Json& arguments, bool outside_content,
                                                std::string text) {
  if (!security::should_scan_tool(tool, &arguments, impl_->project_root.string(), impl_->folder(), outside_content)) {
    return text;
  }
  return security::sanitize_external_content(text);
}

std::string ShellToolCallGuards::scan_external(std::string_view tool, const Json& arguments, bool outside_content,
                                               std::string text) {
  return security::process_external_output(tool, &arguments, text, impl_->project_root.string(), impl_->folder(),
                                           outside_content);
}

// Builds a runtime from the kit's shared parts and the run's own client, settings and
// configuration. `kit.leader_tools` must be set, as it is called for each build; `kit.permissions`
// may be empty.
std::expected<std::unique_ptr<runtime::Runtime>, CodedError> build_runtime(const RuntimeKit& kit,
                                                                            std::shared_ptr<llm::ApiClient> client,
                                                                            const LlamaConfig& settings,
                                                                            double refine_threshold,
                                                                            std::shared_ptr<agent::EventEmitter> emitter,
                                                                            llm::ClientFactory factory,
                                                                            std::shared_ptr<const config::ConfigSource> config) {
  // Copied because the configuration source belongs to this run: setting it on the kit's services
  // would leak it into other runtimes.
  runtime::RuntimeServices services = kit.services;
  services.config = std::move(config);
  runtime::RuntimeConfig agent_config;
  agent_config.agent.model = settings.model;
  agent_config.agent.provider = settings.provider;
  agent_config.agent.reasoning_effort = settings.reasoning_effort;
  agent_config.agent.force_threshold = refine_threshold;
  // The switches are given twice: their present values fill the agent's configuration, and the
  // reader itself goes along so that later changes can be seen.
  if (kit.permissions) {
    const ToolPermissions p = kit.permissions();
    agent_config.agent.file_access = p.file_access;
    agent_config.agent.web_search = p.web_search;
    agent_config.agent.system_automation = p.system_automation;
    agent_config.tool_permissions = kit.permissions;
  }
  agent_config.refine_threshold = refine_threshold;
  auto built = runtime::RuntimeBuilder()
                   .llm(std::move(client))
                   .tools(kit.leader_tools())
                   .config(std::move(agent_config))
                   .emitter(std::move(emitter))
                   .pause_flag(kit.pause_flag)
                   .client_factory(std::move(factory))
                   .services(std::move(services))
                   .build();
  if (!built) return std::unexpected(coded(TextCode::Detail, std::move(built.error())));
  (*built)->agent().prompt_services = kit.prompts;
  return std::move(*built);
}

namespace {

// Counts tool-result blocks in the messages from index `from` on. With `from` 6 and 9 messages it
// looks at 6, 7 and 8; a `from` at or past the end gives 0.
std::size_t tool_results_in(const session::Session& s, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < s.messages.size(); ++i) {
    for (const auto& b : s.messages[i].content) {
      if (b.is<session::ContentBlock::ToolResult>()) ++n;
    }
  }
  return n;
}

// Compares only what is fixed when a runtime is built, plus the execution model. A null
// `exec_client` counts as an empty model name, so a runtime with execution model "m" is not reused
// for a run without one. Clients, configuration and refine threshold are left out because
// run_leader_turn renews them on a reused runtime.
bool reusable(const runtime::Runtime& rt, const LlamaConfig& settings, const llm::ApiClient* exec_client) {
  const auto& agent = rt.config().agent;
  const std::string exec_model = exec_client ? std::string(exec_client->model_name()) : std::string();
  return agent.model == settings.model && agent.provider == settings.provider &&
         agent.reasoning_effort == settings.reasoning_effort && rt.exec_model() == exec_model;
}

// Whether the conversation was made here, from the sender's history.
bool restore_conversation(runtime::Runtime& rt, const std::optional<session::Session>& previous,
                          const LeaderRunRequest& r) {
  // The replaced runtime's session goes before the backup, which is not even parsed when there is
  // one. If the chosen source leaves the runtime without messages, the history below is still
  // tried.
  if (previous) {
    VLOG_INFO("[LEADER] Restored full session from backup ({} msgs, id={})", previous->messages.size(), previous->id);
    rt.set_session(*previous);
  } else if (r.backup) {
    auto parsed = session::Session::from_json_text(*r.backup);
    if (!parsed) {
      VLOG_WARN("[LEADER] Failed to deserialize the backed-up session: {}", parsed.error().to_string());
    } else if (!parsed->messages.empty()) {
      VLOG_INFO("[LEADER] Restored full session from the backup ({} msgs, id={})", parsed->messages.size(),
                parsed->id);
      rt.set_session(std::move(*parsed));
    } else {
      VLOG_WARN("[LEADER] backed-up session was empty, falling through");
    }
  }
  if (!rt.session().messages.empty() || !r.history || r.history->empty()) return false;
  VLOG_WARN("[LEADER] No session backup, falling back to text-only from_history ({} msgs)", r.history->size());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& h : *r.history) pairs.emplace_back(h.role, h.content);
  // The window's list ends with the message being sent, which the turn adds itself.
  if (!pairs.empty() && pairs.back().first == "user" && trim_white_space(pairs.back().second) == trim_white_space(r.sent)) {
    // For example, a history of user "a", assistant "b", user "c" sent with "c" keeps the first
    // two. The comparison uses `sent`, not `message`, because `message` may have reference
    // contents added and would not match.
    pairs.pop_back();
  }
  // The history held nothing but the message being sent, so no conversation is made and the turn
  // starts on an empty session.
  if (pairs.empty()) return false;
  rt.set_session(session::Session::from_history(pairs));
  return true;
}

}  // namespace

std::expected<LeaderRunSuccess, LeaderRunFailure> run_leader_turn(const RuntimeKit& kit, LeaderRunRequest r) {
  std::optional<session::Session> previous;
  std::optional<std::pair<std::string, std::string>> moved_from;
  std::shared_ptr<runtime::Runtime> rt = std::move(r.existing);
  // The session is copied out before the runtime is released, as the new runtime starts without
  // it. `moved_from` is set only when provider or model changed; a different reasoning effort or
  // execution model also rebuilds, but leaves no note.
  if (rt && !reusable(*rt, r.settings, r.exec_client.get())) {
    previous = rt->session();
    const auto& agent = rt->config().agent;
    if (agent.provider != r.settings.provider || agent.model != r.settings.model) moved_from.emplace(agent.provider, agent.model);
    rt.reset();
  }
  if (!rt) {
    auto built = build_runtime(kit, r.leader_client, r.settings, r.refine_threshold, r.emitter, r.factory, r.config);
    // No tool has run and no turn has begun, so the failure carries no conversation.
    if (!built) return std::unexpected(LeaderRunFailure{std::move(built.error()), false, std::nullopt, false});
    rt = std::move(*built);
  } else {
    rt->use_client(r.leader_client, r.factory);
    rt->use_config(r.config);
    rt->use_refine_threshold(r.refine_threshold);
  }
  // Set on every turn, for new and reused runtimes alike, so the execution tools and client match
  // this request.
  rt->set_exec_resources(kit.exec_tools(), r.exec_client);

  if (kit.task_runs) {
    // The sweep comes before the new generation starts, so that runs still marked running from an
    // earlier turn are closed first. The snapshot emitted afterwards then shows the new
    // generation's state.
    if (const auto swept = kit.task_runs->load_and_sweep(); swept > 0) {
      VLOG_INFO("[TaskRun] swept the last round's leftovers: {} still running marked interrupted (stored, kept off the new wall)", swept);
    }
    kit.task_runs->start_generation();
    if (r.emitter) r.emitter->emit(agent::VelkorEvent{agent::events::TaskRuns{kit.task_runs->snapshot()}});
    rt->set_task_runs(kit.task_runs);
  }
  if (r.mode) rt->set_mode(*r.mode);
  rt->set_context(std::string(), r.relation);
  // True when this turn starts a conversation: a new session without messages here, or one made
  // from the history below. A session restored from a runtime or backup is not a birth.
  bool born = r.new_session && rt->session().messages.empty();
  if (!r.new_session && rt->session().messages.empty()) {
    born = restore_conversation(*rt, previous, r);
    // Noted after the restore, since the note belongs in the conversation that was carried over;
    // an empty one has nothing to explain.
    if (moved_from && previous && !previous->messages.empty()) rt->note_model_moved_from(moved_from->first, moved_from->second);
  }
  if (r.mode) {
    rt->set_mode(*r.mode);
    VLOG_INFO("[MODE] Mode applied before run: {}", runtime::mode_debug_name(*r.mode));
  }
  // Registered before the turn runs, so the conversation is on record even if the turn fails.
  if (born && kit.register_session_birth) kit.register_session_birth(rt->session());
  rt->set_source(r.source);

  // Marks where this turn's messages begin, so tool results of earlier turns do not count as its
  // own.
  const std::size_t before = rt->session().messages.size();
  // A resumed turn takes no images; `r.images` is used only by a fresh run.
  Result<runtime::AgentOutput> out =
      r.resume ? rt->resume(r.message, kit.cancel.begin_run(r.execution_owner))
               : rt->run(r.message, std::move(r.images), kit.cancel.begin_run(r.execution_owner));
  if (!out) {
    // Kept as the model's failures keep theirs: without the calls the failure left unanswered.
    session::Session failed = rt->session();
    // Works on a copy, so the check for tool results below still reads the runtime's full session.
    failed.strip_incomplete_tools();
    return std::unexpected(LeaderRunFailure{coded(TextCode::Detail, out.error().to_string()), tool_results_in(rt->session(), before) > 0,
                                            failed.to_json_text(), agent::is_retryable_llm_error(out.error())});
  }
  return LeaderRunSuccess{std::move(*out), std::move(rt)};
}

}  // namespace velkor::app::run
