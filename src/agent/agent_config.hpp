#pragma once
// The settings of one agent loop and the leader's identity input to its system prompt.

#include <cstdint>
#include <optional>
#include <string>

#include "agent/relation.hpp"

namespace velkor::llm {
class ProviderRegistry;
}

namespace velkor::agent {

// Hook scripts of an agent, one optional script path per hook point.
struct HookConfig {
  std::optional<std::string> pre_tool_call;
  std::optional<std::string> post_tool_call;
  std::optional<std::string> session_start;
  std::optional<std::string> session_end;

  bool any() const { return pre_tool_call || post_tool_call || session_start || session_end; }
  bool operator==(const HookConfig&) const = default;
};

inline constexpr std::uint64_t kDefaultMaxIterations = 1000;
inline constexpr double kDefaultForceThreshold = 0.5;

struct AgentConfig {
  std::string model;
  std::string provider;
  HookConfig hooks;
  std::optional<std::string> vision_model;
  std::uint64_t max_iterations = kDefaultMaxIterations;
  double force_threshold = kDefaultForceThreshold;
  bool file_access = true;
  bool web_search = true;
  bool system_automation = false;
  bool supports_vision = false;
  // Filled by the runtime builder for the model layer; the agent core does not read them.
  std::optional<std::string> reasoning_effort;
  bool streaming = true;
  // Whether the model hears sound through its wire protocol (set by the runtime from its client and the
  // model configuration); the request then carries audio parts instead of saved files.
  bool supports_audio = false;

  // Model and provider from the built-in providers: the default model of "minimax", else of "deepseek".
  // A table without either is a broken build; the program stops with "builtin registry missing deepseek
  // provider".
  static AgentConfig defaults();
  static AgentConfig defaults(const llm::ProviderRegistry& providers);

  bool operator==(const AgentConfig&) const = default;
};

// The leader's identity: its soul text and the relation identity.
struct LeaderContext {
  std::string soul;
  std::optional<RelationConfig> relation;
  bool operator==(const LeaderContext&) const = default;
};

}  // namespace velkor::agent
