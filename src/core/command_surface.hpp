#pragma once
// The complete list of commands the pages may call, with the area that answers each and the arguments it
// reads. It is the one place a command's name and argument keys are written down: registrations are checked
// against it (check_command_surface), and a page calling a name outside it is refused.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"

namespace velkor {

struct CommandSurfaceEntry {
  std::string_view name;
  // The area that answers the command, by its number in the system overview.
  int owner = 0;
  // "key: type, [optionalKey: type], ..." in reading order; empty when the command reads no argument.
  std::string_view arguments;
  // Context values the handler receives besides its arguments: "state", "handle", "window".
  std::string_view context;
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
  // Commands of the list that nothing has registered yet.
  std::vector<std::string_view> missing;
};

// Compares a registry with the list. Untyped registrations are checked only for commands that read no
// argument (a handler reading raw JSON cannot be compared).
CommandSurfaceReport check_command_surface(const CommandRegistry& registry);

}  // namespace velkor
