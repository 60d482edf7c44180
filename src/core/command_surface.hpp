#pragma once
// The command declarations (core/command_declarations.hpp) as the rest of the program reads them: the list,
// lookup by name, the arguments of an entry, and what a registry has registered of them. Registrations
// take their declaration at compile time (core/command_registry.hpp); what is left to compare at run time
// is which declared commands the program registered.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_declarations.hpp"
#include "core/command_registry.hpp"

namespace velkor {

// Every command, sorted by name.
std::span<const CommandSurfaceEntry> command_surface();

// The entry of exactly this name (byte for byte); null for any other.
const CommandSurfaceEntry* find_command_surface(std::string_view name);

// The arguments of an entry as a registry describes them.
std::vector<CommandArgInfo> surface_arguments(const CommandSurfaceEntry& entry);

struct CommandSurfaceReport {
  // One line per registered command that is not in the list (registered with a declaration of its own).
  std::vector<std::string> mismatches;
  // Commands of the list, other than the window's own, that nothing has registered yet.
  std::vector<std::string_view> missing;
  // Commands declared built that the registry lacks, and commands the registry has that are declared not
  // built or answered by the window: either way the declaration no longer says what the program answers.
  std::vector<std::string_view> built_but_unregistered;
  std::vector<std::string_view> registered_but_not_built;
};

// Compares what a registry has registered with the list.
CommandSurfaceReport check_command_surface(const CommandRegistry& registry);

}  // namespace velkor
