#pragma once
// Which configured model serves a purpose other than the main conversation: image understanding, image
// and video generation, the web-search source, and the output-token limit of a model.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/model_registry.hpp"

namespace velkor::config {

class ConfigSource;

enum class GenerationKind : std::uint8_t { Image, Video };
std::string_view generation_kind_display(GenerationKind kind);  // "图片生成", "视频生成"

struct GenerationBinding {
  std::string model;
  std::string provider;
  bool operator==(const GenerationBinding&) const = default;
};

struct SearchSourceBinding {
  std::string provider;
  std::string api_key;   // trimmed
  std::string base_url;  // trimmed, without trailing "/"
  bool operator==(const SearchSourceBinding&) const = default;
};

// How images are handled: the main model reads them, a separate vision model does, or nothing can.
struct VisionMain {
  bool operator==(const VisionMain&) const = default;
};
struct VisionCapability {
  std::string model;
  bool operator==(const VisionCapability&) const = default;
};
struct VisionUnavailable {
  bool operator==(const VisionUnavailable&) const = default;
};
using VisionStrategy = std::variant<VisionMain, VisionCapability, VisionUnavailable>;

// What the settings page is shown of the choice: the strategy ("main", "capability" or "none"), the model
// and segment that read images (empty when none does) and the leader's model.
struct VisionResolution {
  std::string strategy;
  std::string model;
  std::string provider;
  std::string leader_model;
};

// A model-entry flag resolve_capability can read.
using ModelFlag = bool ModelEntry::*;

// Whether the model has the capability: `unknown_answer` when the configuration does not name the model,
// false without a segment name, else the flag of that segment's entry (aliases do not count there).
bool resolve_capability(const ModelRegistry& registry, const std::optional<std::string>& provider,
                        std::string_view model, bool unknown_answer, ModelFlag flag);

// The operations without a registry read the source's snapshot; without a source there is no
// configuration (as for a registry that did not load).
std::optional<std::string> resolve_vision_provider(const std::shared_ptr<const ConfigSource>& source);
VisionStrategy resolve_vision_strategy(const std::shared_ptr<const ConfigSource>& source);
VisionStrategy resolve_vision_strategy_for(const ModelRegistry& registry);

// Nothing when the kind is unbound; a text for the user when the binding names a vanished model.
[[nodiscard]] std::expected<std::optional<GenerationBinding>, std::string> resolve_generation_binding(const ModelRegistry& registry,
                                                                                        GenerationKind kind);

[[nodiscard]] std::expected<std::optional<SearchSourceBinding>, std::string> resolve_search_source_binding(
    const ModelRegistry& registry);
[[nodiscard]] std::expected<std::optional<SearchSourceBinding>, std::string> resolve_search_source_binding_from_disk(
    const std::shared_ptr<const ConfigSource>& source);

// What resolve_max_output_tokens remembers: its answers while the configuration keeps its reading.
// One per application, held by its services; tests build their own.
class OutputLimitMemo {
 public:
  OutputLimitMemo();
  ~OutputLimitMemo();
  OutputLimitMemo(const OutputLimitMemo&) = delete;
  OutputLimitMemo& operator=(const OutputLimitMemo&) = delete;

  friend std::optional<std::uint32_t> resolve_max_output_tokens(std::string_view model,
                                                                const std::optional<std::string>& provider,
                                                                OutputLimitMemo& memo,
                                                                const std::shared_ptr<const ConfigSource>& source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The `max_tokens` of the model's entry in the named segment; memoised per reading of the configuration
// (the source's snapshot) in `memo`; none without a source.
std::optional<std::uint32_t> resolve_max_output_tokens(std::string_view model,
                                                       const std::optional<std::string>& provider,
                                                       const std::shared_ptr<const ConfigSource>& source);
std::optional<std::uint32_t> resolve_max_output_tokens(std::string_view model,
                                                       const std::optional<std::string>& provider,
                                                       OutputLimitMemo& memo,
                                                       const std::shared_ptr<const ConfigSource>& source);

}  // namespace velkor::config
