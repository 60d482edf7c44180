#pragma once
// The inputs a session's system prompt and tool list were built from, kept beside the prompt so that the
// agent can tell whether the cached prefix still fits and keep it byte-identical across requests.
// Held in memory only; copied with the session.

#include <optional>
#include <string>
#include <vector>

#include "core/model_types.hpp"

namespace velkor::session {

struct PromptSnapshot {
  std::string system_prompt;
  std::vector<ToolDefinition> tools;
  std::string provider;
  std::string model;
  std::string mode;  // "leader", "workflow" or "custom"
  std::string tenets;
  std::optional<std::string> project;
  std::optional<std::string> custom_agent;
  std::optional<std::string> vision_model;
  bool vision = false;

  bool operator==(const PromptSnapshot&) const = default;
};

}  // namespace velkor::session
