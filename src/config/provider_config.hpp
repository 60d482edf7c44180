#pragma once
// One provider segment of the model configuration and the model entries it offers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_oauth.hpp"
#include "core/model_types.hpp"

namespace velkor::config {

// Options of the responses protocol for one model (a model entry's `responses` table).
struct ResponseOptions {
  std::optional<bool> store;
  bool developer_role = false;
  std::optional<std::string> tool_namespace;
  bool require_completed = false;
  std::vector<std::string> forbidden_fields;

  bool operator==(const ResponseOptions&) const = default;
};

// How an entry came into the file: from the provider's model list, or added by the user.
enum class ModelSource : std::uint8_t { Auto, Manual };
std::string_view model_source_id(ModelSource s);  // "auto", "manual"

struct ModelEntry {
  std::string id;
  std::optional<TransportKind> transport;  // absent: the segment's built-in provider decides
  std::optional<ResponseOptions> responses;
  std::vector<std::string> alias;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  bool supports_streaming = true;
  bool supports_vision = false;
  bool supports_audio = false;
  bool supports_image_generation = false;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::string> default_effort;
  std::optional<double> cost_per_million_in;
  std::optional<double> cost_per_million_out;
  ModelSource source = ModelSource::Auto;
  std::optional<std::string> context_window_source;  // "user": a figure discovery leaves alone

  bool operator==(const ModelEntry&) const = default;
};

inline constexpr std::uint64_t kDefaultSegmentTimeoutSecs = 300;

struct ProviderConfig {
  std::string name;
  ProviderKind provider_type = ProviderKind::Custom;
  std::string api_key;  // after loading: the key used on requests (stored forms resolved)
  std::string base_url;
  std::string auth_header;
  std::string auth_prefix;
  std::uint64_t timeout_secs = kDefaultSegmentTimeoutSecs;
  std::vector<ModelEntry> models;
  std::optional<std::string> reasoning_effort;
  std::map<std::string, std::string> extra_headers;  // sorted by name
  std::optional<ProviderOAuth> oauth;

  bool operator==(const ProviderConfig&) const = default;
};

}  // namespace velkor::config
