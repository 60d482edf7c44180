/*
 * Maps the workflow id a call gives to a stored one, and turns a run's outcome into the tool
 * result the model reads. Neither step keeps state: the caller passes in the stored ids and the
 * notice list. A failed run's error goes through failure_text first, and a user stop is then added
 * on top of either outcome.
 */
#include "runtime/workflow_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/events.hpp"
#include "core/bounded_json.hpp"

namespace velkor::runtime {

std::expected<std::string, std::string> resolve_workflow_id(const std::string& id, const std::vector<std::string>& stored) {
  // An exact match must win before the substring search: with "build" and "build-docs" stored,
  // "build" would otherwise count as ambiguous.
  if (std::find(stored.begin(), stored.end(), id) != stored.end()) return id;
  std::vector<std::string> candidates;
  for (const auto& candidate : stored) {
    // Case-sensitive. An empty id is contained in every stored id, so it resolves only when
    // exactly one is stored.
    if (candidate.find(id) != std::string::npos) candidates.push_back(candidate);
  }
  if (candidates.empty()) return id;
  if (candidates.size() == 1) return candidates.front();
  std::string list;
  for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", " : "") + candidates[i];
  return std::unexpected(fmt::format("workflow_run: ambiguous id '{}' matches {} workflows: {}", id, candidates.size(), list));
}

namespace {

// The text of a failed run, its failing step's error passed through `scan`: the run's failure object
// ({"failed":true,"error":...}) ends the text.
std::string failure_text(const VelkorError& error, const OutsideTextScan& scan) {
  std::string text = error.to_string();
  if (!scan) return text;
  const auto at = text.find(R"({"failed":true,)");
  if (at == std::string::npos) return text;
  auto failure = parse_json(std::string_view(text).substr(at));
  if (!failure || !failure->is_object()) return text;
  const auto step_error = failure->find("error");
  if (step_error == failure->end() || !step_error->is_string()) return text;
  *step_error = scan(step_error->get<std::string>());
  text.resize(at);
  // Serialising again escapes quotes and line breaks in the scanned text, so the tail stays valid
  // JSON.
  text += dump_compact(*failure);
  return text;
}

}  // namespace

ToolResult workflow_run_result(Result<std::string> summary, bool user_stopped, std::vector<std::string>& notices,
                               agent::EventEmitter* emitter, const OutsideTextScan& scan) {
  ToolResult result = summary ? ToolResult{.success = true, .output = std::move(*summary), .error = std::nullopt, .exit_code = std::nullopt}
                              : ToolResult::failure(failure_text(summary.error(), scan));
  // A stop leaves `success` as the run set it; only the output grows, starting from empty text if
  // there was none.
  if (user_stopped) {
    result.output = result.output.value_or("") + "\n\n[用户已终止此工作流的执行]";
    notices.emplace_back("用户已终止工作流的执行。请直接向用户报告结果并结束当前任务，不要重新调用 workflow_run。");
    if (emitter != nullptr) emitter->emit(agent::events::HudUpdate{"工作流已由用户终止", "warning", std::nullopt});
  }
  return result;
}

}  // namespace velkor::runtime
