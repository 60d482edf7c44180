// The leader loop: turn set-up, the head of every iteration, the model call with its retries and the
// handling of each reply, with every ending of a turn. The tool calls of a reply go to tool_stage.cpp.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "config/capability_resolution.hpp"
#include "config/model_registry.hpp"
#include "agent/error_classification.hpp"
#include "agent/stream_processing.hpp"
#include "core/append_queue.hpp"
#include "core/texts.hpp"
#include "runtime/leader_turn.hpp"
#include "runtime/loop_support.hpp"
#include "runtime/model_stream.hpp"
#include "runtime/user_images.hpp"
#include "store/session.hpp"
#include "text/truncate.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::runtime {

namespace ev = agent::events;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kAttemptBound = 3;
constexpr std::string_view kStopNotice =
    "⚠ 用户要求立即停止当前操作。请立即整理已有成果，输出已完成内容和当前状态，不要继续执行任何工具调用。";
constexpr std::string_view kStoppedMark = "[用户中断了这次回答]";
constexpr std::string_view kPausedMidAnswer =
    "[系统] 你的上一条回复在用户暂停时于此处截断。请从截断处直接接着写完，不要重复已输出的内容。";
constexpr std::string_view kReasoningFollowup =
    "【系统】你刚才只输出了思考过程，没有给出正式回复。请直接输出面向用户的正式回复内容（不要重复思考过程）。";

std::string session_json_or_empty(const session::Session& s) {
  try {
    return s.to_json_text();
  } catch (const std::exception&) {
    return {};
  }
}

// A turn the user stopped stays in the conversation: their message, what had streamed of the answer and a
// mark that it was stopped, so later requests know what was asked (otherwise the next turn drops the
// unanswered message). Tool calls of a stopped reply are not kept: they never ran.
void keep_stopped_turn(session::Session& session, const std::vector<session::ContentBlock>& reply) {
  if (session.messages.empty() || session.messages.back().role != session::MessageRole::User) return;
  std::string text;
  for (const auto& b : reply) {
    if (const auto* t = b.get_if<session::ContentBlock::Text>()) text += t->text;
  }
  text = std::string(text::trim(text));
  text += text.empty() ? std::string(kStoppedMark) : "\n\n" + std::string(kStoppedMark);
  session.push_assistant({session::ContentBlock::text(std::move(text))});
}

// A moment as the user's clock shows it.
std::string local_time_text(std::int64_t unix_s) {
  const auto t = static_cast<std::time_t>(unix_s);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// A wait in the largest units that say it: "3 天 2 小时", "10 小时", "2 分 1 秒" (days and hours alone
// once it is a day or more).
std::string wait_text(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const std::int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (d > 0) return h > 0 ? render(TextCode::WaitDaysHours, {fmt::to_string(d), fmt::to_string(h)}) : render(TextCode::WaitDays, {fmt::to_string(d)});
  std::string out;
  if (h > 0) out += fmt::format("{} 小时", h);
  if (m > 0) out += fmt::format("{}{} 分", out.empty() ? "" : " ", m);
  if (s > 0 || out.empty()) out += fmt::format("{}{} 秒", out.empty() ? "" : " ", s);
  return out;
}

// Takes the whole append queue and puts it into the conversation as one internal message.
void inject_appended(LeaderTurn& t) {
  (void)mobile_append::take_queue(t.services().inbox, [&](const std::vector<std::string>& queued) {
    t.agent().session.push_user_internal(mobile_append::format_mobile_append_section(queued));
    t.emit(ev::AppendQueueUpdated{});
  });
}

}  // namespace

AgentOutput interrupted_output(std::vector<agent::ExecutionStep> steps, std::optional<std::string> session_json) {
  return AgentOutput{std::string(kInterruptedText), std::move(steps), std::move(session_json), false};
}

void Runtime::flush_session_snapshot() {
  if (!services_.database) return;
  Status s;
  try {
    s = snapshot_writer_.write(*services_.database, agent_.session, mode_name(config_.mode));
  } catch (const std::exception& e) {
    VLOG_WARN("[Snapshot] 序列化快照失败 id={}: {}", agent_.session.id, e.what());
    return;
  }
  if (!s) VLOG_WARN("[Snapshot] 写快照失败 id={}: {}", agent_.session.id, s.error().to_string());
}

namespace {

// ---- endings decided at the head and in the reply handling ----

// Why an answer is not whole, and the code the window is told.
struct AnswerStop {
  std::string_view reason;  // "length", "content_filter", "refusal"
  std::string note;         // the mark under the answer
};

void completion_events(LeaderTurn& t, std::string_view display, const std::string& output_text,
                       const AnswerStop* stop = nullptr) {
  if (t.emitter() == nullptr) return;
  const std::uint64_t duration = elapsed_ms(t.started, t.clock.now());
  auto& agent = t.agent();
  agent::TurnMeta meta = t.turn_meta();
  const std::uint64_t context = agent.session.api_input_tokens + agent.session.api_output_tokens;
  meta.finish(duration, cap32(agent.execution_steps.size()), context);
  meta.iterations = cap32(t.iterations);
  t.emit(ev::HudUpdate{std::string(display), "done", std::nullopt});
  t.emit(ev::ExecutionCompleted{.step_index = 0,
                                .output = agent::StepOutput{0, output_text, {}, 0},
                                .total_duration_ms = duration,
                                .total_calls = agent.execution_steps.size(),
                                .meta = meta,
                                .stop_reason = stop != nullptr ? std::optional<std::string>(stop->reason) : std::nullopt,
                                .stop_note = stop != nullptr ? std::optional<std::string>(stop->note) : std::nullopt});
  t.emit(ev::LeaderDone{std::string(display)});
}

AgentOutput final_answer(LeaderTurn& t, std::vector<session::ContentBlock> blocks, std::string answer, bool fallback) {
  auto& agent = t.agent();
  agent.session.push_assistant(std::move(blocks));
  t.exec_log(fmt::format("< answer of {} chars", char_count(answer)));
  VLOG_INFO("{}", fallback ? "Model output reasoning only after follow-up, using it as final text" : "Agent finished successfully");
  t.end_session(true, answer);
  completion_events(t, "任务完成", answer);
  return AgentOutput{std::move(answer), t.steps(), std::nullopt, true};
}

// What the conversation, the window and the run's answer say of a run stopped at its iteration limit.
constexpr std::string_view kIterationLimitText = "达到最大迭代次数";

AgentOutput iteration_limit_output(LeaderTurn& t) {
  VLOG_WARN("Max iterations reached");
  t.end_session(false, "Max iterations reached");
  const std::string text(kIterationLimitText);
  t.agent().session.push_assistant_internal({session::ContentBlock::text(text)});
  // The run failed, and its events say so: a completion would show the limit as a finished answer (and
  // 完成) before the failed run's answer shows it again as the failure it is.
  t.emit(ev::HudUpdate{text, "error", std::nullopt});
  t.emit(ev::ExecutionError{0, text});
  t.emit(ev::LeaderDone{text});
  return AgentOutput{text, t.steps(), std::nullopt, false};
}

// ---- iteration head ----

TurnEnd iteration_head(LeaderTurn& t) {
  auto& session = t.agent().session;
  if (t.iterations >= t.iteration_limit) return iteration_limit_output(t);
  t.iteration = t.iterations++;

  // The turn's set-up has just stored the snapshot the first iteration would store again, before the model
  // is first called.
  if ((t.iteration != 0 && t.iteration % 10 == 0) || t.clock.now() - t.snapshot_timer >= 30s) {
    t.flush_snapshot();
    t.snapshot_timer = t.clock.now();
  }
  if (t.iteration != 0 && t.iteration % 5 == 0) {
    t.exec_log(agent::render_ascii_progress(t.iteration, t.iteration_limit));
  }
  session.strip_incomplete_tools();

  if (t.run.stop_requested()) {
    VLOG_INFO("[INTERRUPT] Agent loop cancelled at iteration {}", t.iteration);
    t.exec_log("// interrupted");
    t.emit(ev::ExecutionError{0, std::string(kInterruptedText)});
    session.seal_interrupted_tools();
    keep_stopped_turn(session, {});
    return interrupted_output(t.steps());
  }

  if (t.agent().pause_flag && t.agent().pause_flag->load()) {
    auto decision = agent::pause_checkpoint(t.services().signals, *t.agent().pause_flag, t.run.stop_token(), t.emitter(), t.clock);
    if (decision) {
      switch (decision->kind) {
        case agent::PauseDecision::Kind::Continue:
          VLOG_INFO("[PAUSE] User chose to continue");
          break;
        case agent::PauseDecision::Kind::Terminate:
          VLOG_INFO("[PAUSE] User chose to terminate — graceful stop");
          t.stop_requested = true;
          session.push_user_internal(std::string(kStopNotice));
          t.exec_log("// user requested stop — letting LLM wrap up");
          break;
        case agent::PauseDecision::Kind::Append:
          VLOG_INFO("[PAUSE] User appended an instruction of {} chars", char_count(decision->text));
          (void)mobile_append::enqueue(t.services().inbox, decision->text);
          break;
      }
    }
  }
  // After the checkpoint, so an instruction appended at the pause is in the very next request.
  inject_appended(t);
  // A card made active on its page while this turn runs: the next request already offers its tools and
  // carries its prompt. A card deleted since leaves the one applied in place, as a deletion does.
  if (t.services().inbox.take_custom_card_switch() && t.config().mode == Mode::Custom) {
    const auto& prompts = t.agent().prompt_services;
    if (auto card = prompts && prompts->active_custom_agent ? prompts->active_custom_agent() : std::nullopt) {
      t.rt.switch_custom_card(*card);
      t.system_prompt = t.agent().compose_leader_prompt(mode_name(Mode::Custom));
    }
  }
  VLOG_DEBUG("Iteration {}", t.iteration + 1);

  if (auto block = t.agent().reminders.format_for_prompt(); block && !block->empty()) {
    session.push_user_internal(std::move(*block));
  }
  for (auto& n : t.services().inbox.take_notices()) {
    if (!n.empty()) session.push_user_internal(std::move(n));
  }
  if (t.services().drain_doorbell) {
    if (auto section = t.services().drain_doorbell(); section && !section->empty()) session.push_user_internal(std::move(*section));
  }

  const std::uint64_t window = t.context_window();
  const std::uint64_t used = session.api_input_tokens;
  if (window != 0 && used != 0) {
    const double ratio = static_cast<double>(used) / static_cast<double>(window);
    const auto percent = static_cast<long long>(std::llround(ratio * 100.0));
    if (ratio >= 0.85 && !t.warned85) {
      t.warned85 = true;
      session.push_user_internal(fmt::format(
          "⚠ 上下文用量已达 {}%（约 {}/{} tokens）。请立即停止发起新的工具调用，基于当前已获得的信息输出最终回复，结束任务。",
          percent, used, window));
    } else if (ratio >= 0.7 && !t.warned70) {
      t.warned70 = true;
      session.push_user_internal(fmt::format(
          "[系统] 上下文用量已达 {}%（约 {}/{} tokens）。请规划收敛：优先完成核心目标，非关键探索可省略，尽快输出结论。", percent,
          used, window));
    }
  }
  return {};
}

// ---- model call ----

struct ModelReply {
  std::vector<session::ContentBlock> blocks;
  std::optional<stream::FinishReason> finish;
};

using CallOutcome = std::variant<ModelReply, TurnEnd>;

void book_usage(LeaderTurn& t, const stream::Usage& usage, const StreamedReply& reply) {
  auto& session = t.agent().session;
  session.api_input_tokens = usage.prompt_tokens;
  session.api_output_tokens = usage.completion_tokens;
  t.turn_meta().add_usage(usage.prompt_tokens, usage.completion_tokens, usage.cached_tokens);
  VLOG_INFO("LLM call completed tokens_in={} tokens_out={}", usage.prompt_tokens, usage.completion_tokens);
  const agent::CallRates rates = agent::call_rates(reply.started, reply.first_token, reply.ended, usage.completion_tokens);
  if (rates.gen_tps) {
    VLOG_INFO("LLM generation speed tps={:.1} ttft_ms={:.0}", *rates.gen_tps, rates.ttft_ms.value_or(0.0));
  }
  t.emit(ev::TokenUsage{usage.prompt_tokens, usage.completion_tokens, usage.cached_tokens, "exec", rates.gen_tps, rates.ttft_ms});
  t.emit(ev::TokenUsage{cap32(session.api_input_tokens + session.api_output_tokens), 0,
                        std::numeric_limits<std::uint32_t>::max(), "main", std::nullopt, std::nullopt});
}

// The turn's end while a server's asked wait lasts: when to try again, and what it answered.
AgentOutput retry_later_output(LeaderTurn& t, const Runtime::RefusedUntil& refused) {
  auto& agent = t.agent();
  const std::string_view provider = agent.client->provider_name();
  return AgentOutput{render(TextCode::RunModelRetryAt, {provider.empty() ? std::string_view(agent.config.model) : provider,
                                                        local_time_text(refused.unix_s),
                                                        wait_text(refused.unix_s - now_unix_ms(t.clock) / 1000), refused.error}),
                     t.steps(), session_json_or_empty(agent.session), false};
}

CallOutcome call_model(LeaderTurn& t) {
  auto& agent = t.agent();
  // The server said it would refuse a request before then: none is sent.
  if (t.refused_until()) {
    if (now_unix_ms(t.clock) / 1000 < t.refused_until()->unix_s) {
      VLOG_INFO("[AGENT] Model not asked: its server takes requests again at {}", t.refused_until()->unix_s);
      agent.session.strip_incomplete_tools();
      return TurnEnd{retry_later_output(t, *t.refused_until())};
    }
    t.refused_until().reset();
  }
  // Each request offers the tools as they are now: a tool published since (an MCP server started) is in.
  if (agent.tools.refresh_added_tools()) agent.tool_schema_cache.reset();
  const MessageRequest request = agent.build_request(t.system_prompt);
  agent.capture_session_prompt_snapshot(mode_name(t.config().mode));
  agent.emit_pre_llm_diag(request.messages);

  std::atomic<bool> text_break_pending{t.visible_text_streamed.load()};
  StreamSettings settings{.emitter = t.emitter(),
                          .from_task = false,
                          .extra_tags = t.extra_tags,
                          .text_break_pending = &text_break_pending,
                          .visible_text_streamed = &t.visible_text_streamed,
                          .pause_flag = agent.pause_flag.get()};
  std::vector<AssistantEvent> partial;
  settings.partial_events = &partial;
  for (std::uint32_t attempts = 0;;) {
    Result<StreamedReply> reply = stream_reply(*agent.client, request, t.run, settings, t.clock);
    if (reply && reply->paused) {
      // Paused mid-answer: what streamed stays in the conversation, the pause holds at the next head,
      // and the model is asked to go on from the cut rather than start over. The continuation carries on
      // the same line in the window.
      VLOG_INFO("[PAUSE] Reply cut at a streamed chunk at iteration {}", t.iteration);
      auto blocks = agent::process_events(std::move(reply->events), t.extra_tags).blocks;
      if (!blocks.empty()) agent.session.push_assistant(std::move(blocks));
      agent.session.push_user_internal(std::string(kPausedMidAnswer));
      t.visible_text_streamed = false;
      return TurnEnd{};
    }
    if (reply) {
      if (t.run.stop_requested()) {
        VLOG_INFO("[INTERRUPT] Agent cancelled after LLM call at iteration {}", t.iteration);
        keep_stopped_turn(agent.session, agent::process_events(std::move(reply->events), t.extra_tags).blocks);
        t.exec_log("// interrupted");
        t.emit(ev::HudUpdate{"已中断", "done", std::nullopt});
        t.emit(ev::ExecutionError{0, std::string(kInterruptedText)});
        return TurnEnd{interrupted_output(t.steps())};
      }
      agent.model_call_succeeded();
      agent::ProcessEventsResult processed = agent::process_events(std::move(reply->events), t.extra_tags);
      if (processed.usage) book_usage(t, *processed.usage, *reply);
      agent.emit_post_llm_diag(static_cast<std::uint32_t>(t.iteration), processed.blocks);
      const auto tools = std::count_if(processed.blocks.begin(), processed.blocks.end(),
                                       [](const auto& b) { return b.template is<session::ContentBlock::ToolUse>(); });
      const auto texts = std::count_if(processed.blocks.begin(), processed.blocks.end(),
                                       [](const auto& b) { return b.template is<session::ContentBlock::Text>(); });
      if (tools > 0) {
        VLOG_INFO("[DIAG] iter {}: {} text blocks, {} tool calls", t.iteration, texts, tools);
      } else {
        // The answer's size, not its words: what the model says to the user stays out of the log.
        std::size_t chars = 0;
        for (const auto& b : processed.blocks) {
          if (const auto* text = b.get_if<session::ContentBlock::Text>()) chars += char_count(text->text);
        }
        VLOG_INFO("[DIAG] iter {}: {} text blocks, 0 tool calls, {} chars of text", t.iteration, texts, chars);
      }
      return ModelReply{std::move(processed.blocks), processed.finish};
    }

    const VelkorError& error = reply.error();
    const std::string full = error.to_string();
    const std::string short_text = text::truncate_output(full, 400);
    if (t.run.stop_requested()) {
      agent.session.seal_interrupted_tools();
      partial.emplace_back(stream::Cancelled{});  // keeps what arrived, unsearched for calls
      keep_stopped_turn(agent.session, agent::process_events(std::move(partial), t.extra_tags).blocks);
      return TurnEnd{interrupted_output(t.steps(), session_json_or_empty(agent.session))};
    }
    if (!agent::is_retryable_llm_error(error)) {
      t.exec_log(fmt::format("// ERROR: LLM error (non-retryable): {}", full));
      agent.session.strip_incomplete_tools();
      if (const LLMError* llm = error.llm_error(); llm != nullptr && llm->retry_at_s()) {
        t.refused_until() = Runtime::RefusedUntil{*llm->retry_at_s(), short_text};
        return TurnEnd{retry_later_output(t, *t.refused_until())};
      }
      const agent::LlmErrorClass cls = agent::classify_llm_error(error);
      return TurnEnd{AgentOutput{fmt::format("LLM请求失败：{}\n该错误不可重试。{}", short_text, agent::llm_error_hint(cls)),
                                 t.steps(), session_json_or_empty(agent.session), false}};
    }
    if (++attempts >= kAttemptBound) {
      t.exec_log(fmt::format("// ERROR: LLM error after {} retries: {}", kAttemptBound, full));
      agent.session.strip_incomplete_tools();
      return TurnEnd{AgentOutput{fmt::format("LLM请求失败（已自动重试{}次）：{}", kAttemptBound, short_text), t.steps(),
                                 session_json_or_empty(agent.session), false}};
    }
    const auto wall_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(t.clock), 0));
    std::uint64_t delay = 1000ull * (1ull << std::min<std::uint32_t>(attempts, 6)) + wall_ms % 1000;
    // A server that said when to come back (429, 503 with Retry-After) is not asked again sooner.
    if (const auto asked = agent::server_retry_wait(error)) {
      delay = std::max<std::uint64_t>(delay, static_cast<std::uint64_t>(std::chrono::milliseconds(*asked).count()));
    }
    const std::string note = fmt::format("LLM 请求失败，{:.1f}s 后重试 ({}/{}): {}", static_cast<double>(delay) / 1000.0, attempts,
                                         kAttemptBound, short_text);
    t.exec_log("// " + note);
    t.emit(ev::Warning{"llm_retry", note, attempts, kAttemptBound});
    // The back-off ends at once when the run is stopped.
    if (!t.clock.sleep_for(std::chrono::milliseconds(delay), t.run.stop_token()) || t.run.stop_requested()) {
      keep_stopped_turn(agent.session, {});
      return TurnEnd{interrupted_output(t.steps())};
    }
  }
}

// ---- reply handling ----

std::string joined_text(const std::vector<session::ContentBlock>& blocks) {
  std::string all;
  for (const auto& b : blocks) {
    if (const auto* text = b.get_if<session::ContentBlock::Text>()) all += text->text;
  }
  return std::string(text::trim(all));
}

// An answer the provider cut, a refusal, or a stream that ended without saying why the model stopped
// (whatever it held may be cut anywhere): nothing the model would say differently if asked again at once.
// A filter that stopped the answer before any text is a refusal too.
std::optional<AnswerStop> answer_stop(std::optional<stream::FinishReason> finish, bool has_text) {
  if (!finish) return std::nullopt;
  switch (*finish) {
    case stream::FinishReason::Length: return AnswerStop{"length", render(TextCode::AnswerCutByLength)};
    case stream::FinishReason::ContentFilter:
      if (has_text) return AnswerStop{"content_filter", render(TextCode::AnswerCutByFilter)};
      return AnswerStop{"refusal", render(TextCode::AnswerRefused)};
    case stream::FinishReason::Refusal: return AnswerStop{"refusal", render(TextCode::AnswerRefused)};
    case stream::FinishReason::None: return AnswerStop{"unfinished", render(TextCode::AnswerUnfinished)};
    case stream::FinishReason::Complete: break;
  }
  return std::nullopt;
}

// A tool call whose arguments never became JSON (the stream's reading keeps them raw): one an answer cut at
// its length, or one that ended without a finish reason, broke off in.
bool cut_call(const ToolCall& call) { return call.arguments.is_object() && call.arguments.contains("__raw"); }

// The reply without its tool calls, which are not run: a call left in the conversation without its result
// would be refused by the provider on the next request.
std::vector<session::ContentBlock> without_tool_calls(std::vector<session::ContentBlock> blocks) {
  std::erase_if(blocks, [](const session::ContentBlock& b) { return b.is<session::ContentBlock::ToolUse>(); });
  return blocks;
}

// The turn ends with the answer as it came, marked in the conversation (the window shows the mark, also
// when the conversation is read back) and in the end events; it is not reported as a finished task.
AgentOutput stopped_answer(LeaderTurn& t, std::vector<session::ContentBlock> blocks, const AnswerStop& stop) {
  auto& agent = t.agent();
  const bool refused = stop.reason == "refusal";
  std::string answer = joined_text(blocks);
  if (answer.empty() && refused) {
    // A refusal without words: the mark is the answer, in the conversation as in the window.
    answer = stop.note;
    blocks.push_back(session::ContentBlock::text(stop.note));
  }
  if (!blocks.empty()) agent.session.push_assistant(std::move(blocks));
  agent.session.record_for_display(refused ? session::DisplayRecord::Kind::AnswerRefused : session::DisplayRecord::Kind::AnswerCut,
                                   stop.note, 0, &t.clock);
  t.exec_log(fmt::format("< answer of {} chars, ended by the provider ({})", char_count(answer), stop.reason));
  VLOG_INFO("[AGENT] Answer ended by the provider: {} ({} chars)", stop.reason, char_count(answer));
  t.end_session(false, answer);
  completion_events(t, stop.note, answer, &stop);
  return AgentOutput{std::move(answer), t.steps(), std::nullopt, true};
}

TurnEnd handle_reply(LeaderTurn& t, ModelReply reply) {
  auto& agent = t.agent();
  std::vector<session::ContentBlock>& blocks = reply.blocks;
  // An empty stream that never said why it stopped is an empty reply, asked again as one.
  const bool unfinished_empty = blocks.empty() && reply.finish == stream::FinishReason::None;
  std::optional<AnswerStop> stop =
      unfinished_empty ? std::nullopt : answer_stop(reply.finish, !joined_text(blocks).empty());
  // A refusal that came without words is an answer all the same: asking again gets the same refusal.
  if (blocks.empty() && stop) return stopped_answer(t, std::move(blocks), *stop);
  if (blocks.empty()) {
    if (++t.empty_replies >= 3) {
      VLOG_WARN("[AGENT] {} consecutive empty responses, breaking", t.empty_replies);
      return AgentOutput{"", t.steps(), session_json_or_empty(agent.session), false};
    }
    t.clock.sleep_for(500ms, t.run.stop_token());
    return {};
  }
  t.empty_replies = 0;
  std::vector<ToolCall> calls = agent::extract_tool_calls(blocks);
  if (stop && !calls.empty()) {
    if (stop->reason == "refusal" || stop->reason == "content_filter") {
      // Refused or filtered, the answer's tool calls are not the model's to make: none runs, and the user
      // reads that they did not.
      VLOG_WARN("[AGENT] {} tool calls of an answer ended as {} not run", calls.size(), stop->reason);
      stop->note = render(TextCode::AnswerToolsNotRun, {stop->note, fmt::to_string(calls.size())});
      return stopped_answer(t, without_tool_calls(std::move(blocks)), *stop);
    }
    // Cut at its length or without an end: a call that broke off is not run; whole ones before it are,
    // and the model goes on from their results.
    const auto cut = static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), cut_call));
    if (cut > 0) {
      VLOG_WARN("[AGENT] {} tool calls cut off in an answer ended as {} not run", cut, stop->reason);
      if (cut == calls.size()) {
        stop->note = render(TextCode::AnswerToolsNotRun, {stop->note, fmt::to_string(cut)});
        return stopped_answer(t, without_tool_calls(std::move(blocks)), *stop);
      }
      std::erase_if(blocks, [&](const session::ContentBlock& b) {
        const auto* use = b.get_if<session::ContentBlock::ToolUse>();
        return use != nullptr && std::any_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == use->id && cut_call(c); });
      });
      std::erase_if(calls, cut_call);
      t.emit(ev::Warning{"tool_call_cut", render(TextCode::CutToolCallsNotRun, {fmt::to_string(cut)}), std::nullopt, std::nullopt});
    }
  }
  for (const auto& b : blocks) {
    if (const auto* text = b.get_if<session::ContentBlock::Text>()) {
      std::string_view trimmed = text::trim(text->text);
      if (!trimmed.empty()) t.exec_log(fmt::format("< text of {} chars", char_count(trimmed)));
    }
  }
  if (!calls.empty()) {
    const std::string text = joined_text(blocks);
    // The reply's blocks move into the conversation: a copy would write every text and input again.
    std::vector<session::ContentBlock> kept;
    kept.reserve(blocks.size());
    for (auto& b : blocks) {
      if (const auto* use = b.get_if<session::ContentBlock::ToolUse>()) {
        const bool extracted = std::any_of(calls.begin(), calls.end(), [&](const ToolCall& c) { return c.id == use->id; });
        if (!extracted) continue;
      }
      kept.push_back(std::move(b));
    }
    t.reply_reasoning.reset();
    for (const auto& b : kept) {
      if (const auto* said = b.get_if<session::ContentBlock::Text>(); said && said->reasoning) {
        t.reply_reasoning = *said->reasoning;
        break;
      }
    }
    t.pending_notices.clear();
    t.pending_warnings.clear();
    if (t.stop_requested) {
      // The user asked to stop: the reply's calls are not run, so they stay out of the conversation, which
      // would read them back as calls still running (and send them unanswered). A reply of calls alone
      // keeps the words the window shows for it.
      std::string out = text.empty() ? std::string("操作已停止") : text;
      std::vector<session::ContentBlock> said = without_tool_calls(std::move(kept));
      if (text.empty()) said.push_back(session::ContentBlock::text(out));
      agent.session.push_assistant(std::move(said));
      if (out != "操作已停止") t.emit(ev::DirectResponse{out});
      t.end_session(false, out);
      completion_events(t, "任务完成", out);
      return AgentOutput{std::move(out), t.steps(), std::nullopt, true};
    }
    agent.session.push_assistant(std::move(kept));
    return t.run_tool_batch(std::move(calls));
  }

  // An instruction appended while this answer streamed belongs to this run: the answer stays in the
  // conversation and the model reads the instruction in the next request instead of the run ending.
  if (!t.stop_requested && !t.services().inbox.append_queue_empty()) {
    VLOG_INFO("[Append] 回答结束时有追加指令，继续本轮");
    agent.session.push_assistant(std::move(blocks));
    return {};
  }
  if (stop) return stopped_answer(t, std::move(blocks), *stop);
  std::string answer = joined_text(blocks);
  if (!answer.empty()) return final_answer(t, std::move(blocks), std::move(answer), false);
  std::vector<std::string> reasonings;
  for (const auto& b : blocks) {
    if (const auto* text = b.get_if<session::ContentBlock::Text>(); text && text->reasoning) reasonings.push_back(*text->reasoning);
  }
  if (reasonings.empty()) return final_answer(t, std::move(blocks), std::string(), false);
  if (!t.reasoning_followup_sent) {
    t.reasoning_followup_sent = true;
    agent.session.push_assistant(std::move(blocks));
    agent.session.push_user_internal(std::string(kReasoningFollowup));
    VLOG_INFO("Model output reasoning only — requesting formal text reply");
    return {};
  }
  std::string fallback;
  for (std::size_t i = 0; i < reasonings.size(); ++i) fallback += (i ? "\n" : "") + reasonings[i];
  if (fallback.empty()) fallback = "（模型未产出有效文本回复）";
  // The window shows it as the answer: so does the conversation, read back after a restart or by the next
  // request, its reasoning kept beside it.
  for (auto& b : blocks) {
    if (auto* text = b.get_if<session::ContentBlock::Text>(); text && text->reasoning) {
      text->text = fallback;
      break;
    }
  }
  return final_answer(t, std::move(blocks), std::move(fallback), true);
}

// Every way a run ends is heard by the session-end script; a stop or an error as not completed.
Result<AgentOutput> finish(LeaderTurn& t, TurnEnd end) {
  if (auto* out = std::get_if<AgentOutput>(&end)) {
    t.end_session(out->success, out->text);
    return std::move(*out);
  }
  VelkorError& error = std::get<VelkorError>(end);
  t.end_session(false, error.to_string());
  return std::unexpected(std::move(error));
}

}  // namespace

Result<AgentOutput> Runtime::react_loop(const std::string& task, const std::optional<std::vector<std::string>>& images,
                                        const RunCtx& run, bool resume) {
  const Clock& clock = *services_.clock;
  VLOG_INFO("Agent starting task of {} chars (resume={})", char_count(task), resume);
  if (agent_.client_factory) {
    auto registry = agent_.client_factory->registry();
    if (!registry) return std::unexpected(registry.error());
    const bool vision = config::resolve_capability(*registry, agent_.config.provider, agent_.config.model, false,
                                                   &config::ModelEntry::supports_vision);
    std::optional<std::string> vision_model;
    if (!registry->capabilities.vision.empty()) {
      vision_model = registry->capabilities.vision;
    } else if (vision) {
      vision_model = agent_.config.model;
    }
    agent_.config.supports_audio = hears_audio(agent_.client.get(), &*registry, agent_.config);
    if (vision != agent_.config.supports_vision || vision_model != agent_.config.vision_model) {
      agent_.config.supports_vision = vision;
      agent_.config.vision_model = std::move(vision_model);
      agent_.section_cache.reset();
      agent_.merged_prompt_cache.reset();
    }
  }
  LeaderTurn t{.rt = *this, .run = run, .task = task, .clock = clock};
  t.started = clock.now();

  auto& session = agent_.session;
  // What the turn adds is stamped by the runtime's clock, and how many messages there are is told to the
  // side that takes appended instructions back, which places them by it.
  session.clock = &clock;
  session.messages.tell_size_to(services_.inbox.leader_messages_watch());
  if (!resume) {
    agent_.execution_steps.clear();
    turn_meta_ = agent::TurnMeta{};
    turn_meta_.started_at_ms = services_.signals.execution_started_at_ms().value_or(
        static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0)));
    turn_meta_.set_context_start(saturating_add(session.api_input_tokens, session.api_output_tokens));
    guards_->session_start(session.id, task);
    session.drop_unanswered_user(task);
  }
  security_denials_ = 0;
  // A resumed turn's question is already in the conversation: what was appended meanwhile follows it now.
  // A fresh turn keeps its queue for the first iteration, so that an instruction given while the run was
  // starting (the run's stage taken, its message not yet written) follows the message it adds to; what an
  // earlier round left unrun never reaches here (that round carries it on).
  if (resume) inject_appended(t);

  if (run.stop_requested()) {
    VLOG_INFO("[INTERRUPT] Cancelled after context retrieval");
    t.exec_log("// interrupted");
    t.emit(ev::HudUpdate{"已中断", "done", std::nullopt});
    t.emit(ev::ExecutionError{0, std::string(kInterruptedText)});
    return finish(t, interrupted_output({}));
  }

  (void)agent_.prepare_session_prompt_snapshot(mode_name(config_.mode));
  if (!resume) {
    (void)agent_.inject_tenet_update();
    if (!images || images->empty()) {
      session.push_user(task);
    } else {
      session.push_user_blocks(user_message_blocks(task, *images, "[react_loop]"));
    }
    // Kept with the message, so a reload still says it came from the phone (or a plugin).
    if (!source_.empty() && source_ != "desktop") session.messages.edit(session.messages.size() - 1).set_source(source_);
    t.exec_log(fmt::format("> task of {} chars", char_count(task)));
  }
  {
    const std::time_t now = Clock::Wall::to_time_t(clock.wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    t.exec_log(fmt::format("Session started · Model: {} · {:02}:{:02}:{:02}", agent_.config.model, local.tm_hour, local.tm_min, local.tm_sec));
  }

  // The turn's prompt lists the tools as they are now, those published since the last turn included.
  if (agent_.tools.refresh_added_tools()) {
    agent_.tool_schema_cache.reset();
    agent_.section_cache.reset();
    agent_.merged_prompt_cache.reset();
  }
  t.system_prompt = agent_.compose_leader_prompt(mode_name(config_.mode));
  t.wants_file_output = agent::wants_file_output(task);
  t.extra_tags = agent_.client ? extra_tool_tags(*agent_.client) : std::vector<std::string>{};
  flush_session_snapshot();
  t.snapshot_timer = clock.now();
  t.iteration_limit = agent_.config.max_iterations;

  for (;;) {
    if (TurnEnd end = iteration_head(t); ended(end)) return finish(t, std::move(end));
    CallOutcome call = call_model(t);
    if (auto* end = std::get_if<TurnEnd>(&call)) {
      if (!ended(*end)) continue;  // a paused reply: the next head holds at the pause
      return finish(t, std::move(*end));
    }
    if (TurnEnd end = handle_reply(t, std::get<ModelReply>(std::move(call))); ended(end)) {
      return finish(t, std::move(end));
    }
  }
}

}  // namespace velkor::runtime
