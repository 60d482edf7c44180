// The workflow-design loop: run set-up, the head of each iteration (cancel, appended instructions, pause,
// context watermark), the model call with its network retries, the reply, and each tool call through the
// security gate, with workflow_validate, workflow_run, request_user_input and workflow_memory_update
// handled here. The model call itself is the leaders' stream_reply (model_stream.cpp).

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/error_classification.hpp"
#include "agent/pause.hpp"
#include "agent/pending_requests.hpp"
#include "agent/refine.hpp"
#include "agent/context_window.hpp"
#include "agent/stream_processing.hpp"
#include "agent/tool_routing.hpp"
#include "core/append_queue.hpp"
#include "llm/client.hpp"
#include "runtime/loop_support.hpp"
#include "runtime/model_stream.hpp"
#include "runtime/registry_tools.hpp"
#include "runtime/tool_media.hpp"
#include "runtime/user_images.hpp"
#include "runtime/workflow_agent.hpp"
#include "runtime/workflow_step_runner.hpp"
#include "text/truncate.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/log_redact.hpp"
#include "utils/utf8.hpp"
#include "workflow/compiler.hpp"

namespace velkor::runtime {

namespace ev = agent::events;

namespace {

constexpr std::uint32_t kDesignModelAttempts = 3;
constexpr std::size_t kDesignPreviewChars = 2000;
constexpr std::uint32_t kDesignBreakerNoticeFrom = 3;
constexpr std::string_view kDesignCancelledText = "任务已被用户中断";
constexpr std::string_view kDesignStopNotice =
    "⚠ 用户要求立即停止当前操作。请立即整理已有成果，输出你已完成的内容和当前状态。不要继续执行任何工具调用。";
constexpr std::string_view kDesignNoInput = "用户未提供输入或操作已取消";

ToolResult design_success(std::string output, std::optional<std::int32_t> exit_code) {
  return ToolResult{.success = true, .output = std::move(output), .error = std::nullopt, .exit_code = exit_code};
}

std::string reply_text(const std::vector<session::ContentBlock>& blocks) {
  std::string all;
  for (const auto& b : blocks) {
    if (const auto* t = b.get_if<session::ContentBlock::Text>()) all += t->text;
  }
  return std::string(text::trim(all));
}

}  // namespace

// One run of the loop on the agent it has exclusive use of.
struct WorkflowTurn {
  WorkflowAgent& a;
  const RunCtx& run_ctx;
  const Clock& clock;
  std::string message;
  std::uint64_t iteration = 0;  // iterations started
  std::uint64_t index = 0;      // of the current iteration, from 0
  bool user_stopped = false;
  std::vector<std::string> pending_warnings;
  std::vector<std::string> tags;
  // What the tools of the current reply returned besides text, handed on after the reply's last result.
  ToolMedia media;

  const SharedSignals& signals() const { return a.services_.signals; }
  const RunInbox& inbox() const { return a.services_.inbox; }

  // A text argument; any other JSON type counts as absent.
  static std::string text_argument(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  void emit(const agent::VelkorEvent& e) const { a.emit(e); }

  AgentOutput output(std::string text, bool success) const { return AgentOutput{std::move(text), {}, std::nullopt, success}; }

  // ---- endings ----

  void finish_turn(const std::string& final_text) {
    a.last_output_ = final_text;
    const std::uint64_t duration = elapsed_ms(a.run_started_, clock.now());
    agent::TurnMeta meta = a.turn_meta_;
    meta.iterations = cap32(iteration);
    meta.finish(duration, cap32(a.tool_call_count_), saturating_add(a.session_.api_input_tokens, a.session_.api_output_tokens));
    emit(ev::ExecutionCompleted{.step_index = 0,
                                .output = agent::StepOutput{0, final_text, {}, 0},
                                .total_duration_ms = duration,
                                .total_calls = a.tool_call_count_,
                                .meta = meta});
  }

  void refine() {
    const std::uint64_t window = a.llm_ ? agent::get_context_window_of(*a.llm_, a.services_.config) : kDefaultContextWindow;
    agent::maybe_refine_session(a.session_, a.refine_count_, window, a.refine_threshold_, a.emitter_.get());
  }

  AgentOutput cancelled() {
    emit(ev::Error{"cancelled", std::string(kDesignCancelledText), false, false});
    a.session_.seal_interrupted_tools();
    a.store_turn_memory(message, kDesignCancelledText, false);
    return output(std::string(kDesignCancelledText), false);
  }

  // The security breaker and an ambiguous workflow id end the run from inside a reply: the window ends it
  // as failed, also one that follows a run another door (the phone) started and gets no answer of its own.
  AgentOutput aborted(std::string text) const {
    emit(ev::ExecutionError{0, text});
    return output(std::move(text), false);
  }

  AgentOutput limit() {
    const std::string text = fmt::format("达到最大迭代次数（已执行 {} 次工具调用）", a.tool_call_count_);
    emit(ev::ExecutionError{0, "达到最大迭代次数"});
    refine();
    a.store_turn_memory(message, text, false);
    return output(text, false);
  }

  // ---- set-up ----

  void start(const std::optional<std::vector<std::string>>& images) {
    a.run_started_ = clock.now();
    a.tool_call_count_ = 0;
    a.turn_tools_.clear();
    a.turn_steps_.clear();
    // The queue stays for the first iteration: an instruction given while the run was starting follows its
    // message there.
    a.inject_memory_snapshot();
    a.session_.advance_turn();
    a.context_warning_level_ = 0;
    a.stop_requested_ = false;
    a.pending_notices_.clear();
    a.prepare_session_prompt_snapshot();
    (void)a.inject_tenet_update();
    if (!a.skip_user_message_) {
      if (!images || images->empty()) {
        a.session_.push_user(message);
      } else {
        a.session_.push_user_blocks(user_message_blocks(message, *images, "[WA]"));
      }
      emit(ev::UserMessageReceived{message, a.source_, images.value_or(std::vector<std::string>{})});
    }
    a.turn_meta_ = agent::TurnMeta{};
    a.turn_meta_.started_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0));
    a.turn_meta_.set_context_start(saturating_add(a.session_.api_input_tokens, a.session_.api_output_tokens));
    emit(ev::ExecutionStarted{.step_index = 0,
                              .goal = std::string(take_chars(message, 120)),
                              .tools = a.tools_.tool_names(),
                              .source = a.source_,
                              .mode = "workflow",
                              .session_id = a.session_.id,
                              .turn_id = std::to_string(a.session_.turn_count),
                              .started_at_ms = a.turn_meta_.started_at_ms});
    tags = a.llm_ ? extra_tool_tags(*a.llm_) : std::vector<std::string>{};
  }

  // ---- iteration head ----

  // Appended instructions go into the conversation at once and stay in front of the model for two requests.
  bool take_appended() {
    return mobile_append::take_queue(inbox(), [&](const std::vector<std::string>& queued) {
      a.session_.push_user_internal(mobile_append::format_mobile_append_section(queued));
      a.reminders_.clear_all();
      a.reminders_.enqueue(mobile_append::format_mobile_append_priority(queued), 2, agent::ReminderPriority::Critical, true);
    });
  }

  void pause_point() {
    if (!a.pause_flag_ || !a.pause_flag_->load()) return;
    auto decision = agent::pause_checkpoint(signals(), *a.pause_flag_, run_ctx.stop_token(), a.emitter_.get(), clock);
    if (!decision) return;
    switch (decision->kind) {
      case agent::PauseDecision::Kind::Terminate:
        VLOG_INFO("[WORKFLOW-PAUSE] User chose to terminate");
        a.session_.push_user_internal(std::string(kDesignStopNotice));
        user_stopped = true;
        a.stop_requested_ = true;
        break;
      case agent::PauseDecision::Kind::Continue:
        VLOG_INFO("[WORKFLOW-PAUSE] User chose to continue");
        break;
      case agent::PauseDecision::Kind::Append:
        VLOG_INFO("[WORKFLOW-PAUSE] User appended instruction");
        a.session_.push_user_internal(mobile_append::format_mobile_append_section({decision->text}));
        break;
    }
  }

  // ---- model call ----

  Result<std::vector<AssistantEvent>> call_model(const std::string& system_prompt) {
    for (std::uint32_t attempt = 0;; ++attempt) {
      if (auto block = a.reminders_.format_for_prompt(); block && !block->empty()) a.session_.push_user_internal(std::move(*block));
      for (auto& n : inbox().take_notices()) {
        if (!n.empty()) a.session_.push_user_internal(std::move(n));
      }
      MessageRequest request;
      request.messages = a.session_.to_api_messages(a.supports_vision_, a.services_.prompts ? a.services_.prompts->media.get() : nullptr);
      request.merged_system = system_prompt;
      request.stream = true;
      request = std::move(request).with_tools(*a.cached_tools_);
      a.capture_session_prompt_snapshot();
      Result<StreamedReply> reply =
          stream_reply(*a.llm_, request, run_ctx, StreamSettings{.emitter = a.emitter_.get(), .from_task = false, .extra_tags = tags}, clock);
      if (reply) return std::move(reply->events);
      const std::string text = reply.error().to_string();
      if (attempt + 1 >= kDesignModelAttempts || run_ctx.stop_requested() || !agent::is_network_error(reply.error())) {
        return std::unexpected(reply.error());
      }
      VLOG_INFO("LLM network error, retry {}/{}: {}", attempt + 1, kDesignModelAttempts, text);
      emit(ev::Warning{"llm_network_retry", fmt::format("Network connection timeout, retrying ({}/{})", attempt + 1, kDesignModelAttempts),
                       attempt + 1, kDesignModelAttempts});
      clock.sleep_for(std::chrono::seconds(1u << attempt), run_ctx.stop_token());
    }
  }

  std::vector<session::ContentBlock> process(std::vector<AssistantEvent> events) {
    agent::ProcessEventsResult processed = agent::process_events(std::move(events), tags);
    if (processed.usage) {
      const auto& u = *processed.usage;
      a.session_.api_input_tokens = u.prompt_tokens;
      a.session_.api_output_tokens = u.completion_tokens;
      a.turn_meta_.add_usage(u.prompt_tokens, u.completion_tokens, u.cached_tokens);
      emit(ev::TokenUsage{u.prompt_tokens, u.completion_tokens, u.cached_tokens, "workflow", std::nullopt, std::nullopt});
      emit(ev::TokenUsage{cap32(std::uint64_t{u.prompt_tokens} + u.completion_tokens), 0, u.cached_tokens, "main", std::nullopt, std::nullopt});
    }
    return std::move(processed.blocks);
  }

  // ---- tool calls ----

  ToolResult execute_ordinary(const ToolCall& call, const Json& arguments) {
    Json revealed = a.sensitive_->reveal(arguments);
    agent::VisionBannerLatch latch;
    tools::ToolRun tool_run = tools::ToolRun::of(run_ctx);
    tool_run.conversation = a.session_.id;
    // What the tool lists and reports of the call (a command in the background-task list) keeps the placeholders.
    if (!a.sensitive_->empty()) tool_run.shown_arguments = arguments;
    const RegistryTools registry(a.tools_, std::move(tool_run));
    ToolResult result = agent::execute_tool_only(registry, call.name, revealed, {}, a.emitter_.get(), latch, clock);
    a.sensitive_->conceal_result(result);
    return result;
  }

  ToolResult await_user_input(const ToolCall& call, ToolResult result) {
    if (!result.success || !result.output) return result;
    const auto action_id = agent::extract_action_id(*result.output);
    if (!action_id) return result;
    const std::optional<agent::PendingInput> request = agent::user_input::get(signals(), *action_id);
    if (request) emit(agent::user_input_request_event(*request));
    std::optional<std::string> answer = agent::wait_for_user_input_async(signals(), *action_id, run_ctx.stop_token(), a.emitter_.get(), clock);
    if (!answer) return ToolResult::failure(std::string(kDesignNoInput));
    const bool sensitive = (request && request->sensitive) ||
                           (call.arguments.is_object() && call.arguments.value("sensitive", Json(false)).is_boolean() &&
                            call.arguments.value("sensitive", false));
    // A sensitive answer stays in the agent; the model, the events and the memory read its placeholder.
    const std::string input_type = request ? request->input_type : text_argument(call.arguments, "input_type");
    std::string text = sensitive ? Json(a.sensitive_->keep(*action_id, std::move(*answer))).dump()
                                 : answer_for_model(input_type, std::move(*answer));
    return design_success(std::move(text), 0);
  }

  ToolResult workflow_validate(const ToolCall& call) {
    const std::string id = text_argument(call.arguments, "id");
    WorkflowEngine* engine = a.engine_.get();
    if (engine == nullptr) return ToolResult::failure("workflow_engine not injected");
    if (Status refreshed = engine->refresh(); !refreshed) VLOG_WARN("workflow_validate 热刷新失败: {}", refreshed.error().to_string());
    const std::vector<ToolDefinition> schemas = a.tools_.get_schemas();
    std::shared_ptr<const workflow::Workflow> found = id.empty() ? nullptr : engine->definition(id);
    if (!found) {
      const std::optional<std::string> why = id.empty() ? std::nullopt : engine->load_error(id);
      return ToolResult::failure(why.value_or(fmt::format("Workflow '{}' not found", id)));
    }
    workflow::ValidationReport report = workflow::Compiler::validate_workflow_with_tools(*found, schemas, a.services_.config,
                                                                                          engine->knowledge_root());
    // Its calls are checked as its run will check them: a run they refuse is no pass.
    for (auto& error : engine->call_errors(*found)) report.errors.push_back(std::move(error));
    report.passed = report.errors.empty();
    Json answer = Json::object();
    answer["pass"] = report.passed;
    answer["errors"] = report.errors;
    answer["warnings"] = report.warnings;
    return design_success(answer.dump(), 0);
  }

  // A workflow tool step: the same gate, hooks and sensitive answers as the designer's own calls.
  WorkflowToolRunner step_runner(std::shared_ptr<const tools::ToolRegistry> tools) const {
    return gated_step_runner(std::move(tools), StepGate{.signals = signals(),
                                                        .conversation_id = a.session_.id,
                                                        .switches = a.permission_flags_,
                                                        .rules = a.security_guard_,
                                                        .hooks = a.guards_,
                                                        .sensitive = a.sensitive_,
                                                        .emitter = a.emitter_,
                                                        .run = run_ctx,
                                                        .clock = &clock});
  }

  // The run of a workflow the model names; an ambiguous id ends the turn (the text in the error slot).
  std::variant<ToolResult, std::string> workflow_run(const ToolCall& call) {
    WorkflowEngine* engine = a.engine_.get();
    if (engine == nullptr) return ToolResult::failure("workflow_engine not injected to WorkflowAgent");
    const std::string id = text_argument(call.arguments, "id");
    // Without an id nothing is chosen for the model: every stored workflow would match the empty text.
    if (text::trim(id).empty()) {
      return ToolResult::failure("workflow_run: missing id. Call workflow_run with the id of the saved workflow to run.");
    }
    if (Status refreshed = engine->refresh(); !refreshed) VLOG_WARN("workflow_run 热刷新失败: {}", refreshed.error().to_string());
    std::optional<Json> inputs;
    if (call.arguments.is_object()) {
      if (auto it = call.arguments.find("inputs"); it != call.arguments.end() && it->is_object()) inputs = *it;
    }
    auto resolved = resolve_workflow_id(id, engine->list_ids());
    if (!resolved) return resolved.error();
    auto lent = std::make_shared<const tools::ToolRegistry>(a.tools_.clone());
    engine->lend(a.llm_, lent, nullptr);
    // The steps get the user's sensitive answers themselves; the run keeps them as sensitive inputs, out of
    // its records, trace and log, whether or not the workflow declares the inputs that carry them.
    workflow::CallerSecrets secrets;
    if (inputs) {
      for (const auto& [name, value] : inputs->items()) {
        std::vector<std::string> held = a.sensitive_->values_in(value);
        if (held.empty()) continue;
        secrets.inputs.insert(name);
        secrets.values.insert(secrets.values.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
      }
      inputs = a.sensitive_->reveal(*inputs);
    }
    Result<std::string> summary =
        engine->execute(*resolved, std::move(inputs), std::move(secrets), step_runner(lent), a.emitter_.get(), Mode::Workflow);
    const bool user_stopped_run = engine->take_user_cancelled();
    ToolResult result = workflow_run_result(std::move(summary), user_stopped_run, a.pending_notices_, a.emitter_.get(),
                                            [&](std::string text) {
                                              return a.guards_->scan_external(call.name, call.arguments, true, std::move(text));
                                            });
    a.sensitive_->conceal_result(result);
    return result;
  }

  void record(const ToolCall& call, ToolResult result, Clock::Steady::time_point started) {
    media.take(result);
    const std::uint64_t duration = elapsed_ms(started, clock.now());
    std::string text = result.output ? *result.output : result.error ? *result.error : std::string();
    VLOG_DEBUG("[WORKFLOW] tool result: tool={}, success={}", call.name, result.success);
    if (std::find(a.turn_tools_.begin(), a.turn_tools_.end(), call.name) == a.turn_tools_.end()) a.turn_tools_.push_back(call.name);
    // Credentials a tool printed stay out of the memory entry and the window's preview.
    const std::string shown = log::redact_secrets(text);
    const std::string step_text = !result.success && result.error ? log::redact_secrets(*result.error) : shown;
    memory::PersistedStep step = memory::make_persisted_step(call.name, call.arguments, step_text, result.success, duration);
    step.params_summary = log::redact_secrets(step.params_summary);
    a.turn_steps_.push_back(std::move(step));
    emit(ev::ToolCallEnd{.call_id = call.id,
                         .tool_name = call.name,
                         .success = result.success,
                         .duration_ms = duration,
                         .output_preview = std::string(take_chars(shown, kDesignPreviewChars)),
                         .output_full_size = text.size(),
                         .is_truncated = char_count(text) > kDesignPreviewChars,
                         .error = result.error ? std::optional<std::string>(log::redact_secrets(*result.error)) : std::nullopt,
                         .from_task = false});
    text = text_for_model(*a.guards_, call.name, call.arguments, a.tools_.declared(call.name), with_error_first(result, std::move(text)));
    a.session_.push_tool_result(call.id, std::move(text), !result.success);
    if (result.success) {
      a.security_failures_ = 0;
      a.guard_.reset_errors();
    } else if (auto alert = a.guard_.check_post_call(call)) {
      pending_warnings.push_back(alert->to_session_warning());
    }
  }

  // Runs the reply's calls; an output when the security breaker or an ambiguous workflow id ends the run.
  std::optional<AgentOutput> run_calls(const std::vector<ToolCall>& calls) {
    const auto category_list = a.tools_.all_tool_categories();
    const PermissionPolicy policy = PermissionPolicy(a.permission_flags_).with_categories(category_list);
    const agent::ToolCategories categories(category_list);
    // The warnings of repeated refusals follow the batch's last result: a message between a call and its
    // result makes the provider refuse the request.
    std::vector<std::string> breaker_warnings;
    for (const ToolCall& call : calls) {
      if (run_ctx.stop_requested()) break;
      ++a.tool_call_count_;
      emit(ev::ToolCallStart{call.id, call.name, call.arguments, cap32(index), false});
      const tools::LoopRole role = a.tools_.declared(call.name).role;
      if (auto alert = a.guard_.check_pre_call(call, role)) {
        VLOG_WARN("[WORKFLOW-PROTECT] {}: tool={}", alert->label(), call.name);
        pending_warnings.push_back(alert->to_session_warning());
      }
      const agent::SecurityGate gate{.signals = signals(),
                                     .conversation_id = a.session_.id,
                                     .policy = policy,
                                     .categories = categories,
                                     .switches = a.permission_flags_,
                                     .guard = *a.security_guard_,
                                     .stop = run_ctx.stop_token(),
                                     .emitter = a.emitter_.get(),
                                     .clock = clock};
      std::optional<ToolResult> refusal = agent::check_tool_security(gate, call.name, call.arguments, a.security_failures_, a.pending_notices_);
      if (!refusal && !a.guards_->pre_tool_call(call.name, call.arguments)) {
        refusal = ToolResult::failure(fmt::format("Hook vetoed: {}", call.name));
      }
      if (refusal) {
        emit(refused_call_end(call, refusal->error, false));
        const std::uint32_t n = a.security_failures_;
        if (n >= kSecurityBreakerLimit) {
          VLOG_ERROR("[WORKFLOW-BREAKER] {} consecutive safety failures, aborting", n);
          a.session_.strip_incomplete_tools();
          return aborted(fmt::format("执行中止: 连续 {} 次安全检查未通过", n));
        }
        if (n >= kDesignBreakerNoticeFrom) {
          if (auto warning = agent::breaker_message(n)) breaker_warnings.push_back(std::move(*warning));
        }
        if (auto alert = a.guard_.check_post_call(call)) pending_warnings.push_back(alert->to_session_warning());
        a.session_.push_tool_result(call.id, refusal->error.value_or(""), true);
        continue;
      }

      const auto started = clock.now();
      Json arguments = call.arguments;
      if (role == tools::LoopRole::Journal && arguments.is_object()) arguments["session_id"] = a.session_.id;
      ToolResult result;
      if (role == tools::LoopRole::WorkflowValidate) {
        result = workflow_validate(call);
      } else if (role == tools::LoopRole::WorkflowRun) {
        auto ran = workflow_run(call);
        if (auto* ambiguous = std::get_if<std::string>(&ran)) {
          // The window was told of the call: it ends there with the run, or it would show as running after.
          emit(refused_call_end(call, *ambiguous, false));
          a.store_turn_memory(message, *ambiguous, false);
          return aborted(std::move(*ambiguous));
        }
        result = std::get<ToolResult>(std::move(ran));
      } else {
        result = execute_ordinary(call, arguments);
        if (role == tools::LoopRole::UserInput) result = await_user_input(call, std::move(result));
      }
      // The hook scripts read the result as the model does: a request for input with its answer.
      a.guards_->post_tool_call(call.name, arguments, result);
      record(call, std::move(result), started);
    }
    for (auto& warning : breaker_warnings) a.session_.push_user_internal(std::move(warning));
    // Also when the run was stopped meanwhile: the results recorded name what they returned, and the
    // conversation goes on in the next turn. The designer's requests carry no sound: its clips are saved
    // and named.
    media.hand_on(a.session_, false, a.services_.prompts ? a.services_.prompts->media.get() : nullptr);
    return std::nullopt;
  }

  // ---- the loop ----

  Result<AgentOutput> run(const std::optional<std::vector<std::string>>& images) {
    start(images);
    for (iteration = 0; iteration < a.max_iterations_;) {
      index = iteration++;
      if (run_ctx.stop_requested()) return cancelled();
      if (take_appended()) emit(ev::AppendQueueUpdated{});
      pause_point();
      a.session_.strip_incomplete_tools();
      (void)take_appended();
      if (!a.inject_context_warning() && a.context_warning_level_ >= 4) {
        VLOG_WARN("[WORKFLOW-FORBID] Context watermark exceeded limit");
        return limit();
      }
      if (a.tools_.refresh_added_tools()) a.cached_tools_.reset();
      if (!a.cached_tools_) a.cached_tools_ = a.tools_.get_schemas();
      const std::string system_prompt = a.build_system_prompt();

      Result<std::vector<AssistantEvent>> events = call_model(system_prompt);
      if (!events) return std::unexpected(events.error());
      if (run_ctx.stop_requested()) continue;
      std::vector<session::ContentBlock> blocks = process(std::move(*events));
      emit(ev::ExecutionProgress{cap32(index + 1), cap32(a.max_iterations_), a.tool_call_count_});
      if (run_ctx.stop_requested() || blocks.empty()) continue;

      const std::vector<ToolCall> calls = agent::extract_tool_calls(blocks);
      std::vector<session::ContentBlock> kept;
      for (const auto& b : blocks) {
        if (const auto* use = b.get_if<session::ContentBlock::ToolUse>()) {
          if (std::none_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == use->id; })) continue;
        }
        kept.push_back(b);
      }
      const std::string text = reply_text(blocks);
      if (!calls.empty() && user_stopped) {
        // The user asked to stop: the reply's calls are not run, so they stay out of the conversation, which
        // would read them back as calls still running (and send them unanswered). A reply of calls alone
        // keeps the words the window shows for it.
        const std::string final_text = text.empty() ? std::string("操作已停止") : text;
        std::vector<session::ContentBlock> said;
        for (auto& b : kept) {
          if (!b.is<session::ContentBlock::ToolUse>()) said.push_back(std::move(b));
        }
        if (text.empty()) said.push_back(session::ContentBlock::text(final_text));
        a.session_.push_assistant(std::move(said));
        finish_turn(final_text);
        refine();
        a.store_turn_memory(message, final_text, true);
        return output(final_text, true);
      }
      if (!calls.empty()) {
        a.session_.push_assistant(std::move(blocks));
        pending_warnings.clear();
        if (auto ended = run_calls(calls)) return std::move(*ended);
        for (auto& w : pending_warnings) a.reminders_.enqueue(std::move(w), 3, agent::ReminderPriority::High, true);
        for (auto& n : a.pending_notices_) a.reminders_.enqueue(std::move(n), 3, agent::ReminderPriority::High, true);
        pending_warnings.clear();
        a.pending_notices_.clear();
        continue;
      }
      a.session_.push_assistant(std::move(kept));
      // An instruction appended while this answer streamed belongs to this round, as in the leader's loop:
      // the designer reads it in its next request instead of the round ending without it.
      if (!run_ctx.stop_requested() && !user_stopped && !inbox().append_queue_empty()) {
        VLOG_INFO("[WORKFLOW] 回答结束时有追加指令，继续本轮");
        continue;
      }
      const std::string final_text =
          text.empty() && a.tool_call_count_ != 0 ? fmt::format("任务完成，共执行 {} 次工具调用", a.tool_call_count_) : text;
      finish_turn(final_text);
      a.store_turn_memory(message, final_text, true);
      return output(final_text, true);
    }
    return limit();
  }
};

Result<AgentOutput> WorkflowAgent::run(std::string message, std::optional<std::vector<std::string>> images, const RunCtx& run) {
  if (!llm_) return std::unexpected(VelkorError::agent("WorkflowAgent: no model client"));
  WorkflowTurn turn{.a = *this, .run_ctx = run, .clock = *services_.clock, .message = std::move(message)};
  return turn.run(images);
}

}  // namespace velkor::runtime
