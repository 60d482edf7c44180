// The leader's two workflow tools, handled by the loop itself against the runtime's workflow engine.

#include <fmt/format.h>

#include "runtime/leader_turn.hpp"
#include "utils/log.hpp"

namespace velkor::runtime {

namespace {

constexpr std::string_view kStopMarker = "\n\n[用户已终止此工作流的执行]";

}  // namespace

Result<ToolResult> LeaderTurn::run_workflow_tool(const ToolCall& call) {
  const bool run = call.name == "workflow_run";
  const Json& args = call.arguments;
  const auto id_it = args.is_object() ? args.find("id") : args.end();
  if (id_it == args.end() || !id_it->is_string()) {
    return std::unexpected(VelkorError::agent(run ? "workflow_run: missing id" : "workflow_validate: missing id"));
  }
  const std::string id = id_it->get<std::string>();
  WorkflowEngine* engine = rt.services_.workflow_engine.get();
  if (engine == nullptr) return std::unexpected(VelkorError::agent("workflow_engine not injected"));
  if (Status refreshed = engine->refresh(); !refreshed) {
    VLOG_WARN("{} 热刷新失败: {}", call.name, refreshed.error().to_string());
  }
  auto& agent = rt.agent_;

  if (!run) {
    auto report = engine->validate(id, agent.tools.get_schemas());
    if (!report) return std::unexpected(VelkorError::agent(fmt::format("Workflow '{}' not found", id)));
    const Json answer = {{"passed", report->passed}, {"errors", report->errors}, {"warnings", report->warnings}};
    return ToolResult{.success = true, .output = answer.dump(), .error = std::nullopt, .exit_code = 0};
  }

  std::optional<Json> inputs;
  if (auto it = args.find("inputs"); it != args.end() && it->is_object()) inputs = *it;
  std::string resolved = id;
  const std::vector<std::string> ids = engine->list_ids();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    std::vector<std::string> candidates;
    for (const auto& candidate : ids) {
      if (candidate.find(id) != std::string::npos) candidates.push_back(candidate);
    }
    if (candidates.size() == 1) resolved = candidates.front();
    if (candidates.size() > 1) {
      std::string list;
      for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", " : "") + candidates[i];
      return std::unexpected(
          VelkorError::agent(fmt::format("workflow_run: ambiguous id '{}' matches {} workflows: {}", id, candidates.size(), list)));
    }
  }

  auto lent_tools = std::make_shared<const tools::ToolRegistry>(agent.tools.clone());
  engine->lend(rt.llm_, lent_tools, agent.client_factory ? &*agent.client_factory : nullptr);
  WorkflowToolRunner runner = [tools = lent_tools, &cancel = cancel](const std::string& tool,
                                                                     const Json& arguments) -> std::expected<std::string, std::string> {
    tools::ToolOutcome outcome = tools->execute(tool, arguments, tools::ToolRun{.stop = cancel.token(), .execution_owner = std::nullopt});
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*outcome).into_exec_result();
  };
  Result<std::string> summary = engine->execute(resolved, std::move(inputs), std::move(runner), emitter(), rt.config_.mode);
  const bool user_stopped = engine->take_user_cancelled();
  ToolResult result = summary ? ToolResult{.success = true, .output = *summary, .error = std::nullopt, .exit_code = std::nullopt}
                              : ToolResult::failure(summary.error().to_string());
  if (user_stopped) {
    result.output = result.output.value_or("") + std::string(kStopMarker);
    pending_notices.emplace_back("用户已终止工作流的执行。请直接向用户报告结果并结束当前任务，不要重新调用 workflow_run。");
    emit(agent::events::HudUpdate{"工作流已由用户终止", "warning", std::nullopt});
  }
  return result;
}

}  // namespace velkor::runtime
