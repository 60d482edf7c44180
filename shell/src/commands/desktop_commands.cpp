#include "src/commands/desktop_commands.hpp"

#include "core/automation_gate.hpp"
#include "core/command_registry.hpp"

namespace velkor::shell::desktop {
namespace {

struct TextArgs {
  std::string text;
  static constexpr auto kArgs = std::tuple{command_arg("text", &TextArgs::text)};
};

}  // namespace

void register_desktop_commands(CommandRegistry& registry, std::shared_ptr<AutomationGate> gate,
                               semantic_desktop::PickApplicationFile pick) {
  registry.add_typed<NoArgs>("desktop_register_application",
                             [pick](NoArgs) { return semantic_desktop::desktop_register_application(pick); });
  registry.add_typed<NoArgs>("desktop_mouse_position", [](NoArgs) { return semantic_desktop::desktop_mouse_position(); });
  registry.add_typed<NoArgs>("desktop_clipboard_read_file_paths",
                             [](NoArgs) { return semantic_desktop::desktop_clipboard_read_file_paths(); });
  registry.add_typed<TextArgs>("desktop_clipboard_write", [gate](TextArgs a) {
    return semantic_desktop::desktop_clipboard_write(*gate, a.text);
  });
}

}  // namespace velkor::shell::desktop
