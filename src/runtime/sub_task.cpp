/*
 * Builds sub-agent runners, readies them for reuse and turns a finished task into a memory entry.
 * A runner comes from new_free(), and prepare_for_next_task() resets its per-task state while its
 * conversation goes on. learn_from_sub_task() walks the session from the task's first message and
 * pairs each tool call with its answer through find_tool_result().
 */
#include "runtime/sub_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "config/config_source.hpp"
#include "llm/client.hpp"
#include "memory/entry_build.hpp"
#include "store/memory.hpp"
#include "utils/log.hpp"

namespace velkor::runtime {

namespace {

// Answers false whenever the configuration leaves the question open: no registry, an unknown
// model, an empty provider name, or a provider segment that does not list the model.
bool model_supports_vision(std::string_view model, std::string_view provider,
                           const std::shared_ptr<const config::ConfigSource>& config) {
  const auto snapshot = config::snapshot_of(config);
  const auto& registry = snapshot->registry;
  if (!registry || registry->find_model_candidates(model).empty() || provider.empty()) return false;
  for (const auto& segment : registry->providers) {
    if (segment.name != provider) continue;
    for (const auto& entry : segment.models) {
      if (entry.id == model) return entry.supports_vision;
    }
    return false;  // only the first segment of that name counts
  }
  return false;
}

}  // namespace

std::unique_ptr<SubTaskRunner> SubTaskRunner::new_free(std::shared_ptr<llm::ApiClient> client, tools::ToolRegistry tools,
                                                       std::string system_prompt, std::string task, const Clock& clock,
                                                       const std::shared_ptr<const config::ConfigSource>& config) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SubTaskRunner> runner(new SubTaskRunner());
  // Has to come before `client` is moved into the runner, as it reads the model and provider names
  // from it.
  runner->supports_vision = model_supports_vision(client->model_name(), client->provider_name(), config);
  runner->client = std::move(client);
  runner->tools = std::move(tools);
  runner->session = session::Session::create();
  runner->system_prompt = std::move(system_prompt);
  runner->task = std::move(task);
  // Clamped at zero, since a negative time would turn into a huge unsigned number.
  runner->turn_meta.started_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_ms(clock), 0));
  runner->task_started_at = clock.now();
  return runner;
}

// The session, the cached prompt and tools, and the tool_calls count carry over, so a later task's
// limit message counts the calls of earlier tasks too.
void SubTaskRunner::prepare_for_next_task(std::string next, const Clock& clock) {
  task = std::move(next);
  task_started_at = clock.now();
  security_denials = 0;
  iteration_warning_level = 0;
  pending_notices.clear();
  user_terminated = false;
}

// `from` should be the index of the message that holds the call. Say messages 1 and 3 both call
// call_0 and message 2 has a result: from 1 the search returns message 2's content, and without
// that result it stops at message 3 with nothing. Starting before message 1 would let the call
// itself end the search.
std::optional<std::string> SubTaskRunner::find_tool_result(std::string_view call_id, std::size_t from) const {
  const auto& messages = session.messages;
  for (std::size_t i = from; i < messages.size(); ++i) {
    for (const auto& block : messages[i].content) {
      if (const auto* result = block.get_if<session::ContentBlock::ToolResult>(); result && result->tool_call_id == call_id) {
        return result->content;
      }
      if (const auto* use = block.get_if<session::ContentBlock::ToolUse>(); use && i > from && use->id == call_id) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

void learn_from_sub_task(const SubTaskRunner& runner, const std::string& result_text, bool success, store::Database* database) {
  std::vector<memory::PersistedStep> steps;
  std::vector<std::string> tool_names;
  const auto& messages = runner.session.messages;
  // The start is clamped to the session's size, so a start index past the end records no steps.
  for (std::size_t i = std::min(runner.task_first_message, messages.size()); i < messages.size(); ++i) {
    for (const auto& block : messages[i].content) {
      const auto* use = block.get_if<session::ContentBlock::ToolUse>();
      if (use == nullptr) continue;
      // Keeps each tool name once, in the order of first use.
      if (std::find(tool_names.begin(), tool_names.end(), use->name) == tool_names.end()) tool_names.push_back(use->name);
      const std::optional<std::string> result = runner.find_tool_result(use->id, i);
      steps.push_back(memory::make_persisted_step(use->name, use->input.value(), result, result.has_value(), std::nullopt));
    }
  }
  if (steps.empty()) {
    VLOG_DEBUG("learn_from_success: skipped (no tool calls)");
    return;
  }
  if (database == nullptr) return;
  const std::size_t count = steps.size();
  // The task-trace entry every run's steps make (its id, tags by outcome and tool family, summary of the
  // step results), with the task and its ending as the request and the answer.
  memory::MemoryEntry entry = memory::entry_from_exec_steps(
      runner.session.id, runner.session.id, runner.tool_calls, steps, tool_names, success, std::nullopt,
      runner.goal_type ? std::optional<std::string>(std::string(runner.goal_type->id())) : std::nullopt, std::nullopt);
  entry.intent = memory::truncate(runner.task, 100);
  entry.user_message = memory::truncate(runner.task, 2000);
  entry.assistant_message = memory::truncate(result_text, 2000);
  // A failed insert is logged and goes no further: the task's outcome does not depend on its
  // memory entry.
  if (Status stored = store::insert_entry(*database, entry); !stored) {
    VLOG_WARN("Failed to save exec success entry {} ({} steps): {}", entry.id, count, stored.error().to_string());
    return;
  }
  VLOG_INFO("learn_from_success: recorded {} tool steps from session {} (entry {})", count, entry.session_id, entry.id);
}

}  // namespace velkor::runtime
