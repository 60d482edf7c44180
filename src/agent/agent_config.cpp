/*
 * Chooses the model and provider a new AgentConfig starts with from a provider table; the other
 * settings keep their in-class initializers.
 */
#include "agent/agent_config.hpp"

#include <cstdio>
#include <cstdlib>

#include "llm/providers/registry.hpp"

namespace velkor::agent {

AgentConfig AgentConfig::defaults(const llm::ProviderRegistry& providers) {
  auto provider = providers.get("minimax");
  if (!provider) provider = providers.get("deepseek");
  if (!provider) {
    std::fputs("builtin registry missing deepseek provider\n", stderr);
    std::abort();
  }
  AgentConfig config;
  // Copied into the config's own strings, so it does not lean on the provider entry.
  config.model = std::string(provider->default_model());
  config.provider = std::string(provider->id());
  return config;
}

AgentConfig AgentConfig::defaults() { return defaults(llm::ProviderRegistry::builtin()); }

}  // namespace velkor::agent
