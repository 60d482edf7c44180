/*
 * Keeps the tools of each source in a map and rebuilds the joined list on every publish, so
 * current only copies a version and a shared pointer under the lock.
 */
#include "tools/added_tools.hpp"

namespace velkor::tools {

AddedTools::AddedTools() : current_{.version = 0, .tools = std::make_shared<const std::vector<ToolDef>>()} {}

void AddedTools::publish(const std::string& source, std::vector<ToolDef> tools) {
  std::lock_guard lock(mutex_);
  if (tools.empty()) by_source_.erase(source);
  else by_source_.insert_or_assign(source, std::move(tools));
  // A new vector each time: snapshots already handed out keep the old one unchanged.
  auto all = std::make_shared<std::vector<ToolDef>>();
  for (const auto& [name, defs] : by_source_) all->insert(all->end(), defs.begin(), defs.end());
  current_ = Snapshot{.version = current_.version + 1, .tools = std::move(all)};
}

AddedTools::Snapshot AddedTools::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace velkor::tools
