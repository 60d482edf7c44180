/*
 * Describes the MiniMax provider: two models, a profile with bearer authorization, and a quirk
 * that adds the text tags to look for tool calls in. The constructor hands it all to
 * BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

constexpr std::string_view kM3Aliases[] = {"minimaxM3", "m3"};
// The "default" alias sits on the MiniMax-M2.7 row, which default_model also names; moving the
// default means changing both.
constexpr std::string_view kM27Aliases[] = {"minimax", "default"};
constexpr ModelSpec kMinimaxModels[] = {
    {.id = "MiniMax-M3", .aliases = kM3Aliases, .context_window = 250000, .supports_vision = true},
    {.id = "MiniMax-M2.7", .aliases = kM27Aliases, .context_window = 250000},
};

// MiniMax models sometimes write tool calls into the text under these tags instead of the tool-call field.
constexpr std::string_view kToolTags[] = {"function_call", "tool", "action"};

// Whatever is not set here keeps its ProviderQuirks default.
ProviderQuirks minimax_quirks() {
  ProviderQuirks q;
  q.extra_tool_tags = kToolTags;
  return q;
}

constexpr ProviderProfile kMinimaxProfile{
    .id = "minimax",
    .display_name = "MiniMax",
    .default_base_url = "https://api.minimaxi.com/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    .default_model = "MiniMax-M2.7",
    .models = kMinimaxModels,
    .quirks = &minimax_quirks,
};

}  // namespace

MiniMaxProvider::MiniMaxProvider() : BuiltinProvider(kMinimaxProfile) {}

}  // namespace velkor::llm
