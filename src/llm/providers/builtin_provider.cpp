/*
 * Supplies the default way a built-in provider becomes a transport config: chat completions,
 * filled from the profile and the configured segment. Providers with other needs override
 * transport_config, and may start from chat_config and adjust the result.
 */
#include "config/provider_config.hpp"
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {

ProviderQuirks reasoning_effort_quirks() {
  ProviderQuirks q;
  q.send_reasoning_effort = true;
  return q;
}

ChatCompletionsConfig BuiltinProvider::chat_config(const config::ProviderConfig& segment,
                                                   std::string_view model) const {
  ChatCompletionsConfig config;
  config.provider_name = std::string(id());
  config.segment_name = segment.name;
  config.base_url = base_url_for(segment);
  config.api_key = segment.api_key;
  config.model = std::string(model);
  // Credentials come from the profile here, not from the segment; CustomProvider lays the
  // segment's header and prefix over this result.
  config.auth_header = std::string(auth_header());
  config.auth_prefix = std::string(auth_prefix());
  config.quirks = quirks();
  // The segment's own headers go with every request, after the provider's.
  for (const auto& [name, value] : segment.extra_headers) config.quirks.extra_headers.emplace_back(name, value);
  config.reasoning_effort = segment.reasoning_effort;
  config.timeout_secs = segment.timeout_secs;
  config.provider_kind = kind();
  return config;
}

TransportConfig BuiltinProvider::transport_config(const config::ProviderConfig& segment,
                                                  std::string_view model) const {
  // The chat config converts implicitly into the TransportConfig variant that ClientFactory
  // visits.
  return chat_config(segment, model);
}

}  // namespace velkor::llm
