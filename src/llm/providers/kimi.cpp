/*
 * Describes the Kimi provider through a constant model table and profile, which the constructor
 * hands to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"
#include "llm/providers/kimi_schema.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kKimiAliases[] = {"kimi", "default"};
constexpr ModelSpec kKimiModels[] = {
    {.id = "kimi-for-coding", .aliases = kKimiAliases, .context_window = 262144},
};

// The profile stores this function's address, not its result, so the profile can stay constexpr
// while the quirks are built on a call. Tool lists are rewritten by the sanitizer named here.
ProviderQuirks kimi_quirks() {
  ProviderQuirks q;
  q.tool_sanitizer = &sanitize_moonshot_tools;
  q.user_agent = "velkor/0.1.0";
  q.thinking_mode = true;
  q.send_reasoning_effort = true;
  return q;
}

constexpr ProviderProfile kKimiProfile{
    .id = "kimi",
    .display_name = "Kimi",
    .default_base_url = "https://api.kimi.com/coding/v1",
    .auth_header = "x-api-key",
    .auth_prefix = "",
    .default_model = "kimi-for-coding",
    .models = kKimiModels,
    .quirks = &kimi_quirks,
};

}  // namespace

KimiProvider::KimiProvider() : BuiltinProvider(kKimiProfile) {}

}  // namespace velkor::llm
