#pragma once
// Named frontend commands. Each command area registers its handlers next to their code with
// register_<area>_commands(CommandRegistry&); the window shell dispatches by name.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace velkor {

// A command answers its JSON value or an error text shown to the user.
using CommandResult = std::expected<Json, std::string>;
using CommandHandler = std::function<CommandResult(const Json& args)>;

class CommandRegistry {
 public:
  // Registers a handler; registering a name twice is a programming error and keeps the first.
  bool add(std::string name, CommandHandler handler);
  bool contains(const std::string& name) const { return handlers_.contains(name); }
  std::vector<std::string> names() const;

  // Runs a command. Unknown names and handlers that throw answer an error instead of failing the caller.
  CommandResult invoke(const std::string& name, const Json& args) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace velkor
