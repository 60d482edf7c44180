#pragma once
// The run area's part of the program's start and end: the hook scripts every leader runtime runs, read
// from the configuration folder once at start-up, and the kept conversations written when the program
// quits.

#include <filesystem>

#include "hooks/hook_runner.hpp"

namespace velkor::shell {
class AppState;
}

namespace velkor::shell::run {

// `hooks/hooks.yaml` in the configuration folder.
std::filesystem::path hooks_file(const std::filesystem::path& config_dir);

// The hook configuration of the file; a broken file is reported (logged with what is wrong) and the
// program runs without hooks rather than not at all.
hooks::HookConfig startup_hooks(const std::filesystem::path& file);

// Writes the leader runtime's conversation and the workflow agent's (each that exists) as their shelf
// snapshots, each after refreshing its conversation row. Nothing when the runtime context is poisoned.
void write_kept_conversations(AppState& state);

}  // namespace velkor::shell::run
