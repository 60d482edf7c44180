#include "handoff/hidden_agents.hpp"

namespace velkor::handoff {

void HiddenAgents::hide(const std::string& id, std::uint64_t moment) const { (*cell_->lock())[id] = moment; }

void HiddenAgents::unhide(const std::string& id) const { cell_->lock()->erase(id); }

HiddenAgents::Moments HiddenAgents::all() const { return *cell_->lock(); }

std::optional<std::uint64_t> HiddenAgents::since(const std::string& id) const {
  auto g = cell_->lock();
  auto it = g->find(id);
  if (it == g->end()) return std::nullopt;
  return it->second;
}

}  // namespace velkor::handoff
