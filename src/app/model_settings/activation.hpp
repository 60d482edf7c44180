#pragma once
// Putting a model connection into effect: the active settings, the context limit the application works
// with and the activation counter that tells a background discovery whether its findings still apply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/model_settings/settings_error.hpp"

namespace velkor::app {
struct LlamaConfig;
}  // namespace velkor::app

namespace velkor::app::llm_config {

struct ModelSettingsDeps;

// Background discovery of a model's metadata (context window, reasoning efforts, image input), scheduled
// after every change of the active model. The program has none yet: with no discovery installed the
// configured and built-in figures stay what activation found.
class MetadataDiscovery {
 public:
  virtual ~MetadataDiscovery() = default;
  // Returns at once. `generation` is the activation counter the settings were activated under; a job
  // whose generation is no longer current gives up.
  virtual void schedule(const LlamaConfig& settings, std::uint64_t generation, bool check_vision) = 0;
};

// Makes `settings` the active connection: records an explicit `context_window` for the model in the
// configuration file first, then sets the context limit (that window, else the entry's positive window,
// else the built-in table's, else 0) and the window override, raises the activation counter and answers
// its new value. The running agent is not touched.
[[nodiscard]] SettingsResult<std::uint64_t> activate(const ModelSettingsDeps& deps, const LlamaConfig& settings,
                                                                 std::optional<std::uint64_t> context_window);

// The two halves of activate, for a caller that must write every file before it switches the running
// agent: the window's record in the file, then the runtime's settings.
[[nodiscard]] SettingsResult<void> store_context_window(const ModelSettingsDeps& deps,
                                                                  const LlamaConfig& settings,
                                                                  std::optional<std::uint64_t> context_window);
[[nodiscard]] SettingsResult<std::uint64_t> install_activation(const ModelSettingsDeps& deps,
                                                                         const LlamaConfig& settings,
                                                                         std::optional<std::uint64_t> context_window);

}  // namespace velkor::app::llm_config
