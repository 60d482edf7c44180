#pragma once
// The run area's part of the program's start and end: the hook scripts every leader runtime runs, read
// from the configuration folder once at start-up, and the kept conversations written when the program
// quits.

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "hooks/hook_runner.hpp"
#include "utils/locked.hpp"

namespace velkor::app::shelf {
class Shelf;
}

namespace velkor::app::run {

class LiveAgents;

// `hooks/hooks.yaml` in the configuration folder.
std::filesystem::path hooks_file(const std::filesystem::path& config_dir);

// The hook configuration of the file; a broken file is reported (logged with what is wrong) and the
// program runs without hooks rather than not at all.
hooks::HookConfig startup_hooks(const std::filesystem::path& file);

// What the exit writes from: the kept agents, the mode of the leader's conversation and the shelf (may be
// null) they are written to.
struct KeptConversations {
  LiveAgents& agents;
  // The current mode; none when unreadable.
  std::function<std::optional<std::string>()> current_mode;
  const std::shared_ptr<shelf::Shelf>& shelf;
};

// Writes the leader runtime's conversation and the workflow agent's (each that exists) as their shelf
// snapshots, each after refreshing its conversation row, the one of the current mode last (it is the
// latest, whose mode the next start restores). Nothing when the agents' lock is poisoned.
void write_kept_conversations(const KeptConversations& from);

}  // namespace velkor::app::run
