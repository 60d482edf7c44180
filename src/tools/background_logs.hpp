#pragma once
// The output logs of background processes and the kill reports the ledger appends to them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/background_ledger.hpp"

namespace velkor::tools {

// "background_tasks" in the data directory.
std::filesystem::path background_log_dir();
// A new, empty log "<task id>.log" (an old one is emptied), readable by the owner only; nothing when the
// folder or file cannot be made or the id cannot be a file name.
std::optional<std::filesystem::path> open_log_file(std::string_view task_id);
// Deletes the task's log unless the task is retained.
void discard_log(const BackgroundTask& task);
// Appends the kill report block for `reason` to the task's log; never creates the file.
void append_kill_note(const BackgroundTask& task, KillReason reason);
// The kill note text for a reason and pid.
std::string kill_note_text(KillReason reason, std::uint32_t pid);

}  // namespace velkor::tools
