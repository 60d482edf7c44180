#pragma once
// What one run of an agent loop gives back at every one of its endings.

#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.hpp"

namespace velkor::runtime {

struct AgentOutput {
  std::string text;                            // the answer, or why the run stopped
  std::vector<agent::ExecutionStep> steps;     // the run's executed tool calls
  std::optional<std::string> session_json;     // the conversation, where an ending keeps it for a retry
  bool success = false;
};

}  // namespace velkor::runtime
