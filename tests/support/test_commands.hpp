#pragma once
// Commands a test registers that the program's command list does not declare: each gets a declaration of
// the test's own, kept for the life of the test program (a registry holds only the name).

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/command_registry.hpp"

namespace velkor::testing {

template <typename Args = void>
DeclaredCommand<Args> test_command(std::string_view name) {
  static std::mutex lock;
  static std::deque<std::string> names;
  static std::deque<CommandSurfaceEntry> entries;
  std::lock_guard guard(lock);
  const auto& kept = names.emplace_back(name);
  return DeclaredCommand<Args>::own(entries.emplace_back(CommandSurfaceEntry{.name = kept}));
}

}  // namespace velkor::testing
