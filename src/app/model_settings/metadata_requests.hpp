#pragma once
// The two requests a model-metadata discovery makes of a provider: its model list for one model's window
// and reasoning efforts, and a one-pixel image request to learn whether the model reads images. Both are
// blocking, bounded by their time-outs, and report no failure: it is logged (never with the key) and gives
// no answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace velkor::app::llm_config {

struct ModelApiMetadata {
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::string> default_effort;
  bool operator==(const ModelApiMetadata&) const = default;
};

// Where the two requests go and how they authenticate.
struct ProviderEndpoint {
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string auth_header;
  std::string auth_prefix;
  // Sent after the credential header, but one named as it.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Where the provider lists its models; empty: <base>/models.
  std::string models_url;
};

struct MetadataRequestLimits {
  std::chrono::milliseconds list{15'000};
  std::chrono::milliseconds probe{10'000};
};

// Strings of an array in order (others skipped), a single string as a list of one, anything else nothing.
std::vector<std::string> efforts_from_array(const Json* value);

// The model's object in a model-list answer (the arrays "data", "models", "model_list", the root itself, or
// the root member keyed by the lower-cased id; names compared ignoring case) as metadata; none otherwise.
std::optional<ModelApiMetadata> model_metadata_in(const Json& body, std::string_view model);

// GET the endpoint's models_url, else <base>/models, and its following pages until one holds the model.
std::optional<ModelApiMetadata> query_model_metadata_from_api(const ProviderEndpoint& endpoint,
                                                              const MetadataRequestLimits& limits = {});

// POST <base>/chat/completions with the pixel: true when the provider accepted it (2xx), false when unknown.
bool probe_vision(const ProviderEndpoint& endpoint, const MetadataRequestLimits& limits = {});

}  // namespace velkor::app::llm_config
