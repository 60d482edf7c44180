#pragma once
// The commands the application answers, each registered by the area it belongs to. Every name and argument
// list is checked against the command list (core/command_surface.hpp) by the shell's tests.

#include <memory>

#include "core/command_registry.hpp"

namespace velkor::app {
class AppState;
}
namespace velkor::shell {
using namespace velkor::app;


// Registers every command whose area is part of the program so far. The registry keeps references into
// `state`, which must outlive it.
void register_application_commands(CommandRegistry& registry, AppState& state);

}  // namespace velkor::shell
