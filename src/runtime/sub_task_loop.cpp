// The execution sub-agent's loop: model calls with the runner's own conversation and reduced tool set,
// the tool stage of each reply, pause and cancel, iteration warnings, and its endings.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "agent/error_classification.hpp"
#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/security_gate.hpp"
#include "agent/stream_processing.hpp"
#include "agent/tool_routing.hpp"
#include "core/append_queue.hpp"
#include "core/texts.hpp"
#include "core/tool_cache.hpp"
#include "llm/client.hpp"
#include "runtime/loop_support.hpp"
#include "runtime/model_stream.hpp"
#include "runtime/registry_tools.hpp"
#include "runtime/sub_task.hpp"
#include "runtime/sub_task_shell.hpp"
#include "runtime/tool_media.hpp"
#include "text/truncate.hpp"
#include "text/unicode.hpp"
#include "tools/background_ledger.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace ev = agent::events;
using namespace std::chrono_literals;

namespace {

// The switch has no default, so a compiler can warn when a new lifetime is added without a case.
// Kept, and a value outside the enumerators, end at the return below the switch.
CacheLife cache_life(tools::CacheLifetime declared) {
  switch (declared) {
    case tools::CacheLifetime::Kept: break;
    case tools::CacheLifetime::File: return CacheLife::File;
    case tools::CacheLifetime::Web: return CacheLife::Web;
    case tools::CacheLifetime::Tree: return CacheLife::Tree;
    case tools::CacheLifetime::VisibleTree: return CacheLife::VisibleTree;
  }
  return CacheLife::Kept;
}

constexpr std::string_view kCancelled = "任务已被用户中断";

// The number of calls that run before their results are recorded together. The calls of a group
// still run one after another.
constexpr std::size_t kToolGroupSize = 3;

enum class ResultSource : std::uint8_t { Executed, Cache };

// The lines a streamed command prints reach the window as its result reaches the model: with the user's
// sensitive answers replaced by their placeholders (the command itself ran with the values).
class ConcealedLines final : public agent::EventEmitter {
 public:
  // Holds `sensitive` by reference, so the answers must outlive the emitter. The sink is called
  // without a null check and must be set.
  ConcealedLines(std::shared_ptr<agent::EventEmitter> sink, const SensitiveInputs& sensitive)
      : sink_(std::move(sink)), sensitive_(sensitive) {}

  void emit(const agent::VelkorEvent& event) override {
    if (const auto* line = std::get_if<ev::ToolOutputLine>(&event)) {
      sink_->emit(ev::ToolOutputLine{line->call_id, sensitive_.conceal(line->line), line->is_stderr});
      return;
    }
    sink_->emit(event);
  }

 private:
  std::shared_ptr<agent::EventEmitter> sink_;
  const SensitiveInputs& sensitive_;
};

// A call that passed the checks, with the alert its pre-call check raised. The alert is kept
// because tool_stage() repeats it if the cache answers the call.
struct Approved {
  ToolCall call;
  std::optional<ProtectionAlert> alert;
};

// The state of one run_free() call. run() prepares the session, calls the model and hands a
// reply's tool calls to tool_stage(), round by round, until an ending is reached. `notices`
// collects warnings during a tool stage, and run() turns them into reminders for the next request.
// `steps` grows over all replies and is moved out with the outcome, so an ending may be taken
// once.
struct SubTaskRun {
  SubTaskRunner& r;
  const RunCtx& run_ctx;
  const SubTaskContext& ctx;
  const Clock& clock;
  std::uint64_t iteration = 0;
  std::vector<std::string> notices;
  std::vector<agent::ExecutionStep> steps;
  // What the tools of the current reply returned besides text, handed on after the reply's last result.
  ToolMedia media;

  void emit(agent::VelkorEvent e) const { r.emit(e); }

  tools::ToolDeclaration declared(std::string_view name) const { return r.tools.declared(name); }

  // Reports one finished call to the window, the session and the step list, then updates the
  // failure counters. The window's preview is made first, from the text before the guards filter
  // it and before it is cut for the model.
  void record_result(const ToolCall& call, ToolResult& result, std::uint64_t duration_ms, ResultSource source) {
    media.take(result);
    // Non-empty output wins even when the call failed. Without it a success gives an empty text,
    // and a failure gives its error or "unknown error".
    std::string text = result.output && !result.output->empty() ? *result.output
                       : result.success                         ? std::string()
                                                                : result.error.value_or("unknown error");
    const bool cached = source == ResultSource::Cache;
    const tools::ToolDeclaration decl = declared(call.name);
    // The limit counts characters, while output_full_size is in bytes: 2000 Chinese characters of
    // three bytes each report a size of 6000 and still count as not truncated.
    const std::size_t n = !cached && decl.long_preview ? 5000 : 2000;
    emit(ev::ToolCallEnd{.call_id = call.id,
                         .tool_name = call.name,
                         .success = result.success,
                         .duration_ms = duration_ms,
                         .output_preview = std::string(take_chars(text, n)),
                         .output_full_size = text.size(),
                         .is_truncated = char_count(text) > n,
                         .error = result.error,
                         .from_task = r.from_task});
    text = with_error_first(result, std::move(text));
    // The cache keeps the tool's own answer, so a cached one passes the filter as the first did.
    if (ctx.guards != nullptr) {
      text = ctx.guards->clean_external(call.name, call.arguments, decl.outside_content,
                                        ctx.guards->filter_output(call.name, std::move(text)));
    }
    // Cut before enclosing: a cut after would drop the closing marker of outside text.
    text = text::truncate_tool_output(text, kToolResultLimit, output_rule(decl));
    if (ctx.guards != nullptr) text = ctx.guards->scan_external(call.name, call.arguments, decl.outside_content, std::move(text));
    r.session.push_tool_result(call.id, std::move(text), !result.success);
    steps.push_back(agent::ExecutionStep{.tool = call.name,
                                         .goal_type = r.goal_type ? std::optional<std::string>(std::string(r.goal_type->id())) : std::nullopt,
                                         .reasoning = std::nullopt,
                                         .result = result,
                                         .arguments = call.arguments,
                                         .recorded_at = clock.wall_now(),
                                         .status = result.success ? agent::ExecutionStep::Status::Completed
                                                                  : agent::ExecutionStep::Status::Failed});
    if (result.success) {
      // A successful call, cached ones included, restarts the count, so the breaker in
      // tool_stage() reacts to refusals with no success in between.
      r.security_denials = 0;
      r.guard.reset_errors();
      if (!cached && decl.role == tools::LoopRole::FileWrite) r.reminders.clear_by_prefix(call.name);
    } else if (auto alert = r.guard.check_post_call(call)) {
      notices.push_back(alert->to_session_warning());
    }
  }

  // Runs one call with the real values put in. They stay in the local `arguments`: events, hooks,
  // cache keys and steps use call.arguments, which still holds the placeholders.
  ToolResult execute(const ToolCall& call) {
    Json arguments = ctx.sensitive != nullptr ? ctx.sensitive->reveal(call.arguments) : call.arguments;
    ToolResult result;
    const auto& services = r.tools.services();
    const auto& ledger = services ? services->ledger : nullptr;
    // Streaming needs an emitter for the lines and a ledger for the running command. Without
    // either, a shell call takes the registry path below like other tools.
    if (declared(call.name).role == tools::LoopRole::Shell && r.emitter && ledger) {
      ShellRequest request = read_shell_arguments(arguments, call.id);
      request.owner = run_ctx.execution_owner();
      if (services->project_dir) request.project_dir = services->project_dir();
      // The list of running commands and the log name it as the model wrote it, with the placeholders.
      request.shown_command = read_shell_arguments(call.arguments, call.id).command;
      VLOG_INFO("shell execution start command={} timeout={}", std::string(take_chars(request.shown_command, 100)), request.timeout_secs);
      // An exception becomes a result here, so the call still gets its answer in the session and
      // the loop goes on.
      try {
        const std::shared_ptr<agent::EventEmitter> sink =
            ctx.sensitive != nullptr && !ctx.sensitive->empty() ? std::make_shared<ConcealedLines>(r.emitter, *ctx.sensitive) : r.emitter;
        result = stream_shell_blocking(request, sink, *ledger, run_ctx.stop_token(), clock);
      } catch (const std::exception& e) {
        result = shell_panicked(e.what());
      }
      VLOG_INFO("shell execution end success={}", result.success);
    } else {
      agent::VisionBannerLatch latch;
      tools::ToolRun tool_run = tools::ToolRun::of(run_ctx);
      tool_run.conversation = ctx.conversation_id;
      const RegistryTools registry(r.tools, std::move(tool_run));
      result = agent::execute_tool_only(registry, call.name, arguments, {}, r.emitter.get(), latch, clock);
    }
    // Done after both paths and before the result leaves, because the post-call hook, the shared
    // cache, the window and the session all receive what is returned here.
    if (ctx.sensitive != nullptr) {
      ctx.sensitive->conceal_result(result);
    }
    return result;
  }

  // The tool stage of one reply; an outcome when the security breaker ends the run.
  std::optional<SubTaskOutcome> tool_stage(const std::vector<ToolCall>& calls) {
    std::vector<Approved> approved;
    // run() has already pushed the reply into the session, so its own calls count as used as well:
    // a dependency called in the same reply brings no hint.
    std::set<std::string> used;
    for (const auto& m : r.session.messages) {
      for (const auto& b : m.content) {
        if (const auto* use = b.get_if<session::ContentBlock::ToolUse>()) used.insert(use->name);
      }
    }
    // The leader's switches as they are now: the user's settings bind the sub-agent as well.
    ToolPermissions switches;
    // Asked once per reply: a switch changed while the batch is being checked takes effect with
    // the next reply.
    if (ctx.permissions) switches = ctx.permissions();
    const auto categories = r.tools.all_tool_categories();
    const PermissionPolicy policy = PermissionPolicy(switches).with_categories(categories);
    const agent::ToolCategories tool_categories(categories);
    AllowAllGuard allow_all;
    // The warnings of repeated refusals follow the batch's last result: a message between a call and its
    // result makes the provider refuse the request.
    std::vector<std::string> warnings;

    for (const ToolCall& call : calls) {
      // Stops at the largest value instead of wrapping to zero.
      if (r.tool_calls < std::numeric_limits<std::uint32_t>::max()) ++r.tool_calls;
      emit(ev::ToolCallStart{call.id, call.name, call.arguments, static_cast<std::uint32_t>(iteration), r.from_task});
      const tools::ToolDeclaration decl = declared(call.name);
      if (!decl.activity.empty()) emit(ev::HudUpdate{decl.activity, "running", std::nullopt});
      // An alert does not stop the call. It becomes a notice, and the call goes on to the checks
      // below.
      std::optional<ProtectionAlert> alert = r.guard.check_pre_call(call, decl.role);
      if (alert) {
        VLOG_WARN("[PROTECT] {}: tool={}", alert->label(), call.name);
        notices.push_back(alert->to_session_warning());
      }
      if (auto missing = r.tools.check_dependencies(call.name, used); !missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
        notices.push_back(fmt::format("依赖提示: 工具 '{}' 建议先调用 {} 再执行当前操作。", call.name, list));
      }
      const agent::SecurityGate gate{.signals = ctx.signals,
                                     .conversation_id = ctx.conversation_id,
                                     .policy = policy,
                                     .categories = tool_categories,
                                     .switches = switches,
                                     .guard = ctx.security_guard != nullptr ? *ctx.security_guard : allow_all,
                                     .stop = run_ctx.stop_token(),
                                     .emitter = r.emitter.get(),
                                     .clock = clock};
      std::optional<ToolResult> refusal =
          agent::check_tool_security(gate, call.name, call.arguments, r.security_denials, r.pending_notices);
      // The hook is asked after the security check has let the call through. A veto does not raise
      // security_denials here, so by itself it does not bring the breaker closer.
      if (!refusal && ctx.guards != nullptr && !ctx.guards->pre_tool_call(call.name, call.arguments)) {
        refusal = ToolResult::failure(fmt::format("Hook vetoed: {}", call.name));
      }
      if (!refusal) {
        approved.push_back(Approved{call, std::move(alert)});
        continue;
      }
      // The start of this call was already announced, so the window needs an end for it although
      // nothing ran.
      emit(refused_call_end(call, refusal->error, r.from_task));
      // Up to six refusals in a row are answered to the model; the seventh ends the run. Calls
      // behind it in the batch were not announced and need no end event.
      if (r.security_denials > 6) {
        VLOG_ERROR("[CIRCUIT-BREAKER] {} consecutive safety failures, aborting", r.security_denials);
        r.session.strip_incomplete_tools();
        std::string aborted = fmt::format("执行中止:连续 {} 次安全检查未通过", r.security_denials);
        // The calls admitted before this one were announced and will not run now: they end with the run.
        for (const Approved& a : approved) emit(refused_call_end(a.call, aborted, r.from_task));
        // The steps are left empty because run() fills them in, and it also records the task, as
        // this ending does not pass through end().
        return SubTaskOutcome{false, std::move(aborted), {}};
      }
      if (auto warning = agent::breaker_message(r.security_denials)) warnings.push_back(std::move(*warning));
      if (auto post = r.guard.check_post_call(call)) notices.push_back(post->to_session_warning());
      r.session.push_tool_result(call.id, refusal->error.value_or(""), true);
    }
    // Read-only tools answer from the shared cache; the rest run in groups whose results are recorded
    // once the group has run, and the cached answers are recorded last.
    Locked<ToolCache>* cache = r.tools.services() ? r.tools.services()->cache.get() : nullptr;
    std::vector<const ToolCall*> to_run;
    // These point into `approved`, like the entries of `to_run`, so `approved` must not grow or be
    // reordered from here on.
    std::vector<const Approved*> cache_hits;
    for (const Approved& a : approved) {
      const tools::ToolDeclaration decl = declared(a.call.name);
      // The answer found here serves as a hit test and is thrown away. The lock lasts for this
      // check alone and is not held while tools run; the answer is fetched again when it is
      // recorded.
      if (cache != nullptr && decl.cacheable &&
          cache->lock()->get(a.call.name, a.call.arguments, cache_life(decl.cache_life), decl.read_paths)) {
        VLOG_INFO("[TOOL-CACHE] hit: {} params={}", a.call.name, a.call.arguments.dump());
        cache_hits.push_back(&a);
      } else {
        to_run.push_back(&a.call);
      }
    }
    // Seven calls make groups of three, three and one. The end event of a group's first call
    // therefore waits until the whole group has run.
    for (std::size_t first = 0; first < to_run.size(); first += kToolGroupSize) {
      const std::size_t last = std::min(first + kToolGroupSize, to_run.size());
      std::vector<std::pair<ToolResult, std::uint64_t>> group;
      for (std::size_t i = first; i < last; ++i) {
        const ToolCall& call = *to_run[i];
        const auto started = clock.now();
        ToolResult result = execute(call);
        const auto elapsed = clock.now() - started;
        group.emplace_back(std::move(result), static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0)));
      }
      for (std::size_t i = first; i < last; ++i) {
        const ToolCall& call = *to_run[i];
        auto& [result, duration] = group[i - first];
        if (ctx.guards != nullptr) ctx.guards->post_tool_call(call.name, call.arguments, result);
        const tools::ToolDeclaration decl = declared(call.name);
        if (decl.hud == tools::HudReport::Everywhere) {
          emit(ev::HudUpdate{fmt::format("{} — {}", call.name, result.success ? "完成" : "失败"), result.success ? "done" : "error",
                             std::nullopt});
        }
        // Failures are not cached, so a repeated call runs again. The result already has its
        // sensitive values replaced by execute(), and a failed save to disk is just logged.
        if (cache != nullptr && result.success && decl.cacheable) {
          auto c = cache->lock();
          c->set(call.name, call.arguments, result, cache_life(decl.cache_life), decl.read_paths);
          if (auto saved = c->persist(); !saved) VLOG_WARN("[TOOL-CACHE] not saved: {}", saved.error());
        }
        record_result(call, result, duration, ResultSource::Executed);
        // A successful write makes cached answers about its path outdated. Such an answer may
        // already stand in `cache_hits`, which is why the loop below looks each one up again.
        // Arguments that are no object, or have no string under "path", invalidate nothing.
        if (cache != nullptr && result.success && decl.role == tools::LoopRole::FileWrite) {
          if (auto it = call.arguments.is_object() ? call.arguments.find("path") : call.arguments.end();
              it != call.arguments.end() && it->is_string()) {
            cache->lock()->invalidate(it->get<std::string>());
          }
        }
      }
    }
    for (const Approved* hit : cache_hits) {
      // The pre-call alert of a cached call is shown to the model a second time.
      if (hit->alert) notices.push_back(hit->alert->to_session_warning());
      const tools::ToolDeclaration decl = declared(hit->call.name);
      std::optional<ToolResult> result =
          cache->lock()->get(hit->call.name, hit->call.arguments, cache_life(decl.cache_life), decl.read_paths);
      // An entry that went stale since it was looked up leaves the call unanswered; the next iteration
      // drops the dangling call. The window was told of it, so it ends there as not run.
      if (!result) {
        emit(refused_call_end(hit->call, render(TextCode::CachedAnswerGone), r.from_task));
        continue;
      }
      // No tool ran, so the duration is zero.
      record_result(hit->call, *result, 0, ResultSource::Cache);
    }
    for (auto& warning : warnings) r.session.push_user(std::move(warning));
    // The sub-agent's requests carry no sound: its clips are saved and named.
    media.hand_on(r.session, false, r.media.get());
    return std::nullopt;
  }

  // Queues a reminder when the run crosses a new share of its iteration limit. Returns true just
  // once, when the top level is reached; run() lets that iteration call the model and stops at the
  // next one. With a limit of 1000 the last reminder comes at iteration 950 and the run ends at
  // 951. With a limit of 10 the levels come at 6, 8 and 9, and the limit itself ends the run.
  bool inject_iteration_warning() {
    const double ratio = static_cast<double>(iteration) / static_cast<double>(std::max<std::uint64_t>(r.max_iterations, 1));
    struct Band {
      double at;
      std::uint64_t level;
      agent::ReminderPriority priority;
    };
    // Ordered from the highest share down, because the loop acts on the first band the ratio
    // reaches.
    static constexpr Band kBands[] = {{0.95, 4, agent::ReminderPriority::Critical},
                                      {0.88, 3, agent::ReminderPriority::Critical},
                                      {0.75, 2, agent::ReminderPriority::High},
                                      {0.60, 1, agent::ReminderPriority::Normal}};
    for (const Band& band : kBands) {
      if (ratio < band.at) continue;
      // Each level is announced once per task; prepare_for_next_task() sets the level back to
      // zero.
      if (r.iteration_warning_level >= band.level) return false;
      r.iteration_warning_level = band.level;
      std::string text = band.level == 4   ? "已达到迭代上限，系统将关闭工具调用，立即产出回复。"
                         : band.level == 3 ? "已达到迭代临界点，必须输出最终结果，否则强制终止。"
                         : band.level == 2 ? fmt::format("已迭代 {} 次。复杂任务可后续分轮处理，请输出当前结果。", iteration)
                                           : fmt::format("已迭代 {} 次。如已收集足够信息请停止探索，输出目标结果。", iteration);
      r.reminders.enqueue(std::move(text), 2, band.priority, true);
      return band.level == 4;
    }
    return false;
  }

  // Makes up to three attempts, waiting one second and then two. Errors other than network errors
  // are returned at once, and so is any error after a stop request. run() must have filled
  // cached_tools before, as it is read here unchecked.
  Result<StreamedReply> call_model(const std::vector<std::string>& tags) {
    for (std::uint32_t attempt = 0;; ++attempt) {
      // Pending reminders become a user message in the session, so they have to be pushed before
      // the request's messages are built from it.
      if (auto block = r.reminders.format_for_prompt(); block && !block->empty()) r.session.push_user(std::move(*block));
      MessageRequest request;
      request.messages = r.session.to_api_messages(r.supports_vision, r.media.get());
      request.merged_system = r.cached_system_prompt;
      request.stream = true;
      request = std::move(request).with_tools(*r.cached_tools);
      StreamSettings settings{.emitter = r.emitter.get(), .from_task = r.from_task, .extra_tags = tags};
      Result<StreamedReply> reply = stream_reply(*r.client, request, run_ctx, settings, clock);
      if (reply || attempt >= 2 || run_ctx.stop_requested() || !agent::is_network_error(reply.error())) return reply;
      VLOG_INFO("LLM network error, retry {}/{}: {}", attempt + 1, 3, reply.error().to_string());
      emit(ev::Warning{"llm_network_retry", fmt::format("Network connection timeout, retrying ({}/{})", attempt + 1, 3), attempt + 1, 3});
      clock.sleep_for(std::chrono::seconds(1u << attempt), run_ctx.stop_token());
    }
  }

  // The task is recorded before `text` is moved into the outcome. Two exits of run() do not come
  // through here: a failed model call, which records nothing, and the security breaker, which
  // records for itself.
  SubTaskOutcome end(bool success, std::string text) {
    learn_from_sub_task(r, text, success, ctx.database);
    return SubTaskOutcome{success, std::move(text), std::move(steps)};
  }

  // Each round checks the limit and the stop request, takes in what the user added, calls the
  // model and acts on the reply. Rounds with an empty reply count towards the limit too.
  Result<SubTaskOutcome> run() {
    VLOG_INFO("SubTaskRunner run_free started");
    r.turn_meta = agent::TurnMeta{};
    r.turn_meta.started_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0));
    const std::vector<std::string> tags = extra_tool_tags(*r.client);
    std::uint32_t empty_streak = 0;
    bool nudged = false;
    bool stop_requested = false;
    auto limit_text = [&] { return fmt::format("达到最大迭代次数（已执行 {} 次工具调用）", r.tool_calls); };

    for (iteration = 0;; ++iteration) {
      if (iteration >= r.max_iterations) return end(false, limit_text());
      if (run_ctx.stop_requested()) {
        emit(ev::Error{"cancelled", std::string(kCancelled), false, r.is_subtask});
        // The runner's session outlives this run, so calls cut off by the stop are closed before
        // leaving.
        r.session.seal_interrupted_tools();
        return end(false, std::string(kCancelled));
      }
      (void)mobile_append::take_queue(ctx.inbox, [&](const std::vector<std::string>& queued) {
        // The instructions enter the session for the model and also `appended`, through which they
        // remain available outside this conversation.
        r.session.push_user_internal(mobile_append::format_mobile_append_section(queued));
        r.appended.insert(r.appended.end(), queued.begin(), queued.end());
        emit(ev::AppendQueueUpdated{});
      });
      if (r.pause_flag && r.pause_flag->load()) {
        if (auto decision = agent::pause_checkpoint(ctx.signals, *r.pause_flag, run_ctx.stop_token(), r.emitter.get(), clock)) {
          if (decision->kind == agent::PauseDecision::Kind::Append) {
            VLOG_INFO("[PAUSE] User appended an instruction of {} chars", char_count(decision->text));
            r.session.push_user(decision->text);
            r.appended.push_back(decision->text);
          } else if (decision->kind == agent::PauseDecision::Kind::Terminate) {
            VLOG_INFO("[PAUSE] User chose to terminate — graceful stop");
            r.session.push_user(
                "⚠ 用户要求立即停止当前操作。请立即整理已有成果，输出你已完成的内容和当前状态，并说明哪些尚未完成。不要继续执行任何工具调用。");
            // Terminating does not end the run here: the model gets another request to sum up its
            // work. If it answers with tool calls, they are not run and the task ends as a success
            // with the text it gave.
            stop_requested = true;
            r.user_terminated = true;
          } else {
            VLOG_INFO("[PAUSE] User chose to continue");
          }
        }
      }
      // Comes before every model call, since a tool call left without a result would make the
      // provider refuse the request.
      r.session.strip_incomplete_tools();
      if (!inject_iteration_warning() && r.iteration_warning_level > 3) {
        VLOG_WARN("[FORBID] Force stop at iteration {}", iteration);
        return end(false, limit_text());
      }
      // The offered list is cached across rounds and tasks, so it has to be dropped when the
      // registry gained tools, or the model would not see them.
      if (r.tools.refresh_added_tools()) r.cached_tools.reset();
      if (!r.cached_tools) {
        std::vector<ToolDefinition> offered;
        for (auto& def : r.tools.get_schemas()) {
          const std::string& name = def.function.name;
          // The desktop and browser stay with the leader: a sub-agent is offered none of their families.
          const tools::ToolDeclaration decl = declared(name);
          if (decl.leader_only || decl.family != tools::ToolFamily::General) {
            continue;
          }
          offered.push_back(std::move(def));
        }
        r.cached_tools = std::move(offered);
      }
      if (!r.cached_system_prompt) r.cached_system_prompt = r.system_prompt;

      Result<StreamedReply> reply = call_model(tags);
      if (!reply) {
        // Inside a leader turn the leader reports the failure; a runner of its own reports it here.
        if (!r.is_subtask) emit(ev::ExecutionError{0, reply.error().to_string()});
        return std::unexpected(reply.error());
      }
      agent::ProcessEventsResult processed = agent::process_events(std::move(reply->events), tags);
      if (processed.usage) {
        // The session holds the figures of the latest reply, while turn_meta adds up those of the
        // whole run.
        r.session.api_input_tokens = processed.usage->prompt_tokens;
        r.session.api_output_tokens = processed.usage->completion_tokens;
        r.turn_meta.add_usage(processed.usage->prompt_tokens, processed.usage->completion_tokens, processed.usage->cached_tokens);
        emit(ev::TokenUsage{processed.usage->prompt_tokens, processed.usage->completion_tokens, processed.usage->cached_tokens, "exec",
                            std::nullopt, std::nullopt});
      }
      emit(ev::ExecutionProgress{static_cast<std::uint32_t>(iteration + 1), static_cast<std::uint32_t>(r.max_iterations), r.tool_calls});

      auto& blocks = processed.blocks;
      if (blocks.empty()) {
        // Two empty replies in a row are retried after half a second each; the third ends the
        // task. Any reply with blocks resets the count.
        if (++empty_streak > 2) {
          VLOG_WARN("[Exec] {} consecutive empty responses, aborting task", empty_streak);
          return end(false, "模型连续返回空响应（无文本无工具调用），任务中止");
        }
        // The wait takes the stop token, and a stop is then handled at the top of the next round.
        clock.sleep_for(500ms, run_ctx.stop_token());
        continue;
      }
      empty_streak = 0;
      // Has to run before the loop below moves the blocks away.
      const std::vector<ToolCall> calls = agent::extract_tool_calls(blocks);
      std::string text;
      bool has_reasoning = false;
      std::vector<session::ContentBlock> kept;
      for (auto& b : blocks) {
        if (const auto* t = b.get_if<session::ContentBlock::Text>()) {
          text += t->text;
          has_reasoning = has_reasoning || t->reasoning.has_value();
        }
        if (const auto* use = b.get_if<session::ContentBlock::ToolUse>()) {
          // A tool use that extract_tool_calls() did not return gets no result later, so it is
          // kept out of the session.
          if (std::none_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == use->id; })) continue;
        }
        kept.push_back(std::move(b));
      }
      // Pushed before the tool stage so that results follow the calls they answer. The session
      // keeps the text as the model wrote it; trimming affects the outcome alone.
      r.session.push_assistant(std::move(kept));
      text = std::string(text::trim(text));
      if (!calls.empty()) {
        if (stop_requested) return end(true, text.empty() ? std::string("操作已停止") : text);
        if (auto stopped = tool_stage(calls)) {
          learn_from_sub_task(r, stopped->output, false, ctx.database);
          stopped->steps = std::move(steps);
          return std::move(*stopped);
        }
        // Queued after the tool stage, so the next call_model() places them behind the tool
        // results.
        for (auto& n : notices) r.reminders.enqueue(std::move(n), 3, agent::ReminderPriority::High, true);
        notices.clear();
        for (auto& n : r.pending_notices) r.reminders.enqueue(std::move(n), 3, agent::ReminderPriority::High, true);
        r.pending_notices.clear();
        const std::uint64_t tokens = r.session.estimate_token_usage();
        // With a window of 128000 the warning starts above 89600 tokens: 90000 is shown as 70%. It
        // advises the model and the log but shortens nothing.
        const double usage = static_cast<double>(tokens) / static_cast<double>(std::max<std::uint64_t>(r.context_window, 1));
        if (usage > 0.7) {
          VLOG_WARN("[EXEC CONTEXT] High context usage: {}/{} ({:.1f}%). Consider breaking task into smaller subtasks.", tokens,
                    r.context_window, usage * 100);
          r.reminders.enqueue(
              fmt::format("当前上下文使用量已达 {:.0f}% ({} tokens)。如后续步骤继续失败，请精简输出或要求 Leader 拆分任务。", usage * 100, tokens), 3,
              agent::ReminderPriority::High, true);
        }
        continue;
      }
      if (!text.empty()) return end(true, std::move(text));
      // Reasoning without text gets one request for a formal reply per run. `nudged` is not reset,
      // so a second such reply ends the task as failed.
      if (has_reasoning) {
        if (!nudged) {
          nudged = true;
          r.session.push_user_internal(
              "【系统】你刚才只输出了思考过程，没有给出正式交付。请直接输出面向 Leader 的正式回复（任务结果摘要）；如仍需执行工具，请继续调用。不要重复思考过程。");
          VLOG_WARN("[Exec] reasoning-only turn without text/tool — requesting formal reply");
          continue;
        }
        return end(false,
                   "模型连续两轮仅输出思考、未产出正式回复或工具调用（疑似输出被长度限制截断）。任务未完成，无交付物。");
      }
      // Reached when the reply had blocks but no text after trimming, no calls to run and no
      // reasoning, for example a text of nothing but spaces.
      return end(true, r.tool_calls > 0
                           ? fmt::format("任务完成，共执行 {} 次工具调用（执行过程未产出文字交付）", r.tool_calls)
                           : std::string("执行器未产出任何文本回复（模型空响应 / 仅输出思考 / 输出被长度限制截断），无交付内容。"));
    }
  }
};

}  // namespace

// The run state lives on this stack frame and refers to the runner, `run` and `context`, so all
// three must stay alive until the call returns. The context's clock must not be null.
Result<SubTaskOutcome> SubTaskRunner::run_free(const RunCtx& run, const SubTaskContext& context) {
  SubTaskRun turn{.r = *this, .run_ctx = run, .ctx = context, .clock = *context.clock};
  return turn.run();
}

}  // namespace velkor::runtime
