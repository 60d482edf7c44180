#pragma once
// The kept leader conversation's id, read as the pieces beside the run service read it: through the live
// agents (none while no leader holds a conversation).

#include <optional>
#include <string>

#include "app/run/live_agents.hpp"
#include "runtime/runtime.hpp"

namespace velkor::testing {

inline std::optional<std::string> leader_conversation_id(app::run::LiveAgents& agents) {
  std::optional<std::string> id;
  (void)agents.with_leader([&](runtime::Runtime& leader) { id = leader.session().id; });
  return id;
}

}  // namespace velkor::testing
