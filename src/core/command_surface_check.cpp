/*
 * Answers questions about the declared commands: lookups go to command_list, an entry's argument
 * text is parsed afresh on each call, and a registry is compared with the list. That comparison
 * runs in both directions, since each side can hold names the other lacks. Nothing here keeps
 * state between calls.
 */
#include "core/command_surface.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace velkor {

namespace {

using command_list::kSurface;

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const CommandSurfaceEntry> command_surface() { return kSurface; }

const CommandSurfaceEntry* find_command_surface(std::string_view name) { return command_list::find(name); }

// Items are split at ", ", so a type's own text must not contain that pair. "kind: text, [file:
// text]" gives kind, required, then file, optional, both of type text. Empty text gives an empty
// list.
std::vector<CommandArgInfo> surface_arguments(const CommandSurfaceEntry& entry) {
  std::vector<CommandArgInfo> out;
  std::string_view rest = entry.arguments;
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    CommandArgInfo arg;
    if (item.starts_with('[') && item.ends_with(']')) {
      arg.optional = true;
      item = item.substr(1, item.size() - 2);
    }
    // An item without ": " becomes a key with an empty type.
    const auto colon = item.find(": ");
    arg.key = std::string(trim(item.substr(0, colon)));
    arg.type = colon == std::string_view::npos ? std::string() : std::string(trim(item.substr(colon + 2)));
    out.push_back(std::move(arg));
  }
  return out;
}

CommandSurfaceReport check_command_surface(const CommandRegistry& registry) {
  CommandSurfaceReport report;
  for (const auto& name : registry.names()) {
    if (find_command_surface(name) == nullptr) {
      report.mismatches.push_back(fmt::format("{}: not a command of the list", name));
    }
  }
  for (const auto& entry : kSurface) {
    const bool registered = registry.contains(entry.name);
    // A Built command that is not registered is reported twice, here and in
    // built_but_unregistered; an unregistered Window command is in neither.
    if (!registered && entry.state != CommandState::Window) report.missing.push_back(entry.name);
    if (!registered && entry.state == CommandState::Built) report.built_but_unregistered.push_back(entry.name);
    if (registered && entry.state != CommandState::Built) report.registered_but_not_built.push_back(entry.name);
  }
  return report;
}

}  // namespace velkor
