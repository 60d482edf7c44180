/*
 * Builds the memory entry of a finished leader turn without touching the database and inserts it
 * in a separate call, so the run service can build under the agents' lock and write on another
 * thread.
 */
#include "app/run/persist_turn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "memory/entry_build.hpp"

#include "store/memory.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::run {

std::string leader_turn_entry_id(const session::Session& session) {
  // Session id "3f2a9c41-77" with turn id 7 gives "leader-3f2a9c41-7-000"; the turn id is read
  // now, so build the entry before the session's next turn begins.
  return fmt::format("leader-{}-{}-000", take_chars(session.id, 8), session.current_turn_id());
}

memory::MemoryEntry leader_turn_entry(const session::Session& session, const std::string& message,
                                      const std::string& answer, bool success,
                                      const std::vector<agent::ExecutionStep>& steps) {
  auto entry = memory::MemoryEntry::create(leader_turn_entry_id(session), session.id, session.current_turn_id(),
                                           memory::AgentType::Leader, memory::MemoryKind::Conversation);
  entry.intent = std::string(take_chars(message, 100));
  entry.summary = std::string(take_chars(answer, 300));
  entry.user_message = message;
  entry.assistant_message = answer;
  entry.success = success;
  // The session views count a conversation's tool calls from these steps.
  for (const auto& step : steps) {
    std::optional<std::string> result;
    // A step without a result stays nullopt, distinct from an empty output; a failed one keeps its
    // error text instead.
    if (step.result) result = step.result->success ? step.result->output : step.result->error;
    entry.execution_steps.push_back(memory::make_persisted_step(step.tool, step.arguments, result,
                                                                step.status == agent::ExecutionStep::Status::Completed,
                                                                std::nullopt));
    // Keeps first-use order: calls read, write, read give [read, write].
    if (std::find(entry.tools_used.begin(), entry.tools_used.end(), step.tool) == entry.tools_used.end()) {
      entry.tools_used.push_back(step.tool);
    }
  }
  return entry;
}

// Reads the entry alone, not the session, which may have moved on by the time this runs.
void store_leader_turn(store::Database& db, const memory::MemoryEntry& entry) {
  if (auto stored = store::insert_entry(db, entry); !stored) {
    VLOG_WARN("persist_leader_turn: insert entry {} failed: {}", entry.id, stored.error().to_string());
    return;
  }
  VLOG_INFO("persist_leader_turn: entry {} persisted", entry.id);
}

}  // namespace velkor::app::run
