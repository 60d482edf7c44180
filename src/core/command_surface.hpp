#pragma once
// The declaration of every command the pages may call: its name, the area that answers it, the arguments it
// reads, the answer it gives and whether the program answers it yet. It is the one place a command's name,
// argument keys and answer are written down: the program's registry is checked against it
// (check_command_surface), the page's command types are generated from it (velkor_command_types_gen writes
// commands.gen.ts), and a page calling a name outside it is refused.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"

namespace velkor {

// How the program answers a command: through the registry (built), not yet (a declared command no area
// registers answers the shell's "not found" text; the page's types mark it so no page calls it
// unknowingly), or in the window shell itself, which acts on the window that sent the call.
enum class CommandState { Built, NotBuilt, Window };

struct CommandSurfaceEntry {
  std::string_view name;
  // The area that answers the command, by its number in the system overview.
  int owner = 0;
  // "key: type, [optionalKey: type], ..." in reading order; empty when the command reads no argument.
  std::string_view arguments;
  // Context values the handler receives besides its arguments: "state", "handle", "window".
  std::string_view context;
  // The answer in the same notation as one argument's type ("text", "bool", "list of text", a record's
  // name); empty when the answer's shape is not declared (the page reads it as unknown JSON), "null" when
  // the command answers nothing.
  std::string_view answer = {};
  CommandState state = CommandState::Built;
};

// Every command, sorted by name.
std::span<const CommandSurfaceEntry> command_surface();

// The entry of exactly this name (byte for byte); null for any other.
const CommandSurfaceEntry* find_command_surface(std::string_view name);

// The arguments of an entry as a registry describes them.
std::vector<CommandArgInfo> surface_arguments(const CommandSurfaceEntry& entry);

struct CommandSurfaceReport {
  // One line per registered command that is not in the list or decodes other arguments than it says.
  std::vector<std::string> mismatches;
  // Commands of the list, other than the window's own, that nothing has registered yet.
  std::vector<std::string_view> missing;
  // Commands declared built that the registry lacks, and commands the registry has that are declared not
  // built or answered by the window: either way the declaration no longer says what the program answers.
  std::vector<std::string_view> built_but_unregistered;
  std::vector<std::string_view> registered_but_not_built;
};

// Compares a registry with the list. Untyped registrations are checked only for commands that read no
// argument (a handler reading raw JSON cannot be compared).
CommandSurfaceReport check_command_surface(const CommandRegistry& registry);

}  // namespace velkor
