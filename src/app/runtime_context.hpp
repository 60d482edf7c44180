#pragma once
// The state of the active model connection that the run service, the model-settings rules and the
// enhanced mode share (each under its one lock).

#include <cstdint>
#include <optional>

#include "core/tool_permissions.hpp"
#include "app/llama_config.hpp"
#include "app/metadata_tasks.hpp"
#include "app/pending_services.hpp"

namespace velkor::shell {

// The active model connection and the agents built from it.
struct RuntimeContext {
  std::optional<LlamaConfig> llama_config;
  std::optional<LeaderRuntime> leader_runtime;
  std::optional<WorkflowAgent> workflow_agent;
  MetadataTasks metadata_tasks;
  // The window the user gave with the last activation; while set, discovered windows do not replace the
  // context limit.
  std::optional<std::uint64_t> context_window;
  // Raised by every activation of a model connection.
  std::uint64_t activation_counter = 0;
  // Tokens the active model accepts; 0 when none is known.
  std::uint64_t context_limit = 0;
  double refine_force_threshold = kDefaultRefineForceThreshold;
  ToolPermissions tool_permissions;

  static constexpr double kDefaultRefineForceThreshold = 0.5;
};

}  // namespace velkor::shell
