// task_dispatch: the leader hands a self-contained task to an execution sub-agent, taken from the pool
// of the current turn or created, and waits for its outcome.

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "agent/context_window.hpp"
#include "agent/prompts_exec.hpp"
#include "agent/task_runs.hpp"
#include "llm/client.hpp"
#include "runtime/leader_turn.hpp"
#include "runtime/plan_context.hpp"
#include "runtime/sub_task.hpp"
#include "store/memory_search.hpp"
#include "text/unicode.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::runtime {

namespace ev = agent::events;

namespace {

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string result_text(std::string_view status, std::string_view summary, const std::optional<std::string>& run_id, bool with_run) {
  Json j = Json::object();
  j["status"] = status;
  j["summary"] = summary;
  if (with_run) j["run"] = run_id ? Json(*run_id) : Json(nullptr);
  return j.dump();
}

std::string lessons_for(store::Database* db, const std::string& brief) {
  if (db == nullptr) return {};
  auto found = store::search_entries_scored(*db, brief, 5, std::nullopt, false, true);
  if (!found) {
    VLOG_WARN("[dispatch] memory search for lessons failed: {}", found.error().to_string());
    return {};
  }
  const double top = found->empty() ? 0.0 : static_cast<double>(found->front().score);
  std::string lines;
  for (const auto& hit : *found) {
    const double score = hit.score;
    if (!(score < 0.0) || !std::isfinite(score)) continue;
    const double percent = top < 0.0 ? std::clamp(score / top * 100.0, 0.0, 100.0) : 0.0;
    if (!lines.empty()) lines += "\n---\n";
    lines += fmt::format("[相关度 {}%] {}: {}", static_cast<int>(percent), hit.entry.intent, hit.entry.summary);
  }
  return lines;
}

}  // namespace

Result<LeaderTurn::DispatchOutcome> LeaderTurn::dispatch_task(const ToolCall& call) {
  auto& agent = rt.agent_;
  const Json& args = call.arguments;
  std::string brief;
  if (const Json* b = member(args, "brief"); b && b->is_string() && !b->get_ref<const std::string&>().empty()) {
    brief = b->get<std::string>();
  } else if (const Json* d = member(args, "description"); d && d->is_string()) {
    brief = d->get<std::string>();
  }
  std::string goal_text = "file_operation";
  if (const Json* g = member(args, "goal_type"); g && g->is_string()) goal_text = g->get<std::string>();
  const agent::GoalType goal = agent::GoalType::from_id(goal_text).value_or(agent::GoalType::FileOperation);
  std::string title;
  if (const Json* t = member(args, "title"); t && t->is_string()) title = std::string(take_chars(text::trim(t->get_ref<const std::string&>()), 60));
  if (title.empty()) title = std::string(take_chars(brief, 40));
  std::string plan_path;
  if (const Json* p = member(args, "plan_path"); p && p->is_string()) plan_path = p->get<std::string>();
  std::optional<std::uint64_t> task_no;
  if (const Json* n = member(args, "task_no"); n && n->is_number_integer() && (n->is_number_unsigned() || n->get<std::int64_t>() >= 0)) task_no = n->get<std::uint64_t>();

  if (brief.empty()) return DispatchOutcome{ToolResult::failure("task_dispatch missing brief parameter"), goal, {}};
  const std::string chain_id = new_uuid_v4();
  if (!agent.exec_tools) return std::unexpected(VelkorError::tool("task_dispatch unavailable: execution resources not configured"));
  if (!agent.exec_client) return std::unexpected(VelkorError::tool("task_dispatch unavailable: LLM not configured"));
  tools::ToolRegistry exec_tools = agent.exec_tools->clone();
  std::shared_ptr<llm::ApiClient> client = agent.exec_client;
  const std::string label = fmt::format("{} ({})", client->model_name(), client->provider_name());
  const std::string tool_text = exec_tools.render_tools_for_prompt();
  const std::string turn_id = agent.session.current_turn_id();

  std::string context = fmt::format("## 执行上下文\n- 任务链ID: {}\n- 链步骤号: 1\n- 来源对话 turn_id: {}\n- 来源 session_id: {}\n", chain_id,
                                    turn_id, agent.session.id);
  std::optional<std::filesystem::path> plan;
  if (!plan_path.empty()) {
    plan = resolve_plan_document(plan_path, rt.services_.plan_root ? rt.services_.plan_root() : std::filesystem::path());
    if (!plan) {
      VLOG_WARN("[dispatch] plan 文件不存在: {}", plan_path);
    } else {
      std::ifstream in(*plan, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (!in) {
        VLOG_WARN("[dispatch] 无法读取计划文档 {}: {}", plan_path, "read failed");
      } else {
        context += fmt::format("\n### 计划文档（分层注入）\n{}\n", extract_focused_plan_context(content.str(), task_no.value_or(0), brief));
      }
      context += fmt::format(
          "\n### 计划文档执行提醒\n你正在执行计划文档中的任务（{}）。\n注意：这份计划是 Leader 传递的**理解文档**，不是必须按步骤执行的指令清单。\n"
          "你应基于[现状理解]和[当前方向]的约束与建议，**自主决策**最佳执行路径。\n完成后按「最终交付要求」输出结构化摘要，并附加 plan_update JSON。\n",
          plan_path);
    }
  }
  if (std::string lessons = lessons_for(rt.services_.database.get(), brief); !lessons.empty()) {
    context += fmt::format("\n### 相关经验\n{}\n", lessons);
  }
  static const agent::PromptServices kNoServices;
  const std::string exec_prompt = agent::prompt::build_exec_prompt(
      agent.prompt_services ? *agent.prompt_services : kNoServices, client->model_name(), client->provider_name(), label, tool_text, goal,
      agent.leader_context.soul, agent.leader_context.relation, agent.config.supports_vision, agent.config.vision_model);
  const std::string task_message = fmt::format("## 任务\n{}\n\n## 参考上下文\n{}", brief, context);
  const std::string key = plan ? fmt::format("{}:{}", plan_path, turn_id) : fmt::format("adhoc:{}:{}", goal_text, turn_id);

  std::unique_ptr<SubTaskRunner> runner;
  if (auto it = rt.exec_pool_.find(key); it != rt.exec_pool_.end()) {
    runner = std::move(it->second);
    rt.exec_pool_.erase(it);
    VLOG_INFO("[ExecPool] 复用 Exec agent (key={}, task={})", key, title);
    runner->prepare_for_next_task(brief, clock);
    if (agent.pause_flag) runner->set_pause_flag(agent.pause_flag);
    if (runner->needs_compress) {
      std::string replies;
      for (std::size_t i = 0; i < runner->turn_replies.size(); ++i) replies += (i ? "\n\n---\n\n" : "") + runner->turn_replies[i];
      const std::string distilled = "## 同 turn 前序任务结果\n\n" + replies;
      runner->session.replace_with_distill(distilled);
      runner->needs_compress = false;
      VLOG_INFO("[ExecPool] 压缩完成: turn_replies={}, compressed={} chars", runner->turn_replies.size(), distilled.size());
    }
  } else {
    VLOG_INFO("[ExecPool] 新建 Exec agent (key={}, task={})", key, title);
    runner = SubTaskRunner::new_free(client, std::move(exec_tools), exec_prompt, brief, clock, rt.services_.config);
    runner->context_window = agent::get_context_window_of(*client, rt.services_.config);
    runner->goal_type = goal;
    for (auto& line : agent::get_warmup_reminders(goal)) runner->reminders.enqueue(std::move(line), 3, agent::ReminderPriority::High, true);
    if (rt.emitter_) runner->set_event_emitter(rt.emitter_);
    runner->is_subtask = true;
    runner->from_task = true;
    if (agent.pause_flag) runner->set_pause_flag(agent.pause_flag);
  }
  runner->media = agent.prompt_services ? agent.prompt_services->media : nullptr;
  runner->task_first_message = runner->session.messages.size();
  runner->session.push_user(task_message);
  runner->source_session_id = agent.session.id;
  runner->source_turn_id = turn_id;

  std::optional<agent::RunGuard> run_guard;
  std::optional<std::string> run_id;
  if (agent.task_runs) {
    std::optional<agent::RunOrigin> origin;
    if (plan) origin = agent::RunOrigin{task_no, plan_path};
    if (auto opened = agent.task_runs->open(title, task_message, goal_text, origin)) {
      run_id = *opened;
      run_guard.emplace(*opened, agent.task_runs, rt.emitter_);
      emit(ev::TaskRuns{agent.task_runs->snapshot()});
    } else {
      VLOG_WARN("[dispatch] task run not recorded: {}", opened.error().to_string());
    }
  }

  const SubTaskContext sub_context{.signals = rt.services_.signals,
                                   .inbox = rt.services_.inbox,
                                   .clock = &clock,
                                   .permissions = rt.tool_permissions_,
                                   .guards = rt.guards_.get(),
                                   .security_guard = rt.security_guard_.get(),
                                   .conversation_id = agent.session.id,
                                   .sensitive = rt.sensitive_.get(),
                                   .database = rt.services_.database.get()};
  Result<SubTaskOutcome> outcome = runner->run_free(run, sub_context);
  // The sub-agent's model calls are calls of this turn: the window counts each one's usage as it comes, and
  // the turn's end tells it the turn's figures, which would otherwise fall back to the leader's calls alone.
  turn_meta().add_usage(runner->turn_meta.input_tokens, runner->turn_meta.output_tokens, runner->turn_meta.cache_hit_tokens);
  sub_task_appends.insert(sub_task_appends.end(), std::make_move_iterator(runner->appended.begin()),
                          std::make_move_iterator(runner->appended.end()));
  runner->appended.clear();
  if (runner->user_terminated) {
    run.request_stop();
    VLOG_INFO("[dispatch] user terminated subtask, stopping the leader run");
  }
  if (!outcome) {
    const std::string text = outcome.error().to_string();
    if (run_guard) run_guard->settle(false, "Executor error: " + text);
    VLOG_WARN("[ExecPool] Executor error，Exec agent 丢弃不回池 (key={})", key);
    return DispatchOutcome{ToolResult::failure(result_text("error", text, std::nullopt, false)), goal, {}};
  }
  runner->turn_replies.push_back(outcome->output);
  const std::uint64_t window = agent::get_context_window_of(*client, rt.services_.config);
  const std::uint64_t usage = runner->session.estimate_token_usage();
  const auto threshold = static_cast<std::uint64_t>(static_cast<double>(window) * 0.85);
  if (usage >= threshold) {
    runner->needs_compress = true;
    VLOG_INFO("[ExecPool] 标记压缩: turn_replies={}, usage={}, threshold={}", runner->turn_replies.size(), usage, threshold);
  }
  if (outcome->success) {
    rt.exec_pool_[key] = std::move(runner);
  } else {
    VLOG_WARN("[ExecPool] 任务失败 (success=false)，Exec agent 丢弃不回池 (key={})", key);
  }
  if (run_guard) run_guard->settle(outcome->success, outcome->output);
  if (!outcome->success && outcome->output.find("安全检查未通过") != std::string::npos) {
    pending_notices.emplace_back(
        "task_dispatch terminated due to consecutive security permission check failures, please re-evaluate the cause and switch "
        "strategy, do not continue using task_dispatch for this task.");
    VLOG_WARN("[dispatch] circuit breaker triggered, leader instructed to switch strategy");
  }
  const std::string text = result_text(outcome->success ? "success" : "failed", outcome->output, run_id, true);
  if (agent.task_runs && rt.emitter_) emit(ev::TaskRuns{agent.task_runs->snapshot()});
  ToolResult result = outcome->success ? ToolResult{.success = true, .output = text, .error = std::nullopt, .exit_code = 0}
                                       : ToolResult{.success = false, .output = std::nullopt, .error = text, .exit_code = std::nullopt};
  return DispatchOutcome{std::move(result), goal, std::move(outcome->steps)};
}

}  // namespace velkor::runtime
