#pragma once
// Changing the active model: the configuration dialog's save (`configure_llm`), the model switch
// (`switch_model`) and the switch's context-window guard, which the phone routes reuse.

#include <expected>
#include <string>
#include <string_view>

namespace velkor {
class CommandRegistry;
}
namespace velkor::shell {
class AppState;
}

namespace velkor::shell::llm_config {

struct LlmCommandPorts;

// Refuses a switch of the leader to a model whose context window the current conversation would fill
// beyond the refine threshold of that window. Passes when the window or the usage is unknown. Reads only.
[[nodiscard]] std::expected<void, std::string> ensure_switch_within_context_window(AppState& state,
                                                                                 std::string_view provider,
                                                                                 std::string_view model);

void register_model_switch_commands(CommandRegistry& registry, AppState& state, LlmCommandPorts ports);

}  // namespace velkor::shell::llm_config
