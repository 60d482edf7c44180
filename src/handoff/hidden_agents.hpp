#pragma once
// The external agents the user took off the list: agent id -> the moment the caller gave when hiding it.
// The list shows them marked hidden, and a hidden agent shows again when it reports after that moment
// (boards.hpp) or when it is saved or deleted in the registry (registry.hpp). Application builds one and
// hands it to the hand-off commands and the doorbell server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/locked.hpp"

namespace velkor::handoff {

// A handle on one set of hidden agents under its own lock. Copies share the set; a default-made handle has
// a fresh, empty one. Every operation takes the lock even after a holder failed inside it.
class HiddenAgents {
 public:
  using Moments = std::unordered_map<std::string, std::uint64_t>;

  HiddenAgents() : cell_(std::make_shared<Locked<Moments>>()) {}

  // Hides the agent as of `moment`; hiding it again replaces the moment.
  void hide(const std::string& id, std::uint64_t moment) const;
  // Shows the agent again; nothing when it was not hidden.
  void unhide(const std::string& id) const;
  // Every hidden agent with its moment.
  Moments all() const;
  // The moment the agent was hidden; nothing when it is not.
  std::optional<std::uint64_t> since(const std::string& id) const;

 private:
  std::shared_ptr<Locked<Moments>> cell_;
};

}  // namespace velkor::handoff
