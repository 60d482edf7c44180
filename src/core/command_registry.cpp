#include "core/command_registry.hpp"

#include <exception>

#include "utils/log.hpp"

namespace velkor {

bool CommandRegistry::add(std::string name, CommandHandler handler) {
  if (handlers_.contains(name)) {
    VLOG_ERROR("[Commands] command '{}' registered twice; keeping the first", name);
    return false;
  }
  handlers_.emplace(std::move(name), std::move(handler));
  return true;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

CommandResult CommandRegistry::invoke(const std::string& name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::unexpected("unknown command: " + name);
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    VLOG_ERROR("[Commands] '{}' failed: {}", name, e.what());
    return std::unexpected(std::string("command '") + name + "' failed: " + e.what());
  } catch (...) {
    VLOG_ERROR("[Commands] '{}' failed with an unknown exception", name);
    return std::unexpected(std::string("command '") + name + "' failed");
  }
}

}  // namespace velkor
