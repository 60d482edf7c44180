/*
 * Registers four desktop commands as thin wrappers around the semantic_desktop functions. The
 * pointer and clipboard-write answers pass through as_record, which is given the field record to
 * use, while the other two results are returned as they come.
 */
#include "src/commands/desktop_commands.hpp"

#include "core/automation_gate.hpp"
#include "core/command_registry.hpp"
#include "semantic_desktop/desktop_answer_fields.hpp"
#include "src/commands/record_answer.hpp"

namespace velkor::shell::desktop {
namespace {

struct TextArgs {
  std::string text;
  static constexpr auto kArgs = std::tuple{command_arg("text", &TextArgs::text)};
};

}  // namespace

// The handlers keep their own copies of `gate` and `pick`, so the gate lives at least as long as
// the write handler. `gate` must not be null, since that handler dereferences it without a check.
void register_desktop_commands(CommandRegistry& registry, std::shared_ptr<AutomationGate> gate,
                               semantic_desktop::PickApplicationFile pick) {
  registry.add_typed<NoArgs>("desktop_register_application",
                             [pick](NoArgs) { return semantic_desktop::desktop_register_application(pick); });
  registry.add_typed<NoArgs>("desktop_mouse_position", [](NoArgs) {
    return as_record<semantic_desktop::desktop_answer_fields::kPointerRec>(semantic_desktop::desktop_mouse_position());
  });
  registry.add_typed<NoArgs>("desktop_clipboard_read_file_paths",
                             [](NoArgs) { return semantic_desktop::desktop_clipboard_read_file_paths(); });
  registry.add_typed<TextArgs>("desktop_clipboard_write", [gate](TextArgs a) {
    return as_record<semantic_desktop::desktop_answer_fields::kClipboardWrittenRec>(
        semantic_desktop::desktop_clipboard_write(*gate, a.text));
  });
}

}  // namespace velkor::shell::desktop
