#pragma once
// A finished leader turn as a memory entry, so memory search and the session views find it later.

#include <string>

#include <vector>

#include "agent/agent_state.hpp"
#include "session/session.hpp"
#include "store/memory_entry.hpp"

namespace velkor::store {
class Database;
}

namespace velkor::app::run {

// "leader-{first 8 characters of the session id}-{turn id}-000": the same turn of the same session
// always gets the same id, so storing it again replaces the row.
std::string leader_turn_entry_id(const session::Session& session);

// The entry of kind conversation for the leader: the whole texts, the intent cut to 100 characters and the
// summary to 300, one persisted step per tool call of the turn and the tools it used, each named once.
memory::MemoryEntry leader_turn_entry(const session::Session& session, const std::string& message,
                                      const std::string& answer, bool success,
                                      const std::vector<agent::ExecutionStep>& steps = {});

// Stores the entry; a failure is logged, never reported.
void store_leader_turn(store::Database& db, const memory::MemoryEntry& entry);

}  // namespace velkor::app::run
