/*
 * Supplies the model table and connection settings of the "opencode-go" provider and picks the
 * wire protocol for a model id. The table feeds the profile that the constructor passes to
 * BuiltinProvider. The protocol choice does not read the table: it works on the id text alone, so
 * the two have to be kept in step by hand.
 */
#include "config/provider_config.hpp"
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

// Fields not named here keep the ModelSpec defaults: streaming on, no aliases, no reasoning
// efforts. Without aliases, a look-up can match such a row by its id only.
constexpr ModelSpec row(std::string_view id, std::uint32_t context_window, bool vision) {
  return {.id = id, .context_window = context_window, .supports_vision = vision};
}

constexpr ModelSpec kOpencodeGoModels[] = {
    row("qwen3.7-max", 1000000, false),
    row("longcat-2.0", 1000000, false),
    row("deepseek-v4-flash-vision-exp", 1000000, true),
    row("qwen3.6-plus", 1000000, true),
    row("muse-spark-1.2-contributor", 1048576, true),
    row("minimax-m2.7", 204800, false),
    row("kimi-k2.6", 262144, true),
    row("glm-5.2", 1000000, false),
    row("minimax-m2.5", 204800, false),
    row("minimax-m3", 1000000, false),
    row("deepseek-v4-flash", 1000000, false),
    row("kimi-k2.7-code", 262144, true),
    row("grok-4.5", 500000, true),
    row("ox-alpha-free", 1000000, true),
    row("hy3", 256000, false),
    row("hy4-preview", 1024000, false),
    row("omen-alpha", 500000, true),
    row("gpt-5.6-luna", 1050000, true),
    row("kimi-k3", 1048576, true),
    row("glm-5.3-flash", 1000000, true),
    row("muse-spark-1.3-contributor", 1048576, true),
    row("mimo-v2-pro", 1048576, true),
    row("qwen3.8-flash", 1000000, true),
    row("grok-4.6", 500000, true),
    row("glm-5", 202752, false),
    row("mimo-v2-omni", 262144, true),
    row("qwen3.8-max", 1000000, true),
    row("kimi-k2.5", 262144, true),
    row("glm-5.1", 202752, false),
    row("qwen3.7-plus", 1000000, true),
    row("deepseek-v4-pro", 1000000, false),
    row("glm-5.3", 1000000, false),
    row("mimo-v2.5", 1000000, true),
    row("mimo-v2.5-pro", 1048576, true),
    row("qwen3.5-plus", 262144, true),
};

constexpr ProviderProfile kOpencodeGoProfile{
    .id = "opencode-go",
    .display_name = "OpenCode Go",
    .default_base_url = "https://opencode.ai/zen/go/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "deepseek-v4-flash",
    .models = kOpencodeGoModels,
    .quirks = nullptr,
};

}  // namespace

OpenCodeGoProvider::OpenCodeGoProvider() : BuiltinProvider(kOpencodeGoProfile) {}

TransportKind OpenCodeGoProvider::transport_for(std::string_view model) const {
  // The comparison is case-sensitive and exact, except that the prefix takes in a whole family:
  // "muse-spark-1.3-contributor" goes to Responses, and so would a later "muse-spark-" id. A new
  // grok id such as "grok-5" would fall through to chat completions.
  if (model == "grok-4.5" || model == "grok-4.6" || model == "gpt-5.6-luna" || model.starts_with("muse-spark-")) {
    return TransportKind::Responses;
  }
  return TransportKind::ChatCompletions;
}

}  // namespace velkor::llm
