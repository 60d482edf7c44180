/*
 * Answers which configured model or segment serves a purpose, reading either a registry the caller
 * passes or the snapshot of a ConfigSource. Lookups of one model inside one segment go through
 * entry_in. A registry that did not load is treated as having nothing configured, while a complete
 * generation binding or a search source that cannot be used comes back as an error text for the
 * user. The only state kept here is the output-limit memo, whose answers are dropped when the
 * snapshot's generation or stamps change.
 */
#include "config/capability_resolution.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "config/config_loader.hpp"
#include "config/config_source.hpp"
#include "config/env_fallback.hpp"
#include "core/texts.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

// Null when that segment has no such model, even if another segment offers it. The pointer is
// borrowed, so use it only while the registry or its snapshot is held.
const ModelEntry* entry_in(const ModelRegistry& registry, std::string_view provider, std::string_view model_id) {
  auto found = registry.find_model_for_provider(provider, model_id);
  return found ? found->model : nullptr;
}

}  // namespace

std::string_view generation_kind_display(GenerationKind kind) {
  return text_pattern(kind == GenerationKind::Image ? TextCode::GenerationImage : TextCode::GenerationVideo);
}

bool resolve_capability(const ModelRegistry& registry, const std::optional<std::string>& provider,
                        std::string_view model, bool unknown_answer, ModelFlag flag) {
  // This test comes before the provider test, so an unconfigured model gets unknown_answer even
  // without a provider. With unknown_answer true and no provider, an unconfigured model yields
  // true and a configured one false.
  if (registry.find_model_candidates(model).empty()) return unknown_answer;
  if (!provider || provider->empty()) return false;
  const ModelEntry* entry = entry_in(registry, *provider, model);
  return entry != nullptr && entry->*flag;
}

std::optional<std::string> resolve_vision_provider(const std::shared_ptr<const ConfigSource>& source) {
  const auto snapshot = snapshot_of(source);
  const auto& registry = snapshot->registry;
  if (!registry) return std::nullopt;
  const auto& caps = registry->capabilities;
  // Both halves of the binding are needed here, whereas resolve_vision_strategy_for accepts a
  // vision model that has no provider.
  if (caps.vision.empty() || caps.vision_provider.empty()) return std::nullopt;
  return caps.vision_provider;
}

// An explicit vision binding wins and is returned without checking that the model still exists.
// Only without one is the main model considered, and then its entry in the bound segment must
// carry supports_vision.
VisionStrategy resolve_vision_strategy_for(const ModelRegistry& registry) {
  if (!registry.capabilities.vision.empty()) return VisionCapability{registry.capabilities.vision};
  auto binding = registry.resolve_main_binding();
  if (!binding) return VisionUnavailable{};
  if (registry.find_model_candidates(binding->model).empty() || binding->provider.empty()) return VisionUnavailable{};
  const ModelEntry* entry = entry_in(registry, binding->provider, binding->model);
  if (entry != nullptr && entry->supports_vision) return VisionMain{};
  return VisionUnavailable{};
}

VisionStrategy resolve_vision_strategy(const std::shared_ptr<const ConfigSource>& source) {
  const auto snapshot = snapshot_of(source);
  const auto& registry = snapshot->registry;
  if (!registry) {
    VLOG_WARN("resolve_vision_strategy: load_registry failed: {}", registry.error().to_string());
    return VisionUnavailable{};
  }
  return resolve_vision_strategy_for(*registry);
}

[[nodiscard]] std::expected<std::optional<GenerationBinding>, std::string> resolve_generation_binding(const ModelRegistry& registry,
                                                                                        GenerationKind kind) {
  const auto& caps = registry.capabilities;
  const std::string& model = kind == GenerationKind::Image ? caps.image_generation : caps.video_generation;
  const std::string& provider =
      kind == GenerationKind::Image ? caps.image_generation_provider : caps.video_generation_provider;
  // A half-filled binding counts as unbound, not as an error. Only a complete one whose entry has
  // vanished produces the text below.
  if (model.empty() || provider.empty()) return std::nullopt;
  if (entry_in(registry, provider, model) != nullptr) return GenerationBinding{model, provider};
  const auto display = generation_kind_display(kind);
  return std::unexpected(render(TextCode::GenerationBindingGone, {display, provider, model, display}));
}

// The checks run from unbound to missing segment, wrong kind and missing key, so the user is told
// the first obstacle. A name or key of white space alone counts as empty.
[[nodiscard]] std::expected<std::optional<SearchSourceBinding>, std::string> resolve_search_source_binding(
    const ModelRegistry& registry) {
  const std::string name(trim_white_space(registry.capabilities.web_search_source));
  if (name.empty()) return std::nullopt;
  const ProviderConfig* segment = registry.provider_named(name);
  if (segment == nullptr) {
    return std::unexpected(render(TextCode::SearchSourceGone, {name}));
  }
  if (segment->provider_type != ProviderKind::DeepSeek) {
    return std::unexpected(render(TextCode::SearchSourceWrongKind, {name, segment->provider_type.id()}));
  }
  const std::string key(trim_white_space(segment->api_key));
  if (key.empty()) return std::unexpected(render(TextCode::SearchSourceNoKey, {name}));
  std::string_view base = trim_white_space(segment->base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return SearchSourceBinding{name, key, base.empty() ? std::string(kDeepseekDefaultBaseUrl) : std::string(base)};
}

[[nodiscard]] std::expected<std::optional<SearchSourceBinding>, std::string> resolve_search_source_binding_from_disk(
    const std::shared_ptr<const ConfigSource>& source) {
  const auto snapshot = snapshot_of(source);
  const auto& registry = snapshot->registry;
  if (!registry) {
    VLOG_WARN("resolve_search_source_binding: load_registry failed: {}", registry.error().to_string());
    // A failed load looks the same to the caller as an unbound source; only the log tells them
    // apart.
    return std::nullopt;
  }
  return resolve_search_source_binding(*registry);
}

// The reading starts out empty, so it differs from the first snapshot's and the first call always
// stores one.
struct OutputLimitMemoState {
  // The reading the answers came from: the source's snapshot generation (0 without a source) and the
  // candidates' stamps (none without a source).
  std::optional<std::pair<std::uint64_t, std::vector<CandidateStamp>>> reading;
  // Keyed by provider and model. A missing provider and an empty one are separate keys, though
  // both answer with nothing.
  std::map<std::pair<std::optional<std::string>, std::string>, std::optional<std::uint32_t>> answers;
};

namespace {

std::optional<std::uint32_t> compute_output_limit(const ConfigSnapshot& snapshot, std::string_view model,
                                                  const std::optional<std::string>& provider) {
  const auto& registry = snapshot.registry;
  if (!registry || !provider || provider->empty()) return std::nullopt;
  const ModelEntry* entry = entry_in(*registry, *provider, model);
  return entry != nullptr ? entry->max_tokens : std::nullopt;
}

}  // namespace

struct OutputLimitMemo::Impl {
  Locked<OutputLimitMemoState> state;
};

OutputLimitMemo::OutputLimitMemo() : impl_(std::make_unique<Impl>()) {}
OutputLimitMemo::~OutputLimitMemo() = default;

std::optional<std::uint32_t> resolve_max_output_tokens(std::string_view model,
                                                       const std::optional<std::string>& provider,
                                                       const std::shared_ptr<const ConfigSource>& source) {
  return compute_output_limit(*snapshot_of(source), model, provider);
}

std::optional<std::uint32_t> resolve_max_output_tokens(std::string_view model,
                                                       const std::optional<std::string>& provider,
                                                       OutputLimitMemo& output_memo,
                                                       const std::shared_ptr<const ConfigSource>& source) {
  auto memo = output_memo.impl_->state.lock_checked();
  // Without the lock the question is still answered, just not remembered.
  if (!memo) return resolve_max_output_tokens(model, provider, source);
  // Held across the load: concurrent callers wait instead of parsing the file in parallel.
  auto& m = **memo;
  // The source's snapshot is the reading the remembered answers hold for; without a source there is none.
  const std::shared_ptr<const ConfigSnapshot> snapshot = snapshot_of(source);
  auto reading = std::pair{snapshot->generation, snapshot->stamps};
  // A changed reading discards the answers of all models at once: after generation 3 gives way to
  // 4, nothing computed under 3 is returned.
  if (reading != m.reading) {
    m.reading = std::move(reading);
    m.answers.clear();
  }
  auto key = std::pair{provider, std::string(model)};
  if (auto it = m.answers.find(key); it != m.answers.end()) return it->second;
  // Computed from the same snapshot whose reading was compared above. Fetching the snapshot again
  // here could file an answer from a newer configuration under the older reading.
  const auto answer = compute_output_limit(*snapshot, model, provider);
  // Empty answers are remembered too, so a model without a limit is not looked up again under this
  // reading.
  m.answers.emplace(std::move(key), answer);
  return answer;
}

}  // namespace velkor::config
