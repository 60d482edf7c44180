#pragma once
// The active model connection, as its owner (model_state.hpp) keeps it and answers copies of it. It holds
// values only: the agents built from the connection belong to the run service (run/live_agents.hpp).

#include <cstdint>
#include <optional>

#include "app/llama_config.hpp"

namespace velkor::app {

struct ModelConnection {
  std::optional<LlamaConfig> llama_config;
  // The window the user gave with the last activation; while set, discovered windows do not replace the
  // context limit.
  std::optional<std::uint64_t> context_window;
  // Raised by every activation of a model connection.
  std::uint64_t activation_counter = 0;
  // Tokens the active model accepts; 0 when none is known.
  std::uint64_t context_limit = 0;
  double refine_force_threshold = kDefaultRefineForceThreshold;

  static constexpr double kDefaultRefineForceThreshold = 0.5;
};

}  // namespace velkor::app
