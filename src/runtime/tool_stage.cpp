// The tool calls of one leader reply: admission (count, announce, unknown tools, the protection guard,
// routing), the permission-checked execution of ordinary tools, and the handling of every result up to
// the conversation.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/context_window.hpp"
#include "agent/security_gate.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "agent/tool_routing.hpp"
#include "core/append_queue.hpp"
#include "runtime/leader_turn.hpp"
#include "runtime/loop_support.hpp"
#include "runtime/registry_tools.hpp"
#include "text/truncate.hpp"
#include "tools/cancellation_notice.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::runtime {

namespace ev = agent::events;

namespace {

constexpr std::string_view kRepetitionReminder =
    "防死循环机制已介入：你正在以完全相同的参数重复调用同一工具。请立即更换方法、调整参数，或基于已有结果直接给出最终答复——继续重复将在第 5 "
    "次后被强制终止。";
constexpr std::string_view kStopReminder = "检测到重复操作循环。请立即停止工具调用，直接回复用户当前进展和结论。";

std::string argument_names(const Json& arguments) {
  std::string out;
  if (!arguments.is_object()) return out;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!out.empty()) out += ", ";
    out += it.key();
  }
  return out;
}

bool carried_out_by_the_loop(tools::LoopRole role) {
  return role == tools::LoopRole::TaskDispatch || role == tools::LoopRole::WorkflowValidate ||
         role == tools::LoopRole::WorkflowRun;
}

}  // namespace

void LeaderTurn::heard_by_hooks(const ToolCall& call, const ToolResult& result) const {
  // A secret of the user's that the result repeats reaches the script as its placeholder.
  ToolResult heard = result;
  rt.sensitive_->conceal_result(heard);
  rt.guards_->post_tool_call(call.name, call.arguments, heard);
}

std::optional<ToolResult> LeaderTurn::off_the_card(const ToolCall& call) const {
  const auto& whitelist = rt.agent_.tool_whitelist;
  if (!whitelist) return std::nullopt;
  const std::string alias = tools::model_facing_name(call.name);
  const bool listed = std::any_of(whitelist->begin(), whitelist->end(), [&](const std::string& n) { return n == call.name || n == alias; });
  if (listed) return std::nullopt;
  return ToolResult::failure(fmt::format("Tool '{}' is not enabled for this Custom agent (whitelist)", call.name));
}

TurnEnd LeaderTurn::run_tool_batch(std::vector<ToolCall> calls) {
  TurnEnd end = run_calls(std::move(calls));
  if (!ended(end)) {
    finish_batch();
  } else {
    // The user said them in this conversation and a sub-task acted on them, however the batch ends (the
    // dead-loop guard, an error of a later call, a stop): the conversation kept after the run holds them.
    keep_sub_task_appends();
  }
  return end;
}

TurnEnd LeaderTurn::run_calls(std::vector<ToolCall> calls) {
  auto& agent = rt.agent_;
  for (ToolCall& call : calls) {
    const auto call_started = clock.now();
    tool_answered = false;
    emit(ev::ToolCallStart{call.id, call.name, call.arguments, static_cast<std::uint32_t>(iteration), false});

    // The window was told of the call: one that does not run ends there too, with its reason, or it would
    // show as running after the turn has ended.
    const auto unrun = [&](std::string why) { emit(refused_call_end(call, std::move(why), false)); };
    // A call answered without running is a failed step, in the conversation read back as in the window.
    const auto answer_unrun = [&](std::string why) {
      unrun(why);
      agent.session.push_tool_result(call.id, std::move(why), true);
    };

    if (!agent.tools.has_tool(call.name)) {
      answer_unrun(fmt::format("未知工具「{}」。请仅使用可用工具列表中的工具名，不要编造工具名。", call.name));
      continue;
    }
    if (auto alert = guard.check_pre_call(call, agent.tools.declared(call.name).role)) {
      const std::string warning = alert->to_session_warning();
      if (alert->get_if<alerts::FileReadOveruse>() != nullptr) {
        answer_unrun(warning);
        continue;
      }
      exec_log(fmt::format("// WARN: {}: {}", alert->label(), warning));
      if (alert->get_if<alerts::DeadLoopWarn>() != nullptr) {
        agent.reminders.enqueue(std::string(kRepetitionReminder), 3, agent::ReminderPriority::Critical, true);
      } else if (wants_file_output && !write_succeeded) {
        agent.reminders.enqueue(std::string(kStopReminder), 3, agent::ReminderPriority::Critical, true);
        exec_log("// forcing LLM to produce output now");
        // The run goes on: the card says the call was skipped, not that the task was ended.
        unrun(std::string(kStopReminder));
        continue;
      } else {
        exec_log("// " + warning);
        // This call and the rest of the batch never run: they leave the conversation, which would read them
        // back as calls still running (and send them without results).
        agent.session.strip_incomplete_tools();
        unrun(warning);
        emit(ev::HudUpdate{"已终止：防死循环机制介入", "error", std::nullopt});
        emit(ev::ExecutionError{0, warning});
        end_session(false, warning);
        return AgentOutput{warning, steps(), std::nullopt, false};
      }
    }
    exec_log(fmt::format("{}: {}", call.name, argument_names(call.arguments)));

    std::optional<agent::GoalType> goal_type;
    Result<ToolResult> result = std::unexpected(VelkorError::agent("unrouted"));
    const tools::LoopRole role = agent.tools.declared(call.name).role;
    if (auto refused = off_the_card(call)) {
      // The tools the loop carries out itself are bound by the card too: a dispatched sub-agent's own
      // tools, or a workflow's steps, would do what the card does not allow.
      result = std::move(*refused);
    } else if (carried_out_by_the_loop(role) && !rt.guards_->pre_tool_call(call.name, call.arguments)) {
      // The calls the loop carries out itself pass the hook scripts as every other call does.
      result = ToolResult::failure(fmt::format("Hook vetoed: {}", call.name));
    } else if (role == tools::LoopRole::TaskDispatch) {
      Result<DispatchOutcome> outcome = dispatch_task(call);
      if (!outcome) {
        unrun(outcome.error().to_string());
        return outcome.error();
      }
      goal_type = outcome->goal_type;
      for (auto& step : outcome->steps) agent.execution_steps.push_back(std::move(step));
      result = std::move(outcome->result);
      heard_by_hooks(call, *result);
    } else if (role == tools::LoopRole::WorkflowValidate || role == tools::LoopRole::WorkflowRun) {
      result = run_workflow_tool(call, role == tools::LoopRole::WorkflowRun);
      if (result) heard_by_hooks(call, *result);
    } else {
      if (rt.tool_permissions_) {
        const ToolPermissions switches = rt.tool_permissions_();
        agent.config.file_access = switches.file_access;
        agent.config.web_search = switches.web_search;
        agent.config.system_automation = switches.system_automation;
      }
      result = execute_with_permission(call);
    }
    if (!result) {
      unrun(result.error().to_string());
      return result.error();
    }
    if (TurnEnd end = handle_result(call, std::move(*result), call_started, goal_type); ended(end)) return end;
  }
  return {};
}

Result<ToolResult> LeaderTurn::execute_with_permission(const ToolCall& call) {
  auto& agent = rt.agent_;
  const ToolPermissions switches{agent.config.file_access, agent.config.web_search, agent.config.system_automation};
  const agent::SecurityGate gate{.signals = rt.services_.signals,
                                 .conversation_id = agent.session.id,
                                 .policy = agent.permission_policy,
                                 .categories = agent.tool_categories,
                                 .switches = switches,
                                 .guard = *rt.security_guard_,
                                 .stop = run.stop_token(),
                                 .emitter = emitter(),
                                 .clock = clock};
  if (auto refusal = agent::check_tool_security(gate, call.name, call.arguments, rt.security_denials_, pending_notices)) {
    const std::uint32_t n = rt.security_denials_;
    if (n >= 7) {
      agent.session.strip_incomplete_tools();
      return std::unexpected(VelkorError::agent(fmt::format("执行中止:连续 {} 次安全检查未通过", n)));
    }
    if (auto warning = agent::breaker_message(n)) pending_warnings.push_back(std::move(*warning));
    return std::move(*refusal);
  }

  if (!rt.guards_->pre_tool_call(call.name, call.arguments)) {
    return ToolResult::failure(fmt::format("Hook vetoed: {}", call.name));
  }
  const tools::ToolDeclaration declared = agent.tools.declared(call.name);
  const bool hud = declared.hud != tools::HudReport::None;
  if (hud) emit(ev::HudUpdate{fmt::format("{} — 执行中...", call.name), "running", std::nullopt});

  agent::OutputSink sink;
  if (rt.emitter_) {
    sink = [this, id = call.id](std::string line, bool is_stderr) {
      emit(ev::ToolOutputLine{id, rt.sensitive_->conceal(std::move(line)), is_stderr});
    };
  }
  Json arguments = rt.sensitive_->reveal(call.arguments);
  if (declared.role == tools::LoopRole::Journal && arguments.is_object()) {
    arguments["session_id"] = agent.session.id;
  }
  tools::ToolRun tool_run = tools::ToolRun::of(run);
  tool_run.conversation = agent.session.id;
  // What the tool lists and reports of the call (a command in the background-task list) keeps the placeholders.
  if (!rt.sensitive_->empty()) tool_run.shown_arguments = call.arguments;
  const RegistryTools registry(agent.tools, std::move(tool_run));
  ToolResult result = agent::execute_tool_only(registry, call.name, arguments, std::move(sink), emitter(), rt.vision_banner_, clock);
  tool_answered = true;
  rt.sensitive_->conceal_result(result);

  if (declared.role == tools::LoopRole::UserInput && result.success && result.output) {
    if (auto action_id = agent::extract_action_id(*result.output)) {
      const Json& args = call.arguments;
      auto text_of = [&](const char* key) {
        auto it = args.is_object() ? args.find(key) : args.end();
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The filed request holds the flags as the handler read them; a typed answer that the call does not
      // declare is sensitive, so it never reaches the conversation, the events or the logs.
      const std::optional<agent::PendingInput> filed = agent::user_input::get(rt.services_.signals, *action_id);
      const bool said = args.is_object() && args.contains("sensitive") && args["sensitive"].is_boolean();
      const std::string asked_type = text_of("input_type");
      const bool sensitive = filed ? filed->sensitive
                             : said ? args["sensitive"].get<bool>()
                                    : agent::sensitive_by_default(asked_type.empty() ? "text" : asked_type);
      // The filed request asks the window as the tool filed it, the form's prefills with it; one not filed
      // asks with what the call said.
      if (filed) {
        emit(agent::user_input_request_event(*filed));
      } else {
        emit(ev::UserInputRequest{.action_id = *action_id,
                                  .title = text_of("title"),
                                  .prompt = text_of("prompt"),
                                  .sensitive = sensitive,
                                  .input_type = asked_type.empty() ? std::string("text") : asked_type});
      }
      emit(ev::HudUpdate{"等待用户输入", "workflow_wait", std::nullopt});
      std::optional<std::string> answer =
          agent::wait_for_user_input_async(rt.services_.signals, *action_id, run.stop_token(), emitter(), clock);
      ToolResult answered = ToolResult::failure("用户未提供输入或操作已取消");
      if (answer) {
        // A sensitive answer lives only in the runtime; the model reads its placeholder.
        std::string text = sensitive ? Json(rt.sensitive_->keep(*action_id, std::move(*answer))).dump()
                                     : answer_for_model(filed ? filed->input_type : asked_type, std::move(*answer));
        answered = ToolResult{.success = true, .output = std::move(text), .error = std::nullopt, .exit_code = 0};
      }
      emit(ev::HudUpdate{answer ? "输入已收到" : "输入已取消", "done", std::nullopt});
      // The hook scripts hear the call once it is answered, with the result the model reads.
      rt.guards_->post_tool_call(call.name, call.arguments, answered);
      return answered;
    }
  }
  rt.guards_->post_tool_call(call.name, call.arguments, result);
  if (hud) {
    emit(ev::HudUpdate{fmt::format("{} — {}", call.name, result.success ? "完成" : "失败"), result.success ? "done" : "error",
                       std::nullopt});
  }
  return result;
}

TurnEnd LeaderTurn::handle_result(const ToolCall& call, ToolResult result, Clock::Steady::time_point call_started,
                                  std::optional<agent::GoalType> goal_type) {
  auto& agent = rt.agent_;
  // The pictures wait for the end of the batch; the records of the step keep the text alone.
  pending_media.take(result);
  const std::uint64_t duration = elapsed_ms(call_started, clock.now());
  VLOG_INFO("tool executed duration_ms={} success={}", duration, result.success);

  if (emitter() != nullptr) {
    const std::string& preview_text = result.output ? *result.output : result.error ? *result.error : std::string();
    const tools::ToolDeclaration declared = agent.tools.declared(call.name);
    const std::size_t n = declared.long_preview || declared.role == tools::LoopRole::TaskDispatch ? 5000 : 200;
    emit(ev::ToolCallEnd{.call_id = call.id,
                         .tool_name = call.name,
                         .success = result.success,
                         .duration_ms = duration,
                         .output_preview = std::string(take_chars(preview_text, n)),
                         .output_full_size = preview_text.size(),
                         .is_truncated = char_count(preview_text) > n,
                         .error = result.error,
                         .from_task = false});
  }
  agent.execution_steps.push_back(agent::ExecutionStep{
      .tool = call.name,
      .goal_type = goal_type ? std::optional<std::string>(std::string(goal_type->id())) : std::nullopt,
      .reasoning = reply_reasoning,
      .result = result,
      .arguments = call.arguments,
      .recorded_at = clock.wall_now(),
      .status = result.success ? agent::ExecutionStep::Status::Completed : agent::ExecutionStep::Status::Failed});

  if (!result.success) {
    exec_log(fmt::format("// ERROR: {}: {}", call.name, result.error.value_or("unknown error")));
  } else if (agent.tools.declared(call.name).role == tools::LoopRole::FileRead) {
    const std::string& out = result.output ? *result.output : std::string();
    const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    exec_log(fmt::format("{} ({} lines)", out.substr(0, out.find('\n')), out.empty() ? 0 : lines));
  } else {
    exec_log(result.output.value_or(""));
  }

  if (result.success) {
    guard.reset_errors();
    if (agent.tools.declared(call.name).role == tools::LoopRole::FileWrite) write_succeeded = true;
  } else if (auto alert = guard.check_post_call(call)) {
    pending_notices.push_back(alert->to_session_warning());
  }

  const tools::ToolDeclaration declared = agent.tools.declared(call.name);
  // A shell command the stop left running in the background is still news for the model: its process and
  // the file its output goes on to. That answer is kept; any other answer of a stopped call is not.
  const bool kept_running = declared.role == tools::LoopRole::Shell && tools::leaves_command_running(result);
  const auto interrupted = [&] {
    agent.session.seal_interrupted_tools();
    exec_log("// interrupted");
    emit(ev::ExecutionError{0, std::string(kInterruptedText)});
    return interrupted_output(steps());
  };
  if (run.stop_requested() && !kept_running) {
    VLOG_INFO("[INTERRUPT] Agent cancelled during tool execution, skipping session push");
    return interrupted();
  }

  // The texts are cut before they are written as JSON, so the model always reads a whole JSON value, and
  // before outside text is enclosed, so its closing marker is never cut off. The failure text of a tool
  // that ran passes the same filter and scan as an output: a tool's error (an MCP tool's isError answer, a
  // command's error stream) carries outside text as readily as its output does. A refusal is our own text.
  const auto cut = [&](const std::string& text) { return text::truncate_tool_output(text, kToolResultLimit, output_rule(declared)); };
  const auto for_model = [&](std::string text) {
    return text_for_model(*rt.guards_, call.name, call.arguments, declared, std::move(text));
  };
  std::optional<std::string> error;
  if (result.error) error = tool_answered ? for_model(std::move(*result.error)) : cut(*result.error);
  ToolResult shown{.success = result.success,
                   .output = result.output ? std::optional(for_model(std::move(*result.output))) : std::nullopt,
                   .error = std::move(error),
                   .exit_code = result.exit_code};
  std::string text;
  try {
    text = shown.to_compact_json();
  } catch (const std::exception& e) {
    VLOG_WARN("Failed to serialize tool result for session: {}, tool={}", e.what(), call.name);
  }
  agent.session.push_tool_result(call.id, std::move(text), !result.success);
  if (run.stop_requested()) {
    VLOG_INFO("[INTERRUPT] Agent cancelled during tool execution; the command kept in the background is told");
    return interrupted();
  }
  return {};
}

void LeaderTurn::keep_sub_task_appends() {
  if (sub_task_appends.empty()) return;
  rt.agent_.session.push_user_internal(mobile_append::format_sub_task_append_section(sub_task_appends));
  sub_task_appends.clear();
}

std::uint64_t LeaderTurn::context_window() {
  const auto& c = rt.agent_.config;
  if (!window_of || window_of->model != c.model || window_of->provider != c.provider)
    window_of = WindowOf{c.model, c.provider, agent::get_context_window_for(c.model, c.provider, rt.services_.config)};
  return window_of->window;
}

void LeaderTurn::finish_batch() {
  auto& agent = rt.agent_;
  for (auto& warning : pending_warnings) agent.session.push_system(std::move(warning));
  pending_warnings.clear();
  for (auto& notice : pending_notices) agent.session.push_user_internal(std::move(notice));
  pending_notices.clear();
  keep_sub_task_appends();
  pending_media.hand_on(agent.session, agent.config.supports_audio, agent.prompt_services ? agent.prompt_services->media.get() : nullptr);

  const std::uint64_t window = context_window();
  if (window <= 200000) return;
  const std::uint64_t used = agent.session.api_input_tokens;
  auto note = [&] {
    agent.session.push_user_internal(fmt::format("[系统提示词] 当前上下文 {}K / {}K tokens。如需跨会话保留结论，请在最终交付之前写入记忆。",
                                                 used / 1000, window / 1000));
  };
  if (used >= 200001 && !rt.large_context_noted_) {
    note();
    rt.large_context_noted_ = true;
    rt.last_noted_context_ = used;
  }
  const std::uint64_t mark = rt.last_noted_context_ / 100000 * 100000 + 100000;
  if (rt.large_context_noted_ && used >= mark) {
    note();
    rt.last_noted_context_ = mark;
  }
}

}  // namespace velkor::runtime
