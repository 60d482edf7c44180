/*
 * Describes the Anthropic provider and builds the config for its native messages transport. The
 * profile feeds the shared BuiltinProvider getters, while transport_config replaces the chat
 * completions config of the base class. ClientFactory calls it when a model keeps the provider's
 * own protocol; for an entry that switches protocol, the factory reads the profile's credentials
 * and quirks instead.
 */
#include "config/provider_config.hpp"
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kSonnetAliases[] = {"claude", "default", "sonnet"};
constexpr std::string_view kOpusAliases[] = {"opus", "claude-opus"};
constexpr std::string_view kHaikuAliases[] = {"haiku", "claude-haiku"};
constexpr std::string_view kAnthropicEfforts[] = {"low", "medium", "high", "xhigh", "max"};
// The aliases let a configuration use short names. The Haiku entry lists no reasoning efforts and
// no default effort, unlike the other two.
constexpr ModelSpec kAnthropicModels[] = {
    {.id = "claude-sonnet-5",
     .aliases = kSonnetAliases,
     .context_window = 200000,
     .supports_vision = true,
     .reasoning_efforts = kAnthropicEfforts,
     .default_effort = "high"},
    {.id = "claude-opus-4-8",
     .aliases = kOpusAliases,
     .context_window = 200000,
     .supports_vision = true,
     .reasoning_efforts = kAnthropicEfforts,
     .default_effort = "high"},
    {.id = "claude-haiku-4-5-20251001", .aliases = kHaikuAliases, .context_window = 200000, .supports_vision = true},
};

// Used only when a model entry routes Anthropic through chat completions or responses; the messages
// transport sets its own version header.
ProviderQuirks anthropic_quirks() {
  ProviderQuirks q;
  q.extra_headers.emplace_back("anthropic-version", "2023-06-01");
  q.send_reasoning_effort = true;
  return q;
}

constexpr ProviderProfile kAnthropicProfile{
    .id = "anthropic",
    .display_name = "Anthropic",
    .default_base_url = "https://api.anthropic.com",
    .auth_header = "x-api-key",
    .auth_prefix = "",
    .default_model = "claude-sonnet-5",
    .models = kAnthropicModels,
    .quirks = &anthropic_quirks,
};

}  // namespace

// The base class keeps a reference to the profile, so the profile must have static lifetime, as
// this namespace constant does.
AnthropicProvider::AnthropicProvider() : BuiltinProvider(kAnthropicProfile) {}

// The quirks are left out on purpose of the split above: only the segment's own headers are
// copied. The output limit is not set here either; ClientFactory adds it afterwards.
TransportConfig AnthropicProvider::transport_config(const config::ProviderConfig& segment,
                                                    std::string_view model) const {
  AnthropicConfig config;
  config.api_key = segment.api_key;
  config.base_url = base_url_for(segment);
  config.model = std::string(model);
  for (const auto& [name, value] : segment.extra_headers) config.extra_headers.emplace_back(name, value);
  config.effort = segment.reasoning_effort;
  config.timeout_secs = segment.timeout_secs;
  config.provider_kind = ProviderKind::Anthropic;
  return config;
}

}  // namespace velkor::llm
